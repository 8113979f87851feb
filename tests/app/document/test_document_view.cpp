// The document view on a headless GUI context with the real engine, PDFium
// and audit log: runs started from the buttons and read back from the
// results panel, thumbnails and page textures, zoom, regions dragged on the
// page, presets, the windows, and texts from the document drawn safely.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/core/image_io.hpp"
#include "app/batch/view_batch.hpp"
#include "app/core/tables.hpp"
#include "app/export/writers.hpp"
#include "base/config_dir.hpp"
#include "base/dbg_log.hpp"
#include "base/sha256.hpp"
#include "base/temp_files.hpp"
#include "document_fixture.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using namespace doc_test;
using toolkit::PaintRecord;
using toolkit::Stroke;

namespace {

// Byte strings that the toolbar paints as button labels. Tests find the zoom and copy buttons by
// an exact match on painted text, so these must equal the drawn labels byte for byte.
constexpr const char* kZoomOut = "\xEE\x8C\x8E";
constexpr const char* kZoomIn = "\xEE\x8C\x90";
constexpr const char* kCopy = "\xEE\x87\x8A";

// Midpoint of a painted item's rectangle, used as a click target; min (100,20) and max (140,36)
// give (120,28). It throws when find_text returned null, so a label that was never drawn fails the
// test as "not painted" instead of being dereferenced.
ImVec2 center(const PaintRecord* r) {
    if (!r) throw std::runtime_error("not painted");
    return ImVec2((r->min.x + r->max.x) * 0.5f, (r->min.y + r->max.y) * 0.5f);
}

// The screen rectangle of a child area whose identifier is `id`.
std::optional<toolkit::Rect> child_rect(std::string_view id) {
    // Child window names carry the parent's name before a '/', so only the part after the last '/'
    // is compared. The '_' appended to `id` keeps "page-canvas" from matching a name such as
    // "page-canvas-extra".
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows) {
        std::string_view name(w->Name);
        name = name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1);
        // Either flag counts, so a child drawn in the current frame or the one before is found.
        if ((w->Active || w->WasActive) && name.starts_with(std::string(id) + "_"))
            return toolkit::Rect{w->Pos, ImVec2(w->Pos.x + w->Size.x, w->Pos.y + w->Size.y)};
    }
    // No live child has that identifier, for instance when the area has not been drawn yet.
    return std::nullopt;
}

// Drives the whole App on a headless GUI context. Each frame runs app->update, and the paint
// records of the last frame let tests find texts and shapes by content and position. Dialogs are
// scripted so that save tests pick the target path and read back what was suggested.
class DocumentView : public ::testing::Test {
protected:
    // Private folders for the files the tests write and for the audit log that logged_kinds reads.
    PrivateEnv env;
    // The 1180×780 size is baked into positions asserted below, such as the metadata window's
    // centre at (590,390).
    ui_test::HeadlessUi hu{ImVec2(1180, 780)};
    // Shared with the app, so a test sets save_answer before a click and afterwards reads the
    // suggested names and filters.
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<App> app;

    // Every test needs the real engine and PDFium, so their absence stops the test at setup rather
    // than partway through.
    void SetUp() override {
        app = App::create(hu.ui(), nullptr);
        app->dialogs = dialogs;
        ASSERT_TRUE(app->engine) << "the real Tesseract is expected on PATH";
        ASSERT_TRUE(app->pdfium);
    }
    // Destroys the App while the UI context and folders it was created with still exist.
    void TearDown() override { app.reset(); }

    // One frame's work, handed to every headless-UI call so that each frame runs the whole app.
    auto body() {
        return [this] { app->update(hu.ui()); };
    }
    void frame() { hu.frame(body(), true); }
    void settle() { hu.settle(body(), true); }
    // Frames until the page images asked for have arrived, then settled.
    void settled() {
        // Page images arrive from workers asynchronously. Waiting until the app reports settled
        // before settle() means the final frame shows the textures that arrived, not their
        // placeholders.
        ASSERT_TRUE(test_support::frames_until_settled(*app, [this] { frame(); }));
        settle();
    }
    // The click is delivered through frames, so the app reacts to it inside update just as it
    // would to a real mouse.
    void click(ImVec2 p) { hu.click(p, body(), true); }
    // A frame first, so the paint records describe the current layout. The click lands on the
    // centre of the label's rectangle, and center throws if the label is not painted.
    void click_text(std::string_view s) {
        frame();
        click(center(hu.painted.find_text(s)));
    }
    bool painted(std::string_view s) const { return hu.painted.find_text(s) != nullptr; }
    // The first painted text that starts with `prefix`.
    const PaintRecord* text_starting(std::string_view prefix) const {
        // Paint order decides which record comes first. Used for messages whose tail varies, such
        // as paths, hashes or causes.
        for (const auto& r : hu.painted.records)
            if (r.kind == PaintRecord::Kind::Text && r.text.starts_with(prefix)) return &r;
        return nullptr;
    }
    // The lines of the page area's message, joined by spaces: texts of the
    // size 13 painted one under the other from "Render failed: " on.
    std::string canvas_message() const {
        // A wrapped message is painted as several text records, one under the other. They are
        // joined back together so the result compares equal to the single-line string.
        std::string joined;
        const PaintRecord* prev = nullptr;
        for (const auto& r : hu.painted.records) {
            if (r.kind != PaintRecord::Kind::Text) continue;
            // Records before the message's first line are skipped.
            if (!prev && !r.text.starts_with("Render failed: ")) continue;
            // The message ends at the first text that is not size 13 or does not start right under
            // the previous one. With the previous line's max.y at 200, a line at min.y 201 joins
            // and one at 210 stops the walk.
            if (prev && (r.font_size != 13 || r.min.y < prev->max.y - 0.5f || r.min.y > prev->max.y + 4)) break;
            // Lines are joined with one space, since the wrapping replaced a space between words.
            joined += (prev ? " " : "") + r.text;
            prev = &r;
        }
        return joined;
    }
    // open_path only starts the load, so frames run until the app settles. A load that ends
    // anywhere but in the document view prints the app's status.
    void open(const fs::path& p) {
        open_path(*app, hu.ui(), p);
        ASSERT_TRUE(test_support::frames_until_settled(*app, [this] { frame(); }));
        ASSERT_EQ(app->mode, Mode::Document) << app->status;
        settle();
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = env.file(name);
        test_support::write_file(p, bytes);
        return p;
    }
    // Returns frames_until's answer so callers can ASSERT on it, and a run that never finishes
    // fails instead of going on with stale state.
    bool run_until(const std::function<bool()>& done) {
        return frames_until([this] { frame(); }, done);
    }
    // The audit log holds one entry per line. A missing file gives an empty list, and lines that
    // do not parse are skipped rather than counted.
    std::vector<std::string> logged_kinds() const {
        std::vector<std::string> out;
        const std::string text = fs::exists(env.log_path()) ? test_support::read_file(env.log_path()) : "";
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t nl = text.find('\n', pos);
            if (auto e = audit_log::parse_entry(text.substr(pos, nl - pos))) out.emplace_back(e->event.kind_name());
            // The last line may lack a newline: npos then ends the walk after it, and substr with
            // an npos length has already taken the rest of the text.
            pos = nl == std::string::npos ? text.size() : nl + 1;
        }
        return out;
    }
    // The checkbox is only painted once the advanced section is open, so the section is opened and
    // settled before clicking it. With the text layer on, Run OCR on the two-page fixture is
    // answered from the PDF's text rather than by the engine.
    void turn_text_layer_off() {
        click_text("\u25B6  Advanced engine knobs");
        settle();
        click_text("Use PDF text layer when present (skip OCR on born-digital pages)");
        ASSERT_FALSE(app->single.use_text_layer);
    }
};

}  // namespace

// The mode is set without any load, so no document state exists and no page texture may be alive.
TEST_F(DocumentView, BeforeAnyFileOnlyTheEmptyStateIsShown) {
    app->mode = Mode::Document;
    settle();
    EXPECT_TRUE(painted("No file loaded."));
    EXPECT_FALSE(painted("Run OCR"));
    // Loading a file is the only thing that creates page textures, so this list must stay empty
    // here.
    EXPECT_TRUE(view_single::live_texture_names(hu.ui()).empty());
}

