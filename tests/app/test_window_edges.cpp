// Every view of the program drawn by OpenGL under a private Xvfb at
// 1180 x 780 and at the smallest window, 900 x 600, dark and light, with
// its floating windows open: the pictures stay in <build>/artifacts; every
// floating window lies inside the program's window, and the document's
// toolbar stays one row at 1180 with many tables found.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "app/app.hpp"
#include "app_window.hpp"
#include "headless_frames.hpp"
#include "pdf_builder.hpp"
#include "private_folders.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using toolkit::PaintRecord;

namespace {

using ui_test::artifacts;

// Fixture that starts a private Xvfb, opens the program's window at a chosen size, draws frames by
// hand and photographs views, keeping what the last frame painted and its pixels for checks.
class WindowEdges : public ui_test::AppWindowTest {
protected:
    ui_test::DriverAllocations driver;
    std::unique_ptr<test_support::PrivateFolders> folders;
    toolkit::PaintRecorder painted;
    // RGBA bytes of the last picture, four per pixel in rows from the top; filled only by shoot(),
    // so at() reads the theme just photographed.
    std::vector<std::uint8_t> px;

    void SetUp() override {
        // When Xvfb cannot start, the test body is skipped, so `folders` is never used while still
        // null.
        if (auto err = ui_test::Xvfb::start(xvfb)) GTEST_SKIP() << "no Xvfb: " << *err;
        folders = std::make_unique<test_support::PrivateFolders>();
    }
    void open_window(int w, int h) { AppWindowTest::open_window(w, h, *test_support::lasting_platform()); }
    // Each frame clears the paint records first, so lookups afterwards see only the last frame
    // drawn.
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            painted.clear();
            // The current theme's background is passed with the update, so a theme switch changes
            // it on the next frame.
            win->frame(*ui, [&] { app->update(*ui); }, theme::tokens(app->light_theme).bg);
        }
    }
    // Draws frames 10 ms apart until `done` holds, for up to 120 s; on timeout it returns false
    // without drawing more.
    bool frames_until(const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            frames(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Two more frames so the state just reached is painted and recorded before the caller
        // looks.
        frames(2);
        return true;
    }
    const PaintRecord* text(std::string_view s) const { return painted.find_text(s); }

    // The picture of one view in both themes; every floating window inside.
    void shoot(const std::string& view, const std::function<void(bool light)>& check = {}) {
        // Dark first, then light; four frames let the new theme reach every panel before the
        // picture is taken.
        for (const bool light : {false, true}) {
            app->light_theme = light;
            frames(4);
            const std::string name =
                fmt::format("edges-{}-{}-{}x{}.png", view, light ? "light" : "dark", win->width(), win->height());
            ASSERT_TRUE(ui_test::save_png(*win, artifacts() / name)) << name;
            px = win->read_pixels();
            // Only active top-level windows are checked; each must fit between 0 and the window's
            // width and height.
            for (const ImGuiWindow* w : GImGui->Windows) {
                // The panels under the floating windows are left out.
                if ((w->Flags & (ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Tooltip |
                                 ImGuiWindowFlags_NoBringToFrontOnFocus)) ||
                    !w->Active)
                    continue;
                EXPECT_GE(w->Pos.x, 0) << name << ": " << w->Name;
                EXPECT_GE(w->Pos.y, 0) << name << ": " << w->Name;
                EXPECT_LE(w->Pos.x + w->Size.x, float(win->width())) << name << ": " << w->Name;
                EXPECT_LE(w->Pos.y + w->Size.y, float(win->height())) << name << ": " << w->Name;
            }
            // The check runs after the pixels and records are taken, so it can use at() and text()
            // for this theme.
            if (check) check(light);
        }
        // Back to dark so the next view starts from the same theme.
        app->light_theme = false;
    }
    Color32 at(int x, int y) const {
        // For example x = 10, y = 2 at width 1180 gives (2 * 1180 + 10) * 4 = 9480; the alpha byte
        // at i + 3 is not read.
        const std::size_t i = (std::size_t(y) * std::size_t(win->width()) + std::size_t(x)) * 4;
        return Color32::rgb(px[i], px[i + 1], px[i + 2]);
    }
};

std::string document_pdf() {
    using pdf_builder::Text;
    // The first page is letter size with a heading and one line of text.
    const pdf_builder::Page first = pdf_builder::us_letter({Text{"Invoice 2041", 72, 700, 28},
                                                            Text{"Shipment received in good order", 72, 640, 18}});
    // 200 inches square: its bitmap at 300 dpi is refused.
    const pdf_builder::Page huge{14400, 14400, {Text{"Too large", 72, 700, 28}}, {}, {}};
    // The second page, 14400 points at 72 to the inch, is 60000 pixels square at 300 dpi.
    return pdf_builder::build({first, huge});
}

}  // namespace

