// Table detection in recognised lines: runs, alignment tolerance, columns,
// cells, box, digest, CSV and JSON.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "app/core/evidence.hpp"
#include "app/core/tables.hpp"

namespace {

using Cells = std::vector<std::vector<std::string>>;

// Describes one word for the line() helper: its text, its left edge and its width; height and
// confidence come from line().
struct W {
    std::string text;
    uint32_t x;
    // Width 16 gives a median of 16 and so an alignment tolerance of 8, the default that most
    // cases below rely on.
    uint32_t width = 16;
};

// A line at height y whose words are given by text, left edge and width.
TextLine line(uint32_t y, std::vector<W> words, float conf = 90.0f) {
    TextLine l;
    // The box starts at the first word's left edge with height 10; its width is grown word by word
    // in the loop.
    l.bbox = {words.empty() ? 0 : words.front().x, y, 0, 10};
    for (const auto& w : words) {
        if (!l.text.empty()) l.text += ' ';
        l.text += w.text;
        l.words.push_back({w.text, {w.x, y, w.width, 10}, conf});
        // The width is reset from each word's right edge, so words are listed left to right; e.g.
        // words at 100 and 300 of width 16 give width 300 + 16 - 100 = 216.
        l.bbox.width = w.x + w.width - l.bbox.x;
    }
    l.confidence = conf;
    return l;
}

// Three-column line: words at 100, 200 and 300 shifted by dx.
TextLine row3(uint32_t y, const std::string& tag, uint32_t dx = 0, uint32_t width = 16) {
    // With dx 50 the words sit at 150, 250 and 350, which is far enough to break alignment with an
    // unshifted row at the default width.
    return line(y, {{tag + "1", 100 + dx, width}, {tag + "2", 200 + dx, width}, {tag + "3", 300 + dx, width}});
}

// Reduces each detected table to its row count, so a whole detection result compares as one vector
// such as {5, 3}.
std::vector<size_t> table_sizes(const std::vector<DetectedTable>& ts) {
    std::vector<size_t> out;
    for (const auto& t : ts) out.push_back(t.cells.size());
    return out;
}

DetectedTable build(const std::vector<TextLine>& lines, uint32_t page = 0) {
    // build_table takes a run of references to lines, so the vector is rewrapped; the lines live
    // in the caller for the whole call.
    std::vector<std::reference_wrapper<const TextLine>> run(lines.begin(), lines.end());
    return tables::build_table(page, run);
}

}  // namespace

// Zero widths are ignored, no non-zero width gives 32, and an even count takes the upper middle:
// {4, 1, 3, 2} sorts to 1, 2, 3, 4 and gives 3, and {0, 10, 0, 20} keeps 10, 20 and gives 20.
TEST(MedianWidth, NonZeroWidthsUpperMiddle) {
    struct Case {
        std::vector<uint32_t> widths;
        uint32_t median;
    };
    const Case cases[] = {
        {{}, 32},       {{0, 0, 0}, 32},  {{5}, 5},         {{3, 1, 2}, 2},
        {{4, 1, 3, 2}, 3}, {{0, 10, 0, 20}, 20}, {{7, 7, 100}, 7}, {{40, 20}, 40},
    };
    for (const auto& c : cases) {
        std::vector<TextWord> words;
        // Only the width varies; position, height 1 and confidence 0 do not matter to the median.
        for (uint32_t w : c.widths) words.push_back({"w", {0, 0, w, 1}, 0});
        EXPECT_EQ(tables::median_width(words), c.median) << ::testing::PrintToString(c.widths);
    }
}

