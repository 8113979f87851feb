/*
 * Checks that the theme module produces fixed token values, a toolkit style built from them, and
 * an ImGui style installed from that, plus the font lists, embedded font files, atlas contents and
 * the generated window icon. Colour and size expectations are held in tables of pointers to Tokens
 * members, so one loop checks each field of both themes. Style tests work on plain Style values,
 * while the apply, label and atlas tests need a HeadlessUi so that fonts are actually baked. The
 * icon tests read app_icon's RGBA buffer directly at coordinates whose values are fixed by the
 * drawing.
 */
#include <gtest/gtest.h>

#include <imgui_internal.h>

#include "ui/app_icon.hpp"
#include "ui/fonts.hpp"
#include "ui/theme.hpp"
#include "ui_test_support.hpp"

using toolkit::FontFamily;
using toolkit::FontId;
using toolkit::TextStyle;

namespace {

// Pairs a Tokens colour field with its expected dark and light values as 0xRRGGBB, turned into
// colours with Color32::hex.
struct ColourRow {
    const char* name;
    Color32 Tokens::*field;
    std::uint32_t dark;
    std::uint32_t light;
};

// Fourteen colours; accent_soft carries an alpha and is checked on its own after the table.
const ColourRow kColours[] = {
    {"bg", &Tokens::bg, 0x0B0F0E, 0xFAFBFA},
    {"bg_alt", &Tokens::bg_alt, 0x131814, 0xFFFFFF},
    {"surface", &Tokens::surface, 0x1B221D, 0xFFFFFF},
    {"border", &Tokens::border, 0x2D3833, 0xE1E4E2},
    {"border_strong", &Tokens::border_strong, 0x3B4742, 0xC7CCC9},
    {"text", &Tokens::text, 0xE8EDE9, 0x11160F},
    {"text_muted", &Tokens::text_muted, 0x92A096, 0x5A645E},
    {"text_faint", &Tokens::text_faint, 0x5F6B65, 0x8B958F},
    {"accent", &Tokens::accent, 0x00B83D, 0x00A632},
    {"accent_hover", &Tokens::accent_hover, 0x00CF45, 0x00BD3A},
    {"danger", &Tokens::danger, 0xE5484D, 0xDC2F36},
    {"warning", &Tokens::warning, 0xF5A623, 0xC77E1A},
    {"success", &Tokens::success, 0x00B83D, 0x00A632},
    {"info", &Tokens::info, 0x4A7AFF, 0x2B5BD7},
};

// Sizes are the same in both themes, so one value per row is enough.
struct SizeRow {
    const char* name;
    float Tokens::*field;
    float value;
};

// Sixteen rows, each checked against both themes.
const SizeRow kSizes[] = {
    {"font_caption", &Tokens::font_caption, 11}, {"font_body", &Tokens::font_body, 12},
    {"font_button", &Tokens::font_button, 13},   {"font_section", &Tokens::font_section, 15},
    {"font_heading", &Tokens::font_heading, 17}, {"font_title", &Tokens::font_title, 22},
    {"space_xxs", &Tokens::space_xxs, 2},        {"space_xs", &Tokens::space_xs, 4},
    {"space_sm", &Tokens::space_sm, 8},          {"space_md", &Tokens::space_md, 12},
    {"space_lg", &Tokens::space_lg, 16},         {"space_xl", &Tokens::space_xl, 24},
    {"space_xxl", &Tokens::space_xxl, 32},       {"radius_sm", &Tokens::radius_sm, 3},
    {"radius_md", &Tokens::radius_md, 6},        {"radius_lg", &Tokens::radius_lg, 6},
};

}  // namespace

