/*
 * Draws the bottom status bar in a fixed-height bottom panel and hands clicks back in a
 * FooterOutput instead of acting on them. The left part is drawn left to right under a clip
 * rectangle that ends just before the theme toggle: the engine dot and label, an optional
 * unsigned-audit mark, the status and an optional second text. The toggle is then placed right to
 * left at the far edge. The caller reads open_engine_window and toggle_theme after the call and
 * does the work itself.
 */
#include "app/footer.hpp"

#include <fmt/format.h>

#include <cfloat>

#include "ui/components.hpp"

namespace footer {

namespace {
constexpr const char* kSun = "\xee\x91\xb2";   // U+E472
constexpr const char* kMoon = "\xee\x8c\xb0";  // U+E330
}  // namespace

FooterOutput draw_footer(toolkit::Ui& ui, const Tokens& t, const FooterInfo& info) {
    FooterOutput out;
    toolkit::Frame frame;
    frame.fill = t.bg_alt;
    frame.inner_margin = toolkit::Margin{12, 12, 2, 0};

    toolkit::bottom_panel(ui, "##torvanel_footer", kHeight, frame, [&] {
        // The row is 2 pixels shorter than the panel, so 22 with kHeight at 24.
        const float row = kHeight - 2.0f;
        // Picked once because it both sizes the clip edge below and is the toggle's glyph at the
        // end, so the clip always matches the button's width.
        const char* glyph = info.dark ? kSun : kMoon;
        toolkit::Layout line = toolkit::Layout::left_to_right(ui, row, true);
        // Everything left of the theme toggle is clipped before it, so long
        // status texts never run under the toggle.
        const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
        // The clip edge is the content's right edge less the toggle and one item gap. For example,
        // a right edge of 1180, a 24-wide button and a gap of 8 give 1148.
        const float clip_x = right - components::icon_button_size(ui, t, glyph).x - ui.style().spacing.item_spacing.x;
        // The true argument intersects with the current clip, so only the right side is narrowed.
        ImGui::PushClipRect(ImVec2(-FLT_MAX, -FLT_MAX), ImVec2(clip_x, FLT_MAX), true);

        toolkit::RichText dot(info.engine_found ? "\u25CF" : "\u25CB");
        dot.with_size(12).with_color(info.engine_found ? t.success : t.warning);
        toolkit::RichText engine(info.engine_found ? "OCR engine ready" : "OCR engine missing");
        engine.with_size(11).with_color(t.text_muted);
        const char* tip = info.engine_found ? "Tesseract detected. Click for engine info."
                                            : "Tesseract was not found. Click for install instructions.";
        // Dot and label share one tooltip, and a click on either only sets the flag.
        const toolkit::Response d = toolkit::label(ui, dot, true);
        toolkit::tooltip(ui, d, tip);
        const toolkit::Response e = toolkit::label(ui, engine, true);
        toolkit::tooltip(ui, e, tip);
        if (d.clicked || e.clicked) out.open_engine_window = true;

        // Kept for the whole session, after the status itself has moved on.
        if (info.audit_unsigned && *info.audit_unsigned != info.status) {
            toolkit::RichText mark("  \u00B7  Audit log unsigned");
            mark.with_size(11).with_color(t.warning);
            // The mark's tooltip carries the whole unsigned line.
            toolkit::tooltip(ui, toolkit::label(ui, mark, true), *info.audit_unsigned);
        }

        // A text cut at the toggle shows whole while the pointer is over it.
        auto shown_whole = [&](const toolkit::Response& r, std::string_view text) {
            // A right edge past clip_x means the label was cut, and only then is the full text
            // repeated without its separator.
            if (r.max.x > clip_x) toolkit::tooltip(ui, r, text);
        };
        toolkit::RichText status(fmt::format("  \u00B7  {}", info.status));
        status.with_size(11).with_color(t.text_muted);
        shown_whole(toolkit::label(ui, status), info.status);
        if (info.second) {
            toolkit::RichText second(fmt::format("  \u00B7  {}", *info.second));
            second.with_size(11).with_color(t.text_faint);
            shown_whole(toolkit::label(ui, second), *info.second);
        }
        // Popped before the toggle, so the toggle itself is never clipped.
        ImGui::PopClipRect();

        toolkit::Layout toggle_side = toolkit::Layout::right_to_left(ui);
        const toolkit::Response toggle =
            components::icon_button(ui, t, glyph, info.dark ? "Switch to light theme" : "Switch to dark theme");
        if (toggle.clicked) out.toggle_theme = true;
    });
    // Filled by the panel body through the by-reference capture, and both flags stay false when
    // nothing was clicked.
    return out;
}

}  // namespace footer