TEST_F(DocumentView, RunOcrRecognisesThePageAndTheResultsPanelShowsIt) {
    // The first frames render the full image of the current page and a thumbnail of each page, and
    // nothing else.
    open(write("two.pdf", two_page_pdf()));
    // Both thumbnails in the first frames, the full image of the first page only.
    EXPECT_EQ(view_single::live_texture_names(hu.ui()),
              (std::vector<std::string>{"single-page-0", "single-thumb-0", "single-thumb-1"}));
    EXPECT_TRUE(painted("Click Run OCR to begin."));
    EXPECT_TRUE(painted("No OCR result for this page yet."));
    EXPECT_TRUE(painted("2 pages"));
    // Off, so that the recognition below comes from the engine; the engine name is checked
    // afterwards.
    turn_text_layer_off();

    click_text("Run OCR");
    // Waiting for Done or Failed lets a failed run end the wait early, and the ASSERT that follows
    // then prints the failure.
    ASSERT_TRUE(run_until([&] {
        const auto k = app->single.pages[0].status.kind;
        return k == PageStatus::Kind::Done || k == PageStatus::Kind::Failed;
    }));
    ASSERT_EQ(app->single.pages[0].status, PageStatus::done());
    settle();
    const OcrPageResult& r = *app->single.pages[0].result;
    EXPECT_NE(r.engine, "pdf-text-layer");
    EXPECT_NE(r.plain_text.find("Invoice 2041"), std::string::npos) << r.plain_text;
    // The panel's text box holds the plain text; the chips and the footer follow.
    EXPECT_TRUE(painted(r.plain_text));
    EXPECT_TRUE(painted(components::chip_text(view_single::conf_chip_text(r.mean_confidence))));
    EXPECT_TRUE(painted(fmt::format("{} LINES", r.lines.size())));
    EXPECT_TRUE(painted(fmt::format("{} MS", r.elapsed_ms)));
    EXPECT_TRUE(painted(fmt::format("  \u00B7  Page 1 done in {} ms", r.elapsed_ms)));
    // Run OCR covers only the current page, so the second page stays queued.
    EXPECT_EQ(app->single.pages[1].status, PageStatus::queued());

    // "Copy text" hands the whole plain text to the platform's clipboard.
    frame();
    click(center(hu.painted.find_text(kCopy)));
    ASSERT_FALSE(hu.platform().clipboard_writes().empty());
    EXPECT_EQ(hu.platform().clipboard_writes().back(), r.plain_text);

    // The second thumbnail selects and renders the second page.
    const auto* second = hu.painted.find_text("p.2") ? hu.painted.find_text("p.2") : hu.painted.find_text("2");
    ASSERT_TRUE(second);
    click(center(second));
    // Selecting a page asks for its full image, which arrives from a worker, so the frames wait
    // for it.
    ASSERT_TRUE(test_support::frames_until_settled(*app, [this] { frame(); }));
    settle();
    EXPECT_EQ(app->single.current_page, 1u);
    EXPECT_TRUE(app->single.pages[1].texture);
    EXPECT_TRUE(painted("Click Run OCR to begin."));
    const Tokens t = hu.tokens();
    // Only the selected thumbnail is filled with accent_soft inside the strip (x between 52 and
    // 200), so exactly one such rectangle must be found.
    int selected = 0;
    for (const auto& rec : hu.painted.records)
        if (rec.kind == PaintRecord::Kind::Rect && rec.fill == t.accent_soft && rec.min.x > 52 && rec.max.x < 200)
            ++selected;
    EXPECT_EQ(selected, 1);
}

