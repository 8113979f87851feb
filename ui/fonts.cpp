#include "ui/fonts.hpp"

#include <array>

// Symbols assembled from the font files (see CMakeLists.txt).
#define TORVANEL_FONT(sym)                                                  \
    extern "C" const unsigned char torvanel_font_##sym[];                   \
    extern "C" const unsigned char torvanel_font_##sym##_end[];             \
    std::span<const unsigned char> fonts::sym() {                           \
        return {torvanel_font_##sym, std::size_t(torvanel_font_##sym##_end - torvanel_font_##sym)}; \
    }

TORVANEL_FONT(inter_regular)
TORVANEL_FONT(inter_bold)
TORVANEL_FONT(inter_italic)
TORVANEL_FONT(jetbrains_mono_regular)
TORVANEL_FONT(jetbrains_mono_bold)
TORVANEL_FONT(phosphor)
TORVANEL_FONT(symbols)

namespace fonts {

namespace {

// Every icon the program draws, by code point of the icon font.
constexpr std::array<ImWchar, 16> kIcons = {
    0xE138,  // caret-left
    0xE13A,  // caret-right
    0xE1CA,  // copy
    0xE220,  // eye
    0xE230,  // file-text
    0xE236,  // file-plus
    0xE256,  // folder-open
    0xE2CE,  // info
    0xE30C,  // funnel
    0xE30E,  // magnifying-glass-minus
    0xE310,  // magnifying-glass-plus
    0xE330,  // moon
    0xE40A,  // seal-check
    0xE472,  // sun
    0xE67C,  // tree-structure
    0xEAF0,  // export
};

}  // namespace

std::vector<ImWchar> text_ranges() {
    return {
        0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
        0x02B0, 0x02FF,  // spacing modifier letters
        0x0370, 0x03FF,  // Greek and Coptic
        0x0400, 0x04FF,  // Cyrillic
        0x1E00, 0x1EFF,  // Latin Extended Additional
        0x2000, 0x206F,  // general punctuation (… · – —)
        0x20A0, 0x20CF,  // currency signs
        0x2100, 0x214F,  // letterlike symbols
        0x2190, 0x21FF,  // arrows (← →)
        0x2212, 0x2212,  // minus sign
        0x25A0, 0x25FF,  // geometric shapes (● ○ ▲ ▶ ▼)
        0x26A0, 0x26A0,  // warning sign
        0xFFFD, 0xFFFD,  // replacement character
        0,
    };
}

std::vector<ImWchar> display_ranges() {
    return {
        0x0020, 0x024F,  // Basic Latin, Latin-1, Latin Extended-A and -B
        0x2000, 0x206F,  // general punctuation
        0x2190, 0x21FF,  // arrows
        0x2212, 0x2212,  // minus sign
        0x25A0, 0x25FF,  // geometric shapes
        0x26A0, 0x26A0,  // warning sign
        0xFFFD, 0xFFFD,  // replacement character
        0,
    };
}

std::vector<ImWchar> icon_ranges() {
    std::vector<ImWchar> r;
    for (ImWchar c : kIcons) {
        r.push_back(c);
        r.push_back(c);
    }
    r.push_back(0);
    return r;
}

std::vector<ImWchar> symbol_ranges() {
    return {
        0x2190, 0x2193,  // arrows
        0x25B2, 0x25B2, 0x25B6, 0x25B6, 0x25BC, 0x25BE,  // triangles (▲ ▶ ▼ ▾)
        0x25CB, 0x25CB, 0x25CF, 0x25D0,  // circles (○ ● ◐)
        0x26A0, 0x26A0,  // warning sign
        0x2714, 0x2715,  // check mark, multiplication x (✔ ✕)
        0,
    };
}

std::span<const ImWchar> icon_code_points() { return kIcons; }

}  // namespace fonts
