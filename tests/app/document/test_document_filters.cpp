// The pure parts of document recognition: the garbage test, line filtering,
// the multi-pass choice, the geometry of pre-processing and the decoding
// failures of image bytes.

#include <gtest/gtest.h>

#include <cstring>

#include "app/document/jobs.hpp"
#include "pdf_fixtures.hpp"
#include "test_support.hpp"

using namespace view_single;

namespace {

// Builds a bare line with only text and confidence set; result_of gives it its line number
// afterwards.
TextLine line(std::string text, float confidence) {
    TextLine l;
    l.text = std::move(text);
    l.confidence = confidence;
    return l;
}

OcrPageResult result_of(std::vector<TextLine> lines, std::string plain, float mean = 50.0f) {
    OcrPageResult r;
    r.lines = std::move(lines);
    r.plain_text = std::move(plain);
    r.engine = "tesseract";
    r.mean_confidence = mean;
    // Numbering starts at 1: with four lines the last one is 4, which the line-drop test expects
    // to survive unchanged.
    for (std::size_t i = 0; i < r.lines.size(); ++i) r.lines[i].line_number = static_cast<uint32_t>(i + 1);
    return r;
}

// Views the string's bytes as uint8_t without copying, so the span is only valid while the string
// lives; the loop below passes strings held by the cases array.
std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Each case's comment names the rule it pins: trimming first, a run of at least 3 alphanumerics,
// two ASCII digits, and a half-alphanumeric rule that only applies to texts long enough (9
// characters qualifies, 7 does not).
TEST(LooksLikeGarbage, Cases) {
    struct Case {
        const char* text;
        bool garbage;
    };
    const Case cases[] = {
        {"ab", true},          // a run of 2 only
        {"I", true},           // shorter than 2 bytes
        {"  I  ", true},       // trimmed first
        {"", true},
        {"abc", false},        // a run of 3
        {"12", false},         // two ASCII digits
        {"1 2", false},
        {"x-y-z-w-v", false},  // 9 characters, 5 alphanumeric
        {"x - y - z", true},   // 9 characters, 3 alphanumeric, no run of 3
        {"a-b-c-d", true},     // 7 characters: too short for the half rule
        {"~~~~~~~~", true},
        {"\xc3\xa9t\xc3\xa9", false},            // été: letters beyond ASCII make a run
        {"\xd9\xa1\xd9\xa2", true},              // Arabic-Indic digits are no ASCII digits, run of 2
        {"\xe2\x80\x94\xe2\x80\x94", true},      // two dashes
    };
    // The text is printed in quotes so a failing empty or whitespace-only case can still be told
    // apart.
    for (const auto& c : cases) EXPECT_EQ(looks_like_garbage(c.text), c.garbage) << '"' << c.text << '"';
}

// The same four lines go through every case: 40 sits exactly on the threshold, 39.9 is just below,
// "~~" has high confidence but is garbage, and 90 passes everything.
TEST(ApplyLineDrop, ThresholdsGarbageAndPlainText) {
    struct Case {
        const char* name;
        float threshold;
        bool drop_garbage;
        std::vector<std::string> kept;
        std::string plain;
    };
    // The blank lines in the engine's text show where plain text is rebuilt: only threshold 0
    // without the garbage rule keeps it verbatim. Every other case rebuilds it from the kept
    // lines, one per line with a trailing newline, so the blank lines disappear.
    const std::string engine_text = "Total 40\n\nbelow 39\n~~\nabove 90\n\n";
    const Case cases[] = {
        {"a line at the threshold stays, one below goes", 40.0f, false, {"Total 40", "~~", "above 90"},
         "Total 40\n~~\nabove 90\n"},
        {"threshold 0 keeps every line and the engine's text", 0.0f, false, {"Total 40", "below 39", "~~", "above 90"},
         engine_text},
        {"threshold 0 with garbage on drops garbage only", 0.0f, true, {"Total 40", "below 39", "above 90"},
         "Total 40\nbelow 39\nabove 90\n"},
        {"both rules", 40.0f, true, {"Total 40", "above 90"}, "Total 40\nabove 90\n"},
    };
    for (const auto& c : cases) {
        // Rebuilt for each case because apply_line_drop changes the result in place.
        OcrPageResult r = result_of({line("Total 40", 40.0f), line("below 39", 39.9f), line("~~", 95.0f),
                                     line("above 90", 90.0f)},
                                    engine_text, 66.2f);
        // Returns how many lines it removed; with both rules 4 − 2 = 2.
        const uint32_t removed = apply_line_drop(r, c.drop_garbage, c.threshold);
        std::vector<std::string> kept;
        for (const auto& l : r.lines) kept.push_back(l.text);
        EXPECT_EQ(kept, c.kept) << c.name;
        EXPECT_EQ(removed, 4 - c.kept.size()) << c.name;
        EXPECT_EQ(r.plain_text, c.plain) << c.name;
        // The mean confidence is left as the engine reported it, not recomputed over the kept
        // lines.
        EXPECT_FLOAT_EQ(r.mean_confidence, 66.2f) << c.name;
        // Line numbers are those the engine gave.
        if (c.kept.size() == 2) EXPECT_EQ(r.lines[1].line_number, 4u) << c.name;
    }
}

// The expected scores are sqrt(line count) × mean confidence, and a pass wins only with a strictly
// higher score. Failed passes take no part, and the error appears only when every pass failed.
TEST(MultiPass, ScoreRule) {
    // The tag is stored as plain_text, so the winning pass can be identified by its text.
    auto scored = [](std::size_t lines, float mean, std::string tag) -> Result<OcrPageResult> {
        std::vector<TextLine> ls;
        for (std::size_t i = 0; i < lines; ++i) ls.push_back(line("line", mean));
        return result_of(std::move(ls), std::move(tag), mean);
    };
    auto failed = [] { return Result<OcrPageResult>(fail("tesseract exited with status 1")); };
    struct Case {
        const char* name;
        std::vector<Result<OcrPageResult>> passes;
        std::optional<std::string> winner;  // nullopt: every pass failed
    };
    std::vector<Case> cases;
    // 1 line at 10, 1 line at 10, 1 line at 12.5, failure.
    cases.push_back({"the highest score wins", {scored(1, 10, "m3"), scored(1, 10, "m6"), scored(1, 12.5f, "m11"), failed()},
                     "m11"});
    // Both scores are equal, sqrt(4) × 10 = 20 and sqrt(1) × 20 = 20, so the first pass stays.
    cases.push_back({"a tie keeps the earlier mode", {scored(4, 10, "m3"), scored(1, 20, "m6"), failed(), failed()}, "m3"});
    // sqrt(4) * 30 = 60 beats sqrt(1) * 50 = 50.
    cases.push_back({"more lines weigh in", {scored(1, 50, "m3"), scored(4, 30, "m6"), failed(), failed()}, "m6"});
    // Zero lines score 0, which still beats the failures because they are never scored.
    cases.push_back({"an empty result still beats failures", {failed(), scored(0, 0, "m6"), failed(), failed()}, "m6"});
    cases.push_back({"every pass failed", {failed(), failed(), failed(), failed()}, std::nullopt});
    for (auto& c : cases) {
        // The passes are moved in; c.passes is not used again.
        auto r = pick_multipass(std::move(c.passes));
        if (!c.winner) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().outermost(), "multi-pass voting: every PSM failed");
            continue;
        }
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->plain_text, *c.winner) << c.name;
    }
    // The position of the kept pass names its mode.
    std::size_t chosen = 99;
    // Two passes tie at sqrt(9) × 60 = 180, and the earlier one, at index 2, is kept. The sentinel
    // 99 shows that chosen was written.
    auto kept = pick_multipass({scored(1, 10, "m3"), failed(), scored(9, 60, "m11"), scored(9, 60, "m12")}, &chosen);
    ASSERT_TRUE(kept);
    EXPECT_EQ(chosen, 2u);
    // The kept pass's position indexes kMultipassModes, so position 2 is mode 11.
    EXPECT_EQ(view_single::kMultipassModes[chosen], 11u);
}

