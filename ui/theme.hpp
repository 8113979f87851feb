#pragma once
// Design tokens of the dark and the light theme, the themed global style,
// the fonts carried inside the program and the stored theme choice.

#include "ui/toolkit.hpp"

// The design tokens of one theme: 15 colours, 6 font sizes, 7 spacing
// steps and 3 corner radii, four bytes each.
struct Tokens {
    Color32 bg;
    Color32 bg_alt;
    Color32 surface;
    Color32 border;
    Color32 border_strong;
    Color32 text;
    Color32 text_muted;
    Color32 text_faint;
    Color32 accent;
    Color32 accent_hover;
    Color32 accent_soft;
    Color32 danger;
    Color32 warning;
    Color32 success;
    Color32 info;
    float font_caption;
    float font_body;
    float font_button;
    float font_section;
    float font_heading;
    float font_title;
    float space_xxs;
    float space_xs;
    float space_sm;
    float space_md;
    float space_lg;
    float space_xl;
    float space_xxl;
    float radius_sm;
    float radius_md;
    float radius_lg;

    friend bool operator==(const Tokens&, const Tokens&) = default;
};

namespace theme {

// Key of the theme choice in the key-value storage.
inline constexpr const char* kThemeKey = "torvanel_theme";

// The tokens of the light theme when `light`, else of the dark theme.
Tokens tokens(bool light);

// The themed style for `light`, built on `base` (settings not named by the
// theme keep their value in `base`).
toolkit::Style themed_style(const toolkit::Style& base, bool light);

// Replaces the context's style by the themed style; call at the start of
// every frame.
void apply(toolkit::Ui& ui, bool light);

// Registers the fonts carried inside the program and the font families.
void install_fonts(toolkit::Ui& ui);
// As install_fonts, but bakes only the sizes the start screen draws
// (besides the text styles), with Latin and the symbols only;
// install_fonts afterwards brings the rest.
void install_start_fonts(toolkit::Ui& ui);
// The font definitions install_fonts hands to the context.
toolkit::FontDefinitions font_definitions();

// The stored choice (true = light); dark without storage or value.
bool load(const toolkit::Storage* storage);
void save(toolkit::Storage& storage, bool light);

// The named family "phosphor" of the icon font.
toolkit::FontFamily icon_family();

}  // namespace theme
