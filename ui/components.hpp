#pragma once
// The program's own widgets: cards, accent buttons, the call-to-action
// button, icon buttons, chips, status dots, separators, section titles,
// icon glyphs and the rail item. Stateless: drawn anew every frame.

#include <cstdint>
#include <functional>
#include <string_view>

#include "ui/theme.hpp"
#include "ui/toolkit.hpp"

enum class ChipKind : std::uint8_t { Accent = 0, Muted = 1, Danger = 2, Warning = 3, Success = 4, Info = 5 };

namespace components {

void card(toolkit::Ui& ui, const Tokens& t, const std::function<void()>& content);

toolkit::Response primary_button(toolkit::Ui& ui, const Tokens& t, std::string_view label);
toolkit::Response secondary_button(toolkit::Ui& ui, const Tokens& t, std::string_view label);
toolkit::Response tiny_button(toolkit::Ui& ui, const Tokens& t, std::string_view label);
toolkit::Response pill_button(toolkit::Ui& ui, const Tokens& t, std::string_view label);
toolkit::Response cta_button(toolkit::Ui& ui, const Tokens& t, std::string_view glyph, std::string_view label);
toolkit::Response icon_button(toolkit::Ui& ui, const Tokens& t, std::string_view glyph, std::string_view tooltip);
// The size icon_button takes for this glyph.
ImVec2 icon_button_size(toolkit::Ui& ui, const Tokens& t, std::string_view glyph);

toolkit::Response chip(toolkit::Ui& ui, const Tokens& t, ChipKind kind, std::string_view text);
// The chip's text: full Unicode upper-casing of UTF-8 text.
std::string chip_text(std::string_view text);

void status_dot(toolkit::Ui& ui, Color32 color);
void h_separator(toolkit::Ui& ui, const Tokens& t);
void v_separator(toolkit::Ui& ui, const Tokens& t);
void section_title(toolkit::Ui& ui, const Tokens& t, std::string_view text);

// The glyph as rich text in the icon family at the given colour and size.
toolkit::RichText icon_rich(std::string_view glyph, Color32 color, float size);

toolkit::Response rail_item(toolkit::Ui& ui, const Tokens& t, std::string_view glyph, std::string_view label,
                            bool selected, bool show_badge, std::uint32_t badge, bool expanded);
// The badge text: the count for 1 to 99, "99+" from 100 on.
std::string badge_text(std::uint32_t badge);

}  // namespace components
