/*
 * Cleans text before it is drawn and fits labels into the room the batch view gives them. Any text
 * is first made valid UTF-8, and then each control, mark or direction-changing code point becomes
 * U+FFFD. The line variants split on '\n' before cleaning, so line breaks survive. The label
 * helpers lay text out through the toolkit, cut it to a width (the end cut here by binary search,
 * the middle cut in the toolkit), allocate an item no wider than the limit and paint the galley at
 * its top-left corner. row_room and last_item_response read ImGui's cursor and last-item state, so
 * they must be called right after the item they concern.
 */
#include "app/batch/view_text.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

#include "app/app.hpp"
#include "app/batch/view_draw.hpp"
#include "base/text_util.hpp"

namespace view_batch {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // …
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Characters that draw nothing or change how the text around them reads.
bool hidden_character(char32_t cp) {
    // These are the C0 controls, DEL, the C1 controls, the left-to-right and right-to-left marks,
    // the bidirectional embedding and override controls, and the isolate controls. Tab and line
    // feed fall under cp < 0x20 too, which is why display_safe_lines splits lines before cleaning.
    return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Masks the lead byte's marker bits and takes six bits from each continuation byte. Any n other
// than 1 to 3 is read as four bytes. Example: C3 A9 gives ((0xC3 & 0x1F) << 6) | (0xA9 & 0x3F) =
// 0xE9.
char32_t decode(std::string_view s, std::size_t i, std::size_t n) {
    const auto b = [&](std::size_t k) { return char32_t(static_cast<unsigned char>(s[i + k])); };
    switch (n) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

// A wrap width of 0 gives the width of the text on one line, at the galley's own font and size.
float text_width(const toolkit::Galley& g, std::string_view s) {
    return g.font->CalcTextSizeA(g.font_size, FLT_MAX, 0.0f, s.data(), s.data() + s.size()).x;
}

}  // namespace

std::string display_safe(std::string_view text) {
    const std::string valid = text_util::utf8_lossy(text);
    std::string out;
    out.reserve(valid.size());
    std::size_t i = 0;
    while (i < valid.size()) {
        // The lossy pass comes first, so each sequence decodes. Taking the max with 1 keeps the
        // loop moving if a length of 0 is returned.
        const std::size_t n = std::max<std::size_t>(text_util::utf8_sequence_length(valid, i), 1);
        if (hidden_character(decode(valid, i, n))) {
            out += kReplacement;
        } else {
            out.append(valid, i, n);
        }
        i += n;
    }
    return out;
}

std::string display_safe_lines(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // A trailing carriage return is dropped from every piece, the last one included. A
        // carriage return anywhere else stays in and becomes U+FFFD.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out += display_safe(line);
        if (nl == std::string_view::npos) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

std::string one_line(std::string_view text) {
    std::string out = display_safe_lines(text);
    std::replace(out.begin(), out.end(), '\n', ' ');
    return out;
}

toolkit::Galley elided_galley(toolkit::Ui& ui, const toolkit::RichText& text, float max_width) {
    toolkit::Galley g = toolkit::layout_text(ui, text);
    if (g.size.x <= max_width) return g;
    const std::string full = g.text;
    const float ew = text_width(g, kEllipsis);
    std::vector<std::size_t> cuts;  // character boundaries after the first character
    for (std::size_t i = 1; i <= full.size(); ++i)
        if (i == full.size() || (static_cast<unsigned char>(full[i]) & 0xC0) != 0x80) cuts.push_back(i);
    // The longest prefix that leaves room for the ellipsis.
    std::size_t lo = 0, hi = cuts.size();
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (text_width(g, std::string_view(full).substr(0, cuts[mid])) + ew <= max_width) lo = mid + 1;
        else hi = mid;
    }
    // When lo is 0 only the ellipsis is left, and it can still be wider than max_width.
    // elided_label clamps the allocated width for that case.
    g.text = (lo == 0 ? std::string() : full.substr(0, cuts[lo - 1])) + std::string(kEllipsis);
    g.size.x = text_width(g, g.text);
    return g;
}

toolkit::Response elided_label(toolkit::Ui& ui, const toolkit::RichText& text, float max_width, bool sense_click,
                               std::string_view id) {
    const toolkit::Galley g = elided_galley(ui, text, std::max(max_width, 0.0f));
    const toolkit::Response r = toolkit::allocate(ui, ImVec2(std::min(g.size.x, std::max(max_width, 0.0f)), g.size.y),
                                                  sense_click, id);
    toolkit::Painter().galley(r.min, g);
    return r;
}

toolkit::Response name_label(toolkit::Ui& ui, const toolkit::RichText& text, float max_width, bool sense_click,
                             std::string_view id) {
    max_width = std::max(max_width, 0.0f);
    const toolkit::Galley g = toolkit::elide_middle(ui, text, max_width);
    const toolkit::Response r = toolkit::allocate(ui, ImVec2(std::min(g.size.x, max_width), g.size.y), sense_click, id);
    toolkit::Painter().galley(r.min, g);
    return r;
}

toolkit::Response boxed_label(toolkit::Ui& ui, const toolkit::RichText& text, ImVec2 box, std::string_view id) {
    toolkit::RichText line = text;
    line.text = "X";
    const float line_h = toolkit::layout_text(ui, line).size.y;
    // Example: a 50-point box with 16-point lines holds 3 lines. A box shorter than one line still
    // gets one line.
    const std::size_t fit = std::max<std::size_t>(1, std::size_t(std::max(box.y, 0.0f) / std::max(line_h, 1.0f)));
    const float wrap = std::max(box.x, 1.0f);
    float w = 0;
    std::vector<toolkit::Galley> galleys;
    for (std::string& l : toolkit::wrap_lines(ui, text, wrap, fit)) {
        line.text = std::move(l);
        galleys.push_back(toolkit::layout_text(ui, line));
        w = std::max(w, galleys.back().size.x);
    }
    const toolkit::Response r =
        toolkit::allocate(ui, ImVec2(std::min(w, wrap), line_h * float(galleys.size())), false, id);
    const toolkit::Painter p;
    for (std::size_t i = 0; i < galleys.size(); ++i) p.galley(ImVec2(r.min.x, r.min.y + line_h * float(i)), galleys[i]);
    return r;
}

float row_right() { return ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x; }

float row_room(toolkit::Ui& ui) {
    float x = ImGui::GetCursorScreenPos().x;
    if (!ui.layouts().empty()) {
        const auto& l = ui.layouts().back();
        // When no item has been placed in the current layout yet, the next x is the layout's own
        // start. After an item, it is the greater of that start and the last item's right edge
        // plus the spacing.
        x = l.first ? l.next : std::max(l.next, ImGui::GetItemRectMax().x + l.spacing);
    }
    return row_right() - x;
}

toolkit::Response last_item_response(toolkit::Ui& ui) {
    toolkit::Response r;
    r.id = ImGui::GetItemID();
    r.min = ImGui::GetItemRectMin();
    r.max = ImGui::GetItemRectMax();
    r.enabled = ui.enabled();
    r.hovered = r.enabled && ImGui::IsItemHovered();
    // Disabled items report hovered_disabled instead of hovered, so a tooltip can still explain
    // why a control is off.
    r.hovered_disabled = !r.enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    return r;
}

void separator_with_spacing(float spacing) {
    // The two dummies and the separator each add ItemSpacing.y of their own. Example: spacing 16
    // with an item spacing of 4 gives pad 4, which is 8 points on each side.
    const float pad = std::max(spacing * 0.5f - ImGui::GetStyle().ItemSpacing.y, 0.0f);
    ImGui::Dummy(ImVec2(0, pad));
    ImGui::Separator();
    ImGui::Dummy(ImVec2(0, pad));
}

}  // namespace view_batch
