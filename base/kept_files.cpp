/*
 * Keeps a registry of files that saves must not replace, known by device, inode and file handle,
 * plus names, folder patterns and name sources that are resolved each time a snapshot is taken.
 * Every registry member is guarded by mu_; collect() copies them, and asks the sources, under the
 * lock, then resolves the names and folder entries to identities after releasing it.
 * Snapshot::refusal compares the file about to be replaced with every kept entry, first by
 * identity (the name itself and what a link there leads to), then by size and SHA-256 digest
 * against entries that carry one.
 */
#include "base/kept_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/sha256.hpp"
#include "base/text_util.hpp"

namespace kept_files {

namespace {

// The file system's handle of the file (inode and generation on ext4, tmpfs,
// XFS, Btrfs): unlike the inode number, a handle is not handed to the next
// file when this one is deleted.
std::string handle_at(int dirfd, const char* path, int flags) {
    // Header followed by room for the largest handle the kernel can return.
    struct {
        file_handle head;
        unsigned char bytes[MAX_HANDLE_SZ];
    } buf{};
    // On input the capacity of f_handle; the call sets it to the handle's actual length.
    buf.head.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    // Where no handle can be had, the result is empty, which same_file treats as unknown.
    if (::name_to_handle_at(dirfd, path, &buf.head, &mount_id, flags) != 0) return {};
    // The handle type comes first, so handles of different types never compare equal.
    std::string out(reinterpret_cast<const char*>(&buf.head.handle_type), sizeof buf.head.handle_type);
    out.append(reinterpret_cast<const char*>(buf.head.f_handle), buf.head.handle_bytes);
    return out;
}

std::optional<uint64_t> regular_size(const std::filesystem::path& p) {
    struct stat st{};
    // stat follows links; anything but a regular file gives nothing.
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// The digest of the regular file at `p`, read without blocking on anything
// else; empty when it cannot be read.
std::string digest_of(const std::filesystem::path& p) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st{};
    // The type is checked on the opened descriptor, so it describes the very file that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    Sha256 sha;
    std::vector<char> buf(1 << 16);
    while (true) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        // An interrupted read is retried; any other error gives an empty digest, which never
        // equals a stored one.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return {};
        }
        if (n == 0) break;
        sha.update(buf.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    return sha.hex();
}

}  // namespace

bool Identity::same_file(const Identity& o) const {
    // Device and inode must match; when either handle is unknown, the numbers alone decide.
    if (device != o.device || inode != o.inode) return false;
    // Both handles known: a different one is a later file on a reused inode.
    return handle.empty() || o.handle.empty() || handle == o.handle;
}

std::optional<Identity> identity_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    // AT_EMPTY_PATH with "" names the descriptor's own file.
    return Identity{st.st_dev, st.st_ino, handle_at(fd, "", AT_EMPTY_PATH)};
}

std::optional<Identity> identity_at(const std::filesystem::path& path, bool follow) {
    struct stat st{};
    if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return std::nullopt;
    // The handle lookup follows a link exactly when the stat did, so numbers and handle describe
    // one file.
    return Identity{st.st_dev, st.st_ino, handle_at(AT_FDCWD, path.c_str(), follow ? AT_SYMLINK_FOLLOW : 0)};
}

