/*
 * Reads a whole file into memory, refusing anything that fstat does not report as a regular file.
 */
#include "ui/base/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::optional<std::string> read_regular_file(const std::filesystem::path& p) {
    // Opened without blocking so that a FIFO in its place cannot hang the caller.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        std::string s;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            // Only end of file sets the result, so a read error part-way yields nullopt rather
            // than a truncated string; an empty file yields an empty string.
            if (n == 0) {
                out = std::move(s);
                break;
            }
            s.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return out;
}
