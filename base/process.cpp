#include "base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/fd.hpp"

extern char** environ;

namespace process {

std::string ExitStatus::to_string() const {
    if (exited) return fmt::format("exit status: {}", code);
    std::string s = fmt::format("signal: {}", signal);
    if (const char* abbrev = sigabbrev_np(signal)) s += fmt::format(" (SIG{})", abbrev);
    if (core_dumped) s += " (core dumped)";
    return s;
}

namespace {

// Children started and not yet reaped. A child is taken out of the list
// before it is reaped, under the lock, so a pid in the list always names our
// own child and can be signalled safely.
struct Registry {
    std::mutex mu;
    std::vector<pid_t> live;
    bool ending = false;
};

Registry& registry() {
    // Never destroyed: the exit handler and detached threads use it until
    // the very end of the process.
    static Registry* r = [] {
        auto* reg = new Registry;
        std::atexit(end_all_children);
        return reg;
    }();
    return *r;
}

// The live children once more, for a signal handler, which may take no
// lock: each slot is set and cleared under the registry's lock, next to the
// list. A child that finds no free slot is only in the list.
constexpr std::size_t kPidSlots = 1024;
std::atomic<pid_t> pid_slots[kPidSlots];

void slot_add(pid_t pid) {
    for (auto& slot : pid_slots) {
        pid_t none = 0;
        if (slot.compare_exchange_strong(none, pid)) return;
    }
}

void slot_remove(pid_t pid) {
    for (auto& slot : pid_slots) {
        pid_t mine = pid;
        if (slot.compare_exchange_strong(mine, 0)) return;
    }
}

thread_local const StopWhen* current_stop = nullptr;

void kill_if_live(pid_t pid) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    if (std::find(reg.live.begin(), reg.live.end(), pid) != reg.live.end()) ::kill(pid, SIGKILL);
}

// Waits until the child has ended, leaving it unreaped.
void wait_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
}

std::vector<std::string> child_env(const Options& opts) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        const std::string key = entry.substr(0, eq);
        if (opts.env_overrides.count(key)) continue;
        env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : opts.env_overrides) env.push_back(k + "=" + v);
    return env;
}

}  // namespace

StopWhen::StopWhen(std::function<bool()> stop) : stop_(std::move(stop)), outer_(current_stop) { current_stop = this; }

StopWhen::~StopWhen() { current_stop = outer_; }

bool StopWhen::stop_requested() { return current_stop && current_stop->stop_ && current_stop->stop_(); }

void end_all_children() {
    Registry& reg = registry();
    std::vector<pid_t> live;
    {
        std::lock_guard lock(reg.mu);
        reg.ending = true;
        live = reg.live;
        for (const pid_t pid : live) ::kill(pid, SIGKILL);
    }
    // Still unreaped (their threads take them out of the list first), so
    // the pids cannot have been reused.
    for (const pid_t pid : live) wait_ended(pid);
}

