#pragma once
// The always-on debug log in the temporary folder; callable from any thread.

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include <fmt/format.h>

void dbg_log(std::string_view message);

// The debug log's file: "torvanel-ocr-debug.log" in the temporary folder.
std::filesystem::path dbg_log_path();

template <class... A>
void dbg_logf(fmt::format_string<A...> f, A&&... args) {
    dbg_log(fmt::format(f, std::forward<A>(args)...));
}

// This thread's identifier as the debug log writes it: ThreadId(N).
unsigned long long dbg_thread_id();

// Appends `text` to the log file at `path`, creating it with
// `mode` (before the umask) when missing. Nothing is written, and false is
// returned, unless the path names a regular file of this user's own with a
// single name: a symbolic link, a FIFO, a folder or a device there, or a
// file of another user, is left alone without blocking.
bool append_to_own_log(const std::filesystem::path& path, std::string_view text, mode_t mode);
