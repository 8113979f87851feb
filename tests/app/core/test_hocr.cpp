// hOCR parsing: line and word elements, boxes, confidences, text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/core/tesseract_subprocess.hpp"
#include "test_support.hpp"

using namespace tesseract_subprocess;
using test_support::TempDir;

namespace {

// Expected values for one word of a parsed line; compared field by field with the parser's result.
struct Word {
    std::string text;
    Bbox bbox;
    float confidence;
};

// Expected values for one parsed line; line_number counts only kept lines, from 1.
struct Line {
    std::string text;
    Bbox bbox;
    float confidence;
    uint32_t line_number;
    std::vector<Word> words;
};

struct ParseCase {
    const char* name;
    std::string hocr;
    std::vector<Line> lines;
};

// Line confidence in the cases is the mean over kept words, with a word lacking a readable
// confidence counting as 0.
float mean(std::initializer_list<float> v) {
    float s = 0.0f;
    for (float x : v) s += x;
    return s / static_cast<float>(v.size());
}

// Line titles are wrapped in double quotes and word titles in single quotes, so both quoting
// styles are exercised in one document.
std::string line_open(const std::string& title) { return "<span class='ocr_line' id='l' title=\"" + title + "\">"; }
std::string word(const std::string& title, const std::string& content) {
    return "<span class='ocrx_word' title='" + title + "'>" + content + "</span>";
}

std::vector<ParseCase> parse_cases() {
    const std::string doc_head = "<html><body><div class='ocr_page' title='bbox 0 0 700 300'>";
    // The cases show a line needs class='ocr_line' in single quotes; boxes turn corners into
    // origin and size, so "bbox 36 92 618 128" gives width 582 and height 36; the five-word case
    // averages 0, 0, 95.5, 0 and 120 to 43.1.
    return {
        {"empty text", "", {}},
        {"no line element", doc_head + "<p class='ocr_par'>text</p></div>", {}},
        {"class in double quotes is not a line",
         doc_head + "<span class=\"ocr_line\" title=\"bbox 1 2 3 4\"><span class=\"ocrx_word\" "
                    "title='bbox 1 2 3 4; x_wconf 90'>word</span></span>",
         {}},
        {"other classes and words outside lines are not taken",
         doc_head + "<span class='ocr_caption' title='bbox 1 1 9 9'>" + word("bbox 1 1 5 5; x_wconf 90", "lonely") +
             "</span>" + word("bbox 1 1 5 5; x_wconf 90", "stray"),
         {}},
        {"line and word boxes, title quoted either way",
         doc_head + line_open("bbox 36 92 618 128; baseline 0 -7") + word("bbox 36 92 96 116; x_wconf 91", "Hello") +
             "</span>",
         {{"Hello", {36, 92, 582, 36}, 91.0f, 1, {{"Hello", {36, 92, 60, 24}, 91.0f}}}}},
        {"word confidences: none, missing, fraction, unreadable, above 100",
         line_open("bbox 0 0 100 10") + "<span class='ocrx_word'>a</span>" + word("bbox 1 1 2 2", "b") +
             word("bbox 1 1 2 2; x_wconf 95.5", "c") + word("bbox 1 1 2 2; x_wconf abc", "d") +
             word("x_wconf 120; bbox 1 1 2 2", "e") + "</span>",
         {{"a b c d e",
           {0, 0, 100, 10},
           mean({0, 0, 95.5f, 0, 120}),
           1,
           {{"a", {}, 0},
            {"b", {1, 1, 1, 1}, 0},
            {"c", {1, 1, 1, 1}, 95.5f},
            {"d", {1, 1, 1, 1}, 0},
            {"e", {1, 1, 1, 1}, 120}}}}},
        {"character references decoded once, not taken as tags",
         line_open("bbox 0 0 9 9") + word("x_wconf 90", "AT&amp;T") + word("x_wconf 80", "&amp;lt;") +
             word("x_wconf 70", "&lt;b&gt;") + "</span>",
         {{"AT&T &lt; <b>",
           {0, 0, 9, 9},
           mean({90, 80, 70}),
           1,
           {{"AT&T", {}, 90}, {"&lt;", {}, 80}, {"<b>", {}, 70}}}}},
        {"formatting tags inside a word are removed",
         line_open("bbox 0 0 9 9") + word("x_wconf 50", "<strong>Bold</strong>") +
             word("x_wconf 60", "<em>it</em>alic") + "</span>",
         {{"Bold italic", {0, 0, 9, 9}, 55.0f, 1, {{"Bold", {}, 50}, {"italic", {}, 60}}}}},
        {"white-space words dropped; a line without kept words takes its own text",
         line_open("bbox 0 0 9 9") + "Own " + word("x_wconf 50", " \t ") + "text</span>",
         {{"Own  \t text", {0, 0, 9, 9}, 0.0f, 1, {}}}},
        {"empty lines are dropped and numbering has no gaps",
         line_open("bbox 0 0 9 9") + word("x_wconf 10", "one") + "</span>" + line_open("bbox 0 10 9 19") +
             "  \n  </span>" + line_open("bbox 0 20 9 29") + word("x_wconf 30", "three") + "</span>",
         {{"one", {0, 0, 9, 9}, 10, 1, {{"one", {}, 10}}}, {"three", {0, 20, 9, 9}, 30, 2, {{"three", {}, 30}}}}},
        {"nested word spans do not end the line early",
         line_open("bbox 0 0 9 9") + word("x_wconf 1", "a") + word("x_wconf 3", "b") + "</span>" +
             line_open("bbox 5 5 6 6") + word("x_wconf 7", "c") + "</span>",
         {{"a b", {0, 0, 9, 9}, 2, 1, {{"a", {}, 1}, {"b", {}, 3}}}, {"c", {5, 5, 1, 1}, 7, 2, {{"c", {}, 7}}}}},
        {"a line without its closing span ends the parse",
         line_open("bbox 0 0 9 9") + word("x_wconf 1", "kept") + "</span>" + line_open("bbox 0 0 9 9") +
             word("x_wconf 1", "lost") + line_open("bbox 0 0 9 9") + word("x_wconf 1", "after") + "</span>",
         {{"kept", {0, 0, 9, 9}, 1, 1, {{"kept", {}, 1}}}}},
        {"the first closing span ends a word",
         line_open("bbox 0 0 9 9") + "<span class='ocrx_word' title='x_wconf 5'>ab<span>cd</span>ef</span></span>",
         {{"abcd", {0, 0, 9, 9}, 5, 1, {{"abcd", {}, 5}}}}},
        {"line without title has box zeros; tag without '<' starts at the class",
         "class='ocr_line'>plain</span>", {{"plain", {}, 0, 1, {}}}},
        {"opening tag without '>' ends the parse", "<span class='ocr_line' title='bbox 1 1 2 2'", {}},
        {"opening tag at the end of the text ends the parse", "<span class='ocr_line'>", {}},
    };
}

class ParseHocr : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseHocr, Lines) {
    const auto& c = GetParam();
    const auto got = parse_hocr_lines(c.hocr);
    ASSERT_EQ(got.size(), c.lines.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        const auto& g = got[i];
        const auto& e = c.lines[i];
        EXPECT_EQ(g.text, e.text);
        EXPECT_EQ(g.bbox, e.bbox);
        // Float comparison within a few units in the last place, since the mean is computed by the
        // parser in a different order than here.
        EXPECT_FLOAT_EQ(g.confidence, e.confidence);
        EXPECT_EQ(g.line_number, e.line_number);
        ASSERT_EQ(g.words.size(), e.words.size());
        for (size_t k = 0; k < g.words.size(); ++k) {
            EXPECT_EQ(g.words[k].text, e.words[k].text);
            EXPECT_EQ(g.words[k].bbox, e.words[k].bbox);
            EXPECT_FLOAT_EQ(g.words[k].confidence, e.words[k].confidence);
        }
    }
}

