#pragma once
// The always-on debug log in the temporary folder; callable from any thread.

#include <string_view>

#include <fmt/format.h>

void dbg_log(std::string_view message);

template <class... A>
void dbg_logf(fmt::format_string<A...> f, A&&... args) {
    dbg_log(fmt::format(f, std::forward<A>(args)...));
}

// This thread's identifier as the debug log writes it: ThreadId(N).
unsigned long long dbg_thread_id();
