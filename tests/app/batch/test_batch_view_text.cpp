// The batch view's texts and rules: folder line, workers hint and tooltip,
// language labels, digests, safe display of names, the rows' virtualised
// range, the chips summary, header sorting and the column widths.

#include <gtest/gtest.h>

#include <string>

#include "app/batch/view_draw.hpp"

using namespace view_batch;

// shorten_folder_text counts characters, not bytes: a 72-character text stays as it is, and a
// longer one keeps its first 34 and last 35 characters around three dots, which makes 72 again.
TEST(BatchViewText, FolderTextIsShortenedByCharactersPast72) {
    const std::string a72(72, 'a');
    EXPECT_EQ(shorten_folder_text(a72), a72);
    std::string s73 = std::string(34, 'h') + "12345" + std::string(34, 't');
    ASSERT_EQ(s73.size(), 73u);
    // For this 73-character input 34 + 3 + 35 = 72: the dots take the place of "1234", and the "5"
    // survives as the first of the 35 tail characters.
    EXPECT_EQ(shorten_folder_text(s73), std::string(34, 'h') + "..." + "5" + std::string(34, 't'));
    // Characters outside ASCII count as one each: 72 of them stay whole.
    std::string e72;
    for (int i = 0; i < 72; ++i) e72 += "\xC3\xA9";
    EXPECT_EQ(shorten_folder_text(e72), e72);
    // Here the 35 tail characters are 34 two-byte characters and the "x", so the cut falls between
    // characters and never inside one.
    const std::string e73 = e72 + "x";
    std::string head, tail;
    for (int i = 0; i < 34; ++i) head += "\xC3\xA9";
    for (int i = 0; i < 34; ++i) tail += "\xC3\xA9";
    EXPECT_EQ(shorten_folder_text(e73), head + "..." + tail + "x");
}

// The hint names the CPU count, adds "eff. N" when more workers than files are picked and there is
// at least one file, and adds "> cpus" when more workers than CPUs are picked; e.g. 5 workers, 3
// files and 8 CPUs give only "eff. 3".
TEST(BatchViewText, WorkersHintAndTooltipNotes) {
    struct Case {
        std::uint32_t workers, files, cpus;
        std::string hint;
        bool over_cpus, over_files;
    };
    const Case cases[] = {
        {32, 3, 8, "(8 CPUs  \u00B7  eff. 3  \u00B7  > 8)", true, true},
        {2, 3, 8, "(8 CPUs)", false, false},
        {4, 0, 8, "(8 CPUs)", false, false},  // no files: no effective count
        {9, 20, 8, "(8 CPUs  \u00B7  > 8)", true, false},
        {5, 3, 8, "(8 CPUs  \u00B7  eff. 3)", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint);
        EXPECT_EQ(workers_hint(c.workers, c.files, c.cpus), c.hint);
        const std::string tip = workers_tip(c.workers, c.files, c.cpus);
        // rfind with position 0 only matches at the start, so this checks the tooltip's fixed
        // opening.
        EXPECT_EQ(tip.rfind("How many files Torvanel OCR processes at the same time.\n\n", 0), 0u);
        EXPECT_NE(tip.find("This machine reports 8 logical CPUs. Picking more workers\n"), std::string::npos);
        EXPECT_NE(tip.find("such gate and scale to full CPU saturation."), std::string::npos);
        // Each note must appear exactly when its flag says; the CPU note sets the picked count
        // against the CPU count, and the file note names the file count as the effective count.
        const std::string cpu_note = "\n\n[you picked " + std::to_string(c.workers) +
                                     " workers but only 8 logical CPUs are available - the extra workers will fight "
                                     "for time slices]";
        EXPECT_EQ(tip.find(cpu_note) != std::string::npos, c.over_cpus);
        const std::string file_note = "\n\n[currently effective: " + std::to_string(c.files) + " - you picked " +
                                      std::to_string(c.workers) + " but the batch only has " +
                                      std::to_string(c.files) +
                                      " file(s), so the extra workers idle until more files arrive]";
        EXPECT_EQ(tip.find(file_note) != std::string::npos, c.over_files);
        // With both notes present, as in the 32-worker case, the file note comes after the CPU
        // note and ends the tooltip.
        if (c.over_files) EXPECT_EQ(tip.substr(tip.size() - file_note.size()), file_note);  // the last note
    }
}

