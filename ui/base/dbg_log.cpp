/*
 * Appends one line per call, stamped with local time and a thread number, to a log file in the
 * temporary folder, opening and closing the file each time; every failure is silently dropped.
 */
#include "ui/base/dbg_log.hpp"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>

#include "ui/base/temp_files.hpp"

namespace {
std::atomic<unsigned long long> next_thread_id{1};
// Numbers the main thread first: this runs during static initialisation.
const unsigned long long main_thread_id = dbg_thread_id();
}  // namespace

unsigned long long dbg_thread_id() {
    // Each thread draws its number from the shared counter on its first call and keeps it.
    thread_local const unsigned long long id = next_thread_id.fetch_add(1);
    return id;
}

void dbg_log(std::string_view message) {
    (void)main_thread_id;
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm local{};
    const time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &local);
    // A tv_usec of 123456 prints as ".123".
    std::string line = fmt::format("[{:02}:{:02}:{:02}.{:03}] [ThreadId({})] ", local.tm_hour, local.tm_min,
                                   local.tm_sec, tv.tv_usec / 1000, dbg_thread_id());
    line.append(message);
    line.push_back('\n');

    const auto path = temp_files::temp_dir() / "torvanel-ocr-debug.log";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char* p = line.data();
    size_t left = line.size();
    // A short write resumes where it stopped; an error or a zero-byte write abandons the rest of
    // the line.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n <= 0) break;
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
}
