// Recognition runs of the document workspace, started with spawn_ocr and
// taken in with drain on a headless context, with the real engine, PDFium
// and audit log in private folders.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "pdf_builder.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFWriter.hh>

#include "app/app.hpp"
#include "app/document/jobs.hpp"
#include "app/core/preprocess.hpp"
#include "pdf_fixtures.hpp"
#include "document_audit.hpp"
#include "private_folders.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"
#include "app_settle.hpp"
#include "base/temp_files.hpp"

namespace fs = std::filesystem;
using test_support::TextItem;

namespace {

// Only Done and Failed end a page; any other kind means the page is still pending.
bool finished(const PageStatus& s) { return s.kind == PageStatus::Kind::Done || s.kind == PageStatus::Kind::Failed; }

// Joins line texts, each followed by a newline; for region results this equals plain_text, as
// checked later.
std::string all_text(const OcrPageResult& r) {
    std::string out;
    for (const auto& l : r.lines) out += l.text + "\n";
    return out;
}

// Returns the first word containing the needle as a substring, so attached punctuation still
// matches. The pointer points into r and is valid only while r is unchanged.
const TextWord* find_word(const OcrPageResult& r, std::string_view needle) {
    for (const auto& l : r.lines)
        for (const auto& w : l.words)
            if (w.text.find(needle) != std::string::npos) return &w;
    return nullptr;
}

// True only for a non-empty box lying wholly within the region; a zero-size box fails.
bool inside(const Bbox& b, const RoiRect& r) {
    return b.x >= r.x && b.y >= r.y && b.x + b.width <= r.x + r.width && b.y + b.height <= r.y + r.height &&
           b.width > 0 && b.height > 0;
}

// Two words far apart on one line, for regions around one of them.
RgbaImage two_words(uint32_t width = 1000, uint32_t height = 300) {
    // "Alpha" starts at x 60 and "Omega" at x 640, both at y 170 and size 48, so a region from x
    // 600 covers only "Omega".
    return test_support::render_text(width, height, {{"Alpha", 60, 170, 48}, {"Omega", 640, 170, 48}});
}

// A page of prose, enough for the engine's orientation detection.
RgbaImage prose(uint32_t width, uint32_t height, double size = 34) {
    std::vector<TextItem> items;
    const char* lines[] = {"The quick brown fox jumps over the lazy dog.",
                           "Investigators rely on exact results in court.",
                           "Every page is recognised and logged in order.",
                           "Pack my box with five dozen liquor jugs today.",
                           "Harbour records were kept for seven decades.",
                           "Signed entries form a chain that shows tampering.",
                           "Omega"};
    // k scales every position with the font size: at 34 the lines sit at y 90, 160, … and "Omega"
    // is at 90 + 6 × 70 = 510. At 24 everything shrinks by about 0.71.
    const double k = size / 34;
    double y = 90 * k;
    for (const char* l : lines) {
        items.push_back({l, 60 * k, y, size});
        y += 70 * k;
    }
    return test_support::render_text(width, height, items);
}

// Each test gets a real App on a headless UI, with its files and audit log in private folders.
// SetUp insists that the engine, PDFium and the audit log are all present.
class DocumentJobs : public ::testing::Test {
protected:
    test_support::PrivateFolders folders;
    const fs::path& root = folders.root.path;
    ui_test::HeadlessUi hu{ImVec2(1180, 780)};
    std::unique_ptr<App> app;

    void SetUp() override {
        app = App::create(hu.ui(), nullptr);
        ASSERT_TRUE(app->engine) << "the real Tesseract is expected on PATH";
        ASSERT_TRUE(app->pdfium);
        ASSERT_TRUE(app->audit);
    }
    // The receiver is dropped before the app, so that workers still running have no listener.
    void TearDown() override {
        // Workers of a run nobody listens to no longer touch the platform.
        if (app) app->ocr_rx.reset();
        app.reset();
    }

    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = root / "files" / name;
        test_support::write_file(p, bytes);
        return p;
    }
    fs::path write_png(const std::string& name, const RgbaImage& img) {
        const fs::path p = root / "files" / name;
        test_support::write_png(img, p);
        return p;
    }
    void open(const fs::path& p) {
        open_path(*app, hu.ui(), p);
        ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
        ASSERT_EQ(app->mode, Mode::Document) << app->status;
    }
    void spawn(std::vector<uint32_t> pages, std::vector<uint32_t> embedded = {}) {
        view_single::spawn_ocr(*app, hu.ui(), std::move(pages), std::move(embedded));
    }