std::optional<std::string> Snapshot::refusal(const std::filesystem::path& look_at, const std::filesystem::path& target,
                                             bool at_rename) const {
    const auto self = identity_at(look_at, false);
    if (!self) return std::nullopt;  // nothing there
    // Nothing for a dangling link, which is then judged by the link alone.
    const auto through = identity_at(look_at, true);
    const std::string shown = text_util::display(target);
    for (const Kept& k : files) {
        if (k.id.same_file(*self) || (through && k.id.same_file(*through))) {
            if (at_rename)
                return fmt::format("refusing to overwrite {}: it became the same file as {} while it was being saved",
                                   shown, text_util::display(k.shown));
            return fmt::format("refusing to overwrite {}: it is the same file as {}", shown,
                               text_util::display(k.shown));
        }
    }
    // Another identity with the same bytes as evidence (a file system that
    // reports other inode numbers through another mount, or a copy).
    const auto size = regular_size(look_at);
    // Empty and non-regular files are never refused on their bytes.
    if (!size || *size == 0) return std::nullopt;
    std::string digest;
    for (const Kept& k : files) {
        if (!k.size || *k.size != *size || k.sha256_hex.empty()) continue;
        // Digested at the first kept file of equal size; the comparison runs only against entries
        // with a known size and digest.
        if (digest.empty()) digest = digest_of(look_at);
        if (digest == k.sha256_hex)
            return fmt::format("refusing to overwrite {}: it holds the same bytes as the evidence file {}", shown,
                               text_util::display(k.shown));
    }
    return std::nullopt;
}

// The moved-from value loses its registry, so its destructor unregisters nothing.
Registry::Source::Source(Source&& o) noexcept
    : registry_(std::exchange(o.registry_, nullptr)), id_(std::move(o.id_)) {}

Registry::Source& Registry::Source::operator=(Source&& o) noexcept {
    if (this != &o) {
        // The source this object held before is unregistered before another is taken over.
        if (registry_) registry_->drop_source(id_.get());
        registry_ = std::exchange(o.registry_, nullptr);
        id_ = std::move(o.id_);
    }
    return *this;
}

Registry::Source::~Source() {
    // After this the source's names are no longer asked for.
    if (registry_) registry_->drop_source(id_.get());
}

// Caller holds mu_. Handles must be equal here, not just compatible, so an entry without a handle
// and one with a handle stay separate.
std::vector<Kept>::iterator Registry::find_locked(const Identity& id) {
    const auto range = index_.equal_range(std::make_pair(static_cast<uint64_t>(id.device), static_cast<uint64_t>(id.inode)));
    for (auto it = range.first; it != range.second; ++it)
        if (files_[it->second].id.handle == id.handle) return files_.begin() + static_cast<std::ptrdiff_t>(it->second);
    return files_.end();
}

void Registry::add_locked(Kept k) {
    // The index holds positions in files_; no method removes from files_, so those positions stay
    // valid.
    index_.emplace(std::make_pair(static_cast<uint64_t>(k.id.device), static_cast<uint64_t>(k.id.inode)), files_.size());
    files_.push_back(std::move(k));
}

void Registry::keep_open_file(int fd, const std::filesystem::path& opened_as, std::optional<uint64_t> size,
                              std::string sha256_hex) {
    // Identity is taken before locking; a failing fstat keeps nothing.
    auto id = identity_of(fd);
    if (!id) return;
    const std::lock_guard lock(mu_);
    if (auto it = find_locked(*id); it != files_.end()) {
        // Opened again: the latest name and digest stand.
        it->shown = opened_as;
        // A missing size or digest never erases one already known.
        if (size) it->size = size;
        if (!sha256_hex.empty()) it->sha256_hex = std::move(sha256_hex);
        return;
    }
    add_locked(Kept{std::move(*id), opened_as, size, std::move(sha256_hex)});
}

void Registry::keep_file(const std::filesystem::path& path) {
    auto id = identity_at(path, false);
    if (!id) return;
    const std::lock_guard lock(mu_);
    // Already kept: the first name stays, unlike keep_open_file.
    if (find_locked(*id) != files_.end()) return;
    add_locked(Kept{std::move(*id), path, std::nullopt, {}});
}

std::optional<Identity> Registry::keep_regular_file(const std::filesystem::path& path) {
    // Its type, numbers and handle from one descriptor that reads nothing.
    const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st{};
    std::optional<Identity> id;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) id = identity_of(fd);
    ::close(fd);
    if (!id) return std::nullopt;
    const std::lock_guard lock(mu_);
    // The identity is returned also when the file was already kept.
    if (find_locked(*id) == files_.end()) add_locked(Kept{*id, path, std::nullopt, {}});
    return id;
}

