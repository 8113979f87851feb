#include "base/dbg_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <string>

#include "base/temp_files.hpp"

namespace {
std::atomic<unsigned long long> next_thread_id{1};
// Numbers the main thread first: this runs during static initialisation.
const unsigned long long main_thread_id = dbg_thread_id();
}  // namespace

unsigned long long dbg_thread_id() {
    thread_local const unsigned long long id = next_thread_id.fetch_add(1);
    return id;
}

bool append_to_own_log(const std::filesystem::path& path, std::string_view text, mode_t mode) {
    // Never through a link, never waiting for a FIFO's reader, never taking
    // a terminal as the controlling one.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return false;
    struct stat st{};
    // A second name would let whoever made it have these lines appended to
    // another of this user's files.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
    const char* p = text.data();
    size_t left = text.size();
    while (ok && left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    return ok;
}

std::filesystem::path dbg_log_path() { return temp_files::temp_dir() / "torvanel-ocr-debug.log"; }

void dbg_log(std::string_view message) {
    (void)main_thread_id;
    timeval tv{};
    ::gettimeofday(&tv, nullptr);
    std::tm local{};
    const time_t secs = tv.tv_sec;
    ::localtime_r(&secs, &local);
    std::string line = fmt::format("[{:02}:{:02}:{:02}.{:03}] [ThreadId({})] ", local.tm_hour, local.tm_min,
                                   local.tm_sec, tv.tv_usec / 1000, dbg_thread_id());
    line.append(message);
    line.push_back('\n');

    // The temporary folder is shared with other users: the file is ours
    // alone, readable by no one else.
    (void)append_to_own_log(dbg_log_path(), line, 0600);
}