TEST_F(DocumentView, RunAllPagesTakesTheTextLayerAndTheTablesWindowSavesCsv) {
    open(write("two.pdf", two_page_pdf()));
    // With the text layer left on, the second page is answered from the PDF's own text; that is
    // what the engine name checked next confirms.
    click_text("Run All Pages");
    // run_all_active must also be false, so the wait ends only after the whole run is over and not
    // merely after both pages are marked done.
    ASSERT_TRUE(run_until([&] {
        return app->single.pages[0].status.kind == PageStatus::Kind::Done &&
               app->single.pages[1].status.kind == PageStatus::Kind::Done && !app->single.run_all_active;
    }));
    EXPECT_EQ(app->single.pages[1].result->engine, "pdf-text-layer");
    ASSERT_EQ(app->single.pages[1].tables.size(), 1u);
    // Copied by value so the later checks do not rely on the page's table list staying in place.
    const DetectedTable table = app->single.pages[1].tables[0];
    settle();
    EXPECT_TRUE(painted("Tables (1)"));
    // The number of audit entries before any table action; copying, saving and cancelling must not
    // add any.
    const std::size_t logged = logged_kinds().size();

    click_text("Tables (1)");
    settle();
    EXPECT_TRUE(painted("1 table(s) detected across this document"));
    // The window's header gives the row count and the widest row's length, so cols is taken from
    // the longest row.
    std::size_t cols = 0;
    for (const auto& row : table.cells) cols = std::max(cols, row.size());
    EXPECT_TRUE(painted(fmt::format("PAGE 2  \u00B7  TABLE 1  \u00B7  {} \u00D7 {}", table.cells.size(), cols)));
    EXPECT_TRUE(painted("sha256: " + table.sha256_hex));
    EXPECT_TRUE(painted("Washers"));

    click_text("Copy as CSV");
    ASSERT_FALSE(hu.platform().clipboard_writes().empty());
    EXPECT_EQ(hu.platform().clipboard_writes().back(), tables::to_csv(table));

    const fs::path out = env.file("saved.csv");
    // Longer than the CSV, so leftover bytes would show if the file were written over in place
    // instead of replaced whole.
    test_support::write_file(out, "old content that is longer than the table itself, to be replaced whole\n");
    dialogs->save_answer = out;
    click_text("Save .csv...");
    // The suggested name carries the page and table numbers, here page 2, table 1.
    ASSERT_EQ(dialogs->suggested, std::vector<std::string>{"table-p2-t1.csv"});
    EXPECT_EQ(dialogs->filters[0].name, "CSV");
    EXPECT_EQ(dialogs->filters[0].extensions, std::vector<std::string>{"csv"});
    EXPECT_EQ(test_support::read_file(out), tables::to_csv(table));
    // A FIFO picked in the dialog is left alone: its reader gets nothing
    // (and without one, the UI thread would wait for ever).
    const fs::path fifo = env.file("fifo.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets this open return without a writer. The reader must exist before the save, or
    // a save that opened the FIFO for writing would block the UI thread.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    dialogs->save_answer = fifo;
    click_text("Save .csv...");
    char buf[64];
    // read gives 0 when no data was written and -1 when it would block; either way the reader got
    // nothing.
    EXPECT_LE(::read(reader, buf, sizeof buf), 0);
    ::close(reader);
    struct stat st {};
    // lstat does not follow links, so this checks that the path itself is still the FIFO and was
    // not replaced by a regular file.
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // A cancelled dialog writes nothing; nothing here is audited.
    dialogs->save_answer.reset();
    fs::remove(out);
    click_text("Save .csv...");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(logged_kinds().size(), logged);
}

TEST_F(DocumentView, ARegionDraggedOnThePageIsStoredAndRecognisedAlone) {
    open(write("two.pdf", two_page_pdf()));
    turn_text_layer_off();
    // Region mode turns drags on the page into stored regions instead of other mouse handling.
    click_text("ROI select mode");
    ASSERT_TRUE(app->single.roi_mode);
    frame();
    const auto canvas = child_rect("page-canvas");
    ASSERT_TRUE(canvas);
    // at() maps image pixels to the screen as origin plus pixel times zoom. The canvas corner is
    // only a first guess at the origin, and calibrate refines it.
    ImVec2 o = canvas->min;
    float z = app->single.zoom;
    const auto& tex = *app->single.pages[0].texture;
    auto at = [&](float px, float py) { return ImVec2(o.x + px * z, o.y + py * z); };
    // Each step gets its own frame, so the GUI sees hover, press, a midway move, the final move
    // and the release as separate events. Two frames after the release let the stored region be
    // drawn.
    auto drag = [&](ImVec2 a, ImVec2 b) {
        hu.move_to(a);
        frame();
        hu.press();
        frame();
        hu.move_to(ImVec2((a.x + b.x) / 2, (a.y + b.y) / 2));
        frame();
        hu.move_to(b);
        frame();
        hu.release();
        frame();
        frame();
    };
    const Tokens t = hu.tokens();
    // A region's outline is recognised as the rectangle with a 2-pixel accent_hover stroke.
    auto outline = [&]() -> const PaintRecord* {
        for (const auto& rec : hu.painted.records)
            if (rec.kind == PaintRecord::Kind::Rect && rec.stroke.width == 2 && rec.stroke.color == t.accent_hover)
                return &rec;
        return nullptr;
    };
    // The page's exact origin from a region and its outline.
    auto calibrate = [&] {
        z = app->single.zoom;
        o = canvas->min;
        drag(at(40, 40), at(90, 90));
        ASSERT_EQ(app->single.rois.size(), 1u);
        const auto* rec = outline();
        ASSERT_TRUE(rec);
        o = ImVec2(rec->min.x - float(app->single.rois[0].x) * z, rec->min.y - float(app->single.rois[0].y) * z);
        // The calibration region is removed so it cannot be counted by the checks that follow.
        app->single.rois.clear();
    };
    calibrate();
    // Past the right edge ends at the texture width.
    drag(at(2000, 1500), ImVec2(canvas->max.x + 40, at(0, 1700).y));
    ASSERT_EQ(app->single.rois.size(), 1u);
    EXPECT_EQ(app->single.rois[0].x + app->single.rois[0].width, tex.width);
    app->single.rois.clear();

    // "Invoice 2041" is 28 pt at 72 pt from the left and 700 pt up: at 300 dpi
    // its baseline lies near y = (792 - 700) * 300 / 72 = 383.
    drag(at(250, 250), at(1400, 450));
    ASSERT_EQ(app->single.rois.size(), 1u);
    const RoiRect roi = app->single.rois[0];
    EXPECT_EQ(roi.page, 0u);
    EXPECT_NEAR(double(roi.x), 250, 6);
    EXPECT_NEAR(double(roi.width), 1150, 12);
    settle();
    ASSERT_TRUE(outline());
    // With a calibrated origin the outline must sit exactly where the stored region maps to on the
    // screen.
    EXPECT_NEAR(outline()->min.x, at(float(roi.x), 0).x, 0.01);

    // The button's label counts the stored regions.
    click_text("Run 1 region(s)");
    ASSERT_TRUE(run_until([&] { return app->single.pages[0].status.kind == PageStatus::Kind::Done; }));
    const OcrPageResult& r = *app->single.pages[0].result;
    // Only the region is read: its engine name differs from the page engine's, and text outside
    // the band ("Shipment") is absent.
    EXPECT_EQ(r.engine, "tesseract-roi");
    EXPECT_NE(r.plain_text.find("Invoice"), std::string::npos) << r.plain_text;
    EXPECT_EQ(r.plain_text.find("Shipment"), std::string::npos) << r.plain_text;

    // Regions of the first page are not shown on the second, and stay on the
    // first with region mode off; "Clear ROIs" empties them.
    app->single.current_page = 1;
    settle();
    EXPECT_FALSE(outline());
    app->single.current_page = 0;
    app->single.roi_mode = false;
    settle();
    EXPECT_TRUE(outline());
    click_text("Clear ROIs");
    EXPECT_TRUE(app->single.rois.empty());

    // At 100 % one screen pixel is one image pixel: 4 store nothing, 5 a region.
    app->single.roi_mode = true;
    click_text("100%");
    calibrate();
    drag(at(100, 100), at(104, 104));
    // A 4×4 drag stores nothing and leaves no drag in progress.
    EXPECT_TRUE(app->single.rois.empty());
    EXPECT_FALSE(app->single.roi_drag);
    // Dragged up and to the left, the region is still stored with its corner at the smaller
    // coordinates: (100,100) and 5×5, page 0.
    drag(at(105, 105), at(100, 100));
    ASSERT_EQ(app->single.rois.size(), 1u);
    EXPECT_EQ(app->single.rois[0], (RoiRect{100, 100, 5, 5, 0}));
}

TEST_F(DocumentView, ZoomButtonsAndFitWidth) {
    open(write("two.pdf", two_page_pdf()));
    SingleState& s = app->single;
    const auto canvas = child_rect("page-canvas");
    ASSERT_TRUE(canvas);
    const float W = canvas->max.x - canvas->min.x;
    // Fit width leaves 24 pixels of margin. A canvas 624 pixels wide with a 2550-pixel page gives
    // 600 / 2550 ≈ 0.235, shown as "24%".
    EXPECT_NEAR(s.zoom, (W - 24) / float(s.pages[0].texture->width), 1e-4);
    EXPECT_TRUE(painted(fmt::format("{:.0f}%", double(s.zoom) * 100)));

    struct Case {
        float from;
        const char* button;
        float to;
    };
    // The zoom stays at 0.1 when zooming out and is capped at 4.0 when zooming in from 3.5. A step
    // from 1.0 multiplies by 1.25 or 0.8, and "100%" sets 1.0. Each button turns fit width off.
    for (const Case& c : {Case{0.1f, kZoomOut, 0.1f}, Case{3.5f, kZoomIn, 4.0f}, Case{1.0f, kZoomIn, 1.25f},
                          Case{1.0f, kZoomOut, 0.8f}, Case{2.5f, "100%", 1.0f}}) {
        s.fit_width = false;
        s.zoom = c.from;
        frame();
        click(center(hu.painted.find_text(c.button)));
        EXPECT_FLOAT_EQ(s.zoom, c.to) << c.button << " from " << c.from;
        EXPECT_FALSE(s.fit_width);
    }
    // Fit width recomputes the zoom from the canvas and the texture again.
    click_text("Fit width");
    settle();
    EXPECT_TRUE(s.fit_width);
    EXPECT_NEAR(s.zoom, (W - 24) / float(s.pages[0].texture->width), 1e-4);
}

TEST_F(DocumentView, PresetsSetTheirValuesAndHandChangesMakeThemCustom) {
    open(write("two.pdf", two_page_pdf()));
    SingleState& s = app->single;
    // Set before any preset; every row below checks that presets leave languages and resolution
    // alone.
    s.languages = {"eng", "deu"};
    s.dpi = 400;
    // Clicking the current preset's label opens the list, where the Photo entry is then clicked.
    click_text("Document (scanned page)");
    settle();
    click(center(hu.painted.find_text("Photo / poster / comic")));
    EXPECT_EQ(s.preset, Preset::Photo);

    struct Row {
        Preset p;
        std::uint32_t psm;
        bool up;
        float factor;
        bool bin, desk, rot, multi;
        float drop;
        bool garbage;
    };
    // The expected settings per preset: page segmentation mode, upscaling and its factor,
    // binarise, deskew, auto-rotate, multi-pass, the line-drop threshold and garbage dropping.
    const Row rows[] = {
        {Preset::Photo, 11, true, 3.0f, true, false, false, false, 55.0f, true},
        {Preset::Receipt, 4, false, 2.0f, true, true, false, false, 40.0f, true},
        {Preset::Paragraph, 6, true, 2.0f, false, false, false, false, 40.0f, true},
        {Preset::BestQuality, 3, true, 2.0f, false, true, true, true, 30.0f, true},
        {Preset::Document, 3, false, 2.0f, false, false, false, false, 0.0f, false},
    };
    for (const Row& r : rows) {
        // Photo was already applied through the list above; the other presets are applied
        // directly.
        if (r.p != Preset::Photo) view_single::preset_apply(r.p, s);
        SCOPED_TRACE(std::string(view_single::preset_label(r.p)));
        EXPECT_EQ(s.preset, r.p);
        EXPECT_EQ(s.psm, r.psm);
        // Every preset uses engine mode 1.
        EXPECT_EQ(s.oem, 1u);
        EXPECT_EQ(s.preprocess.upscale, r.up);
        EXPECT_FLOAT_EQ(s.preprocess.upscale_factor, r.factor);
        EXPECT_EQ(s.preprocess.binarize, r.bin);
        EXPECT_EQ(s.preprocess.deskew, r.desk);
        EXPECT_EQ(s.preprocess.auto_rotate, r.rot);
        EXPECT_EQ(s.multi_pass, r.multi);
        EXPECT_FLOAT_EQ(s.line_drop_threshold, r.drop);
        EXPECT_EQ(s.drop_garbage, r.garbage);
        EXPECT_EQ(s.languages, (std::vector<std::string>{"eng", "deu"}));
        EXPECT_EQ(s.dpi, 400u);
    }
    // Custom changes nothing.
    view_single::preset_apply(Preset::BestQuality, s);
    view_single::preset_apply(Preset::Custom, s);
    EXPECT_EQ(s.psm, 3u);
    EXPECT_TRUE(s.multi_pass);
    view_single::preset_apply(Preset::BestQuality, s);

    // By hand: the line-drop slider keeps the preset, unticking Deskew does not.
    click_text("\u25B6  Advanced engine knobs");
    settle();
    // Written into the state rather than dragged on the slider, and the preset stays. A click on
    // Deskew further down is a hand change and switches to Custom.
    s.line_drop_threshold = 12;
    settle();
    EXPECT_EQ(s.preset, Preset::BestQuality);
    click_text("Deskew");
    EXPECT_FALSE(s.preprocess.deskew);
    EXPECT_EQ(s.preset, Preset::Custom);
    settle();
    EXPECT_TRUE(painted("Custom (set by hand)"));
    EXPECT_TRUE(s.multi_pass);
    // A stored mode outside the list shows "?"; unticking every language shows "eng".
    s.psm = 5;
    s.languages.clear();
    settle();
    EXPECT_TRUE(painted("?"));
    EXPECT_TRUE(painted("eng"));
}

TEST_F(DocumentView, LowConfFilterChipsAndFailureTexts) {
    open(write("two.pdf", two_page_pdf()));
    SingleState& s = app->single;
    OcrPageResult r;
    // Words: alpha 95, beta 70, gamma 80. The third line has no words at all.
    r.plain_text = "alpha beta\ngamma\nno words\n";
    r.mean_confidence = 86.5f;
    r.elapsed_ms = 340;
    TextLine a{"alpha beta", {}, 90, 1, {{"alpha", {}, 95}, {"beta", {}, 70}}};
    TextLine g{"gamma", {}, 90, 2, {{"gamma", {}, 80}}};
    TextLine n{"no words", {}, 10, 3, {}};
    r.lines = {a, g, n};
    s.pages[0].result = r;
    s.pages[0].status = PageStatus::done();
    s.low_conf_only = true;
    struct Case {
        float threshold;
        std::string shown;
    };
    // A line is shown once any of its words is below the threshold. At 80 only beta qualifies,
    // since gamma's 80 is not below 80. At 80.5 gamma joins. At 0 nothing does and the placeholder
    // appears. At 100 both lines show; the wordless line never does.
    for (const Case& c : {Case{80, "alpha beta\n"}, Case{80.5f, "alpha beta\ngamma\n"}, Case{0, ""},
                          Case{100, "alpha beta\ngamma\n"}}) {
        EXPECT_EQ(view_single::low_conf_text(r, c.threshold), c.shown) << c.threshold;
        s.low_conf_threshold = c.threshold;
        settle();
        EXPECT_TRUE(painted(c.shown.empty() ? "(no low-confidence words at the current threshold)" : c.shown))
            << c.threshold;
    }
    EXPECT_TRUE(painted("CONF 86%"));  // a half goes to the even neighbour
    EXPECT_TRUE(painted("3 LINES"));
    EXPECT_TRUE(painted("340 MS"));
    // The copy button still copies the whole text.
    click(center(hu.painted.find_text(kCopy)));
    EXPECT_EQ(hu.platform().clipboard_writes().back(), r.plain_text);

    struct Kind {
        float mean;
        ChipKind kind;
    };
    // 85 and above is Success, 84.9 and 65 are Info, 40 is Warning, and below 40 as well as NaN
    // are Danger. NaN compares false with every bound, so it falls through to Danger.
    for (const Kind& k : {Kind{85, ChipKind::Success}, Kind{84.9f, ChipKind::Info}, Kind{65, ChipKind::Info},
                          Kind{40, ChipKind::Warning}, Kind{39.9f, ChipKind::Danger}, Kind{NAN, ChipKind::Danger}})
        EXPECT_EQ(view_single::conf_chip_kind(k.mean), k.kind) << k.mean;
    // 87.5 goes to 88, its even neighbour.
    EXPECT_EQ(view_single::conf_chip_text(87.5f), "conf 88%");

    // A failure of 250 characters, with a line break, shows 200 of them.
    const std::string msg = std::string(100, 'x') + "\n" + std::string(149, 'y');
    s.pages[1].status = PageStatus::failed(msg);
    s.current_page = 1;
    settled();
    EXPECT_TRUE(painted("OCR failed: " + view_single::multi_line(view_single::truncate(msg, 200))));
    // A page that cannot render: the canvas says why, the page fails.
    s.pages[1].texture.reset();
    s.evidence->bytes = SharedBytes(std::vector<std::uint8_t>(10, 'z'));
    settled();
    // The failure names its cause, not only the step.
    const std::string damaged = "render: load pdf: pdfium error 3 (file not in PDF format or corrupted)";
    // The status chains the step, the loading stage and PDFium's own error text.
    EXPECT_EQ(s.pages[1].status, PageStatus::failed(damaged));
    EXPECT_EQ(canvas_message(), "Render failed: " + damaged);
    // A done page keeps its status.
    s.pages[1].status = PageStatus::done();
    settle();
    EXPECT_EQ(s.pages[1].status, PageStatus::done());
}

// A page too large to render: the page area says why in lines that stay
// inside its box, the cause at the end of the message included.
TEST_F(DocumentView, ARefusedPageSaysWhyInLinesInsideItsBox) {
    // 14400 pt is 200 inches, 60000 pixels a side at 300 dpi, which the renderer refuses.
    pdf_builder::Page huge{14400, 14400, {{"Too large", 72, 700, 28}}, {}, {}};
    open(write("huge.pdf", pdf_builder::build({pdf_builder::us_letter({{"Small", 72, 700, 28}}), huge})));
    SingleState& s = app->single;
    s.current_page = 1;
    // The wait needs both the failed status and the painted message, since the message appears
    // only in a frame drawn after the failure.
    ASSERT_TRUE(run_until([&] { return s.pages[1].status.kind == PageStatus::Kind::Failed && text_starting("Render failed: "); }));
    const std::string& why = s.pages[1].status.message;
    ASSERT_NE(why.find("exceeds the limit"), std::string::npos) << why;
    EXPECT_EQ(canvas_message(), "Render failed: " + view_single::one_line(why));
    // The placeholder box: every line inside it, centred.
    const PaintRecord* box = nullptr;
    // The placeholder box is recognised by its surface fill and its height of 320.
    for (const auto& r : hu.painted.records)
        if (r.kind == PaintRecord::Kind::Rect && r.fill == hu.tokens().surface && r.max.y - r.min.y == 320) box = &r;
    ASSERT_NE(box, nullptr);
    int lines = 0;
    for (const auto& r : hu.painted.records) {
        // Only size-13 texts that lie vertically inside the box are counted as lines of the
        // message.
        if (r.kind != PaintRecord::Kind::Text || r.font_size != 13 || r.min.y < box->min.y || r.max.y > box->max.y)
            continue;
        ++lines;
        EXPECT_GE(r.min.x, box->min.x) << r.text;
        EXPECT_LE(r.max.x, box->max.x) << r.text;
        // Each line is centred on the box within one pixel.
        EXPECT_NEAR((r.min.x + r.max.x) / 2, (box->min.x + box->max.x) / 2, 1.0f) << r.text;
    }
    EXPECT_GE(lines, 2);
}

TEST_F(DocumentView, MetadataWindowSectionsForAPdfAndAJpeg) {
    pdf_fixtures::Builder b;
    b.add_page();
    // The \x01 in the title must be painted as a blank.
    b.info().replaceKey("/Title", QPDFObjectHandle::newUnicodeString("Quarterly \x01report"));
    b.set_xmp("<x:xmpmeta>\n  <dc:creator>Clerk</dc:creator>\n</x:xmpmeta>", false);
    open(write("meta.pdf", b.write()));
    app->single.show_metadata = true;
    settle();
    // The PDF shows the evidence, document, info dictionary and XMP sections.
    for (const char* s : {"EVIDENCE", "PDF DOCUMENT", "INFO DICTIONARY", "XMP METADATA", "Title:"})
        EXPECT_TRUE(painted(s)) << s;
    EXPECT_TRUE(painted("SHA-256: " + app->single.evidence->sha256_hex));
    EXPECT_TRUE(text_starting("PDF version: "));
    // Control characters become blanks, invalid bytes U+FFFD.
    EXPECT_TRUE(painted("Quarterly  report"));
    EXPECT_TRUE(painted("<x:xmpmeta>\n  <dc:creator>Clerk</dc:creator>\n</x:xmpmeta>"));

    // The JPEG gets an EXIF Make tag, which must appear in the window's EXIF section.
    const std::string jpeg = pdf_fixtures::jpeg_with_exif(pdf_fixtures::make_jpeg(64, 48),
                                                          {{"Exif.Image.Make", "Torvanel Cam"}});
    open(write("photo.jpg", jpeg));
    app->single.show_metadata = true;
    settle();
    EXPECT_TRUE(painted("IMAGE"));
    EXPECT_TRUE(painted("Dimensions: 64 x 48 px  \u00B7  Colour: Rgb8"));
    EXPECT_TRUE(painted("EXIF"));
    EXPECT_TRUE(painted("Torvanel Cam"));
    // An image has no PDF section.
    EXPECT_FALSE(painted("PDF DOCUMENT"));
    // The window stays centred; its close box turns the flag off.
    ImGuiWindow* w = ImGui::FindWindowByName("Document metadata");
    ASSERT_TRUE(w);
    // The window is centred on the 1180×780 display at (590,390) and is 560 wide.
    EXPECT_NEAR(w->Pos.x + w->Size.x / 2, 590, 1);
    EXPECT_NEAR(w->Pos.y + w->Size.y / 2, 390, 1);
    EXPECT_EQ(w->Size.x, 560);
    const float bar = ImGui::GetFrameHeight();
    // The close box is at the right end of the title bar: half a frame height in from the right
    // edge plus 2 pixels, at the bar's mid-height.
    click(ImVec2(w->Pos.x + w->Size.x - bar * 0.5f - 2, w->Pos.y + bar * 0.5f));
    EXPECT_FALSE(app->single.show_metadata);
}

TEST_F(DocumentView, EmbeddedImagesAreRecognisedAfterLoadAndAgainWithOcrThis) {
    pdf_fixtures::Builder b;
    auto page = b.add_page();
    // One 64×64 JPEG drawn on a single page gives exactly one embedded object.
    b.draw(page, "/Im0", b.image(pdf_fixtures::make_jpeg(64, 64), QPDFObjectHandle::newName("/DCTDecode"), 64, 64));
    open(write("embedded.pdf", b.write()));
    SingleState& s = app->single;
    ASSERT_EQ(s.embedded.size(), 1u);
    // The load has already started recognising the embedded image, as the status says; the flag
    // reads false afterwards.
    EXPECT_FALSE(s.auto_ocr_embedded);
    EXPECT_EQ(s.status, "Auto-OCR'ing 1 embedded image(s)...");
    ASSERT_TRUE(run_until([&] { return s.embedded[0].status.kind == PageStatus::Kind::Done; }));
    s.show_embedded = true;
    settle();
    EXPECT_TRUE(painted("1 CHILD OBJECTS"));
    EXPECT_TRUE(painted("IMG"));
    // Either the full line with the byte size and type, or at least its "page 1" prefix.
    EXPECT_TRUE(painted("page 1  \u00B7  " + std::to_string(s.embedded[0].object.size_bytes) + " bytes  \u00B7  image/jpeg") ||
                text_starting("page 1  \u00B7  "));
    EXPECT_TRUE(painted("Re-OCR"));
    EXPECT_TRUE(text_starting(fmt::format("{} lines  \u00B7  mean conf ", s.embedded[0].result->lines.size())));

    // "Re-OCR" starts a new job whose result replaces the earlier one.
    s.embedded[0].result->plain_text = "earlier";
    click_text("Re-OCR");
    ASSERT_TRUE(run_until([&] { return s.embedded[0].result->plain_text != "earlier"; }));
    EXPECT_EQ(s.embedded[0].status, PageStatus::done());
}

TEST_F(DocumentView, AnUndecodableImageIsDecodedOnceUntilTheNextLoad) {
    // A real PNG, written and read back, supplies bytes of a known size.
    const std::string png = test_support::read_file([&] {
        const fs::path p = env.file("good.png");
        test_support::write_png(test_support::render_text(120, 60, {{"Hi", 10, 40, 30}}), p);
        return p;
    }());
    // Same size, not an image.
    const fs::path bad = write("bad.png", std::string(png.size(), 'q'));
    open(bad);
    SingleState& s = app->single;
    ASSERT_EQ(s.pages[0].status.kind, PageStatus::Kind::Failed);
    EXPECT_TRUE(s.pages[0].status.message.starts_with("decode: load image: ")) << s.pages[0].status.message;
    // The decode failure is remembered on the UI side.
    ASSERT_TRUE(view_single::image_decode_error(hu.ui(), s));
    // The bytes in memory become a valid image: the remembered failure stands.
    std::copy(png.begin(), png.end(), const_cast<std::uint8_t*>(s.evidence->bytes.data()));
    settle();
    EXPECT_FALSE(s.pages[0].texture);
    EXPECT_TRUE(text_starting("Render failed: decode: load image: "));
    // A new load decodes again.
    open(write("good2.png", png));
    EXPECT_TRUE(app->single.pages[0].texture);
    EXPECT_TRUE(app->single.pages[0].thumbnail);
    EXPECT_EQ(view_single::live_texture_names(hu.ui()),
              (std::vector<std::string>{"single-image-full", "single-image-thumb"}));
}

TEST_F(DocumentView, ThumbnailsOfALongDocumentComeVisibleFirstThenAll) {
    // Loaded without its 240 page images being recognised.
    ASSERT_TRUE(view_single::load_file(*app, write("long.pdf", pdf_fixtures::scanned_document(240))));
    app->single.auto_ocr_embedded = false;
    app->mode = Mode::Document;
    frame();
    SingleState& s = app->single;
    // The cells on screen are asked for first.
    ASSERT_TRUE(run_until([&] { return s.pages[0].thumbnail && s.pages[1].thumbnail && s.pages[2].thumbnail; }));
    // Repaints counted before the rest of the thumbnails arrive. The later check shows the count
    // did not fall back during the wait.
    const int repaints = hu.platform().repaints();
    ASSERT_TRUE(run_until([&] {
        return std::all_of(s.pages.begin(), s.pages.end(), [](const PageEntry& p) { return p.thumbnail.has_value(); });
    }));
    EXPECT_GE(hu.platform().repaints(), repaints);
    const auto names = view_single::live_texture_names(hu.ui());
    // Every one of the 240 thumbnails ends up as a live texture.
    EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("single-thumb-"); }),
              240);
    // The strip's scroll bar lies beside the cells, not over them.
    settle();
    // The strip's child window is found by its identifier inside the full window name.
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(w->Name).find("/thumb-list_") != std::string_view::npos && w->Active) list = w;
    ASSERT_TRUE(list);
    ASSERT_TRUE(list->ScrollbarY);
    const Tokens t = hu.tokens();
    int cells = 0;
    // Cells are the 1-pixel rectangles stroked in border or accent inside the strip's visible
    // span. Each must end before InnerRect's right edge, which excludes the scroll bar's width.
    for (const auto& rec : hu.painted.records)
        if (rec.kind == PaintRecord::Kind::Rect && rec.stroke.width == 1 &&
            (rec.stroke.color == t.border || rec.stroke.color == t.accent) && rec.min.x >= list->Pos.x &&
            rec.max.x <= list->Pos.x + list->Size.x + 1 && rec.max.y > list->Pos.y && rec.min.y < list->InnerRect.Max.y) {
            ++cells;
            EXPECT_LE(rec.max.x, list->InnerRect.Max.x)
                << "a cell under the scroll bar: " << rec.min.x << ".." << rec.max.x << " y " << rec.min.y << " list "
                << list->Pos.x << " + " << list->Size.x;
        }
    EXPECT_GE(cells, 3);
    // A new load frees the old document's textures.
    open(write("two.pdf", two_page_pdf()));
    EXPECT_EQ(view_single::live_texture_names(hu.ui()).size(), 3u);
}