    // Drains until the run's channel has ended, calling `each` after every drain.
    void run_to_end(const std::function<void()>& each = {}) {
        // Each run is given up to 8 minutes before the test fails.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
        while (app->ocr_rx) {
            view_single::drain(*app, hu.ui());
            if (each) each();
            // A drain can end the channel; breaking here skips the sleep and the deadline check
            // after the last message.
            if (!app->ocr_rx) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "recognition did not end";
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Drains until `done` holds.
    void drain_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        while (!done()) {
            // If the channel ends before done() holds, it can never hold, so the helper fails at
            // once instead of waiting for the deadline.
            ASSERT_TRUE(app->ocr_rx) << "the run ended first";
            view_single::drain(*app, hu.ui());
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::vector<AuditEvent> result_events() const { return document_test::result_events(folders.audit_log()); }
    std::vector<std::string> result_kinds() const { return document_test::result_kinds(folders.audit_log()); }
    SingleState& s() { return app->single; }
};

}  // namespace

TEST_F(DocumentJobs, TextLayerPageSkipsRecognitionAndCountsNothingInFlight) {
    // Page 0 answered from its text layer, page 1 recognised from its image.
    const RgbaImage scan = prose(1275, 1650);
    // Page 0 carries real text and page 1 is only a JPEG scan. qpdf copies the scan's page into
    // the first document.
    const std::string pdf = [&] {
        pdf_builder::Builder b;
        b.add_page(pdf_builder::us_letter({{"Invoice number 4471 for harbour dues", 72, 700, 16},
                                           {"Amount payable within thirty days", 72, 670, 16}}));
        const std::string with_text = b.write();
        // The scan page as a second PDF page: merge through qpdf.
        const std::string scan_pdf = pdf_fixtures::image_only_pdf({{pdf_fixtures::jpeg_of(scan), 1275, 1650}});
        QPDF a, c;
        a.processMemoryFile("a", with_text.data(), with_text.size());
        c.processMemoryFile("c", scan_pdf.data(), scan_pdf.size());
        // With false as the second argument, addPage appends, so the scan becomes page index 1.
        a.addPage(a.copyForeignObject(c.getAllPages().at(0)), false);
        QPDFWriter w(a);
        w.setOutputMemory();
        w.write();
        auto buf = w.getBufferSharedPointer();
        // The bytes are copied out while buf still holds them.
        return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
    }();
    open(write("mixed.pdf", pdf));
    ASSERT_EQ(s().page_count, 2u);
    s().embedded.clear();  // the scan's own image is not part of this run
    // 1275 × 1650 pixels at 150 dpi is 8.5 × 11 inches, the scan's own page size.
    s().dpi = 150;         // the scan's own resolution

    s().run_all_active = true;
    spawn({0, 1});
    bool page0_ran = false;
    run_to_end([&] {
        // A page answered from its text layer is never reported as Running, so this stays false.
        if (s().pages[0].status.kind == PageStatus::Kind::Running) page0_ran = true;
        // The flag stays on while a recognised page is still to come.
        if (!finished(s().pages[1].status)) EXPECT_TRUE(s().run_all_active);
    });
    EXPECT_FALSE(page0_ran);
    EXPECT_FALSE(s().run_all_active);
    EXPECT_EQ(s().in_flight, 0u);
    ASSERT_EQ(s().pages[0].status, PageStatus::done());
    ASSERT_EQ(s().pages[1].status, PageStatus::done()) << s().pages[1].status.message;
    const OcrPageResult& layer = *s().pages[0].result;
    EXPECT_EQ(layer.engine, "pdf-text-layer");
    EXPECT_NE(layer.plain_text.find("harbour"), std::string::npos);
    EXPECT_EQ(s().pages[1].result->engine, "tesseract");
    EXPECT_NE(all_text(*s().pages[1].result).find("quick brown"), std::string::npos);

    auto events = result_events();
    // Each page's entry, then one entry per table found on it.
    const std::size_t tables = s().pages[0].tables.size() + s().pages[1].tables.size();
    // The expected entry order is page 0's entry and its tables, then page 1's entry and its
    // tables.
    std::vector<std::string> want{"text_layer_extracted"};
    want.insert(want.end(), s().pages[0].tables.size(), "table_extracted");
    want.push_back("page_ocr_complete");
    want.insert(want.end(), s().pages[1].tables.size(), "table_extracted");
    ASSERT_EQ(result_kinds(), want);
    ASSERT_EQ(events.size(), 2 + tables);
    for (std::size_t i = 0; i < s().pages[1].tables.size(); ++i) {
        // Walks back from the end of the log, where page 1's table entries sit in table order.
        const auto& te = std::get<AuditEvent::TableExtracted>(events[events.size() - 1 - i].value);
        const DetectedTable& dt = s().pages[1].tables[s().pages[1].tables.size() - 1 - i];
        EXPECT_EQ(te.page_index, 1u);
        EXPECT_EQ(te.table_sha256_hex, dt.sha256_hex);
        EXPECT_EQ(te.rows, dt.cells.size());
    }
    const auto& t = std::get<AuditEvent::TextLayerExtracted>(events[0].value);
    EXPECT_EQ(t.page_index, 0u);
    // Bytes equal characters here only because the text is ASCII.
    EXPECT_EQ(t.char_count, layer.plain_text.size());  // ASCII text
    EXPECT_EQ(t.elapsed_ms, layer.elapsed_ms);
    EXPECT_EQ(t.source_sha256_hex, s().evidence->sha256_hex);
    const auto& p = std::get<AuditEvent::PageOcrComplete>(events[1 + s().pages[0].tables.size()].value);
    EXPECT_EQ(p.page_index, 1u);
    EXPECT_EQ(p.line_count, s().pages[1].result->lines.size());
    EXPECT_EQ(p.preproc.languages, "eng");
    EXPECT_EQ(p.preproc.dpi, 150u);
    EXPECT_EQ(p.preproc.psm, 3u);
    EXPECT_FLOAT_EQ(p.preproc.low_conf_threshold, 80.0f);
    // 0 records that no upscaling was applied; when upscaling does apply, the factor is recorded,
    // such as 2.
    EXPECT_FLOAT_EQ(p.preproc.upscale_factor_applied, 0.0f);

    // With the text layer off the same page is rendered and recognised.
    s().use_text_layer = false;
    // With the text layer off, page 0 is rendered and recognised, so its number "4471" must come
    // from the engine.
    spawn({0});
    run_to_end();
    ASSERT_EQ(s().pages[0].status, PageStatus::done()) << s().pages[0].status.message;
    EXPECT_EQ(s().pages[0].result->engine, "tesseract");
    EXPECT_NE(all_text(*s().pages[0].result).find("4471"), std::string::npos);
    EXPECT_EQ(result_kinds().back(), "page_ocr_complete");
}

TEST_F(DocumentJobs, ATextLayerWithoutUnicodeMappingIsRecognisedInstead) {
    // Page 0 in a Type 3 font without a Unicode map, page 1 in Helvetica.
    pdf_builder::Builder b;
    // With Type3Map::none the glyphs carry no Unicode map, so page 0's text layer cannot be used
    // and the page is recognised instead.
    b.add_type3_page(pdf_builder::us_letter({{"Gem", 72, 680, 40},
                                             {"Graphics Environment for Multimedia", 72, 600, 28},
                                             {"made for the real time media at hand", 72, 540, 28}}),
                     pdf_builder::Builder::Type3Map::none);
    b.add_page(pdf_builder::us_letter({{"Invoice number 4471 for harbour dues", 72, 700, 16}}));
    open(write("type3.pdf", b.write()));
    s().embedded.clear();
    s().dpi = 150;
    spawn({0, 1});
    run_to_end();
    ASSERT_EQ(s().pages[0].status, PageStatus::done()) << s().pages[0].status.message;
    ASSERT_EQ(s().pages[1].status, PageStatus::done()) << s().pages[1].status.message;
    EXPECT_EQ(s().pages[0].result->engine, "tesseract");
    EXPECT_NE(all_text(*s().pages[0].result).find("Graphics Environment"), std::string::npos)
        << all_text(*s().pages[0].result);
    EXPECT_EQ(s().pages[1].result->engine, "pdf-text-layer");
    EXPECT_EQ(s().pages[1].result->plain_text, "Invoice number 4471 for harbour dues\n");
    // The debug log in the temp folder says why page 0's layer was refused and says nothing of the
    // kind for page 1.
    const std::string log = test_support::read_file(temp_files::temp_dir() / "torvanel-ocr-debug.log");
    EXPECT_NE(log.find("pdf_text::try_extract page=0 text layer not used: "), std::string::npos);
    EXPECT_EQ(log.find("pdf_text::try_extract page=1 text layer not used"), std::string::npos);
}

TEST_F(DocumentJobs, ImageFileWithRegionsClampsSkipsAndShifts) {
    const RgbaImage img = two_words();
    open(write_png("words.png", img));

    // Whole page.
    spawn({0});
    // spawn marks the page Queued at once, before any drain.
    EXPECT_EQ(s().pages[0].status, PageStatus::queued());
    run_to_end();
    ASSERT_EQ(s().pages[0].status, PageStatus::done()) << s().pages[0].status.message;
    EXPECT_NE(all_text(*s().pages[0].result).find("Alpha"), std::string::npos);
    EXPECT_NE(all_text(*s().pages[0].result).find("Omega"), std::string::npos);

    // A region around the second word; one that is 7 pixels wide once
    // clamped to the image; one on another page.
    const RoiRect omega{600, 90, 300, 120, 0};
    // The last field is the page index. The second region starts 7 pixels from the right edge, so
    // it is 7 wide once clamped; the third is on page 3 and does not apply to page 0.
    s().rois = {omega, RoiRect{img.width - 7, 10, 200, 100, 0}, RoiRect{0, 0, 500, 200, 3}};
    spawn({0});
    run_to_end();
    ASSERT_EQ(s().pages[0].status, PageStatus::done()) << s().pages[0].status.message;
    const OcrPageResult& r = *s().pages[0].result;
    EXPECT_EQ(r.engine, "tesseract-roi");
    // Only the regions' content is recognised, so "Alpha", which lies outside them, must be
    // absent.
    EXPECT_EQ(all_text(r).find("Alpha"), std::string::npos);
    const TextWord* w = find_word(r, "Omega");
    ASSERT_NE(w, nullptr) << all_text(r);
    // Shifted from the cut-out back onto the page.
    EXPECT_TRUE(inside(w->bbox, omega)) << w->bbox.x << "," << w->bbox.y << " " << w->bbox.width << "x" << w->bbox.height;
    // The word's box is shifted back by the region's origin x 600; "Omega" starts near 640 on the
    // page.
    EXPECT_GT(w->bbox.x, 630u);
    // Line numbers restart at 1 in the merged region result.
    EXPECT_EQ(r.lines.front().line_number, 1u);
    EXPECT_EQ(r.plain_text, all_text(r));

    // Every region skipped: an empty region result.
    s().rois = {RoiRect{img.width - 7, 10, 200, 100, 0}, RoiRect{10, img.height - 3, 300, 300, 0}};
    spawn({0});
    run_to_end();
    ASSERT_EQ(s().pages[0].status, PageStatus::done());
    EXPECT_EQ(s().pages[0].result->engine, "tesseract-roi");
    EXPECT_TRUE(s().pages[0].result->lines.empty());
    EXPECT_EQ(s().pages[0].result->plain_text, "");
    // With no lines the mean confidence is 0.
    EXPECT_FLOAT_EQ(s().pages[0].result->mean_confidence, 0.0f);

    auto events = result_events();
    // Three completions are logged: the whole page, the region run and the empty region run.
    ASSERT_EQ(result_kinds(), (std::vector<std::string>(3, "page_ocr_complete")));
    EXPECT_EQ(std::get<AuditEvent::PageOcrComplete>(events[2].value).line_count, 0u);
    EXPECT_EQ(std::get<AuditEvent::PageOcrComplete>(events[2].value).mean_confidence, 0.0f);
}

TEST_F(DocumentJobs, EmbeddedJpegIsRecognisedAndJpeg2000FailsWithoutAJob) {
    pdf_fixtures::Builder b;
    auto page = b.add_page();
    const RgbaImage words = two_words();
    // Im0 is the two-word JPEG at 1000 × 300; Im1 is given the /JPXDecode filter, which the
    // workspace lists as image/jp2.
    b.draw(page, "Im0", b.image(pdf_fixtures::jpeg_of(words), QPDFObjectHandle::newName("/DCTDecode"), 1000, 300));
    b.draw(page, "Im1", b.image(std::string("\x00\x00\x00\x0cjP  \r\n\x87\n\x00\x00\x00\x14", 16),
                                QPDFObjectHandle::newName("/JPXDecode"), 8, 8));
    open(write("embedded.pdf", b.write()));
    ASSERT_EQ(s().embedded.size(), 2u);
    ASSERT_EQ(s().embedded[1].object.media_type, "image/jp2");

    // Indices 0, 1 and 7: 1 has a format that cannot be decoded, and 7 does not exist.
    spawn({}, {0, 1, 7});
    // Refused before any job: no start was ever counted for it.
    EXPECT_EQ(s().embedded[1].status, PageStatus::failed("decode: unknown image format"));
    EXPECT_EQ(s().embedded[0].status, PageStatus::queued());
    bool counted_two = false;
    // At most one job is ever counted in flight, because neither index 1 nor index 7 started one.
    run_to_end([&] { counted_two = counted_two || s().in_flight > 1; });
    EXPECT_FALSE(counted_two);
    ASSERT_EQ(s().embedded[0].status, PageStatus::done()) << s().embedded[0].status.message;
    EXPECT_NE(all_text(*s().embedded[0].result).find("Omega"), std::string::npos);
    EXPECT_EQ(s().embedded[1].status, PageStatus::failed("decode: unknown image format"));
    EXPECT_EQ(s().in_flight, 0u);
    // Embedded results are not logged.
    EXPECT_TRUE(result_events().empty());
    // A run over embedded images leaves the page statuses alone.
    EXPECT_EQ(s().pages[0].status, PageStatus::queued());
}

TEST_F(DocumentJobs, MissingEngineDocumentOrPdfLibraryStartNothing) {
    // No document: nothing but the debug line.
    spawn({0});
    EXPECT_FALSE(app->ocr_rx);
    EXPECT_EQ(s().status, "Ready");

    open(write_png("words.png", two_words()));
    // Draining ends the load's channel, so no receiver is left over before the checks below.
    view_single::drain(*app, hu.ui());  // the load's channel ends at once
    ASSERT_FALSE(app->ocr_rx);
    s().pages[0].status = PageStatus::failed("earlier");
    // Without an engine, spawn only sets the status. The page keeps its earlier failure, which
    // status_line still reports.
    auto engine = std::move(app->engine);
    app->engine.reset();
    spawn({0});
    EXPECT_EQ(s().status, "OCR engine unavailable");
    EXPECT_EQ(s().status_line(), "Page 1 failed: earlier");
    EXPECT_EQ(s().pages[0].status, PageStatus::failed("earlier"));
    EXPECT_FALSE(app->ocr_rx);
    app->engine = std::move(engine);

    // A PDF page while the PDF library is gone fails at once.
    open(write("scan.pdf", pdf_fixtures::image_only_pdf({{pdf_fixtures::jpeg_of(two_words()), 1000, 300}})));
    // Without PDFium a PDF page fails at spawn time with a "render:" message, and run_to_end
    // drains whatever is left.
    app->pdfium.reset();
    s().embedded.clear();
    spawn({0});
    EXPECT_EQ(s().pages[0].status, PageStatus::failed("render: pdfium unavailable"));
    run_to_end();
    EXPECT_EQ(s().in_flight, 0u);
    EXPECT_TRUE(result_events().empty());
}

TEST_F(DocumentJobs, RegionFindsItsWordAfterUpscalingAndAfterTurning) {
    // Upscaled: the page is small enough for the factor to apply.
    {
        const RgbaImage img = two_words();
        open(write_png("small.png", img));
        // The 1000 × 300 page is small enough for upscaling, so the job runs at factor 2 and must
        // map the word's box back to page coordinates.
        s().preprocess.upscale = true;
        const RoiRect omega{600, 90, 300, 120, 0};
        s().rois = {omega};
        spawn({0});
        run_to_end();
        ASSERT_EQ(s().pages[0].status, PageStatus::done()) << s().pages[0].status.message;
        const TextWord* w = find_word(*s().pages[0].result, "Omega");
        ASSERT_NE(w, nullptr) << all_text(*s().pages[0].result);
        EXPECT_TRUE(inside(w->bbox, omega)) << w->bbox.x << "," << w->bbox.y << " " << w->bbox.width << "x"
                                            << w->bbox.height;
        const auto& e = std::get<AuditEvent::PageOcrComplete>(result_events().back().value);
        EXPECT_FLOAT_EQ(e.preproc.upscale_factor_applied, 2.0f);
    }
    // Turned a quarter: the scan lies on its side, orientation detection
    // turns it upright before the region is cut.
    {
        const RgbaImage upright = prose(1400, 600);
        // Turned clockwise, the 1400 × 600 page becomes 600 × 1400 as displayed.
        const RgbaImage turned = preprocess::quarter_turn(upright, 90);  // 600 x 1400 as displayed
        open(write_png("turned.png", turned));
        s().preprocess.auto_rotate = true;
        // "Omega" of the last line, at x 60..170, y 475..515 upright; turned
        // clockwise a point (x, y) is shown at (600 - y, x).
        const RoiRect omega{60, 30, 110, 190, 0};
        s().rois = {omega};
        spawn({0});
        run_to_end();
        ASSERT_EQ(s().pages[0].status, PageStatus::done()) << s().pages[0].status.message;
        const TextWord* w = find_word(*s().pages[0].result, "Omega");
        ASSERT_NE(w, nullptr) << all_text(*s().pages[0].result);
        EXPECT_TRUE(inside(w->bbox, omega)) << w->bbox.x << "," << w->bbox.y << " " << w->bbox.width << "x"
                                            << w->bbox.height;
        // On its side: taller than wide, as displayed.
        EXPECT_GT(w->bbox.height, w->bbox.width);
    }
}

TEST_F(DocumentJobs, RecordedSettingsAreThoseApplied) {
    const RgbaImage turned = preprocess::quarter_turn(prose(1000, 430, 24), 90);
    open(write_png("turned.png", turned));
    s().preprocess.upscale = true;
    s().preprocess.auto_rotate = true;
    // An empty language list is recognised, and recorded, as "eng".
    s().languages.clear();  // recognised with "eng"
    s().char_whitelist = "";
    s().line_drop_threshold = 10.0f;
    spawn({0});
    // Settings changed while the job runs are not what it used.
    s().preprocess.upscale = false;
    // These changes come after spawn, so the job must record the settings it was started with:
    // upscaling, psm 3 and threshold 10.
    s().psm = 6;
    s().line_drop_threshold = 20.0f;
    run_to_end();
    ASSERT_EQ(s().pages[0].status, PageStatus::done()) << s().pages[0].status.message;

    PreprocessOptions options;
    options.upscale = true;
    options.auto_rotate = true;
    // Preprocessing is repeated with the job's options to learn the turn that orientation
    // detection chose. Either quarter turn is accepted, and the log must match it.
    const PreprocessResult applied = preprocess::run(turned, options, app->engine->exe_path, app->engine->tessdata);
    ASSERT_TRUE(applied.auto_rotate_degrees == 90 || applied.auto_rotate_degrees == 270);

    const auto& e = std::get<AuditEvent::PageOcrComplete>(result_events().back().value);
    EXPECT_EQ(e.preproc.auto_rotate_degrees, applied.auto_rotate_degrees);
    EXPECT_FLOAT_EQ(e.preproc.upscale_factor_applied, applied.upscale_factor_applied);
    EXPECT_FLOAT_EQ(e.preproc.upscale_factor_applied, 2.0f);
    EXPECT_FLOAT_EQ(e.preproc.deskew_degrees_applied, 0.0f);
    EXPECT_EQ(e.preproc.languages, "eng");
    EXPECT_EQ(e.preproc.psm, 3u);
    EXPECT_FLOAT_EQ(e.preproc.line_drop_threshold, 10.0f);
    EXPECT_FALSE(e.preproc.deskew);
    EXPECT_FALSE(e.preproc.binarize);
    // Boxes are those of the page as displayed: within 430 x 1000.
    for (const auto& l : s().pages[0].result->lines) {
        // The prose page, 1000 × 430, turned a quarter is 430 × 1000, and every box must fit the
        // displayed page.
        EXPECT_LE(l.bbox.x + l.bbox.width, turned.width);
        EXPECT_LE(l.bbox.y + l.bbox.height, turned.height);
    }
}

TEST_F(DocumentJobs, ANewRunSettlesWhatTheEarlierOneLeft) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // With more pages than cores, some pages are still waiting in the queue when the second run
    // starts.
    const uint32_t n = cores + 4;  // more pages than workers: some wait in the queue
    std::vector<pdf_fixtures::ScanPage> pages;
    const std::string jpeg = pdf_fixtures::jpeg_of(prose(1275, 1650));
    for (uint32_t i = 0; i < n; ++i) pages.push_back({jpeg, 1275, 1650});
    open(write("many.pdf", pdf_fixtures::image_only_pdf(pages)));
    s().embedded.clear();
    s().dpi = 100;
    OcrPageResult earlier;
    earlier.engine = "tesseract";
    earlier.plain_text = "earlier\n";
    // Page 2 holds an earlier result, which the test expects to keep through the new run, with its
    // status settled as done.
    s().pages[2].result = earlier;

    std::vector<uint32_t> all(n);
    for (uint32_t i = 0; i < n; ++i) all[i] = i;
    s().run_all_active = true;
    spawn(all);
    // Waiting until page 1 is Running guarantees that the first run is under way before it is
    // superseded.
    drain_until([&] { return s().pages[1].status.kind == PageStatus::Kind::Running; });
    ASSERT_GT(s().in_flight, 0u);
    // Results are sent as soon as they exist: pages the first run finished
    // by now are done and logged; the others are settled below.
    std::vector<bool> finished_first(n, false);
    // A snapshot of the pages the first run finished before being superseded; page 2 is left out.
    for (uint32_t i = 0; i < n; ++i)
        finished_first[i] = i != 2 && s().pages[i].status.kind == PageStatus::Kind::Done;
    const auto logged_first = std::count(finished_first.begin(), finished_first.end(), true);
    auto settled = [&](uint32_t i) {
        // Pages the first run had not finished are expected to fail with the superseding message.
        return finished_first[i] ? PageStatus::done() : PageStatus::failed("superseded by a new run");
    };

    // The new run resets the in-flight count to its own single page.
    spawn({0});
    // Only the new run's page is in flight.
    EXPECT_EQ(s().in_flight, 1u);
    EXPECT_EQ(s().pages[0].status, PageStatus::queued());
    EXPECT_EQ(s().pages[2].status, PageStatus::done());
    EXPECT_EQ(s().pages[2].result->plain_text, "earlier\n");
    for (uint32_t i = 1; i < n; ++i) {
        if (i != 2) EXPECT_EQ(s().pages[i].status, settled(i)) << i;
    }

    run_to_end();
    ASSERT_EQ(s().pages[0].status, PageStatus::done()) << s().pages[0].status.message;
    for (uint32_t i = 1; i < n; ++i) {
        if (i != 2) EXPECT_EQ(s().pages[i].status, settled(i)) << i;
    }
    EXPECT_EQ(s().in_flight, 0u);
    EXPECT_FALSE(s().run_all_active);
    // Besides what the first run finished in time, only the new run's page was logged.
    auto kinds = result_kinds();
    ASSERT_FALSE(kinds.empty());
    // Only the first run's results that arrived in time, plus the new page, are logged; the
    // superseded run logs nothing after the new spawn.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "page_ocr_complete"), logged_first + 1);
    const auto events = result_events();
    const AuditEvent* last = nullptr;
    for (const auto& e : events)
        if (std::holds_alternative<AuditEvent::PageOcrComplete>(e.value)) last = &e;
    ASSERT_TRUE(last);
    EXPECT_EQ(std::get<AuditEvent::PageOcrComplete>(last->value).page_index, 0u);
}

// Runs in a forked child. The default stack size for new threads is set to 2^46 bytes so that
// creating a thread fails. spawn must then fail the page with that cause and leave nothing in
// flight.
TEST_F(DocumentJobs, ThreadsThatCannotStartFailTheirItems) {
    open(write_png("words.png", two_words()));
    GTEST_FLAG_SET(death_test_style, "fast");
    auto starved = [this] {
        // Every new thread asks for a stack larger than the address space.
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::size_t{1} << 46);
        pthread_setattr_default_np(&attr);
        spawn({0});
        const PageStatus st = s().pages[0].status;
        const bool ok = st.kind == PageStatus::Kind::Failed &&
                        st.message.rfind("could not start a recognition thread: ", 0) == 0 && s().in_flight == 0;
        std::fprintf(stderr, "status: %s\n", st.message.c_str());
        // _Exit reports the outcome as the child's exit code without running destructors; the
        // stderr line is what the regex below matches.
        std::_Exit(ok ? 0 : 1);
    };
    EXPECT_EXIT(starved(), ::testing::ExitedWithCode(0), "could not start a recognition thread");
    // The parent's own receiver is dropped so that the fixture's TearDown sees no run.
    app->ocr_rx.reset();
}

