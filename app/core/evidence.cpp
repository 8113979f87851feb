#include "app/core/evidence.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/fd.hpp"
#include "base/kept_files.hpp"
#include "base/process.hpp"
#include "base/sha256.hpp"
#include "base/text_util.hpp"

namespace {

// Read access only, with `extra` flags. O_NOATIME keeps the access time as
// it was; it is refused (EPERM) for files the caller neither owns nor may
// override, and then the plain read-only open is used.
int open_read_only(const char* path, bool keep_atime, int extra = 0) {
    for (;;) {
        int fd = -1;
        if (keep_atime) {
            fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NOATIME | extra);
            if (fd < 0 && errno == EPERM) fd = ::open(path, O_RDONLY | O_CLOEXEC | extra);
        } else {
            fd = ::open(path, O_RDONLY | O_CLOEXEC | extra);
        }
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

ssize_t read_some(int fd, void* buf, size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got >= 0 || errno != EINTR) return got;
    }
}

// Asks for transparent huge pages over a large buffer: faulting in a
// gigabyte page by 4 KiB page costs more than hashing it. Only whole 2 MiB
// spans inside the buffer are affected; refusal changes nothing.
void prefer_huge_pages(void* data, size_t size) {
    constexpr uintptr_t huge = uintptr_t{2} << 20;
    if (size < 4 * huge) return;
    const uintptr_t begin = (reinterpret_cast<uintptr_t>(data) + huge - 1) & ~(huge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + size) & ~(huge - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Bytes read straight into the evidence buffer per call, then hashed while
// they are still in cache.
constexpr size_t kEvidenceChunk = size_t{1} << 20;
constexpr size_t kOutputChunk = 65536;

}  // namespace

namespace evidence {

EvidenceKind kind_from_path(const std::filesystem::path& path) {
    // The final component, ignoring trailing separators and "." components.
    std::string_view s = path.native();
    for (;;) {
        const size_t before = s.size();
        while (!s.empty() && s.back() == '/') s.remove_suffix(1);
        if (s == ".") s = {};
        else if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") s.remove_suffix(1);
        if (s.size() == before) break;
    }
    const size_t slash = s.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == "..") return EvidenceKind::Other;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return EvidenceKind::Other;
    std::string ext(name.substr(dot + 1));
    if (ext.empty() || !text_util::is_valid_utf8(ext)) return EvidenceKind::Other;
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == "pdf") return EvidenceKind::Pdf;
    if (ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "tif" || ext == "tiff" || ext == "bmp")
        return EvidenceKind::Image;
    return EvidenceKind::Other;
}

std::string_view kind_as_str(EvidenceKind kind) {
    switch (kind) {
        case EvidenceKind::Pdf: return "pdf";
        case EvidenceKind::Image: return "image";
        case EvidenceKind::Other: break;
    }
    return "other";
}

uint64_t unix_ms(std::chrono::system_clock::time_point t) {
    const auto since = t.time_since_epoch();
    if (since < std::chrono::system_clock::duration::zero()) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

uint64_t unix_ms_now() { return unix_ms(std::chrono::system_clock::now()); }

std::string_view file_type_text(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISLNK(mode)) return "a symbolic link";
    return "of an unknown type";
}

std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

}  // namespace evidence

Result<VerifiedEvidence> VerifiedEvidence::open(std::filesystem::path path) { return open_as(std::move(path), nullptr); }

Result<VerifiedEvidence> VerifiedEvidence::open(std::filesystem::path path, const evidence::FileIdentity& walked) {
    return open_as(std::move(path), &walked);
}

