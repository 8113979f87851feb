/*
 * Draws every widget of the components library into an offscreen OpenGL window on a private X
 * server, then reads the framebuffer back to check colours at chosen points. Canvas sets up the
 * server, the window and a Ui with the program's fonts, or records why it could not. Each test
 * draws the same scene for three frames per theme, so fonts and layout have settled before the
 * pixels are read. PNGs of each result are written to an artifacts directory. The positions
 * checked come from the Responses the drawing returns, so they follow the layout rather than fixed
 * coordinates.
 */
#include <gtest/gtest.h>

#include <filesystem>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Mesa's software rasteriser keeps two small objects of its shader compiler
// for the life of the process; drawing runs with leak tracking paused.
#define GL_DRIVER_ALLOCATIONS_IGNORED __lsan::ScopedDisabler lsan_disabler
#else
#define GL_DRIVER_ALLOCATIONS_IGNORED
#endif

#include "ui/components.hpp"
#include "ui_test_support.hpp"

namespace {

// Glyph strings passed to the icon slots of cta_button, icon_button and rail_item; the
// chip-and-icon row draws every entry.
const char* kGlyphs[] = {"\xEE\x88\xB6", "\xEE\x89\x96", "\xEE\x88\xA0", "\xEE\x99\xBC", "\xEE\xAB\xB0",
                         "\xEE\x8B\x8E", "\xEE\x84\xB8", "\xEE\x91\xB2", "\xEE\x8C\xB0"};

// Responses kept from one draw_strip call, used afterwards as anchors for the pixel probes.
struct Marks {
    toolkit::Response card_inner;  // a label inside the card
    toolkit::Response primary;
    toolkit::Response pill;
};

// Every widget of the library, drawn with the tokens of one theme.
Marks draw_strip(toolkit::Ui& ui, const Tokens& t) {
    Marks m;
    // The outer frame's fill is the theme background, which is what the empty-corner probe in
    // WidgetStripInBothThemes expects.
    toolkit::Frame f;
    f.fill = t.bg;
    f.inner_margin = toolkit::Margin::same(16);
    toolkit::central_panel(ui, f, [&] {
        components::section_title(ui, t, "WIDGETS");
        toolkit::label(ui, toolkit::RichText("Torvanel OCR Reader").with_size(t.font_title).make_bold());
        components::card(ui, t, [&] {
            toolkit::label(ui, toolkit::RichText("Card").with_size(t.font_section).make_bold());
            m.card_inner = toolkit::label(ui, toolkit::RichText("Body text · ΑΒΓ · Жж · … ← ● ○ ⚠ ◐ ✕ ✔ ▾")
                                                  .with_color(t.text_muted));
            toolkit::label(ui, toolkit::RichText("monospace 0123456789").monospace());
        });
        ui.add_space(t.space_sm);
        {
            // Each row object lays its widgets out left to right until the enclosing block ends
            // and it goes out of scope.
            auto row = toolkit::Layout::left_to_right(ui, 44, true);
            m.primary = components::primary_button(ui, t, "Run OCR");
            components::secondary_button(ui, t, "Secondary");
            components::tiny_button(ui, t, "Tiny");
            m.pill = components::pill_button(ui, t, "Pill");
            components::cta_button(ui, t, kGlyphs[0], "Open file");
        }
        ui.add_space(t.space_sm);
        {
            auto row = toolkit::Layout::left_to_right(ui, 28, true);
            for (auto kind : {ChipKind::Accent, ChipKind::Muted, ChipKind::Danger, ChipKind::Warning,
                              ChipKind::Success, ChipKind::Info})
                components::chip(ui, t, kind, "straße");
            components::v_separator(ui, t);
            components::status_dot(ui, t.success);
            components::status_dot(ui, t.warning);
            for (const char* g : kGlyphs) components::icon_button(ui, t, g, "tip");
        }
        ui.add_space(t.space_sm);
        components::h_separator(ui, t);
        ui.add_space(t.space_sm);
        {
            auto row = toolkit::Layout::left_to_right(ui, 40, true, 6);
            components::rail_item(ui, t, kGlyphs[0], "OPEN FILE", false, false, 0, false);
            components::rail_item(ui, t, kGlyphs[2], "DOCUMENT", true, false, 0, false);
            components::rail_item(ui, t, kGlyphs[3], "BATCH", false, true, 150, false);
            components::rail_item(ui, t, kGlyphs[4], "EXPORT", false, true, 7, true);
            components::rail_item(ui, t, kGlyphs[2], "DOCUMENT", true, false, 0, true);
            // The scope lasts to the end of the block, so only the last rail item is drawn
            // disabled.
            toolkit::DisabledScope off(ui, true);
            components::rail_item(ui, t, kGlyphs[3], "BATCH", false, false, 0, true);
        }
        ui.add_space(t.space_sm);
        {
            auto row = toolkit::Layout::left_to_right(ui, 20, true);
            toolkit::label(ui, toolkit::RichText("weak").make_weak());
            toolkit::label(ui, toolkit::RichText("strong").make_strong());
            toolkit::label(ui, toolkit::RichText("italic note").make_italic().with_color(t.text_faint));
            toolkit::label(ui, toolkit::RichText("danger").with_color(t.danger));
        }
    });
    return m;
}

// Reads one RGBA pixel from a row-major buffer of four bytes per pixel; float coordinates are cut
// to whole pixels by the size_t casts, so (10.7, 3.2) with w = 640 reads offset (3 * 640 + 10) * 4
// = 7720.
std::array<int, 4> pixel(const std::vector<std::uint8_t>& px, int w, ImVec2 p) {
    const std::size_t i = (std::size_t(p.y) * w + std::size_t(p.x)) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

// Theme colours are compared as fully opaque, so alpha is fixed at 255.
std::array<int, 4> rgba(Color32 c) { return {c.r, c.g, c.b, 255}; }

// A private X server, an offscreen window and a Ui with the program's fonts.
struct Canvas {
    // Declared first, so the server outlives the window and Ui declared after it.
    ui_test::Xvfb x;
    std::unique_ptr<toolkit::OffscreenWindow> win;
    ui_test::RecordingPlatform platform;
    // Declared after platform and win, the Ui is destroyed before them, so its reference to
    // platform and the uploader's use of win stay valid for its whole life.
    std::unique_ptr<toolkit::Ui> ui;
    std::string error;

    // On any failure, error holds the message and the later members stay empty; every test asserts
    // error is empty before touching win or ui.
    Canvas(int w, int h) {
        if (auto err = ui_test::Xvfb::start(x)) {
            error = *err;
            return;
        }
        auto made = toolkit::OffscreenWindow::create(w, h);
        if (!made) {
            error = made.error().full();
            return;
        }
        win = std::move(*made);
        ui = std::make_unique<toolkit::Ui>(platform);
        // The uploader is set before install_fonts so that any atlas built from then on reaches
        // the window's texture.
        ui->set_atlas_uploader([this] { win->upload_fonts(); });
        theme::install_fonts(*ui);
    }
};

std::filesystem::path artifacts() {
    // Output goes to an artifacts directory beside the binary directory; create_directories does
    // nothing when it already exists.
    const std::filesystem::path out = std::filesystem::path(TORVANEL_BIN_DIR).parent_path() / "artifacts";
    std::filesystem::create_directories(out);
    return out;
}

}  // namespace

TEST(Screenshots, WidgetStripInBothThemes) {
    Canvas c(1100, 520);
    ASSERT_TRUE(c.error.empty()) << c.error;
    auto& win = c.win;
    toolkit::Ui& ui = *c.ui;
    const std::filesystem::path out = artifacts();
    for (bool light : {false, true}) {
        SCOPED_TRACE(light ? "light" : "dark");
        const Tokens t = theme::tokens(light);
        Marks m;
        // Three frames let glyphs noted in the first frame be baked and uploaded before the last
        // frame is read back.
        for (int i = 0; i < 3; ++i) {
            // Leak tracking is paused only for the body of this iteration, since the disabler
            // object ends with it.
            GL_DRIVER_ALLOCATIONS_IGNORED;
            win->frame(ui, [&] {
                theme::apply(ui, light);
                m = draw_strip(ui, t);
            });
        }
        // A dirty atlas here would mean the screenshot was taken with glyphs still missing.
        EXPECT_FALSE(ui.fonts_dirty());
        const auto file = out / (light ? "widgets-light.png" : "widgets-dark.png");
        ASSERT_TRUE(ui_test::save_png(*win, file));
        // A size over 1000 bytes rules out an empty or blank-only image.
        EXPECT_GT(std::filesystem::file_size(file), 1000u);

        const auto px = win->read_pixels();
        const int w = win->width();
        // Panel background in an empty corner.
        EXPECT_EQ(pixel(px, w, ImVec2(1090, 510)), rgba(t.bg));
        // Card fill in its left margin, beside the label.
        EXPECT_EQ(pixel(px, w, ImVec2(m.card_inner.min.x - 7, m.card_inner.center().y)), rgba(t.surface));
        // Accent button fill in its padding; pill fill likewise.
        EXPECT_EQ(pixel(px, w, ImVec2(m.primary.min.x + 5, m.primary.center().y)), rgba(t.accent));
        // Sixteen pixels in and four down from the pill's corner falls inside its fill and clear
        // of the label text.
        EXPECT_EQ(pixel(px, w, ImVec2(m.pill.min.x + 16, m.pill.min.y + 4)), rgba(t.surface));
    }
}

// Panel edges, separators and a card border: each line is one row or
// column of exactly `border` between the fills beside it, not two blended.
TEST(Screenshots, EdgeLinesAndSeparatorsAreOneCrispPixel) {
    // The panel edges are derived from these constants: the bottom panel's top edge is row kH - 24
    // = 336.
    constexpr int kW = 640, kH = 360;
    Canvas c(kW, kH);
    ASSERT_TRUE(c.error.empty()) << c.error;
    auto& win = c.win;
    toolkit::Ui& ui = *c.ui;
    const std::filesystem::path out = artifacts();
    for (bool light : {false, true}) {
        SCOPED_TRACE(light ? "light" : "dark");
        const Tokens t = theme::tokens(light);
        toolkit::Response hsep_probe, vsep_probe, card_label;
        auto draw = [&] {
            theme::apply(ui, light);
            toolkit::Frame side;
            side.fill = t.bg_alt;
            // The separator style the theme installs is what panels draw their edges with.
            toolkit::bottom_panel(ui, "##edge_footer", 24, side, [] {});
            toolkit::left_panel(ui, "##edge_rail", 52, side, [] {});
            toolkit::Frame centre;
            centre.fill = t.bg;
            centre.inner_margin = toolkit::Margin::same(20);
            toolkit::central_panel(ui, centre, [&] {
                components::h_separator(ui, t);
                hsep_probe = toolkit::allocate(ui, ImVec2(10, 10), false);
                {
                    auto row = toolkit::Layout::left_to_right(ui, 20);
                    components::v_separator(ui, t);
                    vsep_probe = toolkit::allocate(ui, ImVec2(10, 10), false);
                }
                ui.add_space(20);
                components::card(ui, t, [&] { card_label = toolkit::label(ui, "Card text with some width"); });
            });
        };
        // As in the strip test, three frames let fonts and panel sizes settle before reading
        // pixels.
        for (int i = 0; i < 3; ++i) {
            GL_DRIVER_ALLOCATIONS_IGNORED;
            win->frame(ui, draw);
        }
        ASSERT_TRUE(ui_test::save_png(*win, out / (light ? "edges-light.png" : "edges-dark.png")));
        const auto px = win->read_pixels();
        auto at = [&](float x, float y) { return pixel(px, kW, ImVec2(x, y)); };

        // The bottom panel's top edge: row kH - 24.
        const int fy = kH - 24;
        // Sampled across the whole width, including the left panel's span, since the bottom panel
        // is laid out first and spans the window.
        for (int xx : {10, 60, 300, kW - 5}) {
            SCOPED_TRACE(xx);
            EXPECT_EQ(at(xx, fy), rgba(t.border));
            EXPECT_EQ(at(xx, fy + 1), rgba(t.bg_alt));
        }
        EXPECT_EQ(at(300, fy - 1), rgba(t.bg));
        // The left panel's inner edge: column 51, above the bottom panel.
        for (int yy : {5, 150, fy - 1}) {
            // Column 51 is the last of the left panel's 52; column 50 must be the panel fill and
            // column 52 the central background, so the line is exactly one pixel wide.
            SCOPED_TRACE(yy);
            EXPECT_EQ(at(51, yy), rgba(t.border));
            EXPECT_EQ(at(50, yy), rgba(t.bg_alt));
            EXPECT_EQ(at(52, yy), rgba(t.bg));
        }
        // The horizontal separator: the one row above the probe.
        const float hy = hsep_probe.min.y - ui.style().spacing.item_spacing.y - 1;
        // The separator row sits one item spacing above the probe; with the theme's item spacing
        // of 4 and the probe at y = 60, that is row 55.
        EXPECT_EQ(at(200, hy), rgba(t.border));
        EXPECT_EQ(at(200, hy - 1), rgba(t.bg));
        EXPECT_EQ(at(200, hy + 1), rgba(t.bg));
        // The vertical separator: the one column left of its probe's spacing.
        const float vx = vsep_probe.min.x - ui.style().spacing.item_spacing.x - 1;
        const float vy = vsep_probe.min.y + 5;
        // Probing five pixels into the 10-pixel probe keeps the sample inside the separator's
        // vertical extent.
        EXPECT_EQ(at(vx, vy), rgba(t.border));
        EXPECT_EQ(at(vx - 1, vy), rgba(t.bg));
        EXPECT_EQ(at(vx + 1, vy), rgba(t.bg));
        // The card's top border above its label: inner margin 12, border inside the frame.
        const float cy = card_label.min.y - 12;
        const float cx = card_label.center().x;
        // One row above the border must be the panel background and one row below the card's
        // surface fill, which checks that the border is drawn inside the card's frame.
        EXPECT_EQ(at(cx, cy), rgba(t.border));
        EXPECT_EQ(at(cx, cy - 1), rgba(t.bg));
        EXPECT_EQ(at(cx, cy + 1), rgba(t.surface));
    }
}