// Known codes become upper-case two-letter labels joined by "+", while unknown ones such as "jpn"
// or "Xyz" are kept as given; the dropdown adds the language names after "  -  ", and a lone
// unknown code gets no name part.
TEST(BatchViewText, LanguageLabels) {
    const std::pair<const char*, const char*> shorts[] = {
        {"eng", "EN"}, {"fra+eng", "FR+EN"}, {"jpn", "jpn"}, {"eng+por+nld+Xyz", "EN+PT+NL+Xyz"}, {"ita+deu", "IT+DE"},
    };
    for (const auto& [in, out] : shorts) EXPECT_EQ(lang_short_label(in), out) << in;
    const std::pair<const char*, const char*> entries[] = {
        {"eng", "EN  -  English"},
        {"eng+fra", "EN+FR  -  English + French"},
        {"spa", "ES  -  Spanish"},
        {"jpn", "jpn"},
    };
    for (const auto& [in, out] : entries) EXPECT_EQ(lang_dropdown_label(in), out) << in;
    // The preset list has eight entries; only its second and last are pinned here.
    ASSERT_EQ(language_presets().size(), 8u);
    EXPECT_EQ(language_presets()[1], "eng+fra");
    EXPECT_EQ(language_presets()[7], "ita");
}

// A missing digest reads as pending. A 16-character digest shows its first 10 and last 6
// characters around an ellipsis, and its tooltip adds the size. A 15-character one is shown whole,
// and its tooltip has no size line.
TEST(BatchViewText, DigestCutAfterFifteenCharacters) {
    EXPECT_EQ(digest_text(std::nullopt, 5).text, "sha256: pending");
    EXPECT_EQ(digest_text(std::nullopt, 5).tip, "Not yet hashed");
    const DigestText d16 = digest_text(std::string("0123456789abcdef"), 1234);
    EXPECT_EQ(d16.text, "0123456789\u2026abcdef");
    EXPECT_EQ(d16.tip, "SHA-256: 0123456789abcdef\nSize: 1234 bytes");
    const DigestText d15 = digest_text(std::string("0123456789abcde"), 1234);
    EXPECT_EQ(d15.text, "0123456789abcde");
    EXPECT_EQ(d15.tip, "SHA-256: 0123456789abcde");
    // Never cut inside a character.
    std::string wide;
    for (int i = 0; i < 16; ++i) wide += "\xC3\xA9";
    const DigestText dw = digest_text(wide, 1);
    // The cut counts characters: 20 bytes are the first 10 two-byte characters, and 12 bytes stand
    // for the last 6, as all of them are alike.
    EXPECT_EQ(dw.text, std::string(wide, 0, 20) + "\u2026" + std::string(wide, 0, 12));
}

// display_safe keeps format and markup signs as plain text and keeps valid multi-byte UTF-8. It
// turns each control character, NUL, invalid byte, C1 control and the right-to-left override into
// one U+FFFD; the tab and the escape byte before "[31m" are replaced while "[31m" stays, and
// "\xff\xfe" gives two replacements.
TEST(BatchViewText, NamesAreMadeSafeToDraw) {
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"%s%n{}##x.pdf", "%s%n{}##x.pdf"},  // drawn as text, never a format
        {"a\x01" "b\tc\x1b[31m.png", "a\uFFFD" "b\uFFFD" "c\uFFFD[31m.png"},
        {std::string("nul\0x.pdf", 9), "nul\uFFFDx.pdf"},
        {"bad\xff\xfe.pdf", "bad\uFFFD\uFFFD.pdf"},
        {"invoice\u202Efdp.exe", "invoice\uFFFDfdp.exe"},  // right-to-left override
        {"c1\xC2\x85" "x", "c1\uFFFDx"},
        {"caf\xC3\xA9 \xE2\x82\xAC.png", "caf\xC3\xA9 \xE2\x82\xAC.png"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(display_safe(in), out);
}

