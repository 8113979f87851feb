#include "ui/base/temp_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "ui/base/text_util.hpp"

namespace temp_files {

std::filesystem::path temp_dir() {
    const char* t = std::getenv("TMPDIR");
    if (t) return std::filesystem::path(t);
    return std::filesystem::path("/tmp");
}

unsigned long long wall_clock_ns() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    return ns < 0 ? 0ULL : static_cast<unsigned long long>(ns);
}

Result<Reserved> reserve(std::string_view prefix, const std::vector<std::string>& suffixes) {
    const auto dir = temp_dir();
    const long pid = static_cast<long>(::getpid());
    unsigned long long ns = wall_clock_ns();
    for (int attempt = 0; attempt < 10000; ++attempt, ++ns) {
        Reserved r;
        r.stem = dir / fmt::format("{}-{}-{}", prefix, pid, ns);
        bool clash = false;
        for (const auto& suffix : suffixes) {
            std::filesystem::path p = r.stem;
            p += suffix;
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                const int err = errno;
                for (const auto& made : r.paths) ::unlink(made.c_str());
                if (err == EEXIST) {
                    clash = true;
                    break;
                }
                return fail_errno(err, fmt::format("create temporary file {}", text_util::display(p)));
            }
            ::close(fd);
            r.paths.push_back(std::move(p));
        }
        if (!clash) return r;
    }
    return fail("no free temporary file name in {}", text_util::display(dir));
}

}  // namespace temp_files
