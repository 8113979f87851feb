/*
 * These tests cover how a page's text layer becomes OCR-shaped results. Hand-made PageChar lists
 * go through collect_words, which joins characters into words with pixel boxes, and then
 * group_lines, which orders words into numbered lines using a tolerance taken from word heights.
 * try_extract runs the whole path through a PDFium renderer on PDFs built here. It returns an
 * error for a file or page it cannot read, an empty optional for a layer judged to hold no usable
 * text, and otherwise lines, words and plain text. Reference answers come from pdftotext, Python's
 * Unicode database and rendered pixels.
 */
#include "app/core/pdf_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "pdf_builder.hpp"
#include "pdf_fixtures.hpp"
#include "app/core/pdf_render.hpp"
#include "test_support.hpp"

using pdf_builder::bytes;
using pdf_text::CharBoxPts;
using pdf_text::PageChar;

namespace {

// This handle is shared by all tests. Tests that watch a renderer's pid make their own with
// new_renderer.
const PdfiumHandle& pdfium() { return test_support::shared_pdfium(); }

// Edges are given as left, right, bottom, top in PDF points, with y growing upward, the order
// CharBoxPts takes.
PageChar ch(uint32_t code, double l, double r, double b, double t) { return {code, CharBoxPts{l, r, b, t}}; }

// Confidence 100, as the text layer gives every word.
TextWord word(std::string text, Bbox box) { return TextWord{std::move(text), box, 100.0f}; }

// Splitting on white space means comparisons ignore how words are spaced or broken into lines.
std::vector<std::string> split_words(const std::string& s) {
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Words come in line order, then word order, the same order split_words gives for plain_text.
std::vector<std::string> words_of(const OcrPageResult& r) {
    std::vector<std::string> out;
    for (const auto& l : r.lines)
        for (const auto& w : l.words) out.push_back(w.text);
    return out;
}

}  // namespace

TEST(PdfTextWords, WorkedExample) {
    // Page height 792 at 72 dpi is a scale of 1, and y is counted from the top. "Hi" spans 72..84
    // across and 700..712 up, so x is 72, y is 792 - 712 = 80, and the box is 12 × 12. "x" gives y
    // 792 - 709 = 83, width 6 and height 9. The space only separates the two words.
    const std::vector<PageChar> chars = {ch('H', 72, 80, 700, 712), ch('i', 80, 84, 700, 712),
                                         ch(' ', 84, 90, 700, 712), ch('x', 90, 96, 700, 709)};
    auto words = pdf_text::collect_words(chars, 792, 72);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].text, "Hi");
    EXPECT_EQ(words[0].bbox, (Bbox{72, 80, 12, 12}));
    EXPECT_EQ(words[1].text, "x");
    EXPECT_EQ(words[1].bbox, (Bbox{90, 83, 6, 9}));
    EXPECT_EQ(words[0].confidence, 100.0f);
    // The line box is the union of its words: 72 to 96 across (width 24) and 80 to 92 down (height
    // 12). Line numbers start at 1.
    auto lines = pdf_text::group_lines(words);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Hi x");
    EXPECT_EQ(lines[0].bbox, (Bbox{72, 80, 24, 12}));
    EXPECT_EQ(lines[0].line_number, 1u);
    EXPECT_EQ(lines[0].confidence, 100.0f);
}

