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

const char* kGlyphs[] = {"\xEE\x88\xB6", "\xEE\x89\x96", "\xEE\x88\xA0", "\xEE\x99\xBC", "\xEE\xAB\xB0",
                         "\xEE\x8B\x8E", "\xEE\x84\xB8", "\xEE\x91\xB2", "\xEE\x8C\xB0"};

struct Marks {
    toolkit::Response card_inner;  // a label inside the card
    toolkit::Response primary;
    toolkit::Response pill;
};

// Every widget of the library, drawn with the tokens of one theme.
Marks draw_strip(toolkit::Ui& ui, const Tokens& t) {
    Marks m;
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

std::array<int, 4> pixel(const std::vector<std::uint8_t>& px, int w, ImVec2 p) {
    const std::size_t i = (std::size_t(p.y) * w + std::size_t(p.x)) * 4;
    return {px[i], px[i + 1], px[i + 2], px[i + 3]};
}

std::array<int, 4> rgba(Color32 c) { return {c.r, c.g, c.b, 255}; }

}  // namespace

TEST(Screenshots, WidgetStripInBothThemes) {
    ui_test::Xvfb x;
    const auto err = ui_test::Xvfb::start(x);
    ASSERT_FALSE(err) << *err;
    auto win = toolkit::OffscreenWindow::create(1100, 520);
    ASSERT_TRUE(win) << win.error().full();
    ui_test::RecordingPlatform platform;
    toolkit::Ui ui(platform);
    ui.set_atlas_uploader([&] { (*win)->upload_fonts(); });
    theme::install_fonts(ui);

    const std::filesystem::path out = std::filesystem::path(TORVANEL_BIN_DIR).parent_path() / "artifacts";
    std::filesystem::create_directories(out);
    for (bool light : {false, true}) {
        SCOPED_TRACE(light ? "light" : "dark");
        const Tokens t = theme::tokens(light);
        Marks m;
        for (int i = 0; i < 3; ++i) {
            GL_DRIVER_ALLOCATIONS_IGNORED;
            (*win)->frame(ui, [&] {
                theme::apply(ui, light);
                m = draw_strip(ui, t);
            });
        }
        EXPECT_FALSE(ui.fonts_dirty());
        const auto file = out / (light ? "widgets-light.png" : "widgets-dark.png");
        ASSERT_TRUE(ui_test::save_png(**win, file));
        EXPECT_GT(std::filesystem::file_size(file), 1000u);

        const auto px = (*win)->read_pixels();
        const int w = (*win)->width();
        // Panel background in an empty corner.
        EXPECT_EQ(pixel(px, w, ImVec2(1090, 510)), rgba(t.bg));
        // Card fill in its left margin, beside the label.
        EXPECT_EQ(pixel(px, w, ImVec2(m.card_inner.min.x - 7, m.card_inner.center().y)), rgba(t.surface));
        // Accent button fill in its padding; pill fill likewise.
        EXPECT_EQ(pixel(px, w, ImVec2(m.primary.min.x + 5, m.primary.center().y)), rgba(t.accent));
        EXPECT_EQ(pixel(px, w, ImVec2(m.pill.min.x + 16, m.pill.min.y + 4)), rgba(t.surface));
    }
}