TEST(DetectFromLines, RunsOfAlignedLines) {
    struct Case {
        const char* name;
        std::vector<TextLine> lines;
        std::vector<size_t> rows_per_table;
    };
    // Runs need three or more lines; one-word lines are skipped without ending a run. In "the
    // breaking line starts the next run" rows 1 to 5 align, row 6 shifted by 50 fails against row
    // 5 and opens a new run with 7 and 8, giving {5, 3}. In "first word alone aligned" line c
    // matches only at 100, so it breaks a, b, and d matches c only once, so every run has two
    // lines. Two matching words, as at 100 and 200, are enough.
    const Case cases[] = {
        {"two aligned lines", {row3(0, "a"), row3(20, "b")}, {}},
        {"one-word lines only", {line(0, {{"a", 100}}), line(20, {{"b", 100}}), line(40, {{"c", 100}}),
                                 line(60, {{"d", 100}})},
         {}},
        {"three lines but one of one word", {row3(0, "a"), line(20, {{"b", 100}}), row3(40, "c")}, {}},
        {"three aligned", {row3(0, "a"), row3(20, "b"), row3(40, "c")}, {3}},
        {"one-word line inside a run is skipped",
         {row3(0, "a"), line(20, {{"b", 500}}), row3(40, "c"), row3(60, "d")},
         {3}},
        {"the breaking line starts the next run",
         {row3(0, "1"), row3(20, "2"), row3(40, "3"), row3(60, "4"), row3(80, "5"), row3(100, "6", 50),
          row3(120, "7", 50), row3(140, "8", 50)},
         {5, 3}},
        {"runs of two are dropped",
         {row3(0, "1"), row3(20, "2"), row3(40, "3", 50), row3(60, "4", 50), row3(80, "5", 50)},
         {3}},
        {"first word alone aligned does not join",
         {row3(0, "a"), row3(20, "b"), line(40, {{"c1", 100}, {"c2", 250}, {"c3", 350}}), row3(60, "d"),
          row3(80, "e")},
         {}},
        {"two aligned words are enough",
         {row3(0, "a"), row3(20, "b"), line(40, {{"c1", 100}, {"c2", 200}, {"c3", 350}}),
          line(60, {{"d1", 100}, {"d2", 200}})},
         {4}},
    };
    for (const auto& c : cases) {
        // The page index passed in is copied into every table found.
        const auto ts = tables::detect_from_lines(4, c.lines);
        EXPECT_EQ(table_sizes(ts), c.rows_per_table) << c.name;
        for (const auto& t : ts) EXPECT_EQ(t.page_idx, 4u) << c.name;
    }
}

TEST(DetectFromLines, SkippedAndBreakingLinesLandInTheRightTables) {
    // Line b has one word, so it appears in neither table; line e, shifted by 60, breaks the first
    // run and becomes the first row of the second.
    const std::vector<TextLine> lines = {row3(0, "a"), line(20, {{"b", 500}}), row3(40, "c"), row3(60, "d"),
                                         row3(80, "e", 60), row3(100, "f", 60), row3(120, "g", 60)};
    const auto ts = tables::detect_from_lines(0, lines);
    ASSERT_EQ(ts.size(), 2u);
    EXPECT_EQ(ts[0].cells, (Cells{{"a1", "a2", "a3"}, {"c1", "c2", "c3"}, {"d1", "d2", "d3"}}));
    EXPECT_EQ(ts[1].cells, (Cells{{"e1", "e2", "e3"}, {"f1", "f2", "f3"}, {"g1", "g2", "g3"}}));
}

TEST(DetectFromLines, NeighbourToleranceIsInclusive) {
    // Line 1 has word widths `w1`, lines 2 and 3 width `w2` and sit `d` pixels
    // to the right; a table appears only when lines 1 and 2 align.
    struct Case {
        uint32_t w1, w2, d;
        bool table;
    };
    // The tolerance is half the smaller median width of the two lines, rounded down, never below
    // 8, with an all-zero line counting as median 32; so w1 20, w2 40 gives 20 / 2 = 10, and d 10
    // aligns while d 11 does not.
    const Case cases[] = {
        {20, 40, 10, true},  {20, 40, 11, false},  // min median 20 -> 10
        {40, 20, 10, true},  {40, 20, 11, false},
        {16, 16, 8, true},   {16, 16, 9, false},   // 16 / 2 = 8
        {17, 17, 8, true},   {17, 17, 9, false},   // 17 / 2 = 8
        {18, 18, 9, true},   {18, 18, 10, false},
        {0, 0, 16, true},    {0, 0, 17, false},    // width 0 counts as median 32
        {0, 40, 16, true},   {0, 40, 17, false},
        {2, 2, 8, true},     {2, 2, 9, false},     // never below 8
    };
    for (const auto& c : cases) {
        const std::vector<TextLine> lines = {row3(0, "a", 0, c.w1), row3(20, "b", c.d, c.w2),
                                             row3(40, "c", c.d, c.w2)};
        EXPECT_EQ(tables::detect_from_lines(0, lines).size(), c.table ? 1u : 0u)
            << "w1 " << c.w1 << " w2 " << c.w2 << " d " << c.d;
    }
    // Alignment also counts to the left, and near the left image edge.
    const std::vector<TextLine> left = {line(0, {{"a", 10}, {"b", 120}}), line(20, {{"c", 2}, {"d", 112}}),
                                        line(40, {{"e", 0}, {"f", 104}})};
    EXPECT_EQ(tables::detect_from_lines(0, left).size(), 1u);
}