TEST_F(DocumentView, FileHeaderBackLinkAndTextHelpers) {
    struct Size {
        std::uint64_t bytes;
        const char* shown;
    };
    // Below 1024 bytes the count is exact. 1024 bytes is "1 KB" with no decimals, megabytes get
    // one decimal and gigabytes two: 1.5 × 1073741824 gives "1.50 GB".
    for (const Size& c : {Size{1023, "1023 B"}, Size{1024, "1 KB"}, Size{1048576, "1.0 MB"},
                          Size{1073741824ull * 3 / 2, "1.50 GB"}})
        EXPECT_EQ(view_single::format_size(c.bytes), c.shown);
    const std::string hex(64, 'a');
    // A 64-character digest keeps its first 10 and last 6 characters around an ellipsis; a
    // 15-character one is returned whole.
    EXPECT_EQ(view_single::short_digest("0123456789abcdef0123456789abcdef0123456789abcdef0123456789fedcba"),
              "0123456789\u2026fedcba");
    EXPECT_EQ(view_single::short_digest("012345678901234"), "012345678901234");
    // one_line turns tab, newline, DEL and the two-byte C1 control into spaces, and the invalid
    // byte 0xff into U+FFFD.
    EXPECT_EQ(view_single::one_line("a\tb\nc\x7f" "d\xC2\x85" "e\xff"), "a b c d e\uFFFD");
    // multi_line keeps \n and \t, removes the \r of a CRLF, and shows the control byte 0x01 as
    // U+FFFD.
    EXPECT_EQ(view_single::multi_line("a\r\nb\tc\x01"), "a\nb\tc\uFFFD");
    // A file name that is not valid UTF-8 is shown as "(unknown)".
    EXPECT_EQ(view_single::file_name_of(fs::path("/x/\xff.pdf")), "(unknown)");

    const fs::path pdf = write("two.pdf", two_page_pdf());
    open(pdf);
    const auto& ev = *app->single.evidence;
    EXPECT_TRUE(painted(fmt::format("{}  \u00B7  sha256 {}", view_single::format_size(ev.size_bytes),
                                    view_single::short_digest(ev.sha256_hex))));
    // A set return_to adds the back link and the breadcrumb with the file's name.
    app->return_to = Mode::Batch;
    settle();
    EXPECT_TRUE(painted("/  two.pdf"));
    // The back link switches mode and clears return_to, so the link does not come back.
    click_text("\u2190  Back to Batch");
    EXPECT_EQ(app->mode, Mode::Batch);
    EXPECT_FALSE(app->return_to);
}

