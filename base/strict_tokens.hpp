#pragma once
// Strict tokens of text: decimal integers and numerals with their range rules, words between white space, and a
// cursor that reads JSON strings and numbers and keeps the first error with its offset.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace strict_tokens {

// The value of a run of decimal digits ('0' to '9' only); none above 2^64 - 1.
std::optional<uint64_t> magnitude(std::string_view digits);

// The integer of a sign and a magnitude when it lies in [min, max], for
// min < 0 < max; a negative zero is 0.
std::optional<int64_t> signed_value(bool negative, uint64_t magnitude, int64_t min, int64_t max);

// How a decimal numeral read as a floating-point number came out.
enum class Decimal { ok, too_large, too_small, invalid };

// `numeral` read whole by std::from_chars (general format). Out of range,
// `out` is left as it was, and the numeral's first significant digit and
// its exponent tell a value too large from one too small.
Decimal to_double(std::string_view numeral, double& out);
Decimal to_float(std::string_view numeral, float& out);

// Whether an optionally signed decimal numeral (digits, a point, an
// exponent) that the floating-point parser found out of range is too large
// rather than too small: its first significant digit stands at a power of
// ten of 0 or more. Zero is not large.
bool too_large(std::string_view numeral);

// Pieces of `s` between runs of Unicode white space; at most `limit` pieces.
std::vector<std::string_view> split_ws(std::string_view s, size_t limit = std::numeric_limits<size_t>::max());

// A JSON number as the cursor found it.
struct Number {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool negative = false;
    bool integral = true;  // no fraction, no exponent
};

// A strict cursor over one text [b, e) in the JSON grammar. Every reader
// returns false on failure, and the first failure is kept in `error` with
// its offset from the start.
class Cursor {
public:
    Cursor(const char* b, const char* e) : p_(b), end_(e), start_(b) {}

    std::string error;

    bool fail(std::string_view msg);
    const char* pos() const { return p_; }
    bool at_end() const { return p_ == end_; }
    char peek() const { return p_ < end_ ? *p_ : '\0'; }

    // Skips JSON white space.
    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }
    bool expect(char c);
    bool literal(std::string_view word);

    // A string, decoded; surrogates must pair.
    bool string(std::string& out);
    // Checks a string without decoding it; `strict` also pairs surrogates.
    bool skip_string(bool strict);

    // A number in the JSON grammar.
    bool number(Number& n);
    // An integer of [0, max].
    bool u64(uint64_t& out, uint64_t max);
    // An integer of [min, max]; a negative zero fails.
    bool i64(int64_t& out, int64_t min, int64_t max);
    // A number as a double: beyond the range fails, below it reads as a zero of the same sign.
    bool f64(double& out);
    bool to_double(const Number& n, double& out);

protected:
    const char* p_;
    const char* end_;

private:
    bool hex4(uint32_t& cp);
    // Length of a valid UTF-8 sequence at p, or 0.
    size_t utf8_len(const char* p) const;

    const char* start_;
};

}  // namespace strict_tokens
