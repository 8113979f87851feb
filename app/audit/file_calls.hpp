#pragma once
// The system calls through which the logger changes the log, in one
// table. The program always uses the system's own; tests point
// entries elsewhere to make a disk fail on demand (an fsync that fails, a
// write cut short).

#include <sys/types.h>

#include <cstddef>

namespace audit_log {

struct FileCalls {
    ssize_t (*write)(int fd, const void* data, std::size_t len);
    int (*fsync)(int fd);
    int (*ftruncate)(int fd, off_t length);
};

// The system's own calls.
const FileCalls& system_file_calls();
// The calls the logger makes.
FileCalls& file_calls();

}  // namespace audit_log