TEST(PdfTextWords, CharacterRules) {
    // A box for characters whose position does not matter to the case.
    const auto box = CharBoxPts{10, 20, 100, 110};
    struct Case {
        const char* name;
        std::vector<PageChar> chars;
        std::vector<std::string> words;
    };
    // The cases cover these rules. A character without a box ends its word and is dropped.
    // Surrogates and codes past U+10FFFF vanish without splitting the word. Code 0x02 is written
    // as "-" and closes its word. Code 0 and other controls are kept as they are. The listed
    // white-space codes end words even without a box, but U+200B stays inside a word. Non-ASCII is
    // written as UTF-8 of two, three and four bytes.
    const Case cases[] = {
        {"unreadable box splits a word", {ch('a', 10, 20, 100, 110), {'b', std::nullopt}, ch('c', 30, 40, 100, 110)},
         {"a", "c"}},
        {"surrogate and out-of-range codes are skipped inside a word",
         {ch('a', 10, 20, 100, 110), {0xD800, box}, {0xDFFF, box}, {0x110000, box}, ch('b', 20, 30, 100, 110)},
         {"ab"}},
        {"a line-end hyphen is a hyphen that ends its word",
         {ch('a', 10, 20, 100, 110), {0x02, box}, ch('b', 0, 10, 80, 90), ch('c', 10, 20, 80, 90)},
         {"a-", "bc"}},
        {"code 0 and other controls stay in the word",
         {ch('a', 10, 20, 100, 110), {0, box}, {0x01, box}, ch('b', 20, 30, 100, 110)},
         {std::string("a\0\x01" "b", 4)}},
        {"every white-space code ends a word",
         {ch('a', 0, 1, 0, 1), {0x09, box}, ch('b', 0, 1, 0, 1), {0x0D, box}, ch('c', 0, 1, 0, 1), {0x85, box},
          ch('d', 0, 1, 0, 1), {0xA0, box}, ch('e', 0, 1, 0, 1), {0x1680, box}, ch('f', 0, 1, 0, 1), {0x200A, box},
          ch('g', 0, 1, 0, 1), {0x2029, box}, ch('h', 0, 1, 0, 1), {0x202F, box}, ch('i', 0, 1, 0, 1), {0x205F, box},
          ch('j', 0, 1, 0, 1), {0x3000, box}, ch('k', 0, 1, 0, 1)},
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}},
        {"zero-width space and U+200B..U+200D are not white space",
         {ch('a', 0, 1, 0, 1), {0x200B, box}, ch('b', 0, 1, 0, 1)}, {"a\u200Bb"}},
        {"white space with an unreadable box still ends the word",
         {ch('a', 0, 1, 0, 1), {' ', std::nullopt}, ch('b', 0, 1, 0, 1)}, {"a", "b"}},
        {"only white space", {{' ', box}, {'\n', box}, {'\r', box}}, {}},
        {"non-ASCII becomes UTF-8", {ch(0xE9, 0, 1, 0, 1), ch(0x20AC, 1, 2, 0, 1), ch(0x1F600, 2, 3, 0, 1)},
         {"\u00e9\u20ac\U0001F600"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        // With page height 792 at 72 dpi, boxes play no part here; only the texts are compared.
        for (const auto& w : pdf_text::collect_words(c.chars, 792, 72)) got.push_back(w.text);
        EXPECT_EQ(got, c.words) << c.name;
    }
}

TEST(PdfTextWords, BoxesInPixels) {
    struct Case {
        const char* name;
        std::vector<PageChar> chars;
        float page_h;
        uint32_t dpi;
        Bbox box;
    };
    // At 300 dpi the scale is 300/72. Left 72 → 300; top 792 - 712 = 80 points → 333.3 → 333;
    // width 8 → 33; height 12 → 50. With left -10, x is clamped to 0 while the width keeps all 15
    // points; top 800 gives y 0 with height 10. Halves: 10.5 → 11, 200 - 101.5 = 98.5 → 99, and
    // 1.5 → 2. The growing box spans 10..25 and 95..120, giving y 80 and a 15 × 25 box.
    const Case cases[] = {
        {"300 dpi scales by 300/72", {ch('a', 72, 80, 700, 712)}, 792, 300, {300, 333, 33, 50}},
        {"reversed edges are normalised", {ch('a', 80, 72, 712, 700)}, 792, 72, {72, 80, 8, 12}},
        {"top at the page edge gives y 0", {ch('a', 0, 5, 780, 792)}, 792, 72, {0, 0, 5, 12}},
        {"parts beyond the page become 0", {ch('a', -10, 5, 790, 800)}, 792, 72, {0, 0, 15, 10}},
        {"halves round away from zero", {ch('a', 10.5, 12.5, 100, 101.5)}, 200, 72, {11, 99, 2, 2}},
        {"word box grows over lower and higher characters",
         {ch('a', 10, 20, 100, 110), ch('b', 20, 25, 95, 120)}, 200, 72, {10, 80, 15, 25}},
    };
    for (const auto& c : cases) {
        auto words = pdf_text::collect_words(c.chars, c.page_h, c.dpi);
        ASSERT_EQ(words.size(), 1u) << c.name;
        EXPECT_EQ(words[0].bbox, c.box) << c.name;
    }
}

TEST(PdfTextLines, Tolerance) {
    struct Case {
        std::vector<uint32_t> heights;
        uint32_t tolerance;
    };
    // Zero heights count as none, and no height at all gives 8. The other cases agree with half
    // the upper median of the non-zero heights, with 3.5 going to 4 and 4.5 to 4. For example,
    // {10,12,30,40} gives 30/2 = 15.
    const Case cases[] = {
        {{10, 12, 30, 40}, 15}, {{6, 7}, 4}, {{}, 8}, {{0, 0, 0}, 8}, {{40, 0, 0, 0, 0}, 20}, {{20}, 10}, {{9}, 4},
    };
    for (const auto& c : cases) {
        std::vector<TextWord> words;
        // Only the heights vary; position, width and text are the same for every word.
        for (uint32_t h : c.heights) words.push_back(word("w", {0, 0, 5, h}));
        EXPECT_EQ(pdf_text::line_tolerance(words), c.tolerance) << ::testing::PrintToString(c.heights);
    }
}

TEST(PdfTextLines, WordsShareALineWithinTheTolerance) {
    // Heights 10 give the tolerance 5; centres are y + 5.
    struct Case {
        uint32_t second_y;
        size_t lines;
    };
    // Both words are 10 high, so the first centre is 105 and the second is second_y + 5. Values
    // 105 and 95 put the centres 5 apart, one line; 106 and 94 put them 6 apart, two lines. So the
    // tolerance is inclusive.
    for (const auto& c : {Case{105, 1}, Case{106, 2}, Case{95, 1}, Case{94, 2}}) {
        auto lines = pdf_text::group_lines({word("a", {10, 100, 10, 10}), word("b", {30, c.second_y, 10, 10})});
        EXPECT_EQ(lines.size(), c.lines) << c.second_y;
    }
    // Without any height the tolerance is 8.
    auto flat =
        pdf_text::group_lines({word("a", {0, 100, 3, 0}), word("b", {9, 108, 3, 0}), word("c", {20, 117, 3, 0})});
    // With height 0 each centre is its y. 100 to 108 is 8, within the tolerance of 8, but 108 to
    // 117 is 9, which starts a new line.
    ASSERT_EQ(flat.size(), 2u);
    EXPECT_EQ(flat[0].text, "a b");
}

TEST(PdfTextLines, ReadingOrderNumbersAndBoxes) {
    // Out of order on input; "left" is later in reading order but further left.
    auto lines = pdf_text::group_lines({
        word("third", {50, 300, 40, 10}),
        word("right", {200, 102, 40, 10}),
        word("first", {10, 100, 40, 10}),
        word("left", {5, 103, 30, 12}),
        word("second", {10, 200, 60, 10}),
    });
    // The centres are first 105, right 107, left 109, second 205 and third 305. Sorted by centre,
    // the first three are each 2 from the word before, so they form one line, which is then
    // ordered by x: 5, 10, 200. Its box spans x 5 to 240 (width 235) and y 100 to 115, the bottom
    // of "left".
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].text, "left first right");
    EXPECT_EQ(lines[0].bbox, (Bbox{5, 100, 235, 15}));
    EXPECT_EQ(lines[1].text, "second");
    EXPECT_EQ(lines[2].text, "third");
    // Line numbers run 1, 2, 3 in reading order, whatever the input order.
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i].line_number, i + 1);
    ASSERT_EQ(lines[0].words.size(), 3u);
    EXPECT_EQ(lines[0].words[0].text, "left");
    EXPECT_EQ(lines[0].words[2].text, "right");
}

