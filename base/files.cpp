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
std::atomic<unsigned> g_refused_rename_flags{0};
}  // namespace

int rename_flagged(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
    if (flags & g_refused_rename_flags.load(std::memory_order_relaxed)) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

void files_for_tests::refuse_renames_with(unsigned flags) { g_refused_rename_flags.store(flags); }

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

// The file at `from` to the free name `to`, never replacing a file that
// has it: a rename that refuses to replace or, without one, a link (which
// fails when the name exists) and the old name's removal. 0, or the errno
// (EEXIST: the name is taken).
int take_free_name(const std::filesystem::path& from, const std::filesystem::path& to, bool noreplace,
                   const std::optional<FileId>& file) {
    if (noreplace) return rename_flagged(from, to, RENAME_NOREPLACE) == 0 ? 0 : errno;
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    unlink_if(from, file);
    return 0;
}

// Moves what is at `target` to a new name beside it that nobody else has
// given a file, and names it in `aside`: with a rename that refuses to
// replace, a name that is free; without one, a placeholder made for it,
// exclusively, which is all that the rename replaces. 0, or the errno.
int move_aside(const std::filesystem::path& target, bool noreplace, std::filesystem::path& aside) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const int fd = create_beside(target, aside);
        if (fd < 0) return errno;
        ::close(fd);
        const auto placeholder = file_at(aside);
        if (noreplace) unlink_if(aside, placeholder);
        const int moved =
            noreplace ? rename_flagged(target, aside, RENAME_NOREPLACE) : ::rename(target.c_str(), aside.c_str());
        if (moved == 0) return 0;
        const int err = errno;
        unlink_if(aside, placeholder);
        if (!(noreplace && err == EEXIST)) return err;  // taken again meanwhile: another name
    }
    return EEXIST;
}

// Where the two cannot change places in one rename (RENAME_EXCHANGE is
// refused), a file at the target first moves aside to a name of its own,
// is looked at there, and the new file then takes the free name; nothing is
// ever renamed onto a name that anyone else may give a file.
Result<void> move_without_exchange(const std::filesystem::path& tmp, const std::filesystem::path& target,
                                   const ReplaceGuard& guard, std::string_view shown, bool noreplace,
                                   const std::optional<FileId>& fresh) {
    const auto give_up = [&](std::unexpected<Error> e) {
        unlink_if(tmp, fresh);
        return e;
    };
    for (int attempt = 0; attempt < 8; ++attempt) {
        int err = take_free_name(tmp, target, noreplace, fresh);
        if (err == 0) return {};
        if (err != EEXIST) return give_up(os_failure(err, shown));
        std::filesystem::path aside;
        err = move_aside(target, noreplace, aside);
        if (err == ENOENT) continue;  // gone meanwhile: the name is free again
        if (err != 0) {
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
        auto refused = guard(aside);
        if (!refused && old && old->folder) refused = os_text(EISDIR, shown);
        if (refused) {
            if (take_free_name(aside, target, noreplace, old) != 0) *refused = kept_aside(std::move(*refused), aside);
            return give_up(fail(std::move(*refused)));
        }
        err = take_free_name(tmp, target, noreplace, fresh);
        if (err == 0) {
            unlink_if(aside, old);
            return {};
        }
        // The name was taken again while it was free: the old file goes back
        // when it can, and stays beside it when it cannot.
        if (take_free_name(aside, target, noreplace, old) != 0)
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
        // Refused here, renames take no flags at all; refused below, they
        // cannot exchange.
        if (without_flags(err)) return move_without_exchange(tmp, target, guard, shown, false, fresh);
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
        if (without_flags(err)) return move_without_exchange(tmp, target, guard, shown, true, fresh);
        unlink_if(tmp, fresh);
        return os_failure(err, shown);
    }
    unlink_if(tmp, fresh);
    return fail("replace {}: the file there kept changing", shown);
}