// Maps boxes between the page as shown (width × height) and the processed image (out_width ×
// out_height) after a quarter turn, scaling and deskew. to_displayed clips its answer to the shown
// page.
TEST(PageGeometry, MapsRectanglesThroughTurnResizeAndDeskew) {
    PageGeometry g;
    g.width = 100;
    g.height = 50;
    struct Case {
        const char* name;
        int32_t turn;
        uint32_t out_w, out_h;
        Bbox shown, processed;
    };
    // Worked example for 90 on a 100 × 50 page, box {10,5,20,10}: x' = 50 − 5 − 10 = 35, y' = 10,
    // and width and height swap. For 180: x' = 100 − 10 − 20 = 70, y' = 50 − 5 − 10 = 35. For 270:
    // x' = 5, y' = 100 − 10 − 20 = 70.
    const Case cases[] = {
        {"identity", 0, 100, 50, {10, 5, 20, 10}, {10, 5, 20, 10}},
        {"upscaled by 2", 0, 200, 100, {10, 5, 20, 10}, {20, 10, 40, 20}},
        // Clockwise: the left edge becomes the top, x' = h - y.
        {"turned 90", 90, 50, 100, {10, 5, 20, 10}, {35, 10, 10, 20}},
        {"turned 180", 180, 100, 50, {10, 5, 20, 10}, {70, 35, 20, 10}},
        {"turned 270", 270, 50, 100, {10, 5, 20, 10}, {5, 70, 10, 20}},
        {"turned 90 and upscaled", 90, 100, 200, {10, 5, 20, 10}, {70, 20, 20, 40}},
        {"clipped to the image", 0, 100, 50, {90, 40, 30, 30}, {90, 40, 10, 10}},
    };
    for (const auto& c : cases) {
        g.quarter_turn = c.turn;
        g.out_width = c.out_w;
        g.out_height = c.out_h;
        g.deskew_degrees = 0;
        EXPECT_EQ(g.to_processed(c.shown), c.processed) << c.name;
        // The round trip gives back the shown box clipped to the 100 × 50 page; for example
        // {90,40,30,30} becomes {90,40,10,10}.
        const Bbox inside{c.shown.x, c.shown.y, std::min(c.shown.width, 100 - c.shown.x),
                          std::min(c.shown.height, 50 - c.shown.y)};
        EXPECT_EQ(g.to_displayed(c.processed), inside) << c.name;
    }
    // A deskew turn about the centre: a box at the centre grows to hold its
    // turned corners, and maps back to cover the original.
    g.quarter_turn = 0;
    g.out_width = 100;
    g.out_height = 50;
    // The box's centre is the page centre (50, 25). Turned by 2°, its half-width becomes about
    // 10·cos2° + 5·sin2° ≈ 10.17. That puts the edges near 39.8 and 60.2, inside the bounds
    // checked below.
    g.deskew_degrees = 2.0f;
    const Bbox centre{40, 20, 20, 10};
    const Bbox turned = g.to_processed(centre);
    EXPECT_LT(turned.x, 40u);
    EXPECT_GT(turned.x + turned.width, 60u);
    EXPECT_LE(turned.x + turned.width, 62u);
    const Bbox back = g.to_displayed(turned);
    EXPECT_LE(back.x, centre.x);
    EXPECT_GE(back.x + back.width, centre.x + centre.width);
    // Content turned clockwise: the right end of a line moves down.
    const Bbox right_end = g.to_processed(Bbox{90, 24, 2, 2});
    EXPECT_GT(right_end.y, 24u);
}

