#pragma once
// The files a save must never replace: the evidence opened in this run and
// the files the program keeps itself (its audit log and what belongs to it,
// the debug log, the settings, the language models). They are known by what
// they are (device, inode and, where the file system gives one, its file
// handle, which a reused inode does not share), not by the name they had:
// a hard link, another path, a bind mount or a rename leads to the same file.
// Callable from any thread.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kept_files {

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string handle;  // empty where the file system gives none

    bool same_file(const Identity& other) const;
};

// The identity of the file open at `fd`.
std::optional<Identity> identity_of(int fd);
// The identity of the file at `path`, the link itself when `follow` is false.
std::optional<Identity> identity_at(const std::filesystem::path& path, bool follow);

// A kept file as it was at one moment.
struct Kept {
    Identity id;
    std::filesystem::path shown;        // the name it was kept under
    std::optional<uint64_t> size;       // with the digest, for evidence
    std::string sha256_hex;
};

// The kept files looked up at one moment: what a save is checked against,
// before it starts and again at its rename.
class Snapshot {
public:
    // Why the file at `look_at` may not be replaced by a save to `target`;
    // nothing when it may. `look_at` is `target` before the save and the
    // file moved out of its place at the rename.
    std::optional<std::string> refusal(const std::filesystem::path& look_at, const std::filesystem::path& target,
                                       bool at_rename = false) const;

    std::vector<Kept> files;
};

class Registry {
public:
    Registry() = default;
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // A file opened now, kept by its identity whatever it is called later;
    // with the size and digest of its bytes when they are known.
    void keep_open_file(int fd, const std::filesystem::path& opened_as, std::optional<uint64_t> size = std::nullopt,
                        std::string sha256_hex = {});
    // The file at `path` now (a link is not followed), if there is one.
    void keep_file(const std::filesystem::path& path);
    // The regular file at `path` now (a link is not followed), as one file
    // seen at one moment; its identity, or nothing when no regular file is
    // there.
    std::optional<Identity> keep_regular_file(const std::filesystem::path& path);
    // Whatever file is at `path` when a save is checked.
    void keep_name(const std::filesystem::path& path);
    // Every file of `folder` whose name begins with `prefix` and ends with
    // `suffix`, as the folder holds them when a save is checked.
    void keep_names(const std::filesystem::path& folder, std::string prefix, std::string suffix);

    // Names that the caller's state holds at the moment of a save; they are
    // asked for as long as the returned value lives.
    using NameSource = std::function<std::vector<std::filesystem::path>()>;
    class Source {
    public:
        Source() = default;
        Source(Source&& o) noexcept;
        Source& operator=(Source&& o) noexcept;
        ~Source();

    private:
        friend class Registry;
        Registry* registry_ = nullptr;
        std::unique_ptr<int> id_;
    };
    [[nodiscard]] Source add_source(NameSource names);

    // Every kept file as it is now. The names' sources are asked, on the
    // caller's thread.
    Snapshot snapshot() const;
    // What a writer of one of the program's own files (the settings, the
    // language models, their record) must not replace: every file kept as
    // it is now but the one at `own` where that is kept by its name only.
    // The names' sources are not asked, so any thread may call it.
    Snapshot snapshot_besides(const std::filesystem::path& own) const;

private:
    struct PairHash {
        size_t operator()(const std::pair<uint64_t, uint64_t>& p) const {
            return std::hash<uint64_t>()(p.first * 0x9e3779b97f4a7c15ULL ^ p.second);
        }
    };
    struct Folder {
        std::filesystem::path folder;
        std::string prefix, suffix;
    };
    void drop_source(const int* id);
    Snapshot collect(bool ask_sources, const std::filesystem::path* own) const;
    std::vector<Kept>::iterator find_locked(const Identity& id);
    void add_locked(Kept k);

    mutable std::mutex mu_;
    std::vector<Kept> files_;
    std::unordered_multimap<std::pair<uint64_t, uint64_t>, size_t, PairHash> index_;  // device, inode
    std::vector<std::filesystem::path> names_;
    std::vector<Folder> folders_;
    std::vector<std::pair<const int*, NameSource>> sources_;
};

// The registry of this run.
Registry& session();

}  // namespace kept_files
