#pragma once
// Reading and replacing whole files.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
