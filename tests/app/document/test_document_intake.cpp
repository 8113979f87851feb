// The intake of recognition messages: statuses, results, tables, the
// in-flight counter and the "Run All Pages" flag, and the audit entries read
// back from the real log in order.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "app/app.hpp"
#include "app/document/jobs.hpp"
#include "document_audit.hpp"
#include "private_folders.hpp"
#include "test_support.hpp"
#include "base/text_util.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;

namespace {

TextWord word(std::string text, uint32_t x, float confidence = 90.0f) {
    return TextWord{std::move(text), Bbox{x, 0, 60, 20}, confidence};
}

TextLine line_of(std::vector<TextWord> words, uint32_t y, float confidence = 90.0f) {
    TextLine l;
    for (auto& w : words) {
        w.bbox.y = y;
        if (!l.text.empty()) l.text += ' ';
        l.text += w.text;
    }
    l.words = std::move(words);
    l.bbox = Bbox{100, y, 700, 20};
    l.confidence = confidence;
    return l;
}

// Rows of 3, 4 and 2 cells in aligned columns.
std::vector<TextLine> table_lines(uint32_t y0) {
    return {line_of({word("a1", 100), word("b1", 300), word("c1", 500)}, y0),
            line_of({word("a2", 100), word("b2", 300), word("c2", 500), word("d2", 700)}, y0 + 40),
            line_of({word("a3", 100), word("b3", 300)}, y0 + 80)};
}

OcrPageResult result(std::string engine, std::vector<TextLine> lines, std::string plain = "text\n") {
    OcrPageResult r;
    r.engine = std::move(engine);
    r.lines = std::move(lines);
    r.plain_text = std::move(plain);
    r.elapsed_ms = 321;
    r.mean_confidence = 77.5f;
    for (std::size_t i = 0; i < r.lines.size(); ++i) r.lines[i].line_number = uint32_t(i + 1);
    return r;
}

class DocumentIntake : public ::testing::Test {
protected:
    test_support::PrivateFolders folders;
    const fs::path& root = folders.root.path;
    ui_test::HeadlessUi hu{ImVec2(1180, 780)};
    std::unique_ptr<App> app;
    Sender<OcrMsg> tx;

    void SetUp() override {
        app = App::create(hu.ui(), nullptr);
        ASSERT_TRUE(app->audit);
        const fs::path png = root / "files" / "page.png";
        test_support::write_png(test_support::render_text(200, 80, {{"Hello", 10, 50, 30}}), png);
        ASSERT_TRUE(view_single::load_file(*app, png));
        // Three pages, as a document of three would have.
        app->single.pages.resize(3);
        app->single.page_count = 3;
        auto [t, r] = make_channel<OcrMsg>();
        tx = std::move(t);
        app->ocr_rx = std::move(r);
    }
    void TearDown() override { app.reset(); }

    void send(OcrMsg::PageDone m) { tx.send(OcrMsg{std::move(m)}); }
    template <class M>
    void send(M m) {
        tx.send(OcrMsg{std::move(m)});
    }
    void drain() { view_single::drain(*app, hu.ui()); }
    SingleState& s() { return app->single; }

    std::vector<AuditEvent> result_events() const { return document_test::result_events(folders.audit_log()); }
    std::vector<std::string> kinds() const { return document_test::result_kinds(folders.audit_log()); }
};

}  // namespace

