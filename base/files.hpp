#pragma once
// Reading and replacing whole files.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

// The whole content of a regular file; nothing for anything else (a folder,
// a FIFO, a device), without blocking on it, on a read error, or when the
// file holds more than `max_bytes`.
std::optional<std::string> read_regular_file(const std::filesystem::path& p,
                                             std::size_t max_bytes = static_cast<std::size_t>(-1));

// Creates ".{name}.{pid}-{nanoseconds}.part" beside `target` exclusively
// (never through a link), for writing and then renaming over `target`; the
// name is shortened so that the sibling's stays within the folder's limit.
// Returns the descriptor and sets `tmp`; -1 with errno set on failure.
int create_beside(const std::filesystem::path& target, std::filesystem::path& tmp);

// Writes all of `data`, retrying interrupted and short writes; false with
// errno set on failure.
bool write_all(int fd, std::string_view data);

// renameat2 with `flags` (RENAME_NOREPLACE, RENAME_EXCHANGE) between names
// relative to the working folder.
int rename_flagged(const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags);

// Why the file that was at a target, now moved out of its place to
// `moved_out`, may not be replaced; nothing when it may.
using ReplaceGuard = std::function<std::optional<std::string>(const std::filesystem::path& moved_out)>;

// Puts the finished file `tmp` (this writer's own, beside the target) at
// `target`, and never replaces a file that `guard` refuses or a folder,
// whatever is moved onto the target meanwhile: a free name is only taken
// while free, and a file there is first moved out of the way and looked
// at, then put back untouched when refused. Where the two cannot change
// places in one rename, the old one first moves aside to a name of its own,
// and the new one takes the free name with a rename that never replaces or,
// where renames take no flags at all, with a link (which never replaces a
// name either). `shown` names the
// target in messages. `tmp` is gone afterwards unless a failure says that
// another file now has its name; a failure never leaves the old file lost
// without the new one in its place.
Result<void> move_into_place(const std::filesystem::path& tmp, const std::filesystem::path& target,
                             const ReplaceGuard& guard, std::string_view shown);

namespace files_for_tests {
// Renames with any of `flags` fail with EINVAL from now on, as on a file
// system without them: RENAME_NOREPLACE | RENAME_EXCHANGE as on the
// kernel's NFS and SMB clients and most FUSE file systems, RENAME_EXCHANGE
// alone as on exFAT. 0 ends it.
void refuse_renames_with(unsigned flags);
}  // namespace files_for_tests