TEST_F(WindowEdges, EveryViewAndWindowAtBothSizesAndThemes) {
    const fs::path pdf = folders->files() / "scan_rechnung_color3_2024-11-05_buchhaltung.pdf";
    test_support::write_file(pdf, document_pdf());
    const fs::path batch = folders->files() / "batch";
    fs::create_directories(batch);
    // Each file holds only "x", so none of them is a real image or PDF.
    for (const char* n : {"scan_rechnung_color3_2024-11-05_buchhaltung.jpg", "scan_rechnung_color3_2024-11-05_buchhaltung.pdf",
                          "damaged.pdf", "memo.png"})
        test_support::write_file(batch / n, "x");

    // The window is opened afresh at each size, so every view is drawn at both.
    for (const auto [w, h] : {std::pair{1180, 780}, std::pair{900, 600}}) {
        SCOPED_TRACE(fmt::format("{}x{}", w, h));
        open_window(w, h);
        frames(3);
        shoot("home");

        // The document, with many tables found on its first page.
        open_path(*app, *ui, pdf);
        ASSERT_TRUE(frames_until([&] { return !app->opening; }));
        // On any other mode the status is shown, since it carries the reason the open failed.
        ASSERT_EQ(app->mode, Mode::Document) << app->status;
        ASSERT_TRUE(frames_until([&] { return bool(app->single.pages[0].texture); }));
        // 44 tables, set by hand, give the toolbar its longest label, "Tables (44)".
        app->single.pages[0].tables.resize(44);
        shoot("document", [&](bool light) {
            const PaintRecord* tables = text("Tables (44)");
            const PaintRecord* zoom_out = nullptr;
            // The loop keeps the last "Fit width" record drawn in the frame.
            for (const auto& r : painted.records)
                if (r.kind == PaintRecord::Kind::Text && r.text == "Fit width") zoom_out = &r;
            ASSERT_TRUE(tables && zoom_out);
            // The same top edge means both labels sit in one row; at 900 the toolbar may wrap, so
            // only 1180 is checked.
            if (w == 1180) EXPECT_EQ(tables->min.y, zoom_out->min.y) << "the toolbar wraps";
            // The page's edge: a line darker than the column's fill around the white sheet.
            const Tokens t = theme::tokens(light);
            const ImGuiWindow* canvas = nullptr;
            for (const ImGuiWindow* cw : GImGui->Windows)
                if (std::string_view(cw->Name).find("page-canvas") != std::string_view::npos && cw->Active) canvas = cw;
            ASSERT_NE(canvas, nullptr);
            // Scans one row 120 px below the canvas's top, from its left edge to the first pure
            // white pixel; the pixel just left of it is taken as the page's edge.
            const int y = int(canvas->Pos.y + 120);
            int x = int(canvas->Pos.x);
            while (x < int(canvas->Pos.x + canvas->Size.x) && at(x, y) != Color32::white()) ++x;
            ASSERT_LT(x, int(canvas->Pos.x + canvas->Size.x)) << "no white page";
            const Color32 edge = at(x - 1, y);
            // Brightness here is the plain sum of the three channels; the edge must be at least 60
            // below the fill, checked only in the light theme.
            const int lum_edge = edge.r + edge.g + edge.b, lum_bg = t.bg.r + t.bg.g + t.bg.b;
            if (light) EXPECT_LT(lum_edge, lum_bg - 60) << "the sheet's edge is hardly seen on the light fill";
        });
        // Each pair names a panel's flag as a member pointer; all three are cleared, then one set,
        // so each picture shows one panel alone.
        for (auto [flag, view] : {std::pair{&SingleState::show_metadata, "metadata"},
                                  std::pair{&SingleState::show_embedded, "embedded"},
                                  std::pair{&SingleState::show_tables, "tables"}}) {
            app->single.show_metadata = app->single.show_embedded = app->single.show_tables = false;
            app->single.*flag = true;
            shoot(view);
        }
        app->single.show_tables = false;

        // The refused page: the reason wrapped inside the page area.
        app->single.current_page = 1;
        ASSERT_TRUE(frames_until([&] { return app->single.pages[1].status.kind == PageStatus::Kind::Failed; }));
        shoot("refused-page", [&](bool) {
            const PaintRecord* box = nullptr;
            for (const auto& r : painted.records)
                if (r.kind == PaintRecord::Kind::Rect && r.max.y - r.min.y == 320) box = &r;
            ASSERT_NE(box, nullptr);
            bool first = false;
            for (const auto& r : painted.records) {
                // Only 13 px text lying wholly within the box's height is checked, and each such
                // line must also lie within its width.
                if (r.kind != PaintRecord::Kind::Text || r.font_size != 13 || r.min.y < box->min.y || r.max.y > box->max.y)
                    continue;
                first = first || r.text.starts_with("Render failed: ");
                EXPECT_GE(r.min.x, box->min.x) << r.text;
                EXPECT_LE(r.max.x, box->max.x) << r.text;
            }
            EXPECT_TRUE(first);
        });

        // The engine window and the About window over the document.
        app->engine_window_open = true;
        shoot("engine");
        app->engine_window_open = false;
        app->about.open = true;
        shoot("about");
        app->about.open = false;
        // Two frames after the About window closes, before the batch is opened.
        frames(2);

        // The batch: two names that differ at their ends, a damaged PDF failed.
        open_folder(*app, *ui, batch);
        ASSERT_EQ(app->mode, Mode::Batch) << app->status;
        // The damaged file is marked failed by hand, with its note and the failed count, then the
        // display is rebuilt so the batch view shows it.
        for (BatchFile& f : app->batch.files)
            if (f.path.filename() == "damaged.pdf") {
                f.status = FileStatus::Failed;
                f.note = "load pdf: pdfium error 3 (file not in PDF format or corrupted)";
                app->batch.failed = 1;
            }
        app->batch.rebuild_display();
        shoot("batch");

        // The language packs, filtered to nothing.
        open_language_modal(*app);
        // A search that matches no pack, so the empty-result line must be drawn.
        app->language_modal.search = "no such language";
        shoot("language-packs", [&](bool) { EXPECT_TRUE(text("No language matches")); });
        app->language_modal.open = false;

        app->mode = Mode::Export;
        shoot("export");
    }
}