TEST(PdfTextLines, GroupingLooksOnlyAtTheLastWordOfTheCurrentLine) {
    // Centres 105, 110, 115: each within 5 of the one before, so one line,
    // although the first and last are 10 apart.
    auto chain = pdf_text::group_lines(
        {word("a", {0, 100, 5, 10}), word("b", {10, 105, 5, 10}), word("c", {20, 110, 5, 10})});
    // Each centre is compared only with the last word added to the line, so the drift of 10 never
    // counts against a tolerance of 5.
    ASSERT_EQ(chain.size(), 1u);
    EXPECT_EQ(chain[0].text, "a b c");
    // Equal centres keep x order; equal keys keep input order.
    auto ties = pdf_text::group_lines(
        {word("p", {30, 100, 5, 10}), word("q", {10, 100, 5, 10}), word("r", {10, 100, 5, 10})});
    ASSERT_EQ(ties.size(), 1u);
    // All three share centre 105. Sorting by x puts q and r (x 10) before p (x 30), and the stable
    // order keeps q before r as given.
    EXPECT_EQ(ties[0].text, "q r p");
}

TEST(PdfTextLayer, ReadsTheWordsThatPdftotextReads) {
    using pdf_builder::Font;
    // Three fonts on a US Letter page, and an A4 page with parentheses and a backslash, characters
    // a PDF string must escape.
    const std::vector<pdf_builder::Page> pages = {
        pdf_builder::us_letter({{"Invoice number 4711", 72, 700, 14, Font::helvetica},
                                {"Dated the first of May", 72, 660, 12, Font::times},
                                {"Total: 12.50 EUR", 72, 620, 10, Font::courier}}),
        pdf_builder::a4({{"Second page, A4 sized", 60, 780, 12, Font::times},
                         {"with (parentheses) and a backslash \\ too", 60, 750, 12, Font::helvetica}}),
    };
    const auto pdf = pdf_builder::build(pages);
    // pdftotext reads from a file, so the same bytes are written to a temporary directory.
    test_support::TempDir dir;
    test_support::write_file(dir / "t.pdf", pdf);
    for (uint16_t page = 0; page < 2; ++page) {
        auto r = pdf_text::try_extract(pdfium(), bytes(pdf), page, 300);
        ASSERT_TRUE(r) << r.error().full();
        ASSERT_TRUE(r->has_value());
        const OcrPageResult& res = **r;
        // pdftotext numbers pages from 1, try_extract from 0.
        const auto p = std::to_string(page + 1);
        auto ref = test_support::run_command(
            {"pdftotext", "-f", p, "-l", p, (dir / "t.pdf").string(), (dir / "t.txt").string()});
        ASSERT_EQ(ref.exit_code, 0) << ref.err;
        // Comparing word lists keeps line breaks and spacing out of the comparison with pdftotext.
        EXPECT_EQ(words_of(res), split_words(test_support::read_file(dir / "t.txt"))) << res.plain_text;
        // plain_text must hold the same words as the lines, in the same order.
        EXPECT_EQ(split_words(res.plain_text), words_of(res));
        EXPECT_EQ(res.engine, "pdf-text-layer");
        EXPECT_EQ(res.mean_confidence, 100.0f);
        EXPECT_LT(res.elapsed_ms, 10000u);
    }
    auto first = pdf_text::try_extract(pdfium(), bytes(pdf), 0, 300);
    ASSERT_TRUE(first && *first);
    // Every line ends with '\n', the last one included.
    EXPECT_EQ((*first)->plain_text, "Invoice number 4711\nDated the first of May\nTotal: 12.50 EUR\n");
    ASSERT_EQ((*first)->lines.size(), 3u);
    EXPECT_EQ((*first)->lines[2].line_number, 3u);
}