// Rows are 50 high, so the pitch is 50 plus the spacing, 53 here, and the content height leaves
// out the spacing after the last row, e.g. 10000 * 53 - 3. At the bottom the range still holds 11
// rows: its end is clamped to 10000, so the first moves back to 9989.
TEST(BatchViewText, VisibleRangeAndContentHeight) {
    struct Case {
        std::size_t rows;
        float top, bottom, spacing;
        std::size_t first, end;
        float height;
    };
    const Case cases[] = {
        {0, 0, 500, 3, 0, 0, 0},
        {10000, 0, 500, 3, 0, 11, 10000 * 53.0f - 3},
        {10000, 5300, 5800, 3, 100, 111, 10000 * 53.0f - 3},
        {10000, 5310, 5810, 3, 100, 111, 10000 * 53.0f - 3},
        // The bottom: the end stops at the last row and the start moves back.
        {10000, 529997 - 500, 529997, 3, 9989, 10000, 10000 * 53.0f - 3},
        {5, 0, 500, 3, 0, 5, 5 * 53.0f - 3},
        {1, 0, 500, 0, 0, 1, 50},
        {12, 0, 636, 3, 0, 12, 12 * 53.0f - 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rows << " rows from " << c.top);
        // From 5300 the first row is 5300 / 53 = 100, and from 5310 it is still 100, since the
        // division rounds down; no rows give an empty range and zero height.
        const RowRange r = visible_rows(c.rows, c.top, c.bottom, c.spacing);
        EXPECT_EQ(r.first, c.first);
        EXPECT_EQ(r.end, c.end);
        EXPECT_FLOAT_EQ(r.content_height, c.height);
    }
}

// The summary is the done count over the sum of all counts, with the percent rounded to the
// nearest whole: 1 of 3 gives 33%, and 2 done with 1 failed gives 2/3 and 67%, so failed files
// count only in the total.
TEST(BatchViewText, ChipsSummaryRoundsToWholePercent) {
    ChipCounts c;
    c.done = 1;
    c.queued = 2;
    EXPECT_EQ(chips_summary(c), "1/3  \u00B7  33%");
    c = ChipCounts{};
    c.done = 2;
    c.failed = 1;
    EXPECT_EQ(chips_summary(c), "2/3  \u00B7  67%");
    // The first of the five counts is the done count, so 12 of 12 gives 100%.
    c = ChipCounts{12, 0, 0, 0, 0};
    EXPECT_EQ(chips_summary(c), "12/12  \u00B7  100%");
}

// Clicking the sorted column flips its direction, and clicking another column sorts it ascending;
// from the default, a click on Filename turns it descending.
TEST(BatchViewText, HeaderClicksAndLabels) {
    BatchState s = BatchState::make_default();
    struct Step {
        SortColumn click;
        SortColumn column;
        bool descending;
    };
    const Step steps[] = {
        {SortColumn::Filename, SortColumn::Filename, true},  {SortColumn::Size, SortColumn::Size, false},
        {SortColumn::Size, SortColumn::Size, true},          {SortColumn::Pages, SortColumn::Pages, false},
        {SortColumn::Pages, SortColumn::Pages, true},        {SortColumn::Pages, SortColumn::Pages, false},
        {SortColumn::Status, SortColumn::Status, false},
    };
    for (const Step& st : steps) {
        apply_header_click(s, st.click);
        EXPECT_EQ(s.sort_column, st.column);
        EXPECT_EQ(s.sort_descending, st.descending);
    }
    // Only the sorted column's label gets an arrow, up for ascending and down for descending; the
    // Status label is empty even when Status is sorted.
    EXPECT_EQ(header_label(SortColumn::Filename, SortColumn::Filename, false), "Filename \u25B2");
    EXPECT_EQ(header_label(SortColumn::Elapsed, SortColumn::Elapsed, true), "Time / ETA \u25BC");
    EXPECT_EQ(header_label(SortColumn::Size, SortColumn::Filename, true), "SHA / Size");
    EXPECT_EQ(header_label(SortColumn::Status, SortColumn::Status, true), "");  // no arrow
}

// In every case here the table is the view width less 40, and the name column is the table less
// 688: 1128 gives 1088 and 400, and 2000 gives 1960 and 1272.
TEST(BatchViewText, ColumnWidthsFollowTheView) {
    const ViewWidths wide = view_widths(1128);  // 1180 less the collapsed rail
    EXPECT_FLOAT_EQ(wide.name, 400);
    EXPECT_FLOAT_EQ(wide.table, 1088);
    const ViewWidths big = view_widths(2000);
    EXPECT_FLOAT_EQ(big.name, 1272);
    EXPECT_FLOAT_EQ(big.table, 1960);
    // Narrower than the table's minimum: the table fits the view and the
    // name column gives up the difference.
    const ViewWidths narrow = view_widths(848);
    EXPECT_FLOAT_EQ(narrow.table, 808);
    // 808 - 688 = 120: the other columns keep their widths and only the name column shrinks.
    EXPECT_FLOAT_EQ(narrow.name, 120);
    EXPECT_FLOAT_EQ(view_widths(908).table, 868);
    EXPECT_FLOAT_EQ(view_widths(908).name, 180);
}