// A signing key that the installation names but that others may read: the
// start screen's line saying why the log is unsigned shows whole, in the
// warning colour, inside the central panel at both sizes, however long the
// key file's path.
TEST_F(WindowEdges, TheUnsignedAuditLineShowsWholeOnTheStartScreen) {
    // A deep path, so the line naming the key file is long and must wrap.
    const fs::path key =
        folders->root / "workstation-07" / "installation" / "etc" / "torvanel" / "audit-signing.key";
    fs::create_directories(key.parent_path());
    // The key is 64 letters and a newline, written with mode 0644 so others may read it.
    test_support::write_file(key, std::string(64, 'a') + "\n", 0644);
    test_support::write_file(folders->root / "ocr.ini", "AUDIT_SIGNING_KEY_FILE = " + key.string() + "\n");
    folders->set("TORVANEL_INSTALLATION", folders->root / "ocr.ini");
    for (const auto [w, h] : {std::pair{1180, 780}, std::pair{900, 600}}) {
        SCOPED_TRACE(fmt::format("{}x{}", w, h));
        open_window(w, h);
        // The unsigned reason is known once the window opens, before any frame is drawn.
        ASSERT_TRUE(app->audit_unsigned);
        frames(3);
        shoot("home-unsigned", [&](bool light) {
            const Tokens t = theme::tokens(light);
            const PaintRecord* footer = nullptr;
            std::vector<const PaintRecord*> lines;
            for (const auto& r : painted.records) {
                if (r.kind != PaintRecord::Kind::Text) continue;
                // The footer shows the same reason after a spaced middle dot.
                if (r.text == "  \u00B7  " + *app->audit_unsigned) footer = &r;
                // Lines drawn in the warning colour at body size are taken as the wrapped reason;
                // joined with single spaces they must equal it, so no word is lost.
                if (r.fill == t.warning && r.font_size == t.font_body) lines.push_back(&r);
            }
            ASSERT_TRUE(footer);
            ASSERT_FALSE(lines.empty());
            std::string shown;
            for (const PaintRecord* r : lines) {
                shown += (shown.empty() ? "" : " ") + r->text;
                // 52 px is where the central panel begins to the right of the rail.
                EXPECT_GE(r->min.x, 52.0f) << r->text;  // right of the rail
                EXPECT_LE(r->max.x, float(w)) << r->text;
                // Drawn there: pixels nearer the warning colour than the fill.
                const auto dist = [](Color32 a, Color32 b) {
                    // Distance between two colours as the sum of their channel differences.
                    return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b);
                };
                int warm = 0;
                for (int y = int(r->min.y); y < int(r->max.y); ++y)
                    for (int x = int(r->min.x); x < int(r->max.x); ++x)
                        if (dist(at(x, y), t.warning) < dist(at(x, y), t.bg)) ++warm;
                // More than 20 pixels inside each line's box must be nearer the warning colour
                // than the fill, so the text is really on screen and not only recorded.
                EXPECT_GT(warm, 20) << r->text;
            }
            EXPECT_EQ(shown, *app->audit_unsigned);
        });
    }
}
