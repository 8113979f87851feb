#include "base/temp_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/process.hpp"
#include "base/text_util.hpp"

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

// The reserved files once more, for a signal handler, which may take no
// lock: a slot is filled and emptied under the registry's lock, next to the
// map; `ready` is set last. A file that finds no free slot is only in the map.
struct PathSlot {
    std::atomic<bool> ready{false};
    Identity id;
    char path[PATH_MAX];
};
constexpr std::size_t kPathSlots = 256;
PathSlot path_slots[kPathSlots];

void slot_add(const std::string& path, const Identity& id) {
    if (path.size() >= PATH_MAX) return;
    for (auto& slot : path_slots) {
        if (slot.ready.load()) continue;
        slot.id = id;
        std::memcpy(slot.path, path.c_str(), path.size() + 1);
        slot.ready.store(true);
        return;
    }
}

void slot_remove(const std::string& path) {
    for (auto& slot : path_slots)
        if (slot.ready.load() && path == slot.path) slot.ready.store(false);
}

bool still_ours(const std::string& path, const Identity& id) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

void remember(const std::filesystem::path& p, const Identity& id) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    if (auto it = reg.files.find(p.native()); it != reg.files.end()) slot_remove(it->first);
    reg.files[p.native()] = id;
    slot_add(p.native(), id);
    if (reg.files.size() < reg.sweep_at) return;
    // Files removed by their owners without discard() are forgotten here.
    for (auto it = reg.files.begin(); it != reg.files.end();) {
        if (still_ours(it->first, it->second)) {
            ++it;
            continue;
        }
        slot_remove(it->first);
        it = reg.files.erase(it);
    }
    reg.sweep_at = std::max<std::size_t>(256, reg.files.size() * 2);
}

}  // namespace

void discard(const std::filesystem::path& path) {
    ::unlink(path.c_str());
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    if (reg.files.erase(path.native())) slot_remove(path.native());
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
    for (auto& slot : path_slots) slot.ready.store(false);
}

namespace {

void discard_all_now() {
    process::kill_children_now();
    for (auto& slot : path_slots) {
        if (!slot.ready.load()) continue;
        struct stat st {};
        if (::lstat(slot.path, &st) == 0 && st.st_dev == slot.id.dev && st.st_ino == slot.id.ino)
            ::unlink(slot.path);
    }
}

constexpr int kTermination[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// A fault: what is safe in a handler, then the signal's own ending (the
// handler was reset on entry; a fault comes again on return, a sent signal
// is taken once the handler returns).
void on_fatal(int sig) {
    const int saved = errno;
    discard_all_now();
    ::raise(sig);
    errno = saved;
}

}  // namespace

void clean_up_on_signals() {
    static std::once_flag once;
    std::call_once(once, [] {
        (void)registry();
        sigset_t set;
        sigemptyset(&set);
        for (const int sig : kTermination) sigaddset(&set, sig);
        // Blocked here and so in every thread started later; one thread takes them.
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread([set] {
            int sig = 0;
            while (::sigwait(&set, &sig) != 0) {
            }
            discard_all();
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            ::sigaction(sig, &dfl, nullptr);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            ::raise(sig);
            ::_exit(128 + sig);
        }).detach();
        struct sigaction sa {};
        sa.sa_handler = on_fatal;
        sa.sa_flags = SA_RESETHAND;
        sigemptyset(&sa.sa_mask);
        for (const int sig : kFatal) ::sigaction(sig, &sa, nullptr);
    });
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
        r.stem = dir / fmt::format("{}-{}-{}", prefix, pid, ns);
        bool clash = false;
        for (const auto& suffix : suffixes) {
            std::filesystem::path p = r.stem;
            p += suffix;
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd < 0) {
                const int err = errno;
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
            if (known) remember(p, Identity{st.st_dev, st.st_ino});
            r.paths.push_back(std::move(p));
        }
        if (!clash) return r;
    }
    return fail("no free temporary file name in {}", text_util::display(dir));
}

}  // namespace temp_files