TEST(BuildTable, ColumnCentresAndNearestColumn) {
    struct Case {
        const char* name;
        std::vector<TextLine> lines;
        Cells cells;
    };
    // In the white-space case the column at 200 holds only a space and a no-break space, which
    // trim to nothing, so the whole column is dropped; a word given as empty text still leaves an
    // empty cell, as in row two at 300.
    const Case cases[] = {
        // Edges 100, 100, 108, 130, 130, 130 with tolerance 8: centres 104 and 130.
        {"merge into the running centre",
         {line(0, {{"a", 100}, {"b", 130}}), line(20, {{"c", 108}, {"d", 130}}), line(40, {{"e", 100}, {"f", 130}})},
         {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
        // Edges 100, 108, 116, 124: 100 -> 104, 116 is 12 away -> new centre 116 -> 120.
        {"only the last centre moves",
         {line(0, {{"a", 100}, {"b", 116}}), line(20, {{"c", 108}, {"d", 124}}), line(40, {{"e", 100}, {"f", 124}})},
         {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
        // Widths 18: tolerance 9. Edges 100, 109 -> centre 104; 114 -> centre 114.
        // The word at 109 is 5 from both and goes left.
        {"tie goes to the left column",
         {line(0, {{"a", 100, 18}, {"b", 114, 18}}), line(20, {{"c", 109, 18}, {"d", 114, 18}}),
          line(40, {{"e", 100, 18}, {"f", 114, 18}})},
         {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
        {"words of one column joined by one space",
         {line(0, {{"New", 100}, {"York", 104}, {"8", 200}}), line(20, {{"Oslo", 100}, {"5", 200}}),
          line(40, {{"Rome", 100}, {"7", 200}})},
         {{"New York", "8"}, {"Oslo", "5"}, {"Rome", "7"}}},
        {"empty and white-space columns disappear, cells trimmed",
         {line(0, {{" a ", 100}, {" ", 200}, {"b", 300}}), line(20, {{"c\t", 100}, {"\xc2\xa0", 200}, {"", 300}}),
          line(40, {{"e", 100}, {"f", 300}})},
         {{"a", "b"}, {"c", ""}, {"e", "f"}}},
        // All widths 0: tolerance 16, so 100 and 116 share a column (8 would split them).
        {"tolerance 16 without widths",
         {line(0, {{"a", 100, 0}, {"b", 200, 0}}), line(20, {{"c", 116, 0}, {"d", 200, 0}}),
          line(40, {{"e", 100, 0}, {"f", 200, 0}})},
         {{"a", "b"}, {"c", "d"}, {"e", "f"}}},
        {"a row without a word in a column gets an empty cell",
         {line(0, {{"a", 100}, {"b", 200}, {"c", 300}}), line(20, {{"d", 100}, {"e", 300}}),
          line(40, {{"f", 200}, {"g", 300}})},
         {{"a", "b", "c"}, {"d", "", "e"}, {"", "f", "g"}}},
    };
    for (const auto& c : cases) {
        const DetectedTable t = build(c.lines);
        EXPECT_EQ(t.cells, c.cells) << c.name;
    }
}

// The table box spans the smallest left and top edges and the largest right and bottom edges of
// the line boxes.
TEST(BuildTable, BoxIsTheUnionOfLineBoxes) {
    struct Case {
        std::vector<Bbox> boxes;
        Bbox box;
    };
    // First case: left min 5, top min 20, right max 30 + 200 = 230 and bottom max 60 + 12 = 72
    // give {5, 20, 225, 52}. With no lines the start values stay: both coordinates at the largest
    // uint32_t and zero size.
    const Case cases[] = {
        {{{10, 20, 100, 10}, {5, 40, 50, 10}, {30, 60, 200, 12}}, {5, 20, 225, 52}},
        {{{50, 50, 10, 10}, {0, 0, 5, 5}}, {0, 0, 60, 60}},
        {{{7, 8, 9, 10}}, {7, 8, 9, 10}},
        // While the running width is 0 the next line's right edge replaces it.
        {{{500, 5, 0, 0}, {10, 1, 20, 2}}, {10, 1, 20, 2}},
        {{}, {4294967295u, 4294967295u, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<TextLine> lines;
        for (const auto& b : c.boxes) {
            // Two words 50 apart give two columns; the line box is then overwritten so only the
            // case's box feeds the union.
            TextLine l = line(b.y, {{"a", b.x}, {"b", b.x + 50}});
            l.bbox = b;
            lines.push_back(l);
        }
        EXPECT_EQ(build(lines).bbox, c.box) << ::testing::PrintToString(c.boxes.size());
    }
}

TEST(BuildTable, MeanConfidenceAndDigest) {
    const std::vector<TextLine> lines = {line(0, {{"a", 100}, {"b", 200}}, 90.0f),
                                         line(20, {{"c", 100}, {"d", 200}}, 80.0f),
                                         line(40, {{"e", 100}, {"f", 200}}, 70.5f)};
    const DetectedTable t = build(lines, 9);
    EXPECT_EQ(t.page_idx, 9u);
    // The mean is the plain average of the line confidences, compared exactly, so the expectation
    // is written as that same sum over 3.
    EXPECT_EQ(t.mean_confidence, (90.0f + 80.0f + 70.5f) / 3.0f);
    // The digest covers cell text only: cells joined by a tab, rows by a newline, with no trailing
    // newline.
    EXPECT_EQ(t.sha256_hex, sha256_hex(std::string_view("a\tb\nc\td\ne\tf")));

    const DetectedTable two = build({lines[0], lines[1]});
    // A fixed digest for the first two rows pins the output independently of sha256_hex.
    EXPECT_EQ(two.sha256_hex, "f7e46136c100179329b198853101cc6692143a47c48b935705c361e1087dec07");
    // The same cells found elsewhere on another page hash the same.
    std::vector<TextLine> moved;
    // Only word positions move, by 1000, and the page changes to 2, yet the cells and so the
    // digest stay the same.
    for (auto l : lines) {
        for (auto& w : l.words) w.bbox.x += 1000;
        moved.push_back(l);
    }
    EXPECT_EQ(build(moved, 2).sha256_hex, t.sha256_hex);
    // An empty run yields a mean of 0 rather than a division by zero.
    EXPECT_EQ(build({}).mean_confidence, 0.0f);
}

TEST(ToCsv, QuotesOnlyWhatNeedsIt) {
    struct Case {
        Cells cells;
        std::string csv;
    };
    // Every row ends in a newline, so no rows give an empty string and one empty row gives one
    // newline. Cells are quoted only when they hold a comma, a double quote or a newline, with
    // inner quotes doubled; a lone carriage return is left bare.
    const Case cases[] = {
        {{}, ""},
        {{{}}, "\n"},
        {{{"a", "b"}, {"c", "d"}}, "a,b\nc,d\n"},
        {{{"a,b"}}, "\"a,b\"\n"},
        {{{"say \"hi\"", "x"}}, "\"say \"\"hi\"\"\",x\n"},
        {{{"two\nlines"}}, "\"two\nlines\"\n"},
        {{{"cr\ronly", ""}}, "cr\ronly,\n"},
        {{{"", "", ""}}, ",,\n"},
    };
    for (const auto& c : cases) {
        DetectedTable t;
        t.cells = c.cells;
        EXPECT_EQ(tables::to_csv(t), c.csv);
    }
}

TEST(TableJson, KeysOrderAndFloatForm) {
    DetectedTable t;
    t.page_idx = 2;
    t.bbox = {1, 2, 3, 4};
    t.cells = {{"a", "b \"q\""}, {"c", ""}};
    t.sha256_hex = "ab";
    t.mean_confidence = 0.1f;
    // Compact output keeps the struct's key order, escapes inner quotes and prints 0.1f as 0.1
    // rather than as its longer float expansion.
    EXPECT_EQ(tables::to_json(t),
              R"({"page_idx":2,"bbox":[1,2,3,4],"cells":[["a","b \"q\""],["c",""]],"sha256_hex":"ab",)"
              R"("mean_confidence":0.1})");
    for (const int indent : {2, 4}) {
        const std::string pretty = tables::to_json(t, indent);
        // Indented output must equal what nlohmann's ordered_json prints at the same indent, so
        // layout and key order match that library.
        EXPECT_EQ(nlohmann::ordered_json::parse(pretty).dump(indent), pretty);
    }
    t.mean_confidence = std::numeric_limits<float>::quiet_NaN();
    t.cells.clear();
    // A NaN confidence is written as null, and no rows as an empty array.
    EXPECT_EQ(tables::to_json(t), R"({"page_idx":2,"bbox":[1,2,3,4],"cells":[],"sha256_hex":"ab","mean_confidence":null})");
}