TEST(PdfTextLayer, BoxesLieOnTheRenderedPage) {
    const auto pdf = pdf_builder::build({pdf_builder::us_letter({{"HELLO WORLD", 72, 700, 20}})});
    for (uint32_t dpi : {72u, 300u}) {
        auto r = pdf_text::try_extract(pdfium(), bytes(pdf), 0, dpi);
        ASSERT_TRUE(r && *r);
        const auto& line = (*r)->lines.at(0);
        // s converts points to pixels: 1 at 72 dpi, about 4.17 at 300 dpi. The tolerances scale
        // with it.
        const double s = dpi / 72.0;
        // Capitals sit on the baseline at 792 - 700 points from the top.
        EXPECT_NEAR(line.bbox.x, 72 * s, 2 * s) << dpi;
        EXPECT_NEAR(line.bbox.y + line.bbox.height, 92 * s, 1.5 * s) << dpi;
        EXPECT_NEAR(line.bbox.height, 14.3 * s, 1.5 * s) << dpi;  // cap height of Helvetica at 20 pt
        // The rendered page has ink inside the box and none left of it (but
        // for a pixel of anti-aliasing).
        auto img = pdf_render::render_page_to_rgba(pdfium(), bytes(pdf), 0, dpi);
        ASSERT_TRUE(img);
        size_t inside = 0, left = 0;
        // Rows of the box are scanned from x 0 to its right edge, and a red byte below 128 at (y ×
        // width + x) × 4 counts as ink. The column at bbox.x - 1 counts toward neither total,
        // which allows for anti-aliasing.
        for (uint32_t y = line.bbox.y; y < line.bbox.y + line.bbox.height; ++y)
            for (uint32_t x = 0; x < line.bbox.x + line.bbox.width; ++x)
                if (img->data[(size_t{y} * img->width + x) * 4] < 128) {
                    if (x + 1 < line.bbox.x) ++left;
                    else if (x >= line.bbox.x) ++inside;
                }
        EXPECT_GT(inside, 100u) << dpi;
        EXPECT_EQ(left, 0u) << dpi;
    }
}