TEST_F(DocumentJobs, RegionsThatAllFailFailThePageAndKeepItsEarlierResult) {
    open(write_png("words.png", two_words()));
    OcrPageResult earlier;
    earlier.engine = "tesseract";
    earlier.plain_text = "earlier\n";
    s().pages[0].result = earlier;
    s().pages[0].status = PageStatus::done();
    // No such model: every region's recognition fails in the engine.
    s().languages = {"zzq"};
    // Both regions cover words, so the failure can only come from the missing model.
    s().rois = {RoiRect{40, 90, 300, 120, 0}, RoiRect{600, 90, 300, 120, 0}};
    spawn({0});
    run_to_end();
    const PageStatus& st = s().pages[0].status;
    // A page whose every region failed is marked Failed, and its earlier result stays in place.
    ASSERT_EQ(st.kind, PageStatus::Kind::Failed) << "a page whose every region failed is not done";
    EXPECT_NE(st.message.find("zzq"), std::string::npos) << st.message;
    ASSERT_TRUE(s().pages[0].result);
    EXPECT_EQ(s().pages[0].result->plain_text, "earlier\n");
    EXPECT_EQ(s().in_flight, 0u);
    // Work that did not happen is not logged as complete.
    EXPECT_TRUE(result_events().empty());

    // One region that succeeds is enough for a result.
    s().languages = {"eng"};
    // One working region is enough for the page to be done.
    s().rois = {RoiRect{600, 90, 300, 120, 0}};
    spawn({0});
    run_to_end();
    ASSERT_EQ(s().pages[0].status, PageStatus::done()) << s().pages[0].status.message;
    EXPECT_NE(all_text(*s().pages[0].result).find("Omega"), std::string::npos);
    // Only this run is logged, because the failed run logged nothing.
    EXPECT_EQ(result_kinds(), std::vector<std::string>{"page_ocr_complete"});
}