void kill_children_now() {
    for (auto& slot : pid_slots)
        if (const pid_t pid = slot.load(); pid > 0) ::kill(pid, SIGKILL);
    // Until each is dead (2 s at most for all): a child killed inside a call
    // that creates a file finishes that call first, and the caller removes
    // files next.
    int waited_ms = 0;
    for (auto& slot : pid_slots) {
        const pid_t pid = slot.load();
        for (; pid > 0 && waited_ms < 2000; ++waited_ms) {
            siginfo_t info{};
            info.si_pid = 0;
            const int rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
            if ((rc == 0 && info.si_pid != 0) || (rc < 0 && errno != EINTR)) break;
            const timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
}

Result<pid_t> spawn(const std::string& exe, const std::vector<std::string>& argv, const std::vector<ChildFd>& fds,
                    const std::vector<std::string>* env) {
    // A descriptor whose number is one of the child's numbers is copied out
    // of the way first: dup2 onto itself would keep close-on-exec set, and
    // the action that fills that number may replace it before it is given.
    int highest = 2;
    for (const ChildFd& c : fds) highest = std::max(highest, c.number);
    std::vector<Fd> copies;
    std::vector<ChildFd> plan = fds;
    for (ChildFd& c : plan) {
        if (c.fd < 0 || std::none_of(fds.begin(), fds.end(), [&](const ChildFd& o) { return o.number == c.fd; }))
            continue;
        Fd copy(::fcntl(c.fd, F_DUPFD_CLOEXEC, highest + 1));
        if (!copy) return std::unexpected(Error::from_errno(errno));
        c.fd = copy.get();
        copies.push_back(std::move(copy));
    }

    posix_spawn_file_actions_t fa;
    if (const int rc = posix_spawn_file_actions_init(&fa)) return std::unexpected(Error::from_errno(rc));
    posix_spawnattr_t attr;
    if (const int rc = posix_spawnattr_init(&attr)) {
        posix_spawn_file_actions_destroy(&fa);
        return std::unexpected(Error::from_errno(rc));
    }
    int rc = 0;
    for (const ChildFd& c : plan) {
        const int null_flags = c.number == 0 ? O_RDONLY : O_WRONLY;
        rc = c.fd >= 0 ? posix_spawn_file_actions_adddup2(&fa, c.fd, c.number)
                       : posix_spawn_file_actions_addopen(&fa, c.number, "/dev/null", null_flags, 0);
        if (rc != 0) break;
    }
    // Nothing else goes with it: not what this program inherited at launch,
    // nor what another thread opened without close-on-exec a moment ago.
    // Closed in the child, so no descriptor can slip in after the list was
    // made; a number that is not open there is passed over.
    for (int n = 3; rc == 0 && n <= highest; ++n)
        if (std::none_of(fds.begin(), fds.end(), [&](const ChildFd& c) { return c.number == n; }))
            rc = posix_spawn_file_actions_addclose(&fa, n);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa, highest + 1);
    // The child starts with default signal handling and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    if (env) {
        envp.reserve(env->size() + 1);
        for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, exe.c_str(), &fa, &attr, args.data(), env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(Error::from_errno(rc));
    return pid;
}

std::optional<std::filesystem::path> find_on_search_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    const char* value = std::getenv("PATH");
    const std::string_view path = value ? value : "/usr/local/bin:/usr/bin:/bin";
    for (size_t start = 0; start <= path.size();) {
        size_t end = path.find(':', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty() || dir.front() != '/') continue;
        std::filesystem::path candidate = std::filesystem::path(dir) / name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

std::size_t live_children() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mu);
    return reg.live.size();
}

Result<Output> run(const std::string& program, const std::vector<std::string>& args_after_name, const Options& opts) {
    // A bare name is looked up here, never by the C library's search, which
    // takes an empty or relative PATH entry for the working folder.
    std::string exe = program;
    if (opts.search_path && program.find('/') == std::string::npos) {
        auto found = find_on_search_path(program);
        if (!found) return fail_errno(ENOENT, fmt::format("start {}: not found in an absolute folder of PATH", program));
        exe = found->native();
    }
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_errno(errno, fmt::format("create output pipe for {}", program));
    Fd out_r(out_pipe[0]), out_w(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail_errno(errno, fmt::format("create error pipe for {}", program));
    Fd err_r(err_pipe[0]), err_w(err_pipe[1]);

    std::vector<std::string> argv;
    argv.reserve(args_after_name.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args_after_name.begin(), args_after_name.end());
    const std::vector<std::string> env = child_env(opts);
    const std::vector<ChildFd> child_fds = {{0, kNullDevice}, {1, out_w.get()}, {2, err_w.get()}};

    pid_t pid = -1;
    Registry& reg = registry();
    {
        if (StopWhen::stop_requested()) return fail(Error::Kind::stopped, kStoppedText);
        // Started and listed in one step, so the exit handler either sees
        // the child or this start sees the program ending.
        std::lock_guard lock(reg.mu);
        if (reg.ending) return fail(Error::Kind::stopped, kStoppedText);
        auto started = spawn(exe, argv, child_fds, &env);
        if (!started) return std::unexpected(std::move(started.error()).context(fmt::format("start {}", exe)));
        pid = *started;
        reg.live.push_back(pid);
        slot_add(pid);
    }
    out_w.reset();
    err_w.reset();

    Output result;
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    const bool watched = current_stop != nullptr;
    bool killed = false;
    while (open_count > 0) {
        const int n = ::poll(fds, 2, watched && !killed ? 50 : -1);
        if (watched && !killed && StopWhen::stop_requested()) {
            kill_if_live(pid);
            killed = true;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }

    wait_ended(pid);
    {
        std::lock_guard lock(reg.mu);
        killed = killed || reg.ending;
        reg.live.erase(std::remove(reg.live.begin(), reg.live.end(), pid), reg.live.end());
        slot_remove(pid);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail_errno(errno, fmt::format("wait for {} (process {})", exe, pid));
    }
    if (killed) return fail(Error::Kind::stopped, kStoppedText);
    if (WIFEXITED(status)) {
        result.status = ExitStatus{true, WEXITSTATUS(status), 0, false};
    } else if (WIFSIGNALED(status)) {
        result.status = ExitStatus{false, 0, WTERMSIG(status), static_cast<bool>(WCOREDUMP(status))};
    }
    return result;
}

}  // namespace process