TEST(PdfTextLayer, PagesWithoutUsableTextGiveNothing) {
    struct Case {
        const char* name;
        std::vector<pdf_builder::Text> texts;
        bool result;
    };
    // Per these cases, a layer needs at least eight characters other than spaces, counted across
    // all lines. Glyph codes reported as controls do not count, and once they outnumber the
    // letters the page gives nothing, even with eight letters.
    const Case cases[] = {
        {"no text", {}, false},
        {"seven characters with a space", {{"abc def"}}, false},
        {"seven characters", {{"abcdefg"}}, false},
        {"eight characters", {{"abcdefgh"}}, true},
        {"only spaces", {{"                    "}}, false},
        {"seven letters on two lines", {{"abcd", 72, 700}, {"efg", 72, 600}}, false},
        {"eight letters on two lines", {{"abcd", 72, 700}, {"efgh", 72, 600}}, true},
        // Glyph codes that PDFium can only report as control characters.
        {"glyph codes only", {{std::string("\x01\x03\x04\x05\x06\x07\x0e\x0f\x10\x11\x12\x13\x14\x15")}}, false},
        {"glyph codes and seven letters", {{std::string("\x01\x03\x04\x05\x06\x07\x0e\x0f") + "abcdefg"}}, false},
        {"glyph codes and eight letters", {{std::string("\x01\x03\x04\x05\x06\x07\x0e\x0f") + "abcdefgh"}}, true},
        {"more glyph codes than letters", {{std::string("\x01\x03\x04\x05\x06\x07\x0e\x0f\x10") + "abcdefgh"}}, false},
    };
    for (const auto& c : cases) {
        const auto pdf = pdf_builder::build({pdf_builder::us_letter(c.texts)});
        auto r = pdf_text::try_extract(pdfium(), bytes(pdf), 0, 72);
        ASSERT_TRUE(r) << c.name << ": " << r.error().full();
        // A page with no usable text is not an error: the Result must succeed and only the
        // optional is empty.
        EXPECT_EQ(r->has_value(), c.result) << c.name;
    }
    const auto two = pdf_builder::build({pdf_builder::us_letter({{"abcd", 72, 700}, {"efgh", 72, 600}})});
    auto r = pdf_text::try_extract(pdfium(), bytes(two), 0, 72);
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    // Two lines at different heights come out as two lines of plain text.
    EXPECT_EQ((*r)->plain_text, "abcd\nefgh\n");
}

TEST(PdfTextLayer, ALayerWithoutUnicodeMappingIsNoText) {
    using Map = pdf_builder::Builder::Type3Map;
    // Spaces are code 32 and map as they should: enough of them for a layer.
    const auto page = pdf_builder::us_letter({{"Gem", 72, 700, 30},
                                              {"Graphics Environment for Multimedia", 72, 650, 24},
                                              {"made for the real time media at hand", 72, 600, 24}});
    struct Case {
        const char* name;
        Map map;
        bool result;
    };
    // Only a ToUnicode map to the real letters gives text. Maps to U+FFFD or to private-use codes
    // count as no text, the same as no map at all.
    const Case cases[] = {
        {"no ToUnicode map", Map::none, false},
        {"mapped to the letters", Map::letters, true},
        {"mapped to U+FFFD", Map::replacement_character, false},
        {"mapped to private use", Map::private_use, false},
    };
    for (const auto& c : cases) {
        pdf_builder::Builder b;
        b.add_type3_page(page, c.map);
        const std::string pdf = b.write();
        auto r = pdf_text::try_extract(pdfium(), bytes(pdf), 0, 72);
        ASSERT_TRUE(r) << c.name << ": " << r.error().full();
        // The plain text is printed only when there is one, so the message is safe to build in
        // every case.
        EXPECT_EQ(r->has_value(), c.result) << c.name << ": " << (r->has_value() ? (**r).plain_text : "");
        if (c.result && *r) {
            EXPECT_EQ((**r).plain_text,
                      "Gem\nGraphics Environment for Multimedia\nmade for the real time media at hand\n");
        }
    }
}

