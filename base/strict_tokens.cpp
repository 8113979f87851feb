// Strict tokens of text: decimal numbers and their range rules, words, and the JSON string and number cursor.

#include "base/strict_tokens.hpp"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "base/text_util.hpp"

namespace strict_tokens {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// -1 marks a non-hex character; hex4 treats any negative value as an invalid escape.
int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Byte length of a Unicode white-space character starting at s[i], or 0.
size_t ws_at(std::string_view s, size_t i) {
    const char c = s[i];
    // Space plus the five ASCII controls: tab, line feed, vertical tab, form feed and carriage
    // return.
    if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
    const auto b = static_cast<unsigned char>(c);
    // No entry of the table below starts with a byte under 0xC2, so such a byte ends the check
    // early.
    if (b < 0xC2) return 0;
    static constexpr std::string_view multi[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
        "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
        "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
        "\xE3\x80\x80"};
    // substr clips at the end of s, so a sequence cut short by the end of the text never matches.
    for (auto m : multi)
        if (s.substr(i, m.size()) == m) return m.size();
    return 0;
}

// The result is invalid when from_chars reads nothing or stops early, as on the x of "1.5x" or a
// leading '+'. When the value is out of range, too_large tells overflow from underflow.
template <class T>
Decimal parse_decimal(std::string_view numeral, T& out) {
    const char* end = numeral.data() + numeral.size();
    auto r = std::from_chars(numeral.data(), end, out);
    if (r.ec == std::errc::result_out_of_range) return too_large(numeral) ? Decimal::too_large : Decimal::too_small;
    if (r.ec != std::errc() || r.ptr != end) return Decimal::invalid;
    return Decimal::ok;
}

}  // namespace