TEST_F(DocumentView, BoxesOfAnUpscaledRecognitionCoverTheWordsInkOnTheDisplayedPage) {
    open(write("two.pdf", two_page_pdf()));
    SingleState& s = app->single;
    s.use_text_layer = false;
    view_single::preset_apply(Preset::Paragraph, s);  // upscaled twice before recognition
    s.psm = 3;
    s.drop_garbage = false;
    // Nothing is filtered out, so the word "Invoice" stays in the result.
    s.line_drop_threshold = 0;
    s.show_boxes = true;
    s.low_conf_threshold = 101;  // every word is painted
    click_text("Run OCR");
    ASSERT_TRUE(run_until([&] { return s.pages[0].status.kind == PageStatus::Kind::Done; }));
    settle();
    // The page is rendered again at the view's resolution so the ink can be read from pixels,
    // independently of the recognition.
    auto page = pdf_render::render_page_to_rgba(*app->pdfium, s.evidence->bytes, 0, s.dpi);
    ASSERT_TRUE(page);
    // A pixel counts as ink when its red channel is below 100. Coordinates outside the page count
    // as no ink.
    auto dark = [&](std::uint32_t x, std::uint32_t y) {
        return x < page->width && y < page->height && page->data[(std::size_t(y) * page->width + x) * 4] < 100;
    };
    const TextWord* invoice = nullptr;
    for (const auto& l : s.pages[0].result->lines)
        for (const auto& w : l.words)
            if (w.text == "Invoice") invoice = &w;
    ASSERT_TRUE(invoice);
    const Bbox b = invoice->bbox;
    // The ink near the box lies inside it, and the box is not much larger than the ink.
    int inside = 0, near = 0;
    std::uint32_t ix0 = UINT32_MAX, iy0 = UINT32_MAX, ix1 = 0, iy1 = 0;
    // The scan covers the box grown by 15 pixels on every side, clamped at 0. Ink inside the box
    // and ink in that margin are counted separately, and the inside ink's bounding box is tracked.
    for (std::uint32_t y = b.y >= 15 ? b.y - 15 : 0; y < b.y + b.height + 15; ++y)
        for (std::uint32_t x = b.x >= 15 ? b.x - 15 : 0; x < b.x + b.width + 15; ++x) {
            if (!dark(x, y)) continue;
            const bool in = x >= b.x && x < b.x + b.width && y >= b.y && y < b.y + b.height;
            (in ? inside : near)++;
            if (in) ix0 = std::min(ix0, x), iy0 = std::min(iy0, y), ix1 = std::max(ix1, x), iy1 = std::max(iy1, y);
        }
    // Most of the nearby ink must be inside the box: the margin must hold less than one twentieth
    // of it. The box's area must stay below 1.6 times the ink's bounding box, so 100×40 pixels of
    // ink allow at most 6400 px² of box.
    EXPECT_GT(inside, 500);
    EXPECT_LT(near, inside / 20) << "ink outside the box";
    EXPECT_LT(double(b.width) * b.height, 1.6 * double(ix1 - ix0 + 1) * (iy1 - iy0 + 1));
    // The overlay paints that box where the word is displayed.
    const auto canvas = child_rect("page-canvas");
    ASSERT_TRUE(canvas);
    const float z = s.zoom;
    const Tokens t = hu.tokens();
    bool painted_box = false;
    // The word's box is in displayed-page pixels, not in the upscaled image's. Its painted
    // rectangle, with the danger fill at alpha 56, must sit at the canvas corner plus the box
    // times the zoom, within 1.5 pixels.
    for (const auto& rec : hu.painted.records)
        if (rec.kind == PaintRecord::Kind::Rect && rec.fill == t.danger.with_alpha(56) &&
            std::abs(rec.min.x - (canvas->min.x + float(b.x) * z)) < 1.5f &&
            std::abs(rec.max.y - (canvas->min.y + float(b.y + b.height) * z)) < 1.5f)
            painted_box = true;
    EXPECT_TRUE(painted_box);
}