// dark.*row.field reads the member named by the table row, so the row name in SCOPED_TRACE
// identifies which field failed.
TEST(Tokens, ColoursOfBothThemes) {
    const Tokens dark = theme::tokens(false), light = theme::tokens(true);
    for (const auto& row : kColours) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(dark.*row.field, Color32::hex(row.dark));
        EXPECT_EQ(light.*row.field, Color32::hex(row.light));
    }
    // The soft accent reuses the theme's accent channels with a low alpha, different for each
    // theme.
    EXPECT_EQ(dark.accent_soft, Color32::rgba(0x00, 0xB8, 0x3D, 31));
    EXPECT_EQ(light.accent_soft, Color32::rgba(0x00, 0xA6, 0x32, 26));
}

TEST(Tokens, SizesEqualInBothThemesAndThirtyOneFields) {
    // Fifteen colours (fourteen table rows plus accent_soft) and sixteen sizes make 31 fields of
    // four bytes; adding or resizing a field breaks this assertion until the tables are updated.
    static_assert(sizeof(Tokens) == 31 * 4);
    const Tokens dark = theme::tokens(false), light = theme::tokens(true);
    for (const auto& row : kSizes) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(dark.*row.field, row.value);
        EXPECT_EQ(light.*row.field, row.value);
    }
    // Success and accent share a value in both themes.
    EXPECT_EQ(dark.success, dark.accent);
    EXPECT_EQ(light.success, light.accent);
}

TEST(ThemeStorage, LoadTakesOnlyTheExactTextLight) {
    struct Case {
        std::optional<std::string> stored;
        bool light;
    };
    // Only the exact string "light" selects the light theme: case, surrounding spaces, an empty
    // string and an absent key all give dark.
    const Case cases[] = {
        {"light", true}, {"dark", false}, {"Light", false}, {" light", false},
        {"light ", false}, {"", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.value_or("<absent>"));
        toolkit::MemoryStorage s;
        // An absent key is modelled by never writing it, not by storing an empty string.
        if (c.stored) s.set_string("torvanel_theme", *c.stored);
        EXPECT_EQ(theme::load(&s), c.light);
    }
    // A null storage pointer is accepted and gives dark.
    EXPECT_FALSE(theme::load(nullptr));
}

TEST(ThemeStorage, SaveWritesLightOrDarkAndReplaces) {
    toolkit::MemoryStorage s;
    // Saving twice in turn checks that a second save overwrites the first value rather than
    // leaving it in place.
    theme::save(s, true);
    EXPECT_EQ(s.get_string("torvanel_theme"), "light");
    EXPECT_TRUE(theme::load(&s));
    theme::save(s, false);
    EXPECT_EQ(s.get_string("torvanel_theme"), "dark");
    EXPECT_FALSE(theme::load(&s));
}

TEST(ThemedStyle, TextStyleTableIsExactlyTheEightEntries) {
    toolkit::Style base = toolkit::Style::defaults();
    // The extra entry must disappear, showing that themed_style replaces the whole text-style
    // table instead of merging into it.
    base.text_styles[TextStyle::named("Extra")] = FontId{30, FontFamily::proportional()};
    const auto s = theme::themed_style(base, false);
    const FontFamily p = FontFamily::proportional();
    // The eight entries: the five built-in styles plus Caption, Section and Title, with sizes
    // matching the token font sizes.
    const std::map<TextStyle, FontId> want = {
        {TextStyle::small(), {11, p}},          {TextStyle::body(), {12, p}},
        {TextStyle::button(), {13, p}},         {TextStyle::heading(), {17, p}},
        {TextStyle::monospace(), {12, FontFamily::monospace()}},
        {TextStyle::named("Caption"), {11, p}}, {TextStyle::named("Section"), {15, p}},
        {TextStyle::named("Title"), {22, p}},
    };
    EXPECT_EQ(s.text_styles, want);
}