TEST(PdfTextLayer, LineEndHyphenEndsTheWordOnItsLine) {
    const auto pdf = pdf_builder::build({pdf_builder::us_letter(
        {{"were listed addi-", 72, 700}, {"tional in those", 72, 686}, {"records of the year", 72, 672}})});
    auto r = pdf_text::try_extract(pdfium(), bytes(pdf), 0, 300);
    ASSERT_TRUE(r && *r);
    const OcrPageResult& res = **r;
    EXPECT_EQ(res.plain_text, "were listed addi-\ntional in those\nrecords of the year\n");
    ASSERT_EQ(res.lines.size(), 3u);
    ASSERT_EQ(res.lines[0].words.size(), 3u);
    const auto& hyphenated = res.lines[0].words[2];
    // The word keeps its hyphen and is not joined with "tional" from the next line.
    EXPECT_EQ(hyphenated.text, "addi-");
    // The word's box stays on its own line.
    EXPECT_LE(hyphenated.bbox.y + hyphenated.bbox.height, res.lines[1].bbox.y);
    EXPECT_EQ(res.lines[1].words.at(0).text, "tional");
}

TEST(PdfTextLayer, LinearizedAndOwnerPasswordFilesAreRead) {
    const auto p = pdf_builder::us_letter({{"Readable text layer", 72, 700}});
    for (const auto& pdf : {pdf_builder::build({p}, pdf_builder::WriteOptions::linearized()),
                            pdf_builder::build({p}, pdf_builder::WriteOptions::encrypted("", "owner"))}) {
        auto r = pdf_text::try_extract(pdfium(), bytes(pdf), 0, 72);
        ASSERT_TRUE(r) << r.error().full();
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->plain_text, "Readable text layer\n");
    }
}

TEST(PdfTextLayer, FailuresAreSingleMessages) {
    const auto p = pdf_builder::us_letter({{"Some text here", 72, 700}});
    const auto two = pdf_builder::build({p, p});
    const auto locked = pdf_builder::build({p}, pdf_builder::WriteOptions::encrypted("user", "owner"));
    struct Case {
        const char* name;
        const std::string pdf;
        uint16_t page;
        const char* prefix;
    };
    // The damaged and user-password files fail at load with different PDFium codes. Page 2 of a
    // two-page file (equal to the count) and 65535 (the largest uint16_t) fail when the page is
    // fetched.
    const Case cases[] = {
        {"damaged", "%PDF-1.7\n garbage", 0, "load pdf: pdfium error 3"},
        {"user password", locked, 0, "load pdf: pdfium error 4"},
        {"index equal to the count", two, 2, "get page 2: "},
        {"largest index", two, 65535, "get page 65535: "},
    };
    for (const auto& c : cases) {
        auto r = pdf_text::try_extract(pdfium(), bytes(c.pdf), c.page, 72);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().messages().size(), 1u) << c.name;
        EXPECT_TRUE(r.error().outermost().starts_with(c.prefix)) << c.name << ": " << r.error().full();
        // The message must be longer than the prefix plus two characters, so each error carries a
        // reason after its prefix.
        EXPECT_GT(r.error().outermost().size(), std::string(c.prefix).size() + 2) << c.name;
    }
    // Page 1, the last page, reads, so the failures above come from the index alone.
    EXPECT_TRUE(pdf_text::try_extract(pdfium(), bytes(two), 1, 72));
}