void Registry::keep_name(const std::filesystem::path& path) {
    const std::lock_guard lock(mu_);
    // Paths are compared as written, so two spellings of one name are both kept.
    if (std::find(names_.begin(), names_.end(), path) == names_.end()) names_.push_back(path);
}

void Registry::keep_names(const std::filesystem::path& folder, std::string prefix, std::string suffix) {
    const std::lock_guard lock(mu_);
    for (const Folder& f : folders_)
        if (f.folder == folder && f.prefix == prefix && f.suffix == suffix) return;
    folders_.push_back(Folder{folder, std::move(prefix), std::move(suffix)});
}

Registry::Source Registry::add_source(NameSource names) {
    Source s;
    s.registry_ = this;
    // The heap int's address is a key unique to this source; its value is unused.
    s.id_ = std::make_unique<int>(0);
    const std::lock_guard lock(mu_);
    sources_.emplace_back(s.id_.get(), std::move(names));
    return s;
}

void Registry::drop_source(const int* id) {
    const std::lock_guard lock(mu_);
    // Every entry registered under this key is removed.
    std::erase_if(sources_, [id](const auto& s) { return s.first == id; });
}

Snapshot Registry::snapshot() const { return collect(true, nullptr); }

Snapshot Registry::snapshot_besides(const std::filesystem::path& own) const { return collect(false, &own); }

Snapshot Registry::collect(bool ask_sources, const std::filesystem::path* own) const {
    std::vector<std::filesystem::path> names;
    std::vector<Folder> folders;
    Snapshot snap;
    {
        const std::lock_guard lock(mu_);
        // Sources are called while mu_ is held.
        if (ask_sources) {
            for (const auto& s : sources_) {
                auto more = s.second();
                names.insert(names.end(), more.begin(), more.end());
            }
        }
        names.insert(names.end(), names_.begin(), names_.end());
        folders = folders_;
        // The kept files are copied here; everything after the lock works on copies.
        snap.files = files_;
    }
    // The writer's own file (and a file its name links to), by whatever
    // kept name it is reached.
    std::vector<Identity> mine;
    // The own file is excluded, both as the name and as what it links to, only from names resolved
    // now, not from the copied files.
    for (bool follow : {false, true})
        if (auto id = own ? identity_at(*own, follow) : std::nullopt) mine.push_back(std::move(*id));
    const auto is_mine = [&](const Identity& id) {
        return std::any_of(mine.begin(), mine.end(), [&](const Identity& m) { return m.same_file(id); });
    };
    std::vector<Kept> now;
    const auto add = [&](const std::filesystem::path& p) {
        // The name itself, and the file a link there leads to.
        for (bool follow : {false, true})
            if (auto id = identity_at(p, follow); id && !is_mine(*id))
                now.push_back(Kept{std::move(*id), p, std::nullopt, {}});
    };
    for (const auto& n : names) add(n);
    for (const Folder& f : folders) {
        DIR* d = ::opendir(f.folder.c_str());
        // A folder that cannot be opened is skipped.
        if (!d) continue;
        while (const dirent* e = ::readdir(d)) {
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            // Prefix and suffix must not overlap: with "ab" and "ba", the name "aba" starts and
            // ends right but is 3 characters, fewer than 4, and is skipped.
            if (name.size() < f.prefix.size() + f.suffix.size() || !name.starts_with(f.prefix) ||
                !name.ends_with(f.suffix))
                continue;
            add(f.folder / std::string(name));
        }
        ::closedir(d);
    }
    // The names as they are now come first: a file kept under an earlier
    // name is named by the one it has now when it has one.
    now.insert(now.end(), std::make_move_iterator(snap.files.begin()), std::make_move_iterator(snap.files.end()));
    snap.files = std::move(now);
    return snap;
}

Registry& session() {
    // Built once, on first call, with thread-safe initialisation of a local static.
    static Registry r;
    return r;
}

}  // namespace kept_files