TEST(ThemedStyle, WidgetStatesSpacingAndColours) {
    for (bool light : {false, true}) {
        SCOPED_TRACE(light ? "light" : "dark");
        const Tokens t = theme::tokens(light);
        const auto s = theme::themed_style(toolkit::Style::defaults(), light);
        const auto& w = s.visuals.widgets;
        struct Row {
            const char* name;
            const toolkit::WidgetVisuals& v;
            float rounding;
            Color32 fill, border, fg;
        };
        // The rows pin rounding 3 on interactive states and 0 on non-interactive ones; inactive
        // widgets have a transparent fill.
        const Row rows[] = {
            {"noninteractive", w.noninteractive, 0, t.bg_alt, t.border, t.text_muted},
            {"inactive", w.inactive, 3, Color32::transparent(), t.border, t.text},
            {"hovered", w.hovered, 3, t.border, t.border_strong, t.text},
            {"active", w.active, 3, t.accent_soft, t.accent, t.accent},
            {"open", w.open, 3, t.surface, t.border_strong, t.text},
        };
        for (const auto& r : rows) {
            SCOPED_TRACE(r.name);
            EXPECT_EQ(r.v.rounding, r.rounding);
            EXPECT_EQ(r.v.bg_fill, r.fill);
            EXPECT_EQ(r.v.weak_bg_fill, r.fill);
            // Every state's background and foreground strokes are one pixel wide.
            EXPECT_EQ(r.v.bg_stroke, (toolkit::Stroke{1, r.border}));
            EXPECT_EQ(r.v.fg_stroke, (toolkit::Stroke{1, r.fg}));
            EXPECT_EQ(r.v.expansion, 0);
        }
        EXPECT_EQ(s.visuals.dark_mode, !light);
        EXPECT_EQ(s.visuals.text_color(), t.text);
        EXPECT_EQ(s.visuals.strong_text_color(), t.accent);
        // Weak text is halfway between text and the alternate background colour.
        EXPECT_EQ(s.visuals.weak_text_color(), t.text.lerp(t.bg_alt, 0.5f));
        EXPECT_EQ(s.visuals.hyperlink_color, t.accent);
        EXPECT_EQ(s.visuals.faint_bg_color, t.bg_alt);
        EXPECT_EQ(s.visuals.extreme_bg_color, t.bg);
        EXPECT_EQ(s.visuals.code_bg_color, t.bg);
        EXPECT_EQ(s.visuals.warn_fg_color, t.warning);
        EXPECT_EQ(s.visuals.error_fg_color, t.danger);
        EXPECT_EQ(s.visuals.window_fill, t.surface);
        EXPECT_EQ(s.visuals.window_stroke, (toolkit::Stroke{1, t.border}));
        EXPECT_EQ(s.visuals.window_rounding, 6);
        EXPECT_EQ(s.visuals.menu_rounding, 6);
        EXPECT_EQ(s.visuals.panel_fill, t.bg);
        EXPECT_EQ(s.visuals.selection.bg_fill, t.accent_soft);
        EXPECT_EQ(s.visuals.selection.stroke, (toolkit::Stroke{1, t.accent}));
        EXPECT_EQ(s.spacing.item_spacing.x, 8);
        EXPECT_EQ(s.spacing.item_spacing.y, 4);
        EXPECT_EQ(s.spacing.button_padding.x, 12);
        EXPECT_EQ(s.spacing.button_padding.y, 4);
        EXPECT_EQ(s.spacing.menu_margin, 4);
        EXPECT_EQ(s.spacing.indent, 16);
        EXPECT_EQ(s.spacing.interact_size.x, 0);
        EXPECT_EQ(s.spacing.interact_size.y, 28);
    }
}

