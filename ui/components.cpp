/*
 * Themed widgets on top of the toolkit: each either passes a RichText and ButtonLook to
 * toolkit::button or reserves a box with toolkit::allocate and paints into it with a Painter,
 * taking colours and sizes from Tokens. Four button variants share accent_button and differ in
 * text size, colours, rounding and minimum size. Chips upper-case their text through ICU before
 * layout, and rail items draw selection, hover, label and badge themselves and return the
 * allocation's response.
 */
#include "ui/components.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <string>
#include <vector>

namespace components {

using toolkit::ButtonLook;
using toolkit::Painter;
using toolkit::Response;
using toolkit::RichText;
using toolkit::Stroke;
using toolkit::Ui;

namespace {

Response accent_button(Ui& ui, std::string_view label, float size, Color32 text, Color32 fill, Stroke border,
                       float rounding, ImVec2 min_size) {
    RichText rt{std::string(label)};
    rt.with_size(size).with_color(text);
    return toolkit::button(ui, rt, ButtonLook{fill, border, rounding, min_size});
}

}  // namespace

void card(Ui& ui, const Tokens& t, const std::function<void()>& content) {
    toolkit::Frame f;
    f.fill = t.surface;
    f.stroke = Stroke{1, t.border};
    f.rounding = 8;
    f.inner_margin = toolkit::Margin{14, 14, 12, 12};
    toolkit::frame(ui, f, content);
}

// Primary, secondary and tiny buttons all put black text on an accent fill and differ in text size
// and minimum size: 140 x 32, 120 x 28 and 56 x 22.
Response primary_button(Ui& ui, const Tokens& t, std::string_view label) {
    return accent_button(ui, label, t.font_button, Color32::black(), t.accent, Stroke{1, t.accent}, t.radius_sm,
                         ImVec2(140, 32));
}

Response secondary_button(Ui& ui, const Tokens& t, std::string_view label) {
    return accent_button(ui, label, t.font_body, Color32::black(), t.accent, Stroke{1, t.accent}, t.radius_sm,
                         ImVec2(120, 28));
}

Response tiny_button(Ui& ui, const Tokens& t, std::string_view label) {
    return accent_button(ui, label, t.font_caption, Color32::black(), t.accent, Stroke{1, t.accent}, t.radius_sm,
                         ImVec2(56, 22));
}

Response pill_button(Ui& ui, const Tokens& t, std::string_view label) {
    // The pill inverts this: accent text on the surface colour, a plain border and rounding 14.
    return accent_button(ui, label, t.font_body, t.accent, t.surface, Stroke{1, t.border}, 14, ImVec2(118, 28));
}

Response cta_button(Ui& ui, const Tokens& t, std::string_view glyph, std::string_view label) {
    const RichText pieces[] = {
        icon_rich(glyph, Color32::black(), 20),
        RichText("  ").with_size(15).with_color(Color32::black()),
        RichText(std::string(label)).with_size(15).with_color(Color32::black()),
    };
    // One button holds a 20-point glyph, two spaces and the 15-point label, all black on accent,
    // at least 220 x 44.
    return toolkit::button(ui, pieces, ButtonLook{t.accent, Stroke{1, t.accent}, 8, ImVec2(220, 44)});
}

namespace {

ButtonLook icon_look(const Tokens& t) {
    return ButtonLook{Color32::transparent(), Stroke{0, Color32::transparent()}, t.radius_sm, ImVec2(28, 28)};
}

}  // namespace

Response icon_button(Ui& ui, const Tokens& t, std::string_view glyph, std::string_view tooltip) {
    const RichText pieces[] = {icon_rich(glyph, t.text, 16)};
    // Glyph and tooltip are joined with "##", so icon buttons sharing a glyph still get different
    // ids when their tooltips differ.
    const std::string id = std::string(glyph) + "##" + std::string(tooltip);
    Response r = toolkit::button(ui, pieces, icon_look(t), id);
    toolkit::tooltip(ui, r, tooltip);
    return r;
}

ImVec2 icon_button_size(Ui& ui, const Tokens& t, std::string_view glyph) {
    const RichText pieces[] = {icon_rich(glyph, t.text, 16)};
    return toolkit::button_size(ui, pieces, icon_look(t));
}

// Upper-cases the text in ICU's root locale: UTF-8 to UTF-16 with bad bytes replaced by U+FFFD,
// full case mapping, then back to UTF-8. Any failure returns the input unchanged.
std::string chip_text(std::string_view text) {
    if (text.empty()) return {};
    UErrorCode err = U_ZERO_ERROR;
    int32_t n16 = 0;
    // This call only measures: with no buffer ICU reports the length and an overflow error, hence
    // the reset below.
    u_strFromUTF8WithSub(nullptr, 0, &n16, text.data(), int32_t(text.size()), 0xFFFD, nullptr, &err);
    err = U_ZERO_ERROR;
    std::vector<UChar> src(std::size_t(n16) + 1);
    u_strFromUTF8WithSub(src.data(), int32_t(src.size()), &n16, text.data(), int32_t(text.size()), 0xFFFD, nullptr,
                         &err);
    if (U_FAILURE(err)) return std::string(text);
    // Full case mapping can lengthen the text (ß -> SS, ŉ -> ʼN).
    std::vector<UChar> up(std::size_t(n16) * 3 + 4);
    err = U_ZERO_ERROR;
    int32_t nup = u_strToUpper(up.data(), int32_t(up.size()), src.data(), n16, "", &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
        // When three units per input unit still fall short, the buffer takes the length ICU
        // reported and the mapping runs again.
        up.resize(std::size_t(nup) + 1);
        err = U_ZERO_ERROR;
        nup = u_strToUpper(up.data(), int32_t(up.size()), src.data(), n16, "", &err);
    }
    if (U_FAILURE(err)) return std::string(text);
    int32_t n8 = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(nullptr, 0, &n8, up.data(), nup, &err);
    // Exactly n8 bytes leaves no room for a NUL, so ICU returns U_STRING_NOT_TERMINATED_WARNING,
    // which is accepted below.
    std::string out(std::size_t(n8), '\0');
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), n8 + 1 > 0 ? n8 : 0, &n8, up.data(), nup, &err);
    if (U_FAILURE(err) && err != U_STRING_NOT_TERMINATED_WARNING) return std::string(text);
    return out;
}

