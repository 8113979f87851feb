#pragma once
// Font files carried inside the program, and the code points baked from them.

#include <imgui.h>

#include <span>
#include <vector>

namespace fonts {

std::span<const unsigned char> inter_regular();
std::span<const unsigned char> inter_bold();
std::span<const unsigned char> inter_italic();
std::span<const unsigned char> jetbrains_mono_regular();
std::span<const unsigned char> jetbrains_mono_bold();
std::span<const unsigned char> phosphor();
// Fallback for the few symbols the text fonts lack.
std::span<const unsigned char> symbols();

// Glyph ranges (pairs, 0-terminated): the scripts of the text fonts,
// the icons the program uses, the fallback symbols.
std::vector<ImWchar> text_ranges();
// Large sizes show only the program's own texts: Latin and the symbols.
std::vector<ImWchar> display_ranges();
std::vector<ImWchar> icon_ranges();
std::vector<ImWchar> symbol_ranges();

// Every icon code point the program draws.
std::span<const ImWchar> icon_code_points();

}  // namespace fonts