TEST(LoadImageFromBytes, FailuresCarryTheDecodersMessage) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string prefix;
    };
    // Half of a valid JPEG keeps its signature, so it gets as far as the JPEG decoder, which then
    // fails.
    const std::string jpeg = pdf_fixtures::make_jpeg(64, 64);
    const Case cases[] = {
        {"JPEG 2000", std::string("\x00\x00\x00\x0cjP  \r\n\x87\n", 12), "load image: unknown image format"},
        {"empty", "", "load image: unknown image format"},
        {"truncated JPEG", jpeg.substr(0, jpeg.size() / 2), "load image: jpeg: "},
        {"PNG signature only", std::string("\x89PNG\r\n\x1a\n", 8), "load image: png: "},
    };
    for (const auto& c : cases) {
        auto r = load_image_from_bytes(span_of(c.bytes));
        ASSERT_FALSE(r) << c.name;
        // rfind(prefix, 0) == 0 is a starts-with test; the full message is printed on failure.
        EXPECT_EQ(r.error().outermost().rfind(c.prefix, 0), 0u) << c.name << ": " << r.error().outermost();
        // The decoder's own message is the innermost one.
        EXPECT_EQ(r.error().outermost(), "load image: " + r.error().messages().back()) << c.name;
    }
    // The format sniff agrees with the errors: the first case's bytes are unknown, while a whole
    // JPEG is known.
    EXPECT_FALSE(known_image_format(span_of(cases[0].bytes)));
    EXPECT_TRUE(known_image_format(span_of(jpeg)));
}
