/*
 * Checks, repairs and writes UTF-8, trims white space and escapes text for JSON strings. valid_seq
 * and invalid_prefix both take their byte ranges from lead_of. is_valid_utf8 and utf8_lossy walk a
 * string one sequence at a time with valid_seq. Where valid_seq finds no valid sequence,
 * utf8_lossy writes one U+FFFD and skips as many bytes as invalid_prefix gives.
 */
#include "base/text_util.hpp"

#include <cstdlib>
#include <cstdint>

namespace text_util {

namespace {

// A lead byte: the length of the sequence it starts (0 for a byte that
// starts none) and the range of the byte after it.
struct Lead {
    size_t n;
    uint8_t lo, hi;
};

// The narrower second-byte ranges after E0, ED, F0 and F4 are the UTF-8 standard's limits: they
// reject overlong forms, surrogates and values above U+10FFFF. C0, C1 and F5 to FF start no
// sequence.
Lead lead_of(uint8_t c) {
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c >= 0xE1 && c <= 0xEC) return {3, 0x80, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xEE && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t valid_seq(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const uint8_t c = b(i);
    if (c < 0x80) return 1;
    const Lead lead = lead_of(c);
    if (lead.n == 0) return 0;
    // Only the second byte has a range that depends on the lead byte. Every later byte is a plain
    // continuation byte, 80 to BF. A sequence cut off by the end of `s` is invalid.
    if (i + 1 >= s.size() || b(i + 1) < lead.lo || b(i + 1) > lead.hi) return 0;
    for (size_t k = 2; k < lead.n; ++k)
        if (i + k >= s.size() || b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return lead.n;
}

// Length of the maximal prefix of an invalid sequence (one U+FFFD each).
size_t invalid_prefix(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
    const Lead lead = lead_of(b(i));
    if (lead.n == 0) return 1;
    size_t k = 1;
    // Counts the lead byte and then every continuation byte that could still belong to it. For E0
    // A0 41 this gives 2, so E0 A0 becomes one U+FFFD and 'A' is kept. For E0 80 it gives 1,
    // because 80 is below A0; the 80 then gets a U+FFFD of its own.
    if (i + k < s.size() && b(i + k) >= lead.lo && b(i + k) <= lead.hi) {
        ++k;
        while (k < lead.n && i + k < s.size() && b(i + k) >= 0x80 && b(i + k) <= 0xBF) ++k;
    }
    return k;
}
}  // namespace

size_t utf8_sequence_length(std::string_view s, size_t i) { return valid_seq(s, i); }

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        const size_t n = valid_seq(s, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

void append_utf8(std::string& out, char32_t cp) {
    // A surrogate or a value above U+10FFFF is replaced before the length is chosen, so it is
    // written as the three bytes of U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        // For U+00E9, cp >> 6 is 3 and cp & 0x3F is 0x29, which gives C3 A9.
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        const size_t n = valid_seq(s, i);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            // The lead byte of an invalid sequence is at least one byte, so `i` always moves
            // forward and the loop ends.
            out += "\xEF\xBF\xBD";
            i += invalid_prefix(s, i);
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    auto is_ws_at = [&](size_t i, bool back) -> size_t {
        // Returns the byte length of a white-space character at (or ending at) i.
        static constexpr std::string_view multi[] = {
            "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
            "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
            "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9",
            "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
        // With `back`, `i` is one past the character, so a match is looked for in the bytes that
        // end at i. The ASCII test covers the space and tab, line feed, vertical tab, form feed
        // and carriage return.
        const char c = back ? s[i - 1] : s[i];
        if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
        for (auto m : multi) {
            if (back) {
                if (i >= m.size() && s.substr(i - m.size(), m.size()) == m) return m.size();
            } else if (s.substr(i, m.size()) == m) {
                return m.size();
            }
        }
        return 0;
    };
    size_t b = 0, e = s.size();
    while (b < e) {
        const size_t n = is_ws_at(b, false);
        if (!n) break;
        b += n;
    }
    // Stops at `b`, so a string made only of white space trims to empty and is never scanned
    // twice.
    while (e > b) {
        const size_t n = is_ws_at(e, true);
        if (!n) break;
        e -= n;
    }
    return s.substr(b, e - b);
}

bool env_unicode(const char* name, std::string& out) {
    const char* v = std::getenv(name);
    // On a missing or invalid value, `out` keeps what it held.
    if (!v || !is_valid_utf8(v)) return false;
    out = v;
    return true;
}

void append_json_escaped(std::string& out, std::string_view text, JsonControls controls) {
    static constexpr char hex[] = "0123456789abcdef";
    const bool short_escapes = controls == JsonControls::short_escapes;
    size_t plain = 0;  // where the bytes not yet appended begin
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Runs of bytes that need no escape are copied whole. `plain` marks where the next run
        // starts.
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        const char* named = nullptr;
        switch (c) {
            case '"': named = "\\\""; break;
            case '\\': named = "\\\\"; break;
            case '\t': named = "\\t"; break;
            case '\n': named = "\\n"; break;
            case '\r': named = "\\r"; break;
            case '\b': named = short_escapes ? "\\b" : nullptr; break;
            case '\f': named = short_escapes ? "\\f" : nullptr; break;
            default: break;
        }
        if (named) {
            out += named;
        } else {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
}

}  // namespace text_util