Response chip(Ui& ui, const Tokens& t, ChipKind kind, std::string_view text) {
    Color32 fg, fill = Color32::transparent();
    Stroke border{0, Color32::transparent()};
    // Accent is filled and outlined, Danger and Warning are filled only, and Muted, Success and
    // Info are outlined on a transparent fill.
    switch (kind) {
        case ChipKind::Accent:
            fg = t.accent;
            fill = t.accent_soft;
            border = {1, t.accent};
            break;
        case ChipKind::Muted:
            fg = t.text_muted;
            border = {1, t.border};
            break;
        case ChipKind::Danger:
            fg = Color32::white();
            fill = t.danger;
            break;
        case ChipKind::Warning:
            fg = Color32::hex(0x1A1A1A);
            fill = t.warning;
            break;
        case ChipKind::Success:
            fg = t.success;
            border = {1, t.success};
            break;
        case ChipKind::Info:
            fg = t.info;
            border = {1, t.info};
            break;
    }
    RichText rt{chip_text(text)};
    rt.with_size(11).with_color(fg);
    const toolkit::Galley g = toolkit::layout_text(ui, rt);
    // Pads the text by 16 across and 6 down; the text starts 8 in and is centred vertically.
    Response r = toolkit::allocate(ui, ImVec2(g.size.x + 16, g.size.y + 6), true);
    Painter p;
    p.rect(r.min, r.max, t.radius_md, fill, border);
    if (!g.text.empty()) p.text_left_center(ImVec2(r.min.x + 8, r.center().y), g);
    return r;
}

void status_dot(Ui& ui, Color32 color) {
    Response r = toolkit::allocate(ui, ImVec2(12, 12), false);
    Painter().circle_filled(r.center(), 5, color);
}

