#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/temp_files.hpp"

std::optional<std::string> read_regular_file(const std::filesystem::path& p, std::size_t max_bytes) {
    // Opened without blocking so that a FIFO in its place cannot hang the caller.
    const Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return std::nullopt;
    std::string s;
    char buf[16384];
    for (;;) {
        const io::Transfer t = io::read_all(fd.get(), buf, sizeof buf);
        if (t.error) return std::nullopt;
        // A file that grows while it is read is cut off the same way.
        if (t.bytes > max_bytes - s.size()) return std::nullopt;
        s.append(buf, t.bytes);
        if (t.bytes < sizeof buf) return s;
    }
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
    const io::Transfer t = io::write_all(fd, data.data(), data.size());
    if (t.error) errno = t.error;
    return t.error == 0;
}
