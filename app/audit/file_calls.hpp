#pragma once
// The system calls through which the logger changes the log and moves it
// aside, in one table. The program always uses the system's own; tests point
// entries elsewhere to make a disk fail on demand (an fsync that fails, a
// write cut short, a flagged rename refused).

#include <sys/types.h>

#include <cstddef>

namespace audit_log {

struct FileCalls {
    ssize_t (*write)(int fd, const void* data, std::size_t len);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
    int (*renameat2)(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags);
    int (*link)(const char* from, const char* to);
    int (*rename)(const char* from, const char* to);
};

// The system's own calls.
const FileCalls& system_file_calls();
// The calls the logger makes.
FileCalls& file_calls();

}  // namespace audit_log
