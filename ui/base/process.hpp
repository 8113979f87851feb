#pragma once
// Child processes: an argument vector (never a shell), empty standard input,
// both outputs captured, environment and working folder inherited.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ui/base/error.hpp"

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
    // Search the executable search path when the program has no slash.
    bool search_path = true;
};

// Runs `program` with `args` (argv[0] is the program itself) and waits for it,
// without a time limit. Fails only when the process cannot be started.
Result<Output> run(const std::string& program, const std::vector<std::string>& args, const Options& opts = {});

}  // namespace process
