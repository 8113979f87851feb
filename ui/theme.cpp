/*
 * Turns the design tokens of a light or dark theme into the toolkit's global style and registers
 * the fonts the program carries. tokens() fills the colours and metrics, themed_style() copies a
 * base style and overwrites the parts the theme owns, and apply() runs that on the live context
 * every frame. font_definitions() extends the toolkit's default families with Inter, JetBrains
 * Mono and the Phosphor icon font. install_fonts() hands these to the context with the sizes to
 * bake up front; install_start_fonts() is a lighter variant limited to Latin and the symbols.
 * load() and save() keep the choice as the string "light" or "dark" under kThemeKey.
 */
#include "ui/theme.hpp"

#include "ui/fonts.hpp"

namespace theme {

using toolkit::FontFamily;
using toolkit::FontId;
using toolkit::Stroke;
using toolkit::TextStyle;
using toolkit::WidgetVisuals;

Tokens tokens(bool light) {
    Tokens t{};
    if (light) {
        t.bg = Color32::hex(0xFAFBFA);
        t.bg_alt = Color32::hex(0xFFFFFF);
        t.surface = Color32::hex(0xFFFFFF);
        t.border = Color32::hex(0xE1E4E2);
        t.border_strong = Color32::hex(0xC7CCC9);
        t.text = Color32::hex(0x11160F);
        t.text_muted = Color32::hex(0x5A645E);
        t.text_faint = Color32::hex(0x8B958F);
        t.accent = Color32::hex(0x00A632);
        t.accent_hover = Color32::hex(0x00BD3A);
        // Soft accent is the accent at alpha 26 of 255, about a tenth opaque; themed_style uses it
        // as the selection fill and the active widget fill.
        t.accent_soft = t.accent.with_alpha(26);
        t.danger = Color32::hex(0xDC2F36);
        t.warning = Color32::hex(0xC77E1A);
        t.success = Color32::hex(0x00A632);
        t.info = Color32::hex(0x2B5BD7);
    } else {
        t.bg = Color32::hex(0x0B0F0E);
        t.bg_alt = Color32::hex(0x131814);
        t.surface = Color32::hex(0x1B221D);
        t.border = Color32::hex(0x2D3833);
        t.border_strong = Color32::hex(0x3B4742);
        t.text = Color32::hex(0xE8EDE9);
        t.text_muted = Color32::hex(0x92A096);
        t.text_faint = Color32::hex(0x5F6B65);
        t.accent = Color32::hex(0x00B83D);
        t.accent_hover = Color32::hex(0x00CF45);
        // The dark soft accent uses alpha 31, a little stronger than the light theme's 26, over a
        // dark background.
        t.accent_soft = t.accent.with_alpha(31);
        t.danger = Color32::hex(0xE5484D);
        t.warning = Color32::hex(0xF5A623);
        t.success = Color32::hex(0x00B83D);
        t.info = Color32::hex(0x4A7AFF);
    }
    // Font sizes, spacing steps and radii are the same in both themes; only the colours differ.
    t.font_caption = 11;
    t.font_body = 12;
    t.font_button = 13;
    t.font_section = 15;
    t.font_heading = 17;
    t.font_title = 22;
    t.space_xxs = 2;
    t.space_xs = 4;
    t.space_sm = 8;
    t.space_md = 12;
    t.space_lg = 16;
    t.space_xl = 24;
    t.space_xxl = 32;
    t.radius_sm = 3;
    t.radius_md = 6;
    t.radius_lg = 6;
    return t;
}

toolkit::Style themed_style(const toolkit::Style& base, bool light) {
    const Tokens t = tokens(light);
    toolkit::Style s = base;

    const FontFamily prop = FontFamily::proportional();
    // The whole map is replaced, so any text style present in `base` but not listed here is
    // dropped; Caption, Section and Title are extra named styles for the program's own widgets.
    s.text_styles = {
        {TextStyle::small(), FontId{t.font_caption, prop}},
        {TextStyle::body(), FontId{t.font_body, prop}},
        {TextStyle::button(), FontId{t.font_button, prop}},
        {TextStyle::heading(), FontId{t.font_heading, prop}},
        {TextStyle::monospace(), FontId{t.font_body, FontFamily::monospace()}},
        {TextStyle::named("Caption"), FontId{t.font_caption, prop}},
        {TextStyle::named("Section"), FontId{t.font_section, prop}},
        {TextStyle::named("Title"), FontId{t.font_title, prop}},
    };

    s.spacing.item_spacing = ImVec2(8, 4);
    s.spacing.button_padding = ImVec2(12, 4);
    s.spacing.menu_margin = 4;
    s.spacing.indent = 16;
    // Ui::set_style derives ImGui's frame padding from this height: with body 12, the vertical
    // padding is max(4, (28 - 12) / 2) = 8, so one-line ImGui widgets come out 28 pixels high.
    s.spacing.interact_size = ImVec2(0, 28);

    toolkit::Visuals& v = s.visuals;
    // Setting the override makes Visuals::text_color() return t.text instead of the noninteractive
    // foreground stroke.
    v.dark_mode = !light;
    v.override_text_color = t.text;
    v.hyperlink_color = t.accent;
    v.faint_bg_color = t.bg_alt;
    v.extreme_bg_color = t.bg;
    v.code_bg_color = t.bg;
    v.warn_fg_color = t.warning;
    v.error_fg_color = t.danger;
    v.window_rounding = 6;
    v.window_fill = t.surface;
    v.window_stroke = Stroke{1, t.border};
    v.menu_rounding = 6;
    v.panel_fill = t.bg;
    v.button_frame = true;
    v.selection.bg_fill = t.accent_soft;
    v.selection.stroke = Stroke{1, t.accent};

    // Fill and weak fill get the same colour, and expansion is 0 so widgets never grow on hover or
    // press.
    auto state = [](float rounding, Color32 fill, Stroke border, Stroke fg) {
        WidgetVisuals w;
        w.rounding = rounding;
        w.bg_fill = fill;
        w.weak_bg_fill = fill;
        w.bg_stroke = border;
        w.fg_stroke = fg;
        w.expansion = 0;
        return w;
    };
    v.widgets.noninteractive = state(0, t.bg_alt, Stroke{1, t.border}, Stroke{1, t.text_muted});
    // Inactive widgets have a transparent fill, so buttons are flat until hovered; set_style takes
    // frame, grab and tab rounding (3) and the frame border width (1) from this state.
    v.widgets.inactive = state(3, Color32::transparent(), Stroke{1, t.border}, Stroke{1, t.text});
    v.widgets.hovered = state(3, t.border, Stroke{1, t.border_strong}, Stroke{1, t.text});
    v.widgets.active = state(3, t.accent_soft, Stroke{1, t.accent}, Stroke{1, t.accent});
    v.widgets.open = state(3, t.surface, Stroke{1, t.border_strong}, Stroke{1, t.text});
    return s;
}

// The base is whatever style the context holds, often the previous themed style; since every field
// the theme sets is overwritten, switching between light and dark leaves nothing of the other
// theme behind.
void apply(toolkit::Ui& ui, bool light) { ui.set_style(themed_style(ui.style(), light)); }

toolkit::FontDefinitions font_definitions() {
    toolkit::FontDefinitions d = toolkit::FontDefinitions::defaults();

    toolkit::FontData inter;
    inter.regular = fonts::inter_regular();
    inter.bold = fonts::inter_bold();
    inter.italic = fonts::inter_italic();
    inter.ranges = fonts::text_ranges();
    inter.display_ranges = fonts::display_ranges();
    // In build_atlas a size of 15 or more uses display_ranges, so Section (15), heading (17) and
    // Title (22) bake only Latin and the symbols, while body at 12 gets the full text ranges.
    inter.display_from = 15;
    d.font_data["inter"] = inter;

    toolkit::FontData mono;
    mono.regular = fonts::jetbrains_mono_regular();
    mono.bold = fonts::jetbrains_mono_bold();
    mono.ranges = fonts::text_ranges();
    // No display ranges here, so monospaced text keeps the full text ranges at every size.
    d.font_data["jetbrains-mono"] = mono;

    auto& prop = d.families[FontFamily::proportional()];
    // Inserted at the front, ahead of "default" and "symbols" from the toolkit defaults: in
    // build_atlas the first face in a family is the base font and later ones are merged into it,
    // so Inter wins for every code point it has.
    prop.insert(prop.begin(), "inter");
    auto& monolist = d.families[FontFamily::monospace()];
    monolist.insert(monolist.begin(), "jetbrains-mono");

    toolkit::FontData icons;
    icons.regular = fonts::phosphor();
    icons.ranges = fonts::icon_ranges();
    d.font_data["phosphor"] = icons;
    // At position 1 the proportional list becomes inter, phosphor, default, symbols, so icon
    // glyphs are merged into every proportional font and can appear inline in ordinary text.
    prop.insert(prop.begin() + 1, "phosphor");
    // The icon family holds only the Phosphor face, for drawing glyphs at icon sizes without text
    // fonts.
    d.families[icon_family()] = {"phosphor"};
    return d;
}

void install_fonts(toolkit::Ui& ui) {
    ui.set_fonts(font_definitions());
    // The sizes the program draws at; any other size is baked on first use.
    std::vector<FontId> bake;
    const FontFamily prop = FontFamily::proportional();
    // Regular proportional sizes; the entries below are bold ({s, prop, true, false}), italic ({s,
    // prop, false, true}), monospaced and icon sizes. Text-style sizes are added by build_atlas in
    // any case.
    for (float s : {10.0f, 11.0f, 12.0f, 12.5f, 13.0f, 15.0f, 17.0f, 22.0f, 24.0f}) bake.push_back({s, prop});
    for (float s : {11.0f, 12.0f, 13.0f, 15.0f, 17.0f, 22.0f, 24.0f}) bake.push_back({s, prop, true, false});
    for (float s : {11.0f, 12.0f}) bake.push_back({s, prop, false, true});
    for (float s : {11.0f, 12.0f}) bake.push_back({s, FontFamily::monospace()});
    bake.push_back({11.0f, FontFamily::monospace(), true, false});
    for (float s : {14.0f, 16.0f, 20.0f, 28.0f}) bake.push_back({s, icon_family()});
    ui.set_bake_sizes(std::move(bake));
}

void install_start_fonts(toolkit::Ui& ui) {
    // No recognised text before a document is opened: the program's own
    // texts need only Latin and the symbols at every size.
    toolkit::FontDefinitions d = font_definitions();
    for (const char* name : {"inter", "jetbrains-mono"}) {
        toolkit::FontData& f = d.font_data[name];
        f.display_ranges = fonts::display_ranges();
        // With display_from 0 every size satisfies size >= display_from, so both families bake
        // only the display ranges.
        f.display_from = 0;
    }
    ui.set_fonts(std::move(d));
    const FontFamily prop = FontFamily::proportional();
    // Only bold 24 and icons at 16 and 20 are listed; build_atlas adds the text-style fonts, and
    // any other size is requested on first use through Ui::font.
    ui.set_bake_sizes({{24.0f, prop, true, false}, {16.0f, icon_family()}, {20.0f, icon_family()}});
}

bool load(const toolkit::Storage* storage) {
    // Without storage, without a stored value, or with any value other than "light", the result is
    // false, that is, dark.
    if (!storage) return false;
    const auto v = storage->get_string(kThemeKey);
    return v && *v == "light";
}

void save(toolkit::Storage& storage, bool light) { storage.set_string(kThemeKey, light ? "light" : "dark"); }

FontFamily icon_family() { return FontFamily::named("phosphor"); }

}  // namespace theme