// Expects ASCII digits only; an empty string gives 0, and a value above 2^64 - 1 gives nullopt.
std::optional<uint64_t> magnitude(std::string_view digits) {
    uint64_t v = 0;
    // Nineteen digits stay below 2^64 - 1.
    if (digits.size() <= 19) {
        for (const char c : digits) v = v * 10 + static_cast<uint64_t>(c - '0');
        return v;
    }
    for (const char c : digits) {
        const auto d = static_cast<uint64_t>(c - '0');
        // Tested before multiplying: with v = 1844674407370955161, d = 5 passes and gives
        // 18446744073709551615, while d = 6 fails.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// Negates through mag - 1 so the minimum itself never overflows: for min = INT64_MIN and mag =
// 2^63, mag - 1 equals -(min + 1), and the result is -(2^63 - 1) - 1. A negative value is checked
// against min only.
std::optional<int64_t> signed_value(bool negative, uint64_t mag, int64_t min, int64_t max) {
    if (negative) {
        // Zero comes first because mag - 1 would wrap to 2^64 - 1.
        if (mag == 0) return 0;
        if (mag - 1 > static_cast<uint64_t>(-(min + 1))) return std::nullopt;
        return -static_cast<int64_t>(mag - 1) - 1;
    }
    if (mag > static_cast<uint64_t>(max)) return std::nullopt;
    return static_cast<int64_t>(mag);
}

Decimal to_double(std::string_view numeral, double& out) { return parse_decimal(numeral, out); }
Decimal to_float(std::string_view numeral, float& out) { return parse_decimal(numeral, out); }

// Adds the decimal exponent of the first non-zero digit to the written exponent. A total of zero
// or more means a magnitude of at least 1, so an out-of-range value must be too large. "123.4e5"
// gives 2 + 5, true; "0.00012e-400" gives -4 - 400, false.
bool too_large(std::string_view numeral) {
    const char* q = numeral.data();
    const char* end = q + numeral.size();
    if (q < end && (*q == '-' || *q == '+')) ++q;
    // Decimal exponent of the first non-zero digit, before the written exponent.
    long long lead = 0;
    bool seen_point = false, found = false;
    long long int_digits = 0, zeros_after_point = 0;
    for (; q < end && *q != 'e' && *q != 'E'; ++q) {
        if (*q == '.') {
            seen_point = true;
            continue;
        }
        if (!found) {
            if (*q != '0') {
                found = true;
                // "0.05": one zero after the point, so the first non-zero digit sits at 10^-2.
                if (seen_point) lead = -(zeros_after_point + 1);
                else int_digits = 1;
            } else if (seen_point) {
                ++zeros_after_point;
            }
        } else if (!seen_point) {
            ++int_digits;
        }
    }
    if (!found) return false;  // zero
    // Integer digits count from the first non-zero one: "00120" gives 3 digits, lead 2.
    if (int_digits > 0) lead = int_digits - 1;
    long long exp = 0;
    bool exp_neg = false;
    if (q < end) {
        ++q;
        if (q < end && (*q == '+' || *q == '-')) exp_neg = *q++ == '-';
        for (; q < end; ++q) {
            // Growth stops once exp reaches 10^9, so a very long exponent cannot overflow, and its
            // sign still decides the result.
            if (exp < 1000000000LL) exp = exp * 10 + (*q - '0');
        }
    }
    const long long e = lead + (exp_neg ? -exp : exp);
    return e >= 0;
}

// Words between runs of any white space ws_at knows, never an empty one. Past limit words the rest
// of s is dropped. The views point into s.
std::vector<std::string_view> split_ws(std::string_view s, size_t limit) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size() && out.size() < limit) {
        while (i < s.size()) {
            const size_t n = ws_at(s, i);
            if (!n) break;
            i += n;
        }
        if (i >= s.size()) break;
        const size_t start = i;
        while (i < s.size() && !ws_at(s, i)) ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Cursor

bool Cursor::fail(std::string_view msg) {
    // Keeps only the first error, with its offset from start_, and always returns false so callers
    // can return it directly.
    if (error.empty()) error = fmt::format("{} at offset {}", msg, p_ - start_);
    return false;
}

bool Cursor::expect(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
        ++p_;
        return true;
    }
    return fail(fmt::format("expected '{}'", c));
}

bool Cursor::literal(std::string_view word) {
    // Matches at the current position without skipping white space or checking what follows.
    if (static_cast<size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word) {
        p_ += word.size();
        return true;
    }
    return fail("invalid literal");
}

bool Cursor::string(std::string& out) {
    ws();
    if (p_ >= end_ || *p_ != '"') return fail("expected a string");
    ++p_;
    out.clear();
    while (true) {
        // Copies runs of plain printable ASCII in one append; only a quote, backslash, control
        // byte or non-ASCII byte stops the run.
        const char* run = p_;
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p_;
        }
        out.append(run, static_cast<size_t>(p_ - run));
        if (p_ >= end_) return fail("unterminated string");
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c < 0x20) return fail("control character in string");
        // A multi-byte character must pass utf8_len and is copied as it is.
        if (c >= 0x80) {
            const size_t n = utf8_len(p_);
            if (!n) return fail("invalid UTF-8");
            out.append(p_, n);
            p_ += n;
            continue;
        }
        // Escape.
        ++p_;
        if (p_ >= end_) return fail("unterminated escape");
        switch (*p_++) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                uint32_t cp = 0;
                if (!hex4(cp)) return false;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t lo = 0;
                    if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("unpaired surrogate");
                    p_ += 2;
                    if (!hex4(lo)) return false;
                    if (lo < 0xDC00 || lo > 0xDFFF) return fail("unpaired surrogate");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                text_util::append_utf8(out, cp);
                break;
            }
            default: return fail("invalid escape");
        }
    }
}

bool Cursor::skip_string(bool strict) {
    if (strict) {
        std::string scratch;
        return string(scratch);
    }
    ws();
    if (p_ >= end_ || *p_ != '"') return fail("expected a string");
    ++p_;
    while (true) {
        while (p_ < end_) {
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++p_;
        }
        if (p_ >= end_) return fail("unterminated string");
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"') {
            ++p_;
            return true;
        }
        if (c < 0x20) return fail("control character in string");
        if (c >= 0x80) {
            const size_t n = utf8_len(p_);
            if (!n) return fail("invalid UTF-8");
            p_ += n;
            continue;
        }
        ++p_;
        if (p_ >= end_) return fail("unterminated escape");
        const char e = *p_++;
        if (e == 'u') {
            uint32_t cp = 0;
            if (!hex4(cp)) return false;
        } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
            return fail("invalid escape");
        }
    }
}

