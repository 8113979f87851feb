#pragma once
// Child processes from an argument vector, never a shell: spawn() with the
// descriptors given, and run() with empty standard input, both outputs
// captured, environment and working folder inherited.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace process {

struct ExitStatus {
    bool exited = true;      // false: ended by a signal
    int code = 0;            // exit code when exited
    int signal = 0;          // signal number when not exited
    bool core_dumped = false;

    bool success() const { return exited && code == 0; }
    // "exit status: N", or "signal: N (SIGNAME)" with " (core dumped)".
    std::string to_string() const;
};

struct Output {
    ExitStatus status;
    std::string out;  // captured standard output, raw bytes
    std::string err;  // captured standard error, raw bytes
};

struct Options {
    // Variables set (or replaced) in the child's copy of the environment.
    std::map<std::string, std::string> env_overrides;
    // Find a program named without a slash with find_on_search_path.
    bool search_path = true;
};

// A descriptor a child is given at `number`: this process's descriptor
// `fd`, or with kNullDevice /dev/null, read-only at 0 and write-only
// elsewhere.
struct ChildFd {
    int number;
    int fd;
};
inline constexpr int kNullDevice = -1;

// Starts the program at path `exe` (never looked up, never through a shell)
// with `argv` (argv[0] first) and `env` ("NAME=value" entries; this
// process's environment when null) and returns its process id, leaving it
// to the caller to reap. The child gets each of `fds` at its number,
// whatever number the descriptor has here, and keeps 0, 1 and 2 as they
// are here when they are not given; it gets no other descriptor of this
// process, close-on-exec or not. It starts with default handling of every
// signal and an empty signal mask. The error is the
// system's alone: callers name what was started.
Result<pid_t> spawn(const std::string& exe, const std::vector<std::string>& argv, const std::vector<ChildFd>& fds,
                    const std::vector<std::string>* env = nullptr);

// The first executable regular file named `name` in a folder of PATH
// ("/usr/local/bin:/usr/bin:/bin" when PATH is unset). Empty and relative
// entries are skipped: they name the working folder (or one below it),
// where anyone may have put a program of that name.
std::optional<std::filesystem::path> find_on_search_path(std::string_view name);

// Runs `program` and waits for it, without a time limit. run() itself puts
// `program` at argv[0]; `args_after_name` are argv[1] onwards and never
// repeat the name: run("xdg-open", {url}). (spawn() instead takes the whole
// argv, argv[0] included.) Fails when the process cannot be started, and
// when it was ended early (kind stopped): by the calling thread's
// StopWhen, or because the program is ending (end_all_children).
Result<Output> run(const std::string& program, const std::vector<std::string>& args_after_name,
                   const Options& opts = {});

// The text of the error of a run that was ended early (kind stopped).
inline constexpr const char* kStoppedText = "stopped before it finished: the work it belonged to has ended";

// While one lives, run() on this thread asks `stop` before starting a child
// and about every 50 ms while the child runs; once it answers true the child
// is killed and run() fails with kStoppedText, of kind stopped. Scopes
// nest: the inner one is asked.
class StopWhen {
public:
    explicit StopWhen(std::function<bool()> stop);
    ~StopWhen();
    StopWhen(const StopWhen&) = delete;
    StopWhen& operator=(const StopWhen&) = delete;

    // The innermost scope's answer on this thread; false without one.
    static bool stop_requested();

private:
    std::function<bool()> stop_;
    const StopWhen* outer_;
};

// Kills every child of run() still going and waits until each has ended;
// later runs fail at once. Registered to run at program exit, so that no
// child outlives the program that started it.
void end_all_children();

// Sends SIGKILL to every child of run() still going and waits (2 s at most
// in all) until each has died, taking no lock: for a signal handler of a
// program about to die.
void kill_children_now();

// The children of run() started and not yet ended, in this process.
std::size_t live_children();

}  // namespace process