// Test names may hold only letters, digits and underscores, so every other character of a case
// name becomes '_'; case names must stay distinct after this change.
INSTANTIATE_TEST_SUITE_P(Cases, ParseHocr, ::testing::ValuesIn(parse_cases()), [](const auto& info) {
    std::string n;
    for (const char* p = info.param.name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
});

// A box needs four numbers right after "bbox" and a single space; extra numbers are ignored, an
// inverted box gets zero size, and "bbox -5 -3 10 10" clamps the origin to 0 while width 15 and
// height 13 come from the raw corners.
TEST(ExtractBbox, Table) {
    const std::optional<Bbox> none;
    const uint32_t big = std::numeric_limits<uint32_t>::max();
    const std::vector<std::pair<std::string, std::optional<Bbox>>> cases = {
        {"<span title=\"bbox 36 92 618 128; baseline 0 -7\">", Bbox{36, 92, 582, 36}},
        {"<span title='bbox 36 92 96 116; x_wconf 91'>", Bbox{36, 92, 60, 24}},
        {"<span title='bbox 100 100 50 40'>", Bbox{100, 100, 0, 0}},
        {"<span title='bbox -5 -3 10 10'>", Bbox{0, 0, 15, 13}},
        {"<span title='bbox 1 2 3; bbox 1 2 3 4'>", none},
        {"<span title='bbox 1 2 3 x; bbox 1 2 3 4'>", none},
        {"<span title='bbox\t1 2 3 4'>", none},
        {"<span title='bbox 1 2 3 4 5 6'>", Bbox{1, 2, 2, 2}},
        {"<span title='bbox +1 2 +3 4'>", Bbox{1, 2, 2, 2}},
        {"<span title='bbox +-1 2 3 4'>", none},
        {"<span title='bbox 1   2\t3  4'>", Bbox{1, 2, 2, 2}},
        {"<span title=\"  x_wconf 5 ;  bbox 1 2 3 4 \">", Bbox{1, 2, 2, 2}},
        {"<span title='bbox 0 0 5000000000 1'>", Bbox{0, 0, big, 1}},
        {"<span title='bbox 0 0 99999999999999999999 1'>", none},
        {"<span class='x'>", none},
        {"<span title=bbox 1 2 3 4>", none},
        {"<span title='bbox 1 2 3 4>", none},
        {"<span title='bboxes 1 2 3 4'>", none},
    };
    for (const auto& [tag, want] : cases) EXPECT_EQ(extract_bbox(tag), want) << tag;
}

// Unreadable or trailing-text values give 0, the first x_wconf wins, infinities are accepted and
// overflow becomes infinity.
TEST(ExtractWconf, Table) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<std::pair<std::string, float>> cases = {
        {"x_wconf 91", 91},      {"x_wconf 95.5", 95.5f}, {"x_wconf abc", 0},     {"x_wconf 120", 120},
        {"x_wconf -3", -3},      {"x_wconf +7", 7},       {"x_wconf 1e2", 100},   {"x_wconf .5", 0.5f},
        {"x_wconf 5.", 5},       {"x_wconf .", 0},        {"x_wconf 1e", 0},      {"x_wconf 0x10", 0},
        {"x_wconf 91 extra", 0}, {"x_wconf   42  ", 42},  {"x_wconf inf", inf},   {"x_wconf -Infinity", -inf},
        {"x_wconf 1e50", inf},   {"x_wconf 1e-50", 0},    {"x_wconf nan(1)", 0},  {"x_wconf", 0},
        {"bbox 1 2 3 4", 0},     {"x_wconf 1; x_wconf 2", 1},
    };
    for (const auto& [title, want] : cases) {
        // Each title follows a bbox property, so x_wconf is found even when it is not the first
        // item of the title.
        EXPECT_EQ(extract_wconf("<span title='bbox 0 0 1 1; " + title + "'>"), want) << title;
    }
    // Checked with isnan because NaN never compares equal; the spelling "nan(1)" in the table
    // instead gives 0.
    EXPECT_TRUE(std::isnan(extract_wconf("<span title='x_wconf NaN'>")));
    EXPECT_EQ(extract_wconf("<span class='ocrx_word'>"), 0.0f);
}

