/*
 * Runs a child with posix_spawn and collects its output: standard input reads /dev/null, standard
 * output and error go to two close-on-exec pipes, both are drained together with poll until each
 * reaches end of file, and only then is the child reaped and its status decoded. Draining both at
 * once keeps the child from stalling on a full pipe the parent is not reading.
 */
#include "ui/base/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

extern char** environ;

namespace process {

std::string ExitStatus::to_string() const {
    if (exited) return fmt::format("exit status: {}", code);
    std::string s = fmt::format("signal: {}", signal);
    // Signal 15 prints as "signal: 15 (SIGTERM)"; a signal without a name shows only its number.
    if (const char* abbrev = sigabbrev_np(signal)) s += fmt::format(" (SIG{})", abbrev);
    if (core_dumped) s += " (core dumped)";
    return s;
}

namespace {

// Closes its descriptor on destruction, so every early return releases the pipe ends made so far.
struct Fd {
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::vector<std::string> child_env(const Options& opts) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        // An entry without '=' makes eq npos, so its whole text is the key; inherited entries
        // whose key is overridden are dropped, so each key appears once.
        const std::string key = entry.substr(0, eq);
        if (opts.env_overrides.count(key)) continue;
        env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : opts.env_overrides) env.push_back(k + "=" + v);
    return env;
}

}  // namespace

Result<Output> run(const std::string& program, const std::vector<std::string>& args, const Options& opts) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno(errno));
    Fd out_r{out_pipe[0]}, out_w{out_pipe[1]};
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::from_errno(errno));
    Fd err_r{err_pipe[0]}, err_w{err_pipe[1]};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out_w.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_w.fd, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child starts with default signal handling and an empty mask.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // envp points into these strings, so they must live until the spawn.
    std::vector<std::string> env_store = child_env(opts);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    // "./tool" is always used as a path; "tool" is searched for only when search_path is set.
    const bool use_path = opts.search_path && program.find('/') == std::string::npos;
    const int rc = use_path ? posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
                            : posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(Error::from_errno(rc));
    // The parent's write ends must close, or the reads below would never see end of file.
    out_w.reset();
    err_w.reset();

    Output result;
    pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        const int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Any other poll failure stops reading, but the child is still waited for.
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

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(Error::from_errno(errno).context("wait for child process"));
    }
    if (WIFEXITED(status)) {
        result.status = ExitStatus{true, WEXITSTATUS(status), 0, false};
    } else if (WIFSIGNALED(status)) {
        result.status = ExitStatus{false, 0, WTERMSIG(status), static_cast<bool>(WCOREDUMP(status))};
    }
    return result;
}

}  // namespace process
