/*
 * Hands out temporary files created exclusively and records each one's device and inode in a
 * process-wide, mutex-guarded registry. discard unlinks a path and forgets it; discard_all,
 * registered with atexit, first calls process::end_all_children and then unlinks only paths that
 * still lead to the recorded inode, so a file replaced by another is left alone.
 */
#include "ui/base/temp_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>

#include "ui/base/process.hpp"
#include "ui/base/text_util.hpp"

namespace temp_files {

namespace {

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
};

// The files reserved and not yet discarded, with the identity they were
// made with: at exit only a file that is still ours is removed.
struct Registry {
    std::mutex mu;
    std::map<std::string, Identity> files;
    std::size_t sweep_at = 256;
};

Registry& registry() {
    // Never destroyed: the exit handler uses it at the very end.
    static Registry* r = [] {
        auto* reg = new Registry;
        // The children's handler is registered first so that it runs after
        // this one; this one ends them itself before removing any file.
        (void)process::live_children();
        std::atexit(discard_all);
        return reg;
    }();
    return *r;
}

bool still_ours(const std::string& path, const Identity& id) {
    struct stat st {};
    // lstat does not follow a symbolic link, so a link placed at the path has its own inode and
    // never matches.
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

void remember(const std::filesystem::path& p, const Identity& id) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    reg.files[p.native()] = id;
    // Sweeps happen only when the map reaches sweep_at; afterwards the bar is twice the survivors
    // but at least 256, so 300 survivors set the next sweep at 600.
    if (reg.files.size() < reg.sweep_at) return;
    // Files removed by their owners without discard() are forgotten here.
    for (auto it = reg.files.begin(); it != reg.files.end();)
        it = still_ours(it->first, it->second) ? std::next(it) : reg.files.erase(it);
    reg.sweep_at = std::max<std::size_t>(256, reg.files.size() * 2);
}

}  // namespace

void discard(const std::filesystem::path& path) {
    ::unlink(path.c_str());
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    reg.files.erase(path.native());
}

void discard(const Reserved& reserved) {
    for (const auto& p : reserved.paths) discard(p);
}

void discard_all() {
    process::end_all_children();
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    for (const auto& [path, id] : reg.files)
        if (still_ours(path, id)) ::unlink(path.c_str());
    reg.files.clear();
}

std::size_t live_files() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    return reg.files.size();
}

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
        // With prefix "ocr", pid 4242 and suffixes ".png" and ".txt", both files share one stem
        // "ocr-4242-<ns>"; with no suffixes nothing is created and the stem is returned at once.
        r.stem = dir / fmt::format("{}-{}-{}", prefix, pid, ns);
        bool clash = false;
        for (const auto& suffix : suffixes) {
            std::filesystem::path p = r.stem;
            p += suffix;
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                const int err = errno;
                // Files already made for this stem are removed before a retry or a failure, so a
                // failed call leaves none behind.
                for (const auto& made : r.paths) discard(made);
                if (err == EEXIST) {
                    clash = true;
                    break;
                }
                return fail_errno(err, fmt::format("create temporary file {}", text_util::display(p)));
            }
            struct stat st {};
            const bool known = ::fstat(fd, &st) == 0;
            ::close(fd);
            // When fstat fails the file is still returned but never registered, so discard_all
            // will not remove it.
            if (known) remember(p, Identity{st.st_dev, st.st_ino});
            r.paths.push_back(std::move(p));
        }
        if (!clash) return r;
    }
    return fail("no free temporary file name in {}", text_util::display(dir));
}

}  // namespace temp_files