// Applying the same theme twice changes nothing, and going light then back to dark restores the
// exact dark style, so a theme switch leaves no residue.
TEST(ThemedStyle, IdempotentAndSwitchingBackRestores) {
    const auto base = toolkit::Style::defaults();
    const auto dark = theme::themed_style(base, false);
    EXPECT_EQ(theme::themed_style(dark, false), dark);
    const auto light = theme::themed_style(dark, true);
    EXPECT_NE(light, dark);
    EXPECT_EQ(theme::themed_style(light, false), dark);
    // Settings the theme does not name keep their value.
    auto custom = base;
    // A setting outside the theme's list must survive themed_style unchanged.
    custom.spacing.window_margin = ImVec2(3, 5);
    EXPECT_EQ(theme::themed_style(custom, true).spacing.window_margin.x, 3);
    EXPECT_EQ(theme::themed_style(custom, true).spacing.window_margin.y, 5);
}

// The HeadlessUi is built with the theme flag, so ImGui's global style already holds the theme
// when it is read.
TEST(ThemeApply, InstallsOntoImGuiStyle) {
    for (bool light : {false, true}) {
        ui_test::HeadlessUi h(ImVec2(400, 300), light);
        const Tokens t = theme::tokens(light);
        const ImGuiStyle& st = ImGui::GetStyle();
        // Exact float comparison of all four channels, so the ImGui colour must come from the same
        // conversion as to_vec4.
        auto eq = [](ImVec4 a, Color32 c) {
            const ImVec4 b = c.to_vec4();
            return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w;
        };
        EXPECT_TRUE(eq(st.Colors[ImGuiCol_Text], t.text));
        EXPECT_TRUE(eq(st.Colors[ImGuiCol_WindowBg], t.surface));
        EXPECT_TRUE(eq(st.Colors[ImGuiCol_FrameBg], t.bg));
        EXPECT_TRUE(eq(st.Colors[ImGuiCol_Header], t.accent_soft));
        EXPECT_TRUE(eq(st.Colors[ImGuiCol_ButtonHovered], t.border));
        EXPECT_TRUE(eq(st.Colors[ImGuiCol_TableRowBgAlt], t.bg_alt));
        EXPECT_EQ(st.ItemSpacing.x, 8);
        EXPECT_EQ(st.ItemSpacing.y, 4);
        EXPECT_EQ(st.WindowRounding, 6);
        EXPECT_EQ(st.FrameRounding, 3);
        EXPECT_EQ(st.IndentSpacing, 16);
        // ImGui's own one-line widgets at body size come out 28 high.
        EXPECT_EQ(12 + 2 * st.FramePadding.y, 28);
    }
}

TEST(ThemeApply, LabelWithoutColourIsDrawnInText) {
    for (bool light : {false, true}) {
        ui_test::HeadlessUi h(ImVec2(400, 300), light);
        // settle runs frames until the layout is stable, so the recorded paint is from a finished
        // frame.
        h.settle([&] { toolkit::label(h.ui(), "Plain label"); });
        const auto* rec = h.painted.find_text("Plain label");
        ASSERT_NE(rec, nullptr);
        // An uncoloured label takes the theme's text colour and the 12-point body size.
        EXPECT_EQ(rec->fill, theme::tokens(light).text);
        EXPECT_EQ(rec->font_size, 12);
    }
}

TEST(Fonts, FamilyListsAndNamedIconFamily) {
    const auto d = theme::font_definitions();
    const auto& prop = d.families.at(FontFamily::proportional());
    ASSERT_GE(prop.size(), 3u);
    EXPECT_EQ(prop[0], "inter");
    EXPECT_EQ(prop[1], "phosphor");
    const auto defaults = toolkit::FontDefinitions::defaults();
    // After the two program fonts, the proportional list is exactly the toolkit's default list, so
    // the default fallbacks stay in order behind them.
    EXPECT_EQ(std::vector<std::string>(prop.begin() + 2, prop.end()),
              defaults.families.at(FontFamily::proportional()));
    EXPECT_EQ(d.families.at(FontFamily::monospace()).front(), "jetbrains-mono");
    EXPECT_EQ(d.families.at(theme::icon_family()), std::vector<std::string>{"phosphor"});
    EXPECT_EQ(theme::icon_family(), FontFamily::named("phosphor"));
    // Pins the size of the embedded icon font's bytes.
    EXPECT_EQ(d.font_data.at("phosphor").regular.size(), 488636u);
    for (const auto& [name, data] : d.font_data) {
        SCOPED_TRACE(name);
        EXPECT_EQ(data.index, 0);
        EXPECT_EQ(data.scale, 1.0f);
    }
}