TEST(PdfTextLayer, LayersThatStandForNoTextAreRecognisedOrdinaryOnesKept) {
    using Map = pdf_builder::Builder::Type3Map;
    using pdf_builder::Text;
    // Ten letters a line in the Type 3 font, drawn from glyphs whose codes
    // are the letters A.. (or Latin-1 letters from U+00C0).
    const std::vector<Text> type3_lines = {{"Lorem ipsu", 72, 700, 20}, {"Quod erat d", 72, 670, 20}};
    // The page puts texts in the Type 3 font with the given map and glyph codes starting at
    // first_code; plain adds texts in an ordinary font.
    auto type3 = [](const std::vector<Text>& texts, Map map, unsigned first_code,
                    const std::vector<Text>& plain = {}) {
        pdf_builder::Builder b;
        b.add_type3_page(pdf_builder::us_letter(texts), map, first_code, plain);
        return b.write();
    };
    std::string ab;
    for (int i = 0; i < 20; ++i) ab += "ab";  // 20 right-to-left overrides and 20 zero-width spaces
    const std::vector<std::string> cid_lines = {"Ελληνικό κείμενο για δοκιμή", "Кириллический текст для проверки"};
    struct Case {
        const char* name;
        std::string pdf;
        std::optional<std::string> kept;  // the plain text, or recognised (nullopt)
    };
    // nullopt means the layer is taken to stand for no text. Nine unmapped glyphs beside nine
    // Helvetica letters are kept, the glyphs read as their codes A to I. Ten unmapped glyphs
    // against nine letters tips the balance, so a layer is refused once such glyphs outnumber the
    // rest.
    const Case cases[] = {
        {"ASCII-coded Type 3 font without a Unicode map", type3(type3_lines, Map::none, 'A'), std::nullopt},
        {"Latin-1-coded Type 3 font without a Unicode map", type3(type3_lines, Map::none, 0xC0), std::nullopt},
        {"format characters only", type3({{ab, 72, 700, 12}}, Map::format_characters, 'A'), std::nullopt},
            // Nine unmapped glyph codes on one line, nine Helvetica letters on the next.
        {"half of them unmapped", type3({{"Loremipsu", 72, 700, 20}}, Map::none, 'A', {{"Dolorsita", 72, 600}}),
         "ABCDEFGHI\nDolorsita\n"},
        {"one more than half unmapped",
         type3({{"Loremipsum", 72, 700, 20}}, Map::none, 'A', {{"Dolorsita", 72, 600}}), std::nullopt},
        {"ordinary Helvetica",
         pdf_builder::build({pdf_builder::us_letter({{"Witness statement of the night", 72, 700}})}),
         "Witness statement of the night\n"},
        {"Type 3 font mapped to its letters", type3(type3_lines, Map::letters, 'A'), "Lorem ipsu\nQuod erat d\n"},
        {"CID font", pdf_fixtures::cid_font_pdf(cid_lines), "Ελληνικό κείμενο για δοκιμή\nКириллический текст для проверки\n"},
    };
    for (const auto& c : cases) {
        auto r = pdf_text::try_extract(pdfium(), bytes(c.pdf), 0, 72);
        ASSERT_TRUE(r) << c.name << ": " << r.error().full();
        // A refused layer is still a successful call; only the optional inside it differs.
        EXPECT_EQ(r->has_value(), c.kept.has_value()) << c.name << ": " << (*r ? (**r).plain_text : "");
        if (*r && c.kept) EXPECT_EQ((**r).plain_text, *c.kept) << c.name;
    }
    // A CID font whose map lacks two of its letters, a tenth of the glyphs
    // drawn: kept, with what the map gives.
    const std::string partly = pdf_fixtures::cid_font_pdf(cid_lines, U"ικ");
    // U"ικ" names the two letters left out of the map.
    auto r = pdf_text::try_extract(pdfium(), bytes(partly), 0, 72);
    ASSERT_TRUE(r) << r.error().full();
    ASSERT_TRUE(*r) << "recognised";
    ASSERT_EQ((**r).lines.size(), 2u) << (**r).plain_text;
    // The Greek line still has four words, and the Cyrillic line, which uses neither Greek letter,
    // comes through whole.
    EXPECT_EQ((**r).lines[0].words.size(), 4u) << (**r).plain_text;
    EXPECT_EQ((**r).lines[1].text, "Кириллический текст для проверки");
}

TEST(PdfTextChars, FormatCharactersAreUnicodesCategoryCf) {
    // Python's Unicode database as the reference: its Cf and its unassigned
    // (Cn) code points, as "first last" ranges. Where its version of Unicode
    // has a code point unassigned, either answer is taken.
    const auto ranges = test_support::run_command(
        {"python3", "-c",
         "import unicodedata as u\n"
         "for cat in ('Cf', 'Cn'):\n"
         "    out, start = [], None\n"
         "    for c in range(0x110001):\n"
         "        inside = c <= 0x10FFFF and u.category(chr(c)) == cat\n"
         "        if inside and start is None: start = c\n"
         "        if not inside and start is not None: out.append('%d %d' % (start, c - 1)); start = None\n"
         "    print(cat, ' '.join(out))\n"});
    ASSERT_EQ(ranges.exit_code, 0) << ranges.err;
    std::istringstream lines(ranges.out);
    // One flag per code point up to U+10FFFF for each of the two categories.
    std::vector<bool> cf(0x110000), cn(0x110000);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream in(line);
        std::string cat;
        in >> cat;
        // After the category name, each line holds pairs of first and last code points of a range.
        for (uint32_t first, last; in >> first >> last;)
            for (uint32_t c = first; c <= last; ++c) (cat == "Cf" ? cf : cn)[c] = true;
    }
    size_t format = 0, wrong = 0;
    for (uint32_t c = 0; c < 0x110000; ++c) {
        if (cf[c]) ++format;
        // Code points unassigned in Python's data are skipped. A mismatch is any other code point
        // where is_format_char disagrees with Cf.
        if (cn[c] || pdf_text::is_format_char(c) == cf[c]) continue;
        // Only the first ten mismatches are reported one by one, while the count covers them all.
        // The printed answer is !cf[c], which is what is_format_char gave.
        if (++wrong <= 10) ADD_FAILURE() << fmt::format("U+{:04X}: is_format_char says {}", c, !cf[c]);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_GT(format, 150u);  // the reference was read
    // And each stands for no text, as a glyph PDFium could not map does,
    // whatever its code.
    for (const uint32_t c : {0x00ADu, 0x200Bu, 0x200Fu, 0x202Au, 0x202Eu, 0x2066u, 0xFEFFu, 0xE0041u})
        EXPECT_TRUE(pdf_text::stands_for_no_text({c, std::nullopt})) << fmt::format("U+{:04X}", c);
    // With the third field set, even 'A' stands for no text.
    EXPECT_TRUE(pdf_text::stands_for_no_text({'A', std::nullopt, true}));
    // These codes are not format characters, and with the third field left unset each one stands
    // for text, 0x02 included.
    for (const uint32_t c : {uint32_t{'A'}, 0x00C0u, 0x2010u, 0x0416u, 0x02u})
        EXPECT_FALSE(pdf_text::stands_for_no_text({c, std::nullopt})) << fmt::format("U+{:04X}", c);
}

