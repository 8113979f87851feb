#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <fmt/format.h>

#include "base/temp_files.hpp"

std::optional<std::string> read_regular_file(const std::filesystem::path& p, std::size_t max_bytes) {
    // Opened without blocking so that a FIFO in its place cannot hang the caller.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::string> out;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
        std::string s;
        char buf[16384];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) break;
            if (n == 0) {
                out = std::move(s);
                break;
            }
            // A file that grows while it is read is cut off the same way.
            if (static_cast<size_t>(n) > max_bytes - s.size()) break;
            s.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

int create_beside(const std::filesystem::path& target, std::filesystem::path& tmp) {
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = target.filename().native();
    long name_max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    if (name_max <= 0 || name_max > NAME_MAX) name_max = NAME_MAX;
    int fd = -1;
    for (unsigned long long ns = temp_files::wall_clock_ns(), n = 0; n < 100; ++n, ++ns) {
        const std::string tail = fmt::format(".{}-{}.part", static_cast<long>(::getpid()), ns);
        // The target's name is cut, at a character boundary, so that the
        // sibling's fits in the folder.
        const long room = name_max - 1 - static_cast<long>(tail.size());
        std::size_t keep = room > 0 ? std::min(name.size(), static_cast<std::size_t>(room)) : 0;
        while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
        tmp = folder / fmt::format(".{}{}", std::string_view(name).substr(0, keep), tail);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) break;
    }
    return fd;
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}