namespace {

// The text-layer line of `page` at `dpi` that holds `needle`.
std::optional<TextLine> layer_line(App& app, std::uint32_t page, std::uint32_t dpi, std::string_view needle) {
    // Two layers of absence: the extraction can fail, or the page can have no text layer. Both
    // give nullopt. The dpi sets the units of the line boxes.
    auto r = pdf_text::try_extract(*app.pdfium, app.single.evidence->bytes, std::uint16_t(page), dpi);
    if (!r || !*r) return std::nullopt;
    for (const auto& l : (*r)->lines)
        if (l.text.find(needle) != std::string::npos) return l;
    return std::nullopt;
}

}  // namespace

TEST_F(DocumentView, SavingATableRefusesTheEvidenceAndTheAuditLogAndNeverBlocksOnAFifo) {
    // A write to a FIFO whose reader has closed would otherwise end the process with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const fs::path pdf = write("two.pdf", two_page_pdf());
    open(pdf);
    text_layer_page(*app, 1);
    ASSERT_FALSE(app->single.pages[1].tables.empty());
    const std::string csv = tables::to_csv(app->single.pages[1].tables[0]);
    ASSERT_TRUE(app->audit);
    const fs::path log = app->audit->path();
    app->single.show_tables = true;
    settle();

    const fs::path link = env.file("evidence-link.csv");
    // A link to the evidence under a name ending in .csv.
    fs::create_symlink(pdf, link);
    struct Case {
        const char* name;
        fs::path target;
        fs::path kept;
    };
    // `target` is what the dialog answers and `kept` is the file whose bytes must stay the same.
    // For the link, that is the evidence it points to.
    for (const Case& c : {Case{"the evidence", pdf, pdf}, Case{"a link to the evidence", link, pdf},
                          Case{"the audit log", log, log}}) {
        const std::string before = test_support::read_file(c.kept);
        dialogs->save_answer = c.target;
        click_text("Save .csv...");
        EXPECT_EQ(test_support::read_file(c.kept), before) << c.name;
        settle();
        // Each refusal shows a note in the tables window.
        const PaintRecord* note = text_starting("CSV failed: refusing to overwrite ");
        EXPECT_TRUE(note) << c.name;
    }
    // The link itself must still be a link, not replaced by a regular file.
    EXPECT_TRUE(fs::is_symlink(link));

    // A FIFO at the target: the window answers at once. Should the save
    // wait for a reader, one comes after 20 s and the test fails.
    const fs::path fifo = env.file("pipe.csv");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::mutex mu;
    std::condition_variable cv;
    bool saved = false;
    std::atomic<bool> unblocked{false};
    // If the save has not finished after 20 seconds, this thread opens the FIFO for reading. That
    // frees a writer stuck opening it, so the test fails instead of hanging. The 200 ms pause lets
    // that writer run before the reader goes away.
    std::thread rescue([&] {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, std::chrono::seconds(20), [&] { return saved; })) return;
        unblocked = true;
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (fd >= 0) ::close(fd);
    });
    dialogs->save_answer = fifo;
    // Runs on this thread; the rescue thread stays idle while this call returns promptly.
    click_text("Save .csv...");
    {
        // Set under the mutex so that the rescue thread's wait_for predicate sees it.
        std::lock_guard lock(mu);
        saved = true;
    }
    cv.notify_all();
    rescue.join();
    EXPECT_FALSE(unblocked) << "the save waited on the FIFO";
    settle();
    // Either the FIFO is left in place and a failure note shows, or the path became a regular file
    // that holds the whole CSV.
    if (fs::is_fifo(fifo)) EXPECT_TRUE(text_starting("CSV failed: "));
    else EXPECT_EQ(test_support::read_file(fifo), csv);

    // A plain file is written whole and the note goes.
    const fs::path out = env.file("saved.csv");
    dialogs->save_answer = out;
    click_text("Save .csv...");
    EXPECT_EQ(test_support::read_file(out), csv);
    settle();
    // A save that succeeds removes the earlier failure note.
    EXPECT_FALSE(text_starting("CSV failed: "));
}