TEST_F(DocumentJobs, MultiPassRecordsTheModeWhoseResultWasKept) {
    const RgbaImage page = two_words();
    open(write_png("words.png", page));
    s().multi_pass = true;
    // 4 is not a voting mode, so the recorded psm must be the mode of the pass that was kept.
    s().psm = 4;  // configured, but not one of the voting modes
    spawn({0});
    run_to_end();
    ASSERT_EQ(s().pages[0].status, PageStatus::done()) << s().pages[0].status.message;

    // The same vote, by hand, over the same image.
    std::vector<Result<OcrPageResult>> passes;
    // The vote is repeated by hand with the job's options (eng, oem 1, 300 dpi); the comparison
    // relies on the engine giving the same results twice.
    for (const std::uint32_t mode : view_single::kMultipassModes) {
        RecognizeOptions o;
        o.languages = {"eng"};
        o.psm = mode;
        o.oem = 1;
        o.dpi = 300;
        passes.push_back(app->engine->engine->recognize(page, o));
    }
    std::size_t chosen = 0;
    auto kept = view_single::pick_multipass(std::move(passes), &chosen);
    ASSERT_TRUE(kept);
    const auto& e = std::get<AuditEvent::PageOcrComplete>(result_events().back().value);
    EXPECT_EQ(e.preproc.psm, view_single::kMultipassModes[chosen]);
    EXPECT_EQ(e.line_count, kept->lines.size());
}

