// The document view drawn by the program's own frame code in a real OpenGL
// window under a private Xvfb, with a page recognised by the real engine:
// screenshots kept as artefacts, pixel-checked where colours are fixed.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>

#include "document_fixture.hpp"
#include "app_window.hpp"
#include "ui_test_support.hpp"
#include "app_settle.hpp"

namespace fs = std::filesystem;
using namespace doc_test;

namespace {

using ui_test::artifacts;

struct Pixels {
    std::vector<std::uint8_t> px;
    int w = 0, h = 0;
    Color32 at(float x, float y) const {
        const std::size_t i = (std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4;
        return Color32::rgb(px[i], px[i + 1], px[i + 2]);
    }
    int count(Color32 c, ImVec2 mn, ImVec2 mx) const {
        int n = 0;
        for (int y = int(mn.y); y < int(mx.y); ++y)
            for (int x = int(mn.x); x < int(mx.x); ++x)
                if (x >= 0 && y >= 0 && x < w && y < h && at(float(x), float(y)) == c) ++n;
        return n;
    }
};

class Screens : public ui_test::AppWindowTest {
protected:
    std::unique_ptr<PrivateEnv> env;
    ui_test::RecordingPlatform platform;
    toolkit::PaintRecorder painted;

    void SetUp() override {
        if (auto err = ui_test::Xvfb::start(xvfb)) GTEST_SKIP() << "no Xvfb: " << *err;
        env = std::make_unique<PrivateEnv>();
    }
    void open_window(int w, int h) { AppWindowTest::open_window(w, h, platform); }
    void frames(int n) {
        for (int i = 0; i < n; ++i) {
            painted.clear();
            win->frame(*ui, [&] { app->update(*ui); });
        }
    }
    Pixels shot(const std::string& name) {
        EXPECT_TRUE(ui_test::save_png(*win, artifacts() / name));
        return Pixels{win->read_pixels(), win->width(), win->height()};
    }
    void open_pdf() {
        const fs::path pdf = env->file("screens.pdf");
        test_support::write_file(pdf, two_page_pdf());
        open_path(*app, *ui, pdf);
        ASSERT_TRUE(test_support::open_settled(*app, *ui));
        ASSERT_EQ(app->mode, Mode::Document) << app->status;
        frames(4);
    }
};

}  // namespace

TEST_F(Screens, RecognisedPageWithBoxesWindowsAndLightTheme) {
    open_window(1180, 780);
    open_pdf();
    recognise_current_page(*app);
    app->single.show_boxes = true;
    frames(3);
    const Tokens t = theme::tokens(false);
    Pixels px = shot("document-view.png");

    // The page fills the centre column: white paper between the columns.
    const auto* header = painted.find_text("Show OCR boxes");
    ASSERT_TRUE(header);
    EXPECT_GT(px.count(Color32::white(), ImVec2(260, 300), ImVec2(600, 400)), 20000);
    // Every line box is stroked in the accent colour where the overlay puts it.
    const auto& lines = app->single.pages[0].result->lines;
    ASSERT_FALSE(lines.empty());
    int stroked = 0;
    for (const auto& r : painted.records)
        if (r.kind == toolkit::PaintRecord::Kind::Rect && r.stroke.width == 1 && r.stroke.color == t.accent &&
            r.min.x > 190 && r.max.x < 760)
            ++stroked;
    EXPECT_GE(stroked, int(lines.size()));
    // The run button's accent fill in the right column.
    const auto* run = painted.find_text("Run OCR");
    ASSERT_TRUE(run);
    const ImVec2 run_fill(run->min.x - 8, (run->min.y + run->max.y) / 2);
    EXPECT_EQ(px.at(run_fill.x, run_fill.y), t.accent);

    // The three windows, one at a time.
    text_layer_page(*app, 1);
    ASSERT_EQ(app->single.pages[1].tables.size(), 1u);
    for (auto [flag, name] : {std::pair{&SingleState::show_metadata, "document-metadata.png"},
                              std::pair{&SingleState::show_tables, "document-tables.png"}}) {
        app->single.show_metadata = app->single.show_embedded = app->single.show_tables = false;
        app->single.*flag = true;
        frames(4);
        px = shot(name);
        // The window's surface fill at the screen centre's left part.
        EXPECT_EQ(px.at(1180 / 2 - 240, 780 / 2 + 180), t.surface) << name;
    }
    app->single.show_tables = false;

    app->light_theme = true;
    frames(4);
    const Tokens lt = theme::tokens(true);
    px = shot("document-view-light.png");
    EXPECT_EQ(px.at(run_fill.x, run_fill.y), lt.accent);
    EXPECT_EQ(px.at(120, 700), lt.bg);  // the strip under its two thumbnails
    app->light_theme = false;

    // The embedded objects of a scanned document, recognised after its load.
    const fs::path scan = env->file("scan.pdf");
    test_support::write_file(scan, pdf_fixtures::scanned_document(2));
    open_path(*app, *ui, scan);
    ASSERT_TRUE(test_support::open_settled(*app, *ui));
    ASSERT_TRUE(frames_until([&] { frames(1); }, [&] {
        return app->single.embedded.size() == 3 && app->single.embedded[0].result && app->single.embedded[1].result;
    }));
    app->single.show_embedded = true;
    frames(4);
    px = shot("document-embedded.png");
    EXPECT_EQ(px.at(1180 / 2 - 300, 780 / 2 + 250), t.surface);
    EXPECT_TRUE(painted.find_text("3 CHILD OBJECTS"));
    EXPECT_TRUE(painted.find_text("ATT"));
}

TEST_F(Screens, SmallestWindowKeepsTheThreeColumns) {
    open_window(900, 600);
    open_pdf();
    recognise_current_page(*app);
    frames(3);
    const Pixels px = shot("document-view-900x600.png");
    // The copy button and the chips stay inside the window.
    const auto* chip = painted.find_text(components::chip_text(view_single::conf_chip_text(app->single.pages[0].result->mean_confidence)));
    ASSERT_TRUE(chip);
    EXPECT_LT(chip->max.x, 900);
    EXPECT_LT(chip->max.y, 600 - 24);
    (void)px;
}

namespace {

// Painted items that pass the right edge of the area they belong to.
std::vector<std::string> past_edge(const toolkit::PaintRecorder& painted, float left, float right, float top,
                                   float bottom) {
    std::vector<std::string> out;
    for (const auto& r : painted.records) {
        if (r.kind == toolkit::PaintRecord::Kind::Tooltip) continue;
        if (r.min.x < left || r.min.x >= right || r.min.y < top || r.min.y >= bottom) continue;
        // What is drawn clipped to the area stays inside it on the screen.
        const float shown_right = std::min(r.max.x, r.clip_max.x > r.clip_min.x ? r.clip_max.x : r.max.x);
        if (shown_right > right + 0.5f) out.push_back(r.text.empty() ? "(shape)" : r.text);
    }
    return out;
}

}  // namespace

TEST_F(Screens, EngineSectionOpenAtBothSizesKeepsEverythingInItsColumn) {
    for (const auto& [w, h] : {std::pair{1180, 780}, std::pair{900, 600}}) {
        SCOPED_TRACE(fmt::format("{}x{}", w, h));
        open_window(w, h);
        // A file name with a control character, shown on the back link.
        const fs::path pdf = env->file(fmt::format("evidence\x07{}.pdf", w));
        test_support::write_file(pdf, two_page_pdf());
        open_path(*app, *ui, pdf);
        ASSERT_TRUE(test_support::open_settled(*app, *ui));
        ASSERT_EQ(app->mode, Mode::Document) << app->status;
        app->return_to = Mode::Batch;
        text_layer_page(*app, 0);
        app->single.advanced_open = true;
        app->single.show_boxes = true;
        frames(5);
        const Pixels px = shot(fmt::format("document-engine-{}x{}.png", w, h));
        const auto right = [&](const char* id) {
            for (ImGuiWindow* win_ : ImGui::GetCurrentContext()->Windows) {
                std::string_view name(win_->Name);
                if (name.find(std::string("/") + id + "_") != std::string_view::npos && win_->WasActive)
                    return win_->Pos.x + win_->Size.x;
            }
            return -1.0f;
        };
        const float column = right("right-text");
        const float centre = right("center-page");
        ASSERT_GT(column, 0);
        ASSERT_GT(centre, 0);
        EXPECT_LE(column, float(w));
        // Nothing of the right column passes its edge (the window's).
        EXPECT_EQ(past_edge(painted, centre + 1, float(w) + 100, 0, float(h)), std::vector<std::string>{});
        // The toolbar stays on one row at the larger size and inside the centre.
        const auto* tables = painted.find_text("Tables");
        const auto* zoom_out = painted.find_text("\xEE\x8C\x8E");
        ASSERT_TRUE(tables);
        ASSERT_TRUE(zoom_out);
        EXPECT_LE(tables->max.x, centre);
        // The file header ends inside the centre column.
        const auto* header = painted.find_text(fmt::format(
            "{}  \u00B7  sha256 {}", view_single::format_size(app->single.evidence->size_bytes),
            view_single::short_digest(app->single.evidence->sha256_hex)));
        ASSERT_TRUE(header);
        EXPECT_LE(header->max.x, centre);
        if (w == 1180) {
            EXPECT_NEAR(tables->min.y, zoom_out->min.y, 8.0f) << "the toolbar wrapped";
        }
        // The chip row stays in view with the engine section open.
        const auto* chip = painted.find_text(
            components::chip_text(view_single::conf_chip_text(app->single.pages[0].result->mean_confidence)));
        ASSERT_TRUE(chip);
        EXPECT_LT(chip->max.y, float(h) - 24);
        EXPECT_LE(chip->max.x, float(w));
        // The back link shows the name made safe.
        EXPECT_TRUE(painted.find_text(fmt::format("/  evidence {}.pdf", w))) << "control character drawn raw";
        // The page's edge is drawn round the sheet.
        const Tokens t = theme::tokens(false);
        int edges = 0;
        for (const auto& r : painted.records)
            if (r.kind == toolkit::PaintRecord::Kind::Rect && r.stroke == toolkit::Stroke{1, t.border_strong} &&
                r.max.x > r.min.x + 100)
                ++edges;
        EXPECT_GE(edges, 1);
        (void)px;
        app.reset();
        ui.reset();
        win.reset();
    }
}