TEST_F(DocumentIntake, LowConfidenceCountTablesAndRecordedSettings) {
    std::vector<TextLine> lines = table_lines(400);
    // At threshold 80: a line without words at 70 counts once; words at 75
    // and 60 count; words at exactly 80 and above do not.
    TextLine bare;
    bare.text = "no words";
    bare.confidence = 70.0f;
    lines.insert(lines.begin(), bare);
    lines[1].words[0].confidence = 75.0f;
    lines[1].words[1].confidence = 80.0f;
    lines[2].words[3].confidence = 60.0f;
    lines[3].confidence = 40.0f;  // a line with words counts its words only
    const OcrPageResult r = result("tesseract", lines);
    const auto expected_tables = tables::detect_from_lines(1, r.lines);
    ASSERT_EQ(expected_tables.size(), 1u);

    PreprocConfig used;
    used.languages = "eng+deu";
    used.dpi = 300;
    used.psm = 3;
    used.oem = 1;
    used.upscale_factor_applied = 2.0f;
    used.auto_rotate_degrees = 90;
    used.deskew_degrees_applied = -1.25f;
    used.line_drop_threshold = 12.0f;
    used.char_whitelist = "0123456789";
    // Settings of the workspace at intake time are not what the job used.
    s().languages = {"fra"};
    s().preprocess.upscale = false;

    send(OcrMsg::PageStarted{1});
    send(OcrMsg::PageDone{1, r, used});
    drain();
    EXPECT_EQ(s().pages[1].status, PageStatus::done());
    ASSERT_TRUE(s().pages[1].result);
    EXPECT_EQ(s().pages[1].result->lines.size(), 4u);
    // Its exports name what the job recognised with, as its entry does.
    EXPECT_EQ(s().pages[1].result->recognised_with, (RecognisedWith{"eng+deu", 300}));
    ASSERT_EQ(s().pages[1].tables.size(), 1u);
    EXPECT_EQ(s().pages[1].tables[0].sha256_hex, expected_tables[0].sha256_hex);

    const auto events = result_events();
    ASSERT_EQ(kinds(), (std::vector<std::string>{"page_ocr_complete", "table_extracted"}));
    const auto& p = std::get<AuditEvent::PageOcrComplete>(events[0].value);
    EXPECT_EQ(p.path, text_util::display(root / "files" / "page.png"));
    EXPECT_EQ(p.source_sha256_hex, s().evidence->sha256_hex);
    EXPECT_EQ(p.page_index, 1u);
    EXPECT_EQ(p.elapsed_ms, 321u);
    EXPECT_FLOAT_EQ(p.mean_confidence, 77.5f);
    EXPECT_EQ(p.line_count, 4u);
    EXPECT_EQ(p.low_confidence_word_count, 3u);
    PreprocConfig want = used;
    want.low_conf_threshold = 80.0f;
    EXPECT_EQ(p.preproc, want);
    const auto& t = std::get<AuditEvent::TableExtracted>(events[1].value);
    EXPECT_EQ(t.page_index, 1u);
    EXPECT_EQ(t.table_sha256_hex, expected_tables[0].sha256_hex);
    EXPECT_EQ(t.rows, 3u);
    EXPECT_EQ(t.cols, 4u);
}

TEST_F(DocumentIntake, TextLayerAndRecognisedResultsInMessageOrder) {
    // 1200 characters, some of two bytes, and two tables.
    std::string text;
    for (int i = 0; i < 600; ++i) text += "\xc3\xa9x";
    std::vector<TextLine> layer_lines = table_lines(100);
    TextLine gap = line_of({word("off", 210), word("grid", 610)}, 300);  // aligned with neither
    layer_lines.push_back(gap);
    for (auto& l : table_lines(400)) layer_lines.push_back(l);

    s().run_all_active = true;
    send(OcrMsg::PageStarted{0});
    send(OcrMsg::PageDone{0, result("pdf-text-layer", layer_lines, text), {}});
    send(OcrMsg::PageDone{2, result("tesseract", table_lines(100)), {}});
    // A page that is not one of the document's still logs, with 0 characters.
    send(OcrMsg::PageDone{7, result("pdf-text-layer", {}, "abcdefghij"), {}});
    drain();
    // The text-layer results finished nothing: the started page finished.
    EXPECT_EQ(s().in_flight, 0u);
    EXPECT_FALSE(s().run_all_active);

    const auto events = result_events();
    ASSERT_EQ(kinds(), (std::vector<std::string>{"text_layer_extracted", "table_extracted", "table_extracted",
                                                 "page_ocr_complete", "table_extracted", "text_layer_extracted"}));
    const auto& t0 = std::get<AuditEvent::TextLayerExtracted>(events[0].value);
    EXPECT_EQ(t0.page_index, 0u);
    EXPECT_EQ(t0.char_count, 1200u);
    EXPECT_EQ(t0.elapsed_ms, 321u);
    EXPECT_EQ(std::get<AuditEvent::TableExtracted>(events[1].value).page_index, 0u);
    EXPECT_EQ(std::get<AuditEvent::TableExtracted>(events[4].value).page_index, 2u);
    EXPECT_EQ(std::get<AuditEvent::TextLayerExtracted>(events[5].value).char_count, 0u);
    EXPECT_EQ(s().pages[0].tables.size(), 2u);
    // Not recognised: its exports name no languages and no resolution.
    ASSERT_TRUE(s().pages[0].result);
    EXPECT_FALSE(s().pages[0].result->recognised_with);
}