// Everything from '<' to the next '>' is removed, a lone '>' is dropped, an unclosed '<' drops the
// rest, and only a few named references are decoded, once each; "&#65;" and "&nbsp;" stay as
// written.
TEST(StripTags, Table) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"a<b>c</b>d", "acd"},
        {"x > y", "x  y"},
        {"keep<dropped", "keep"},
        {"AT&amp;T", "AT&T"},
        {"&amp;lt;", "&lt;"},
        {"&lt;b&gt;", "<b>"},
        {"&#39;&quot;", "'\""},
        {"&amp;amp;", "&amp;"},
        {"&#65;&nbsp;&apos;", "&#65;&nbsp;&apos;"},
        {"\xC3\xA9<i>\xC3\xBC</i>", "\xC3\xA9\xC3\xBC"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(strip_tags(in), want) << in;
}

// The engine's own hOCR of a rendered page.
TEST(ParseHocr, RealEngineOutput) {
    TempDir dir;
    const auto img = test_support::render_text(
        900, 260, {{"Quarterly ledger AT&T", 40, 90, 44}, {"Seal <b> 2024", 40, 200, 44}});
    test_support::write_png(img, dir / "page.png");
    // Tesseract appends ".hocr" to the output base "out", which is why the file read below is
    // out.hocr.
    const auto r = test_support::run_command(
        {"/usr/bin/tesseract", (dir / "page.png").string(), (dir / "out").string(), "--psm", "6", "hocr"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto lines = parse_hocr_lines(test_support::read_file(dir / "out.hocr"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Quarterly ledger AT&T");
    EXPECT_EQ(lines[1].text, "Seal <b> 2024");
    for (uint32_t i = 0; i < 2; ++i) {
        const auto& l = lines[i];
        EXPECT_EQ(l.line_number, i + 1);
        ASSERT_EQ(l.words.size(), 3u);
        float sum = 0;
        for (const auto& w : l.words) {
            sum += w.confidence;
            EXPECT_GT(w.confidence, 60.0f) << w.text;
            EXPECT_LE(w.confidence, 100.0f);
            // Every word lies inside its line's box.
            EXPECT_GE(w.bbox.x, l.bbox.x);
            EXPECT_GE(w.bbox.y, l.bbox.y);
            EXPECT_LE(w.bbox.x + w.bbox.width, l.bbox.x + l.bbox.width);
            EXPECT_LE(w.bbox.y + w.bbox.height, l.bbox.y + l.bbox.height);
        }
        // The line confidence must equal the mean of its three word confidences, as the synthetic
        // cases require.
        EXPECT_FLOAT_EQ(l.confidence, sum / 3.0f);
        // The rendered line must start near the 40 passed to render_text, within 6 pixels of
        // engine slack.
        EXPECT_NEAR(static_cast<int>(l.bbox.x), 40, 6);
    }
    // The first line must end above the start of the second, so lines come back in top-to-bottom
    // order.
    EXPECT_LT(lines[0].bbox.y + lines[0].bbox.height, lines[1].bbox.y);
}

}  // namespace