// Each of the program's own files and the evidence under a new name or a
// second one is refused, unchanged; a save that goes through says where
// the table went, and a missing save dialog says so.
TEST_F(DocumentView, SavingATableRefusesTheProgramsFilesAndTheRenamedEvidenceAndSaysWhereItWent) {
    const fs::path pdf = write("case.pdf", two_page_pdf());
    open(pdf);
    text_layer_page(*app, 1);
    ASSERT_FALSE(app->single.pages[1].tables.empty());
    const std::string csv = tables::to_csv(app->single.pages[1].tables[0]);
    app->single.show_tables = true;
    settle();

    // Renamed after opening and given a second name. The evidence must be recognised as the same
    // file under both new names.
    const fs::path renamed = env.file("renamed.pdf"), hard = env.file("second-name.pdf");
    fs::rename(pdf, renamed);
    fs::create_hard_link(renamed, hard);
    const fs::path logs = app->audit->path().parent_path();
    // Files beside the audit log with names the refusal must cover. Their contents need not be
    // valid.
    const fs::path broken = logs / "audit.jsonl.broken-1700000000000", recovery = logs / "audit-recovery.log";
    test_support::write_file(broken, "{\"sequence\":1,\"timest");
    test_support::write_file(recovery, "1700000000000 corrupt-tail-quarantined original=a moved_to=b\n");
    // Writes a line so the debug log exists and can be picked in the dialog.
    dbg_log("a line in the debug log");
    const fs::path settings = torvanel_config_dir() / "settings.ini";
    fs::create_directories(settings.parent_path());
    test_support::write_file(settings, "timezone = UTC\n");
    struct Case {
        const char* name;
        fs::path target, same_as;
    };
    // `same_as` is the path the refusal names. For the renamed file and its hard link it is the
    // path the evidence was opened from.
    for (const Case& c : {Case{"quarantined log", broken, broken}, Case{"recovery file", recovery, recovery},
                          Case{"debug log", dbg_log_path(), dbg_log_path()}, Case{"settings", settings, settings},
                          Case{"evidence renamed after opening", renamed, pdf},
                          Case{"a hard link to it", hard, pdf}}) {
        SCOPED_TRACE(c.name);
        const std::string before = test_support::read_file(c.target);
        dialogs->save_answer = c.target;
        // An unchanged inode shows the file was neither replaced nor written through a new file
        // renamed over it.
        struct stat was {};
        ASSERT_EQ(::stat(c.target.c_str(), &was), 0);
        click_text("Save .csv...");
        struct stat is {};
        ASSERT_EQ(::stat(c.target.c_str(), &is), 0);
        EXPECT_EQ(is.st_ino, was.st_ino);
        // The debug log goes on growing meanwhile.
        if (c.target == dbg_log_path())
            EXPECT_TRUE(test_support::read_file(c.target).starts_with(before));
        else
            EXPECT_EQ(test_support::read_file(c.target), before);
        // The message names the picked path and the path it was found to be the same file as.
        const std::string line = fmt::format("CSV failed: refusing to overwrite {}: it is the same file as {}",
                                             c.target.string(), c.same_as.string());
        EXPECT_EQ(app->single.table_save_error, line);
        settle();
        EXPECT_TRUE(text_starting("CSV failed: refusing to overwrite "));
    }
    // Both names of the evidence still point to one file.
    EXPECT_EQ(fs::hard_link_count(renamed), 2u);

    const fs::path out = env.file("table.csv");
    dialogs->save_answer = out;
    click_text("Save .csv...");
    ASSERT_EQ(test_support::read_file(out), csv);
    // A save that succeeds reports the path, its size in KB and a short hash of the CSV, both in
    // the tables window and in the app's status.
    const std::string went = fmt::format("CSV -> {} ({} KB, sha256 {})", out.string(), view_export::size_kb(csv.size()),
                                         view_export::short_sha(sha256_hex(std::string_view(csv))));
    EXPECT_EQ(app->single.table_save_result, went);
    EXPECT_EQ(app->status, went);
    settle();
    EXPECT_TRUE(text_starting("CSV -> "));
    EXPECT_FALSE(text_starting("CSV failed: "));

    // Without a dialog service the save fails with kNoDialog, and any earlier success line is
    // cleared.
    app->dialogs.reset();
    click_text("Save .csv...");
    const std::string none = fmt::format("CSV failed: {}", view_export::kNoDialog);
    EXPECT_EQ(app->single.table_save_error, none);
    EXPECT_FALSE(app->single.table_save_result);
    settle();
    EXPECT_TRUE(text_starting("CSV failed: no save dialog"));
    EXPECT_FALSE(text_starting("CSV -> "));
}

TEST_F(DocumentView, ARegionDrawnBeforeADpiChangeReadsItsTextAtTheNewDpi) {
    open(write("two.pdf", two_page_pdf()));
    SingleState& s = app->single;
    s.use_text_layer = false;
    // Drawn around "Invoice 2041" on the page shown at 300 dpi.
    const auto line = layer_line(*app, 0, 300, "Invoice");
    ASSERT_TRUE(line);
    const Bbox b = line->bbox;
    // 12 pixels of margin around the line.
    s.rois = {RoiRect{b.x - 12, b.y - 12, b.width + 24, b.height + 24, 0}};
    ASSERT_EQ(s.pages[0].texture->width, 2550u);

    // 2550 pixels at 300 dpi become 2550 × 200 / 300 = 1700 at the new resolution.
    s.dpi = 200;
    settled();
    // The page is shown at the new resolution and the region follows it.
    ASSERT_TRUE(s.pages[0].texture);
    EXPECT_EQ(s.pages[0].texture->width, 1700u);
    ASSERT_EQ(s.rois.size(), 1u);
    const RoiRect roi = s.rois[0];
    // The region is scaled by 2/3 together with the page. An x of 288 becomes 192, within one
    // pixel.
    EXPECT_NEAR(double(roi.x), (b.x - 12) * 2.0 / 3, 1.0);
    EXPECT_NEAR(double(roi.y), (b.y - 12) * 2.0 / 3, 1.0);
    EXPECT_NEAR(double(roi.height), (b.height + 24) * 2.0 / 3, 1.0);

    // Started directly for page 0, with the stored region.
    view_single::spawn_ocr(*app, hu.ui(), {0}, {});
    ASSERT_TRUE(run_until([&] {
        const auto k = s.pages[0].status.kind;
        return k == PageStatus::Kind::Done || k == PageStatus::Kind::Failed;
    }));
    ASSERT_EQ(s.pages[0].status, PageStatus::done()) << s.pages[0].status.message;
    const OcrPageResult& r = *s.pages[0].result;
    EXPECT_EQ(r.engine, "tesseract-roi");
    EXPECT_NE(r.plain_text.find("Invoice 2041"), std::string::npos) << r.plain_text;
    EXPECT_EQ(r.plain_text.find("Shipment"), std::string::npos) << r.plain_text;
    // Every word found lies inside the region's left edge and bottom.
    for (const auto& l : r.lines)
        for (const auto& w : l.words) {
            EXPECT_GE(w.bbox.x, roi.x) << w.text;
            EXPECT_LE(w.bbox.y + w.bbox.height, roi.y + roi.height) << w.text;
        }
}

TEST_F(DocumentView, BoxesOfAFileOpenedFromABatchAtAnotherDpiSitOnTheirText) {
    const fs::path pdf = write("two.pdf", two_page_pdf());
    open(pdf);
    // The batch recognised the file at 200 dpi; the view shows it at 300.
    const auto at200 = pdf_text::try_extract(*app->pdfium, app->single.evidence->bytes, 0, 200);
    ASSERT_TRUE(at200 && *at200);
    BatchFile file;
    file.path = pdf;
    file.status = FileStatus::Done;
    file.sha256 = app->single.evidence->sha256_hex;
    file.pages = {**at200};
    app->batch.files.push_back(std::move(file));
    // run_dpi gives the units of the batch's boxes, so the view can scale them to its own 300 dpi:
    // a factor of 1.5.
    app->batch.run_dpi = 200;
    app->mode = Mode::Batch;
    view_batch::open_batch_file_in_document(*app, hu.ui(), 0);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    ASSERT_EQ(app->mode, Mode::Document) << app->status;
    SingleState& s = app->single;
    // Opening from the batch keeps the view at its own resolution.
    ASSERT_EQ(s.dpi, 300u);
    s.show_boxes = true;
    settled();

    const auto line = layer_line(*app, 0, 300, "Invoice");
    ASSERT_TRUE(line);
    const auto canvas = child_rect("page-canvas");
    ASSERT_TRUE(canvas);
    const float z = s.zoom;
    const Tokens t = hu.tokens();
    const PaintRecord* box = nullptr;
    // The line's box is the 1-pixel accent stroke whose top sits within 2 pixels of the 300 dpi
    // box mapped onto the canvas.
    for (const auto& rec : hu.painted.records)
        if (rec.kind == PaintRecord::Kind::Rect && rec.stroke == Stroke{1, t.accent} &&
            std::abs(rec.min.y - (canvas->min.y + float(line->bbox.y) * z)) < 2.0f)
            box = &rec;
    ASSERT_TRUE(box) << "no line box where the line is shown";
    EXPECT_NEAR(box->min.x, canvas->min.x + float(line->bbox.x) * z, 2.0f);
    EXPECT_NEAR(box->max.x, canvas->min.x + float(line->bbox.x + line->bbox.width) * z, 2.0f);
    EXPECT_NEAR(box->max.y, canvas->min.y + float(line->bbox.y + line->bbox.height) * z, 2.0f);
}