TEST_F(DocumentIntake, InFlightRunAllAndFailuresKeepEarlierResults) {
    s().run_all_active = true;
    send(OcrMsg::PageStarted{0});
    send(OcrMsg::PageStarted{1});
    send(OcrMsg::EmbeddedStarted{5});  // no such entry: only the counter moves
    drain();
    EXPECT_EQ(s().in_flight, 3u);
    EXPECT_EQ(s().pages[0].status, PageStatus::running());
    EXPECT_EQ(s().status_line(), "OCR running: 0 / 3 pages complete");

    send(OcrMsg::PageDone{0, result("tesseract", table_lines(10)), {}});
    // A text-layer answer on the way changes neither the counter nor the flag.
    send(OcrMsg::PageDone{2, result("pdf-text-layer", {}, "layer text"), {}});
    send(OcrMsg::EmbeddedFailed{5, "x"});
    drain();
    EXPECT_EQ(s().in_flight, 1u);
    EXPECT_TRUE(s().run_all_active);
    EXPECT_EQ(s().status_line(), "OCR running: 2 / 3 pages complete");

    // A failed page keeps the result and tables of its earlier run.
    send(OcrMsg::PageStarted{0});
    send(OcrMsg::PageFailed{0, "tesseract exited with status 1"});
    drain();
    EXPECT_EQ(s().pages[0].status, PageStatus::failed("tesseract exited with status 1"));
    ASSERT_TRUE(s().pages[0].result);
    EXPECT_EQ(s().pages[0].tables.size(), 1u);
    EXPECT_EQ(s().in_flight, 1u);
    EXPECT_TRUE(s().run_all_active);

    send(OcrMsg::PageFailed{1, "render: get page 1"});
    drain();
    EXPECT_EQ(s().in_flight, 0u);
    EXPECT_FALSE(s().run_all_active);
    // A stray finish stops at 0.
    send(OcrMsg::PageFailed{9, "late"});
    drain();
    EXPECT_EQ(s().in_flight, 0u);

    // The receiver stays while a sender lives and goes once it has ended.
    EXPECT_TRUE(app->ocr_rx);
    const int repaints = hu.platform().repaints();
    tx.reset();
    drain();
    EXPECT_FALSE(app->ocr_rx);
    EXPECT_GT(hu.platform().repaints(), repaints);
}

TEST_F(DocumentIntake, RunAllEndsWhenTheRunEndsWithOnlyTextLayerPages) {
    s().run_all_active = true;
    send(OcrMsg::PageDone{0, result("pdf-text-layer", {}, "layer text"), {}});
    drain();
    EXPECT_TRUE(s().run_all_active);
    tx.reset();
    drain();
    EXPECT_FALSE(s().run_all_active);
    EXPECT_EQ(s().pages[0].status, PageStatus::done());
}

TEST_F(DocumentIntake, WithoutAnAuditLogResultsStillArrive) {
    app->audit.reset();
    send(OcrMsg::PageStarted{1});
    send(OcrMsg::PageDone{1, result("tesseract", table_lines(10)), {}});
    send(OcrMsg::EmbeddedDone{0, result("tesseract", {})});
    drain();
    EXPECT_EQ(s().pages[1].status, PageStatus::done());
    EXPECT_EQ(s().pages[1].tables.size(), 1u);
    EXPECT_TRUE(result_events().empty());
}
