#pragma once
// Font files carried inside the program, the fallback fonts read from the
// system at run time, and the code points of the texts the program shows.

#include <imgui.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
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

// One face of an installed font file, mapped read-only for the run.
struct SystemFace {
    std::string path;
    std::span<const unsigned char> bytes;
    int index = 0;  // face in a collection
};

// The installed fonts that characters the program's own fonts lack are
// taken from, in order: Noto Sans and the Noto fonts of single scripts,
// DejaVu Sans (symbols, arrows, mathematics), Noto Sans Math and Symbols,
// Noto Sans CJK. The monospaced list starts with DejaVu Sans Mono. Files
// that are not installed are left out.
std::span<const SystemFace> fallback_faces(bool monospace);

// Drawn for a character that no installed font has: an empty box, kept in
// the atlas under this code point (a noncharacter never drawn otherwise).
inline constexpr ImWchar kPlaceholder = 0xFFFF;

// Collects the code points of a text the program is about to show, so that
// the font atlas holds their glyphs from the next frame on. Call it where a
// text is set (a result taken, a file opened), not while drawing. Any
// thread; cheap for texts already seen.
void note_text(std::string_view utf8);

// The code points noted so far, from position `from` of the order they
// were first noted in; `noted_count` is the next position.
std::vector<ImWchar> noted_since(std::size_t from);
std::size_t noted_count();

}  // namespace fonts