TEST_F(DocumentJobs, ARunOfTextLayerPagesIsInFlightUntilItsLastPage) {
    std::vector<pdf_builder::Page> pages;
    for (int i = 0; i < 6; ++i)
        pages.push_back(pdf_builder::us_letter({{fmt::format("Ledger page {} of harbour accounts", i + 1), 72, 700, 16}}));
    open(write("ledger.pdf", pdf_builder::build(pages)));
    s().embedded.clear();
    std::vector<uint32_t> all{0, 1, 2, 3, 4, 5};
    s().run_all_active = true;
    spawn(all);
    // Counted from the start: "Run OCR" is disabled and the footer shows progress.
    EXPECT_EQ(s().in_flight, 6u);
    EXPECT_EQ(s().status_line(), "OCR running: 0 / 6 pages complete");
    bool early_zero = false;
    run_to_end([&] {
        std::size_t done = 0;
        for (const auto& p : s().pages) done += p.status.kind == PageStatus::Kind::Done;
        // Flags any moment where the counter or the run-all flag drops before all six pages are
        // done.
        if (done < 6 && (s().in_flight == 0 || !s().run_all_active)) early_zero = true;
        // The exact count is checked only while the channel is open.
        if (app->ocr_rx) {
            EXPECT_EQ(s().in_flight, 6u - done);
        }
    });
    EXPECT_FALSE(early_zero);
    for (const auto& p : s().pages) {
        ASSERT_EQ(p.status, PageStatus::done());
        EXPECT_EQ(p.result->engine, "pdf-text-layer");
    }
    EXPECT_EQ(s().in_flight, 0u);
    EXPECT_FALSE(s().run_all_active);
}

TEST_F(DocumentJobs, ADamagedPdfsFailureCarriesItsCause) {
    const fs::path bad = write("damaged.pdf", "%PDF-1.7\nnot really a document\n");
    open_path(*app, hu.ui(), bad);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_NE(app->mode, Mode::Document);
    // PDFium's error 3 and its text reach the app's status line.
    EXPECT_NE(app->status.find("load pdf: pdfium error 3 (file not in PDF format or corrupted)"), std::string::npos)
        << app->status;
}