// Each embedded font must match a file on disk byte for byte in length, so the test needs those
// system font paths and the source-tree file to be present.
TEST(Fonts, EmbeddedFilesAreWholeFonts) {
    struct Case {
        const char* name;
        std::span<const unsigned char> bytes;
        const char* path;
    };
    const Case cases[] = {
        {"inter", fonts::inter_regular(), "/usr/share/fonts/opentype/inter/Inter-Regular.otf"},
        {"jetbrains", fonts::jetbrains_mono_regular(),
         "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf"},
        {"phosphor", fonts::phosphor(), TORVANEL_SOURCE_DIR "/third_party/fonts/Phosphor.ttf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.bytes.size(), std::filesystem::file_size(c.path));
        EXPECT_GE(c.bytes.size(), 4u);
    }
}

TEST(Fonts, AtlasHoldsScriptsSymbolsAndIconsWhereTheFamiliesSayNotMore) {
    ui_test::HeadlessUi h(ImVec2(400, 300));
    toolkit::Ui& ui = h.ui();
    ImFont* prop = ui.font(FontId{12, FontFamily::proportional()});
    ImFont* mono = ui.font(FontId{12, FontFamily::monospace()});
    ImFont* icons = ui.font(FontId{20, theme::icon_family()});
    // Asking for these three already-baked fonts must not leave the atlas needing a rebuild.
    EXPECT_FALSE(ui.fonts_dirty());
    struct Case {
        ImWchar c;
        bool in_prop, in_mono, in_icons;
    };
    // The proportional font holds icons because its family list includes the icon font; the
    // monospace font is expected without them, and 0xE000 is absent everywhere because only the
    // program's listed icon points are baked.
    const Case cases[] = {
        {U'A', true, true, false},   {0x03A9, true, true, false},  // Ω
        {0x0416, true, true, false},                              // Ж
        {0x2026, true, true, false}, {0x00B7, true, true, false},  // … ·
        {0x25CF, true, true, false}, {0x25CB, true, true, false},  // ● ○
        {0x26A0, true, true, false}, {0x25BE, true, true, false},  // ⚠ ▾
        {0x2190, true, true, false}, {0x25D0, true, true, false},  // ← ◐
        {0x2714, true, true, false}, {0x2715, true, true, false},  // ✔ ✕
        {0xE236, true, false, true}, {0xE472, true, false, true},  // icons
        {0xE000, false, false, false},                            // an icon the program does not use
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.c));
        EXPECT_EQ(prop->FindGlyphNoFallback(c.c) != nullptr, c.in_prop);
        EXPECT_EQ(mono->FindGlyphNoFallback(c.c) != nullptr, c.in_mono);
        EXPECT_EQ(icons->FindGlyphNoFallback(c.c) != nullptr, c.in_icons);
    }
    // Every code point the program lists as an icon must be present in the icon font.
    for (ImWchar c : fonts::icon_code_points()) EXPECT_NE(icons->FindGlyphNoFallback(c), nullptr) << int(c);
}

