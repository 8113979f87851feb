#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/temp_files.hpp"
#include "base/text_util.hpp"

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

namespace {
std::atomic<bool> g_refuse_flagged_renames{false};
}  // namespace

int rename_flagged(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
    if (g_refuse_flagged_renames.load(std::memory_order_relaxed)) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

void files_for_tests::refuse_flagged_renames(bool on) { g_refuse_flagged_renames.store(on); }

namespace {

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool folder = false;
};

std::optional<FileId> file_at(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino, S_ISDIR(st.st_mode)};
}

bool same_file(const std::filesystem::path& p, const std::optional<FileId>& file) {
    const auto now = file_at(p);
    return file && now && now->device == file->device && now->inode == file->inode;
}

// Removes the name `p` only while it names `file`: whatever else has been
// put under it keeps it.
void unlink_if(const std::filesystem::path& p, const std::optional<FileId>& file) {
    if (same_file(p, file)) ::unlink(p.c_str());
}

std::string os_text(int err, std::string_view shown) {
    return fmt::format("replace {}: {}", shown, Error::from_errno(err).outermost());
}

std::unexpected<Error> os_failure(int err, std::string_view shown) { return fail(os_text(err, shown)); }

// A refusal whose file could not go back to the target's name.
std::string kept_aside(std::string line, const std::filesystem::path& at) {
    return fmt::format("{}; another file took its place meanwhile, so it is now {}", line, text_util::display(at));
}

// The file at `aside` back at the free name `target`; false when the name
// has been taken meanwhile (the file then stays at `aside`).
bool put_back(const std::filesystem::path& aside, const std::filesystem::path& target, const std::optional<FileId>& old) {
    if (::link(aside.c_str(), target.c_str()) != 0) return false;
    unlink_if(aside, old);
    return true;
}

// Renames without flags replace whatever has the new name, so none is made
// onto a name that anyone else may give a file: the new file is linked in
// place (a link fails when the name exists), and a file at the target first
// moves onto a placeholder made for it, exclusively, beside the target.
Result<void> move_without_flags(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                const ReplaceGuard& guard, std::string_view shown, const std::optional<FileId>& fresh) {
    const auto give_up = [&](std::unexpected<Error> e) {
        unlink_if(tmp, fresh);
        return e;
    };
    for (int attempt = 0; attempt < 8; ++attempt) {
        if (::link(tmp.c_str(), target.c_str()) == 0) {
            unlink_if(tmp, fresh);
            return {};
        }
        int err = errno;
        if (err != EEXIST) return give_up(os_failure(err, shown));
        std::filesystem::path aside;
        const int fd = create_beside(target, aside);
        if (fd < 0) return give_up(os_failure(errno, shown));
        ::close(fd);
        const auto placeholder = file_at(aside);
        if (::rename(target.c_str(), aside.c_str()) != 0) {
            err = errno;
            unlink_if(aside, placeholder);
            if (err == ENOENT) continue;  // gone meanwhile: the name is free again
            // A folder cannot move onto a file, and is never replaced.
            if (err == ENOTDIR || err == EISDIR) {
                if (auto refused = guard(target)) return give_up(fail(std::move(*refused)));
                if (const auto there = file_at(target); there && there->folder) err = EISDIR;
            }
            return give_up(os_failure(err, shown));
        }
        // What was at the target is out of the way now, under a name only
        // this save knows.
        const auto old = file_at(aside);
        if (auto refused = guard(aside)) {
            if (!put_back(aside, target, old)) *refused = kept_aside(std::move(*refused), aside);
            return give_up(fail(std::move(*refused)));
        }
        if (::link(tmp.c_str(), target.c_str()) == 0) {
            unlink_if(tmp, fresh);
            unlink_if(aside, old);
            return {};
        }
        err = errno;
        // The name was taken again while it was free: the old file goes back
        // when it can, and stays beside it when it cannot.
        if (!put_back(aside, target, old))
            return give_up(fail("replace {}: another file took its place while it was being saved, so the file "
                                "that was there is now {}",
                                shown, text_util::display(aside)));
        if (err != EEXIST) return give_up(os_failure(err, shown));
    }
    return give_up(fail("replace {}: the file there kept changing", shown));
}

bool without_flags(int err) { return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP; }

}  // namespace

Result<void> move_into_place(const std::filesystem::path& tmp, const std::filesystem::path& target,
                             const ReplaceGuard& guard, std::string_view shown) {
    const auto fresh = file_at(tmp);
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Nothing there: only a name that is still free is taken.
        if (rename_flagged(tmp, target, RENAME_NOREPLACE) == 0) return {};
        int err = errno;
        if (err == EEXIST) {
            // The two change places in one step, and what was at the target
            // is looked at under the new file's name.
            if (rename_flagged(tmp, target, RENAME_EXCHANGE) == 0) {
                const auto old = file_at(tmp);
                auto refused = guard(tmp);
                // A folder is never replaced, as a rename would not replace it.
                if (!refused && old && old->folder) refused = os_text(EISDIR, shown);
                if (refused) {
                    if (rename_flagged(tmp, target, RENAME_EXCHANGE) == 0) {
                        // What had the target's name meanwhile now has this
                        // one's: the new file, or one put there since.
                        if (same_file(tmp, fresh))
                            ::unlink(tmp.c_str());
                        else if (file_at(tmp))
                            *refused += fmt::format("; the file put at its name meanwhile is now {}",
                                                    text_util::display(tmp));
                    } else if (rename_flagged(tmp, target, RENAME_NOREPLACE) != 0) {
                        // The new file has gone from the target and another
                        // has come: the old one keeps the name it has.
                        *refused = kept_aside(std::move(*refused), tmp);
                    }
                    return fail(std::move(*refused));
                }
                unlink_if(tmp, old);
                return {};
            }
            err = errno;
            if (err == ENOENT) continue;  // gone again: take the free name
        }
        if (without_flags(err)) return move_without_flags(tmp, target, guard, shown, fresh);
        unlink_if(tmp, fresh);
        return os_failure(err, shown);
    }
    unlink_if(tmp, fresh);
    return fail("replace {}: the file there kept changing", shown);
}