Result<VerifiedEvidence> VerifiedEvidence::open_as(std::filesystem::path path, const evidence::FileIdentity* walked) {
    const std::string open_context = fmt::format("open evidence file read-only at {}", text_util::display(path));
    // Without O_NONBLOCK, opening a FIFO waits for a writer for ever.
    Fd fd(open_read_only(path.c_str(), true, O_NONBLOCK | (walked ? O_NOFOLLOW : 0)));
    if (fd.get() < 0) {
        if (walked && errno == ELOOP)
            return std::unexpected(Error("not a regular file but a symbolic link").context(open_context));
        return fail_errno(errno, open_context);
    }
    const std::string read_context = fmt::format("read evidence file at {}", text_util::display(path));
    auto read_failed = [&](int err) { return fail_errno(err, read_context); };

    // Only a regular file is evidence: a FIFO or a device may never end.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return read_failed(errno);
    if (walked && (st.st_dev != walked->device || st.st_ino != walked->inode))
        return std::unexpected(
            Error("not a regular file of the folder: another file took its place").context(open_context));
    if (S_ISDIR(st.st_mode)) return read_failed(EISDIR);
    if (!S_ISREG(st.st_mode))
        return std::unexpected(Error(fmt::format("not a regular file but {}", evidence::file_type_text(st.st_mode))).context(read_context));
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return read_failed(errno);

    // The size is only a hint for the buffer: the file is read to its end.
    std::vector<uint8_t> bytes;
    if (st.st_size > 0) {
        ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
        try {
            bytes.reserve(static_cast<size_t>(st.st_size));
            prefer_huge_pages(bytes.data(), bytes.capacity());
        } catch (const std::exception&) {
            return read_failed(ENOMEM);
        }
    }

    Sha256 sha;
    size_t filled = 0;
    std::array<uint8_t, 65536> spill;
    try {
        for (;;) {
            // The work this read belongs to has ended (a close, a later open).
            if (process::StopWhen::stop_requested())
                return std::unexpected(Error(process::kStoppedText, Error::Kind::stopped).context(read_context));
            if (filled < bytes.capacity()) {
                const size_t want = std::min(kEvidenceChunk, bytes.capacity() - filled);
                bytes.resize(filled + want);
                const ssize_t got = read_some(fd.get(), bytes.data() + filled, want);
                if (got < 0) return read_failed(errno);
                bytes.resize(filled + static_cast<size_t>(got));
                if (got == 0) break;
                sha.update(bytes.data() + filled, static_cast<size_t>(got));
                filled += static_cast<size_t>(got);
            } else {
                // Past the expected size (or no size known): probe through a
                // side buffer so the full buffer is not regrown just to see EOF.
                const ssize_t got = read_some(fd.get(), spill.data(), spill.size());
                if (got < 0) return read_failed(errno);
                if (got == 0) break;
                bytes.insert(bytes.end(), spill.data(), spill.data() + got);
                sha.update(spill.data(), static_cast<size_t>(got));
                filled += static_cast<size_t>(got);
            }
        }
    } catch (const std::exception&) {
        return read_failed(ENOMEM);
    }

    VerifiedEvidence ev;
    ev.sha256_hex = sha.hex();
    // No save of this run may replace it, under this name or any other.
    kept_files::session().keep_open_file(fd.get(), path, bytes.size(), ev.sha256_hex);
    ev.kind = evidence::kind_from_path(path);
    ev.opened_at_unix_ms = evidence::unix_ms_now();
    ev.size_bytes = bytes.size();
    ev.bytes = std::move(bytes);
    ev.path = std::move(path);
    return ev;
}

Result<OutputArtifact> OutputArtifact::hash_now(std::filesystem::path path, std::string format) {
    Fd fd(open_read_only(path.c_str(), false));
    if (fd.get() < 0)
        return fail_errno(errno, fmt::format("open output for hashing at {}", text_util::display(path)));
    Sha256 sha;
    uint64_t size = 0;
    std::vector<uint8_t> buf(kOutputChunk);
    for (;;) {
        const ssize_t got = read_some(fd.get(), buf.data(), buf.size());
        if (got < 0) return fail_errno(errno, fmt::format("read output for hashing at {}", text_util::display(path)));
        if (got == 0) break;
        sha.update(buf.data(), static_cast<size_t>(got));
        size += static_cast<uint64_t>(got);
    }
    OutputArtifact out;
    out.sha256_hex = sha.hex();
    out.hashed_at_unix_ms = evidence::unix_ms_now();
    out.format = std::move(format);
    out.size_bytes = size;
    out.path = std::move(path);
    return out;
}