// A context with an atlas of its own builds and ends without touching the
// embedded font bytes (the sanitizer build catches a free of them).
TEST(Fonts, OwnAtlasBuildsAndEndsCleanly) {
    // The first 64 bytes of the embedded font are copied so any write to or free of that memory
    // shows up as a change at the end.
    const std::vector<unsigned char> before(fonts::inter_regular().begin(), fonts::inter_regular().begin() + 64);
    // Two rounds so the second build follows the first atlas's teardown.
    for (int i = 0; i < 2; ++i) {
        toolkit::HeadlessContext ctx(ImVec2(200, 100));
        ui_test::RecordingPlatform platform;
        toolkit::Ui ui(platform);
        theme::install_fonts(ui);
        // Restricting baking to one size keeps the build small; the icon check shows the
        // proportional family still brings in icons.
        ui.set_bake_sizes({FontId{12, FontFamily::proportional()}});
        ui.build_fonts();
        EXPECT_NE(ui.font(FontId{12, FontFamily::proportional()})->FindGlyphNoFallback(0xE236), nullptr);
        ui.begin_frame();
        ui.end_frame();
    }
    EXPECT_TRUE(std::equal(before.begin(), before.end(), fonts::inter_regular().begin()));
}

TEST(Fonts, UnbakedSizeIsBakedForTheNextFrame) {
    ui_test::HeadlessUi h(ImVec2(400, 300));
    const FontId odd{18.5f, FontFamily::proportional()};
    // Drawing at an unbaked size only marks the fonts dirty during this frame.
    h.frame([&] { toolkit::label(h.ui(), toolkit::RichText("x").with_size(18.5f)); });
    EXPECT_TRUE(h.ui().fonts_dirty());
    // The rebuild happens between frames, so the next frame has the font at 18.5.
    h.frame([] {});
    EXPECT_FALSE(h.ui().fonts_dirty());
    EXPECT_EQ(h.ui().font(odd)->FontSize, 18.5f);
}

// The window icon at the points whose values follow from the drawing rules.
TEST(AppIcon, PixelsAtTestPoints) {
    const IconImage img = app_icon();
    ASSERT_EQ(img.width, 256u);
    ASSERT_EQ(img.height, 256u);
    // 256 × 256 pixels × 4 bytes = 262144.
    ASSERT_EQ(img.rgba.size(), 262144u);
    struct Case {
        int x, y;
        std::array<int, 4> rgba;
    };
    const Case cases[] = {
        {0, 0, {0, 0, 0, 0}},         {255, 255, {0, 0, 0, 0}},        {128, 0, {10, 15, 21, 255}},
        {36, 0, {10, 15, 21, 255}},   {0, 36, {10, 15, 21, 255}},      {104, 104, {10, 15, 21, 255}},
        {104, 35, {72, 159, 64, 255}}, {104, 26, {71, 158, 63, 255}}, {104, 44, {10, 15, 21, 255}},
        {200, 200, {72, 159, 64, 255}}, {240, 240, {10, 15, 21, 255}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
        // Row-major RGBA: pixel (104, 35) starts at (35 * 256 + 104) * 4 = 36256.
        const auto* px = &img.rgba[(std::size_t(c.y) * 256 + c.x) * 4];
        EXPECT_EQ((std::array<int, 4>{px[0], px[1], px[2], px[3]}), c.rgba);
    }
}

TEST(AppIcon, OpaqueEdgesExceptCornersAndGreenOnlyOnOpaque) {
    const IconImage img = app_icon();
    auto at = [&](int x, int y) { return &img.rgba[(std::size_t(y) * 256 + x) * 4]; };
    // Positions 36 through 219 along each edge must be opaque, while the corner pixels checked
    // earlier are fully transparent.
    for (int i = 36; i <= 219; ++i) {
        EXPECT_EQ(at(i, 0)[3], 255) << i;
        EXPECT_EQ(at(0, i)[3], 255) << i;
        EXPECT_EQ(at(i, 255)[3], 255) << i;
        EXPECT_EQ(at(255, i)[3], 255) << i;
    }
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            const auto* p = at(x, y);
            // The dark fill has a green channel of 15, so any pixel with more green belongs to the
            // drawn mark and must be fully opaque, never blended into transparency.
            if (p[1] > 15) {  // ring or handle
                EXPECT_EQ(p[3], 255) << x << "," << y;
            }
        }
}
