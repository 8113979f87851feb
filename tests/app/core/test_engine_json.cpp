// JSON forms of recognised lines and words, and the writer under them.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "app/core/engine.hpp"

namespace {

// Wraps engine::append_float32, which appends to a buffer, in a fresh string so each check sees
// exactly the text written for one value.
std::string float_text(float v) {
    std::string s;
    engine::append_float32(s, v);
    return s;
}

// Wraps engine::append_string in the same way; the cases below show the text includes the
// surrounding quotes.
std::string string_text(std::string_view v) {
    std::string s;
    engine::append_string(s, v);
    return s;
}

// Quotes in the line text and in one word exercise escaping at both levels, and the comma in
// "12,50" must stay inside the string.
TextLine sample_line() {
    TextLine line;
    line.text = "Total \"due\" 12,50";
    line.bbox = {10, 20, 300, 40};
    line.confidence = 91.5f;
    line.line_number = 3;
    line.words = {{"Total", {10, 20, 80, 40}, 96.25f}, {"\"due\"", {100, 22, 60, 38}, 88.0f},
                  {"12,50", {170, 20, 140, 40}, 90.25f}};
    return line;
}

}  // namespace

// The table fixes the shortest text that reads back as the same float. Whole values keep ".0".
// Plain decimals run from 0.000001 up to 1e12, and exponent form is used beyond that, as 1e-7 and
// 1e+13 show. NaN and both infinities become null.
TEST(JsonFloat32, ShortestRoundTripForms) {
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float v;
        const char* text;
    };
    const Case cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {100.0f, "100.0"},
        {12.5f, "12.5"},
        {87.5f, "87.5"},
        {-12.5f, "-12.5"},
        {0.1f, "0.1"},  // not 0.10000000149011612
        {100.0f / 3.0f, "33.333332"},
        {95.123f, "95.123"},
        {0.000001f, "0.000001"},
        {0.0000001f, "1e-7"},
        {0.00000015f, "1.5e-7"},
        {9.999999e-7f, "9.999999e-7"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e+13"},
        {1.25e13f, "1.25e+13"},
        {16777216.0f, "16777216.0"},
        {123456.79f, "123456.79"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::min(), "1.1754944e-38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::quiet_NaN(), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    // The bit pattern tells apart cases whose messages would look alike, such as 0.0 and -0.0.
    for (const auto& c : cases) EXPECT_EQ(float_text(c.v), c.text) << "bits " << std::bit_cast<uint32_t>(c.v);
}

TEST(JsonFloat32, EveryFormReadsBackAsTheSameFloat) {
    // The fixed seed makes the 200000 random bit patterns the same on every run.
    std::mt19937 rng(7);
    std::uniform_int_distribution<uint32_t> bits;
    int checked = 0;
    while (checked < 200000) {
        const float v = std::bit_cast<float>(bits(rng));
        // NaN and infinities are written as null, which cannot read back, so they are skipped
        // without counting toward the 200000.
        if (!std::isfinite(v)) continue;
        const std::string s = float_text(v);
        const float back = std::strtof(s.c_str(), nullptr);
        // Comparing bits rather than floats also catches a sign lost on -0.0.
        ASSERT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(v)) << s;
        ++checked;
    }
    // Confidences on a 0..100 grid stay short.
    for (int i = 0; i <= 10000; ++i) {
        // i/100 covers 0.00 to 100.00 in steps of 0.01; 99.99, for example, must be written as
        // those five characters, not a long expansion.
        const float v = static_cast<float>(i) / 100.0f;
        const std::string s = float_text(v);
        ASSERT_LE(s.size(), 6u) << s;
        ASSERT_EQ(std::strtof(s.c_str(), nullptr), v) << s;
    }
}

TEST(JsonString, EscapesLikeAStandardWriter) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x0b", "\"\\u000b\""},
        {"\x7f/", "\"\x7f/\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"bad\xff", "\"bad\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(string_text(c.in), c.out);
        // Valid input matches nlohmann's own output byte for byte.
        if (c.in.find('\xff') == std::string::npos) {
            EXPECT_EQ(string_text(c.in), nlohmann::json(c.in).dump());
        }
    }
}