void h_separator(Ui& ui, const Tokens& t) {
    const float w = std::max(0.0f, ImGui::GetContentRegionAvail().x);
    Response r = toolkit::allocate(ui, ImVec2(w, 1), false);
    // The half-pixel offset puts the 1-pixel line on pixel centres.
    const float y = r.min.y + 0.5f;
    Painter().line_segment(ImVec2(r.min.x, y), ImVec2(r.max.x, y), Stroke{1, t.border});
}

void v_separator(Ui& ui, const Tokens& t) {
    Response r = toolkit::allocate(ui, ImVec2(1, 20), false);
    const float x = r.min.x + 0.5f;
    Painter().line_segment(ImVec2(x, r.min.y), ImVec2(x, r.max.y), Stroke{1, t.border});
}

void section_title(Ui& ui, const Tokens& t, std::string_view text) {
    RichText rt{std::string(text)};
    rt.with_size(t.font_caption).with_color(t.accent);
    toolkit::label(ui, rt);
    ui.add_space(t.space_xs);
}

RichText icon_rich(std::string_view glyph, Color32 color, float size) {
    RichText rt{std::string(glyph)};
    rt.with_family(theme::icon_family()).with_size(size).with_color(color);
    return rt;
}

// 99 shows as "99"; 100 and above all show as "99+".
std::string badge_text(std::uint32_t badge) { return badge >= 100 ? std::string("99+") : std::to_string(badge); }

Response rail_item(Ui& ui, const Tokens& t, std::string_view glyph, std::string_view label, bool selected,
                   bool show_badge, std::uint32_t badge, bool expanded) {
    // Expanded items are 176 wide to fit the label; collapsed ones are a 40 x 40 square holding
    // only the glyph.
    const ImVec2 size = expanded ? ImVec2(176, 40) : ImVec2(40, 40);
    // The id comes from the label, so two rail items with the same label share it.
    Response r = toolkit::allocate(ui, size, true, std::string("##rail.") + std::string(label));
    Painter p;
    const float left = r.min.x, right = r.max.x, top = r.min.y, bottom = r.max.y;
    const float cy = (top + bottom) * 0.5f;

    // Selection paints the soft accent plus a 2-pixel accent bar at the left; hover paints the
    // surface colour only on an enabled, unselected item.
    if (selected) {
        p.rect_filled(r.min, r.max, 6, t.accent_soft);
    } else if (r.enabled && r.hovered) {
        p.rect_filled(r.min, r.max, 6, t.surface);
    }
    if (selected) p.rect_filled(ImVec2(left, top), ImVec2(left + 2, bottom), 0, t.accent);

    const Color32 glyph_color = selected ? t.accent : (r.enabled ? t.text : t.text_faint);
    const toolkit::Galley g = toolkit::layout_text(ui, icon_rich(glyph, glyph_color, 20));
    // Expanded, the glyph is centred 20 in, the middle of a 40-wide column, and the label starts
    // at 44.
    p.text_centered(expanded ? ImVec2(left + 20, cy) : r.center(), g);

    if (expanded) {
        RichText rt{std::string(label)};
        rt.with_size(t.font_button).with_color(selected || r.enabled ? t.text : t.text_faint);
        p.text_left_center(ImVec2(left + 44, cy), toolkit::layout_text(ui, rt));
    }

    if (show_badge && badge > 0) {
        // The 20 x 14 badge sits at the right, vertically centred, when expanded, and on the
        // top-right corner when collapsed; a zero badge is never drawn.
        const ImVec2 c = expanded ? ImVec2(right - 16, cy) : ImVec2(right - 8, top + 8);
        p.rect_filled(ImVec2(c.x - 10, c.y - 7), ImVec2(c.x + 10, c.y + 7), 7, t.danger);
        RichText bt{badge_text(badge)};
        bt.with_size(10).with_color(Color32::white());
        p.text_centered(c, toolkit::layout_text(ui, bt));
    }

    // Only collapsed items, which hide the label, show it as a tooltip.
    if (!expanded) toolkit::tooltip(ui, r, label);
    return r;
}

}  // namespace components