TEST_F(DocumentView, TheResultsTextWrapsInOneScrollAreaAndCopiesWhatIsSelected) {
    open(write("two.pdf", two_page_pdf()));
    SingleState& s = app->single;
    OcrPageResult r;
    r.engine = "tesseract";
    r.mean_confidence = 90;
    // A 600-character line, far wider than the results panel.
    const std::string longest(600, 'w');
    r.plain_text = "Invoice 2041\n" + longest + "\nlast line\n";
    s.pages[0].result = r;
    s.pages[0].status = PageStatus::done();
    settle();
    // The three lines are painted as one record, so the selection below is measured against its
    // rectangle.
    const PaintRecord* box = hu.painted.find_text(r.plain_text);
    ASSERT_TRUE(box);
    // The long line is wrapped: taller than three lines, nothing to scroll sideways.
    ImGuiWindow* view = nullptr;
    // The results text's child window, found by its identifier in the full name.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string_view(w->Name).find("/##results-text_") != std::string_view::npos && w->Active) view = w;
    ASSERT_TRUE(view);
    // Line height is the body font size times 1.3, rounded. Three lines of text filling more than
    // five line heights shows the long line wrapped.
    const float line_h = std::round(hu.tokens().font_body * 1.3f);
    const float content_h = view->DC.CursorMaxPos.y - view->DC.CursorStartPos.y;
    EXPECT_GT(content_h, 5 * line_h) << view->Name << " " << view->Size.y << " " << view->ScrollMax.y;
    // No sideways scrolling and no horizontal bar, and the panel ends inside the 1180-pixel
    // window.
    EXPECT_EQ(view->ScrollMax.x, 0.0f);
    EXPECT_FALSE(view->ScrollbarX);
    EXPECT_LT(view->Pos.x + view->Size.x, 1180.0f);

    // Dragging over the first line and Ctrl+C copy exactly that line.
    const ImVec2 start(box->min.x + 6, box->min.y + 4 + line_h * 0.5f);
    const ImVec2 end(box->max.x - 20, start.y);
    hu.move_to(start);
    hu.press();
    frame();
    hu.move_to(end);
    frame();
    hu.release();
    frame();
    ImGuiIO& io = ImGui::GetIO();
    // Ctrl+C goes through the key map and key array. The keys are released in the next frame so
    // the copy happens once.
    io.KeyMap[ImGuiKey_C] = 'C';
    io.KeyCtrl = true;
    io.KeysDown['C'] = true;
    frame();
    io.KeysDown['C'] = false;
    io.KeyCtrl = false;
    frame();
    ASSERT_FALSE(hu.platform().clipboard_writes().empty());
    // Only the first line is copied, without its line break.
    EXPECT_EQ(hu.platform().clipboard_writes().back(), "Invoice 2041");
}

TEST_F(DocumentView, APageChangeDrawsItsPlaceholderAtOnceAndThePageLater) {
    // Six pages that each draw the same full-size 2550×3300 scan.
    const std::string jpeg = pdf_fixtures::make_jpeg(2550, 3300);
    std::vector<pdf_fixtures::ScanPage> scans(6, pdf_fixtures::ScanPage{jpeg, 2550, 3300});
    open(write("six.pdf", pdf_fixtures::image_only_pdf(scans)));
    SingleState& s = app->single;
    ASSERT_TRUE(s.pages[0].texture);
    ASSERT_EQ(s.pages[0].texture->width, 2550u);

    // The frame after the change is drawn without the page, which comes later.
    s.current_page = 2;
    frame();
    EXPECT_FALSE(s.pages[2].texture);
    EXPECT_TRUE(painted("Rendering page 3..."));
    // Once the image has arrived, the next frame stops drawing the placeholder.
    ASSERT_TRUE(run_until([&] { return s.pages[2].texture.has_value(); }));
    frame();
    EXPECT_FALSE(painted("Rendering page 3..."));

    // A later change supersedes the page asked before; the one left is no failure.
    s.current_page = 3;
    frame();
    s.current_page = 4;
    frame();
    EXPECT_TRUE(painted("Rendering page 5..."));
    ASSERT_TRUE(run_until([&] { return s.pages[4].texture.has_value(); }));
    ASSERT_TRUE(test_support::frames_until_settled(*app, [this] { frame(); }));
    // Dropping the superseded request must neither mark that page failed nor leave a render
    // failure on it.
    EXPECT_NE(s.pages[3].status.kind, PageStatus::Kind::Failed) << s.pages[3].status.message;
    EXPECT_FALSE(s.pages[3].render_failure);
}

TEST_F(DocumentView, APageThatCannotRenderIsAskedOnceUntilTheResolutionChanges) {
    // Render errors are counted in the debug log by their message.
    const fs::path log_path = temp_files::temp_dir() / "torvanel-ocr-debug.log";
    auto render_errors = [&] {
        const std::string log = fs::exists(log_path) ? test_support::read_file(log_path) : "";
        std::size_t n = 0;
        for (std::size_t at = log.find("ensure_rendered_full: render error"); at != std::string::npos;
             at = log.find("ensure_rendered_full: render error", at + 1))
            ++n;
        return n;
    };
    // The log outlives each test, so only the growth from this baseline is compared.
    const std::size_t before = render_errors();
    // 200 inches square: its bitmap at 300 or 200 dpi is refused.
    pdf_builder::Page huge{14400, 14400, {{"Vast", 72, 700, 28}}, {}, {}};
    open(write("huge.pdf", pdf_builder::build({huge})));
    SingleState& s = app->single;
    // Twenty frames and more, yet exactly one error is logged: the failure is remembered, not
    // asked again each frame.
    for (int i = 0; i < 20; ++i) frame();
    ASSERT_TRUE(test_support::frames_until_settled(*app, [this] { frame(); }));
    ASSERT_EQ(s.pages[0].status.kind, PageStatus::Kind::Failed);
    EXPECT_TRUE(s.pages[0].status.message.starts_with("render: ")) << s.pages[0].status.message;
    EXPECT_TRUE(text_starting("Render failed: render: "));
    EXPECT_EQ(render_errors(), before + 1);
    // The thumbnail, 120 pixels wide, renders.
    EXPECT_TRUE(s.pages[0].thumbnail);

    // Another resolution is asked again, once.
    s.dpi = 200;
    for (int i = 0; i < 20; ++i) frame();
    ASSERT_TRUE(test_support::frames_until_settled(*app, [this] { frame(); }));
    EXPECT_EQ(render_errors(), before + 2);
    EXPECT_TRUE(text_starting("Render failed: render: "));
}

// A page whose image cannot be made, with no recognition asked, says that
// it could not be shown; a recognition that then fails says so.
TEST_F(DocumentView, APageThatCannotBeShownIsNoFailedRecognition) {
    pdf_builder::Page huge{14400, 14400, {{"Vast", 72, 700, 28}}, {}, {}};
    open(write("huge.pdf", pdf_builder::build({pdf_builder::us_letter({{"Small", 72, 700, 28}}), huge})));
    SingleState& s = app->single;
    s.current_page = 1;
    ASSERT_TRUE(run_until([&] { return s.pages[1].status.kind == PageStatus::Kind::Failed; }));
    settle();
    const std::string why = s.pages[1].status.message;
    // The failure comes from rendering, not from recognition.
    ASSERT_TRUE(why.starts_with("render: ")) << why;
    // Without a recognition asked, the page says it could not be shown, not that OCR failed.
    EXPECT_TRUE(painted("Page 2 could not be shown: " + view_single::multi_line(view_single::truncate(why, 200))));
    EXPECT_FALSE(text_starting("OCR failed: "));

    // Shown at a resolution it fits: nothing failed any more.
    s.dpi = 36;
    ASSERT_TRUE(run_until([&] { return s.pages[1].texture.has_value(); }));
    settle();
    EXPECT_EQ(s.pages[1].status, PageStatus::queued());
    EXPECT_TRUE(painted("Click Run OCR to begin."));
    // Back at 300 dpi the render fails again.
    s.dpi = 300;
    ASSERT_TRUE(run_until([&] { return s.pages[1].status.kind == PageStatus::Kind::Failed; }));
    settle();
    EXPECT_TRUE(text_starting("Page 2 could not be shown: render: "));

    // Asked to recognise it, the engine's run fails on the same page.
    turn_text_layer_off();
    click_text("Run OCR");
    ASSERT_TRUE(run_until([&] { return s.in_flight == 0 && s.pages[1].status.kind == PageStatus::Kind::Failed; }));
    settle();
    const std::string failed = s.pages[1].status.message;
    // Now the recognition's failure is shown in place of the "could not be shown" line.
    EXPECT_TRUE(painted("OCR failed: " + view_single::multi_line(view_single::truncate(failed, 200)))) << failed;
    EXPECT_FALSE(text_starting("Page 2 could not be shown: "));
}

TEST_F(DocumentView, AFailedOpenIsShownOverTheDocumentStillOpen) {
    open(write("two.pdf", two_page_pdf()));
    const std::string sha = app->single.evidence->sha256_hex;
    // Encrypted with a user password, so opening it fails.
    const fs::path locked = write("locked.pdf", pdf_builder::build({pdf_builder::us_letter({{"Secret", 72, 700, 20}})},
                                                                   pdf_builder::WriteOptions::encrypted("user", "owner")));
    open_path(*app, hu.ui(), locked);
    ASSERT_TRUE(test_support::frames_until_settled(*app, [this] { frame(); }));
    settle();
    // The status names the path and then a non-empty cause.
    const std::string prefix = "Could not open " + locked.string() + ": ";
    ASSERT_TRUE(app->status.starts_with(prefix)) << app->status;
    EXPECT_GT(app->status.size(), prefix.size());
    // In the document view, with the cause, over the document still usable.
    EXPECT_TRUE(painted(app->status));
    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_EQ(app->single.evidence->sha256_hex, sha);
    EXPECT_TRUE(painted("2 pages"));
    EXPECT_TRUE(app->single.pages[0].texture);

    // The next open that works clears it.
    open(write("again.pdf", two_page_pdf()));
    // A successful open clears the notice and its painted text.
    EXPECT_FALSE(app->open_notice);
    EXPECT_FALSE(text_starting("Could not open "));
}
