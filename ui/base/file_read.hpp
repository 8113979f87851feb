#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The whole content of a regular file; nothing for anything else (a folder,
// a FIFO, a device), without blocking on it, or on a read error.
std::optional<std::string> read_regular_file(const std::filesystem::path& p);
