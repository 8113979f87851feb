#pragma once
// Walks UTF-8 text by Unicode scalar values; an invalid sequence counts as
// one U+FFFD of one byte.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/text_util.hpp"

namespace view_export::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

// The scalar value at text[i]; advances i past it.
inline char32_t next(std::string_view text, std::size_t& i) {
    const std::size_t n = text_util::utf8_sequence_length(text, i);
    if (n == 0) {
        ++i;
        return kReplacement;
    }
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
    char32_t c = 0;
    switch (n) {
        case 1: c = b(0); break;
        case 2: c = (char32_t(b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
        case 3: c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
        default:
            c = (char32_t(b(0) & 0x07) << 18) | (char32_t(b(1) & 0x3F) << 12) | (char32_t(b(2) & 0x3F) << 6) |
                (b(3) & 0x3F);
    }
    i += n;
    return c;
}

inline void append(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// Characters XML 1.0 cannot carry at all.
inline bool xml_forbidden(char32_t c) {
    return (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF;
}

}  // namespace view_export::utf8
