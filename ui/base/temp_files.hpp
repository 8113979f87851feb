#pragma once
// Temporary files in the shared temporary folder, created exclusively
// (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600) so no other user can redirect them.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ui/base/error.hpp"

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

// Wall-clock nanoseconds since the epoch, 0 before it.
unsigned long long wall_clock_ns();

}  // namespace temp_files
