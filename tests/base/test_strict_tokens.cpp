// Strict tokens: the range rules of integers and decimal numerals at their edges, and words between white space.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/strict_tokens.hpp"

using strict_tokens::Decimal;

// magnitude takes any number of leading zeros but nothing above UINT64_MAX. signed_value accepts a
// magnitude of 2^63 only when negative, because -2^63 fits int64_t while +2^63 does not. The same
// asymmetry holds at 2147483648 for int32. A negative zero yields 0.
TEST(StrictTokens, IntegersHoldTheirTypesRangeAndNoMore) {
    constexpr uint64_t two63 = uint64_t{1} << 63;
    EXPECT_EQ(strict_tokens::magnitude("18446744073709551615"), std::numeric_limits<uint64_t>::max());
    EXPECT_EQ(strict_tokens::magnitude("18446744073709551616"), std::nullopt);
    EXPECT_EQ(strict_tokens::magnitude("99999999999999999999"), std::nullopt);
    EXPECT_EQ(strict_tokens::magnitude("000000000000000000000000000001"), 1u);

    const int64_t min64 = std::numeric_limits<int64_t>::min(), max64 = std::numeric_limits<int64_t>::max();
    const struct {
        bool negative;
        uint64_t magnitude;
        int64_t min, max;
        std::optional<int64_t> value;
    } cases[] = {
        {true, two63, min64, max64, min64},
        {true, two63 + 1, min64, max64, std::nullopt},
        {false, two63 - 1, min64, max64, max64},
        {false, two63, min64, max64, std::nullopt},
        {true, 0, min64, max64, 0},
        {true, 2147483648u, INT32_MIN, INT32_MAX, INT32_MIN},
        {true, 2147483649u, INT32_MIN, INT32_MAX, std::nullopt},
        {false, 2147483648u, INT32_MIN, INT32_MAX, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(strict_tokens::signed_value(c.negative, c.magnitude, c.min, c.max), c.value)
            << (c.negative ? "-" : "") << c.magnitude;
}

// Range is judged by the position of the first significant digit, not by the exponent alone.
// "0.000001e330" has its first digit at 10^324, too large for a double. "123456789e-400" has its
// first at 10^-392, too small. "100000e34" equals 1e39, which fits a double but exceeds float's
// maximum near 3.4e38. The sign plays no part, and zero with any exponent is ok.
TEST(StrictTokens, OutOfRangeNumeralsTellTooLargeFromTooSmallByTheirFirstDigit) {
    const struct {
        const char* text;
        Decimal as_double, as_float;
    } cases[] = {
        {"1e999", Decimal::too_large, Decimal::too_large},
        {"-1e999", Decimal::too_large, Decimal::too_large},
        {"1e-999", Decimal::too_small, Decimal::too_small},
        {"-1e-999", Decimal::too_small, Decimal::too_small},
        {"1e39", Decimal::ok, Decimal::too_large},
        {"1e-50", Decimal::ok, Decimal::too_small},
        // The point and the leading zeros move the first digit, not the exponent alone.
        {"0.000001e330", Decimal::too_large, Decimal::too_large},
        {"123456789e-400", Decimal::too_small, Decimal::too_small},
        {"100000e34", Decimal::ok, Decimal::too_large},
        {"0.00001e40", Decimal::ok, Decimal::ok},
        {"0e99999", Decimal::ok, Decimal::ok},
        {"1e99999999999999999999", Decimal::too_large, Decimal::too_large},
        {"1e-99999999999999999999", Decimal::too_small, Decimal::too_small},
        {"1x", Decimal::invalid, Decimal::invalid},
        {"", Decimal::invalid, Decimal::invalid},
    };
    for (const auto& c : cases) {
        double d = 7.0;
        float f = 7.0f;
        EXPECT_EQ(strict_tokens::to_double(c.text, d), c.as_double) << c.text;
        EXPECT_EQ(strict_tokens::to_float(c.text, f), c.as_float) << c.text;
    }
    // Exact equality requires the same correctly rounded double that the compiler makes for the
    // literal.
    double d = 0;
    ASSERT_EQ(strict_tokens::to_double("-2.5e-3", d), Decimal::ok);
    EXPECT_EQ(d, -2.5e-3);
}

TEST(StrictTokens, WordsAreSplitAtUnicodeWhiteSpaceUpToALimit) {
    // The literal is split after \xA0 because a hex escape consumes every hex digit that follows,
    // and "\xA014" would be one out-of-range escape.
    const std::string text = " \t3\xC2\xA0" "14\xE3\x80\x80 x\xE2\x80\x89yz \n";
    using V = std::vector<std::string_view>;
    // No-break, ideographic and thin spaces separate words just as ASCII white space does. A limit
    // of 2 stops after the second word and drops the rest.
    EXPECT_EQ(strict_tokens::split_ws(text), (V{"3", "14", "x", "yz"}));
    EXPECT_EQ(strict_tokens::split_ws(text, 2), (V{"3", "14"}));
    EXPECT_EQ(strict_tokens::split_ws(" \xE2\x80\xA8 "), V{});
    // A lead byte of a space without its continuation is part of a word.
    EXPECT_EQ(strict_tokens::split_ws("a\xE3\x80 b"), (V{"a\xE3\x80", "b"}));
}
