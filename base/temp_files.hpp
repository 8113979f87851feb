#pragma once
// Temporary files in the shared temporary folder, created exclusively
// (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) so no other user can redirect them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace temp_files {

// TMPDIR when set, else "/tmp".
std::filesystem::path temp_dir();

struct Reserved {
    std::filesystem::path stem;                // temp_dir / "{prefix}-{pid}-{nanoseconds}"
    std::vector<std::filesystem::path> paths;  // stem + each suffix, all created empty
};

// Creates stem + suffix for every suffix, exclusively. On a clash with an
// existing file the next nanosecond value is tried; files already made for
// a clashing stem are removed first.
Result<Reserved> reserve(std::string_view prefix, const std::vector<std::string>& suffixes);

// Every file made by reserve() is remembered until it is discarded; the
// ones still there when the program exits are removed then (after the
// child processes that might write them have been ended).

// Removes the file (a missing one is no error) and forgets it.
void discard(const std::filesystem::path& path);
void discard(const Reserved& reserved);

// A reservation whose files are removed when it goes, on every path.
class Scoped {
public:
    explicit Scoped(Reserved reserved) : reserved_(std::move(reserved)) {}
    ~Scoped() { discard(reserved_); }
    Scoped(const Scoped&) = delete;
    Scoped& operator=(const Scoped&) = delete;
    const Reserved& operator*() const { return reserved_; }
    const Reserved* operator->() const { return &reserved_; }

private:
    Reserved reserved_;
};

// Ends the remaining child processes (process::end_all_children), then
// removes every reserved file not yet discarded that is still the file
// reserve() made. Runs by itself at program exit.
void discard_all();

// For the program's entry point, before any thread starts: a termination
// signal (SIGTERM, SIGINT, SIGHUP, SIGQUIT) first runs discard_all() on a
// thread of its own, then ends the program as the signal would; a fault
// (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT) first kills the children and
// removes the reserved files with what a signal handler may do.
void clean_up_on_signals();

// Reserved files not yet discarded, in this process.
std::size_t live_files();

// Wall-clock nanoseconds since the epoch, 0 before it.
unsigned long long wall_clock_ns();

}  // namespace temp_files