// Keys come in declaration order, with no spaces in the default compact form. 88.0 keeps its ".0"
// as in the float rules.
TEST(TextLineJson, CompactKeysAndOrder) {
    EXPECT_EQ(engine::to_json(sample_line()),
              R"({"text":"Total \"due\" 12,50","bbox":[10,20,300,40],"confidence":91.5,"line_number":3,)"
              R"("words":[{"text":"Total","bbox":[10,20,80,40],"confidence":96.25},)"
              R"({"text":"\"due\"","bbox":[100,22,60,38],"confidence":88.0},)"
              R"({"text":"12,50","bbox":[170,20,140,40],"confidence":90.25}]})");
    // A default bbox writes four zeros.
    TextWord w{"x", {}, 0.0f};
    EXPECT_EQ(engine::to_json(w), R"({"text":"x","bbox":[0,0,0,0],"confidence":0.0})");
}

// Re-dumping the parsed output at the same indent must give back the same bytes. -1 is compact,
// and 0 breaks lines without indenting. An empty words array stays as [].
TEST(TextLineJson, PrettyLayoutMatchesStandardDumper) {
    TextLine no_words{"Heading", {5, 6, 7, 8}, 0.0f, 1, {}};
    for (const int indent : {-1, 0, 2, 4}) {
        for (const TextLine& line : {sample_line(), no_words}) {
            const std::string ours = engine::to_json(line, indent);
            // ordered_json keeps key order as parsed; plain json sorts keys and would break the
            // comparison.
            const auto parsed = nlohmann::ordered_json::parse(ours);
            EXPECT_EQ(parsed.dump(indent), ours) << "indent " << indent;
        }
    }
    EXPECT_EQ(engine::to_json(no_words, 2),
              "{\n"
              "  \"text\": \"Heading\",\n"
              "  \"bbox\": [\n"
              "    5,\n"
              "    6,\n"
              "    7,\n"
              "    8\n"
              "  ],\n"
              "  \"confidence\": 0.0,\n"
              "  \"line_number\": 1,\n"
              "  \"words\": []\n"
              "}");
}

// key() returns the writer, so a value call chains after it. write_json writes a line at whatever
// nesting the writer has reached, here as array elements.
TEST(TextLineJson, EmbedsAtTheDepthOfTheEnclosingDocument) {
    // A document written partly by hand: {"page": 1, "lines": [ <line>, <line> ]}
    for (const int indent : {-1, 2, 4}) {
        std::string doc;
        engine::JsonWriter w(doc, indent);
        w.begin_object();
        w.key("page").number(1);
        w.key("lines").begin_array();
        engine::write_json(w, sample_line());
        engine::write_json(w, TextLine{"b", {}, 50.0f, 2, {}});
        w.end_array();
        // An empty object must come out as {} with no inner line break, as nlohmann writes it.
        w.key("empty").begin_object().end_object();
        w.end_object();
        EXPECT_EQ(nlohmann::ordered_json::parse(doc).dump(indent), doc) << "indent " << indent;

        // The same line written on its own at depth 1 after a hand-written key.
        const std::string pad = indent < 0 ? "" : std::string(static_cast<size_t>(indent), ' ');
        const std::string nl = indent < 0 ? "" : "\n";
        std::string outer = "{" + nl + pad + "\"line\":" + (indent < 0 ? "" : " ");
        // Depth 1 makes the writer indent the line's members two levels in and close its brace at
        // one level, matching the hand-written key.
        engine::JsonWriter inner(outer, indent, 1);
        engine::write_json(inner, sample_line());
        // The outer brace is appended after the writer finishes, so the writer must not add a
        // trailing newline.
        outer += nl + "}";
        EXPECT_EQ(nlohmann::ordered_json::parse(outer).dump(indent), outer) << "indent " << indent;
    }
}

TEST(TextLineJson, NonFiniteConfidencesAreNull) {
    TextLine line = sample_line();
    line.confidence = std::numeric_limits<float>::quiet_NaN();
    line.words[1].confidence = std::numeric_limits<float>::infinity();
    // Non-finite confidences are written as null, with the rest of the line unchanged.
    const auto parsed = nlohmann::ordered_json::parse(engine::to_json(line));
    EXPECT_TRUE(parsed["confidence"].is_null());
    EXPECT_TRUE(parsed["words"][1]["confidence"].is_null());
    // Only the word with the infinite confidence is affected; its neighbour keeps 96.25.
    EXPECT_EQ(parsed["words"][0]["confidence"], 96.25);
    EXPECT_EQ(parsed["words"].size(), 3u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    // Nulls do not drop or reorder keys; all five keys keep the compact order.
    EXPECT_EQ(keys, (std::vector<std::string>{"text", "bbox", "confidence", "line_number", "words"}));
}