// Checks the JSON number grammar without converting: optional minus, no plus, a lone 0 or digits
// without a leading zero, then an optional fraction and exponent. On "012" it stops after the 0.
// begin keeps the minus.
bool Cursor::number(Number& n) {
    ws();
    n.begin = p_;
    n.negative = false;
    n.integral = true;
    if (p_ < end_ && *p_ == '-') {
        n.negative = true;
        ++p_;
    }
    if (p_ >= end_ || !is_digit(*p_)) return fail("expected a number");
    if (*p_ == '0') {
        ++p_;
    } else {
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
        // Once a fraction or exponent appears, u64 and i64 reject the number even when it is
        // whole, as "1e3" is.
        n.integral = false;
        ++p_;
        if (p_ >= end_ || !is_digit(*p_)) return fail("expected a digit after '.'");
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
        n.integral = false;
        ++p_;
        if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
        if (p_ >= end_ || !is_digit(*p_)) return fail("expected an exponent");
        while (p_ < end_ && is_digit(*p_)) ++p_;
    }
    n.end = p_;
    return true;
}

namespace {
// The digits of an integral number, without its sign.
std::string_view digits_of(const Number& n) {
    const char* b = n.begin + (n.negative ? 1 : 0);
    return std::string_view(b, static_cast<size_t>(n.end - b));
}
}  // namespace

bool Cursor::u64(uint64_t& out, uint64_t max) {
    Number n;
    if (!number(n)) return false;
    if (!n.integral) return fail("expected an integer");
    if (n.negative) return fail("expected an unsigned integer");
    const auto mag = magnitude(digits_of(n));
    if (!mag || *mag > max) return fail("integer out of range");
    out = *mag;
    return true;
}

bool Cursor::i64(int64_t& out, int64_t min, int64_t max) {
    Number n;
    if (!number(n)) return false;
    if (!n.integral) return fail("expected an integer");
    const auto mag = magnitude(digits_of(n));
    if (!mag) return fail("integer out of range");
    // "-0" is rejected outright rather than read as 0.
    if (n.negative && *mag == 0) return fail("negative zero");
    const auto v = signed_value(n.negative, *mag, min, max);
    if (!v) return fail("integer out of range");
    out = *v;
    return true;
}

bool Cursor::f64(double& out) {
    Number n;
    if (!number(n)) return false;
    return to_double(n, out);
}

bool Cursor::to_double(const Number& n, double& out) {
    switch (strict_tokens::to_double(std::string_view(n.begin, static_cast<size_t>(n.end - n.begin)), out)) {
        case Decimal::ok: return true;
        case Decimal::too_large: return fail("number out of range");
        // Underflow becomes a zero of the numeral's sign: "-1e-400" gives -0.0, while "1e400"
        // fails.
        case Decimal::too_small: out = n.negative ? -0.0 : 0.0; return true;
        case Decimal::invalid: break;
    }
    return fail("invalid number");
}

bool Cursor::hex4(uint32_t& cp) {
    // p_ moves only when all four characters are hex digits of either case: "00e9" gives 0xE9.
    if (end_ - p_ < 4) return fail("short \\u escape");
    cp = 0;
    for (int i = 0; i < 4; ++i) {
        const int v = hex_val(p_[i]);
        if (v < 0) return fail("invalid \\u escape");
        cp = cp * 16 + static_cast<uint32_t>(v);
    }
    p_ += 4;
    return true;
}

size_t Cursor::utf8_len(const char* p) const {
    // Measures the sequence at p within the rest of the input; callers take 0 as invalid UTF-8.
    return text_util::utf8_sequence_length(std::string_view(p, static_cast<size_t>(end_ - p)), 0);
}

}  // namespace strict_tokens