TEST(PdfTextLayer, AnAnswerOverTheLimitIsSaidToBeSoAndTheRendererLivesOn) {
    // 7,000 glyphs, each mapped to 250 letters: 1,750,000 characters of 40
    // bytes make an answer past the renderer's 64 MiB.
    std::string line(100, 'a');
    std::vector<pdf_builder::Text> texts;
    // Seventy lines of 100 'a' at 6 points, 10 points apart from y 780 down, make 7,000 glyphs.
    for (int i = 0; i < 70; ++i) texts.push_back({line, 20, 780.0 - 10 * i, 6});
    pdf_builder::Builder b;
    auto page = b.add_page(pdf_builder::us_letter(texts));
    std::string letters;
    // Each of the 250 letters, a to z repeated, is written as four hex digits, so the one bfchar
    // entry maps code <61> ('a') to 250 UTF-16 units.
    for (int i = 0; i < 250; ++i) letters += fmt::format("{:04X}", 'a' + i % 26);
    const std::string cmap = "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
                             "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
                             "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
                             "1 begincodespacerange <00> <FF> endcodespacerange\n"
                             "1 beginbfchar\n<61> <" + letters + ">\nendbfchar\n"
                             "endcmap CMapName currentdict /CMap defineresource pop end end\n";
    // This ToUnicode stream replaces any map the builder gave font F1 on this page.
    page.getKey("/Resources").getKey("/Font").getKey("/F1").replaceKey(
        "/ToUnicode", QPDFObjectHandle::newStream(&b.qpdf(), cmap));
    const std::string pdf = b.write();

    // The test uses its own renderer so its pid can be watched; the request below starts it before
    // the pid is read.
    auto h = pdf_render::new_renderer(pdfium());
    ASSERT_TRUE(pdf_render::page_count(*h, bytes(pdf)));
    const pid_t pid = pdf_render::detail::renderer_pid(*h);
    auto r = pdf_text::try_extract(*h, bytes(pdf), 0, 72);
    // 7,000 × 250 = 1,750,000, plus 138 gives 1,750,138, and 138 is two for each of the 69 gaps
    // between lines. 70,005,528 is 40 bytes a character (70,005,520) plus 8. The limit of
    // 67,108,864 is 64 MiB.
    ASSERT_FALSE(r);
    // 138 of the characters are the line breaks PDFium puts between the 70 lines.
    EXPECT_EQ(r.error().full(),
              "text layer of page 0 too large: its 1750138 characters make an answer of 70005528 bytes, over the "
              "limit of 67108864 bytes");
    // The renderer was not ended for it: the page still renders there.
    EXPECT_EQ(pdf_render::detail::renderer_pid(*h), pid);
    // The same renderer still renders the page, so the oversized answer was refused without ending
    // it.
    auto img = pdf_render::render_page_to_rgba(*h, bytes(pdf), 0, 72);
    ASSERT_TRUE(img) << img.error().full();
    EXPECT_EQ(pdf_render::detail::renderer_pid(*h), pid);
}
