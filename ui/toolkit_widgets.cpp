// Widgets: allocated rectangles, tooltips, labels and framed buttons.
#include "ui/toolkit.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "ui/toolkit_detail.hpp"

namespace toolkit {

// ---------------------------------------------------------------------------
// Widgets

Response allocate(Ui& ui, ImVec2 size, bool sense_click, std::string_view id_text) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // place_item supplies the top-left corner for an item of this size.
    const ImVec2 pos = ui.place_item(size);
    ImGuiID id;
    if (!id_text.empty()) {
        // An explicit id is hashed within the window's current ID stack.
        id = window->GetID(id_text.data(), id_text.data() + id_text.size());
    } else {
        // Anonymous items: numbered in drawing order within the window.
        int& n = ui.memory_get_or<int>(ImHashStr("##toolkit.anon", 0, window->ID), 0);
        if (ImGui::GetFrameCount() != ui.memory_get_or<int>(ImHashStr("##toolkit.anon.frame", 0, window->ID), -1)) {
            n = 0;
            ui.memory_insert<int>(ImHashStr("##toolkit.anon.frame", 0, window->ID), ImGui::GetFrameCount());
        }
        id = window->GetID(n++);
    }
    const ImRect bb(pos, ImVec2(pos.x + size.x, pos.y + size.y));
    // ItemSize advances ImGui's layout cursor past the item.
    ImGui::ItemSize(size);
    Response r;
    r.id = id;
    r.min = bb.Min;
    r.max = bb.Max;
    r.enabled = ui.enabled();
    // When ItemAdd rejects the item, the response has its rectangle but no hover or click.
    if (!ImGui::ItemAdd(bb, id)) return r;
    if (sense_click) {
        bool hovered = false, held = false;
        // ButtonBehavior reports a click on release; held stays true while the button is down.
        r.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
        r.hovered = hovered;
        r.pressed = held;
    } else {
        r.hovered = ImGui::IsItemHovered();
    }
    // A disabled item never reports hover or click. hovered_disabled uses AllowWhenDisabled so
    // that tooltip_when_disabled still has something to test.
    if (!r.enabled) {
        r.hovered = false;
        r.clicked = false;
        r.hovered_disabled = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    }
    return r;
}

namespace {

void show_tooltip(Ui& ui, std::string_view text) {
    // The record holds only the kind and the text; find_tooltip searches for it.
    if (PaintRecorder* rec = PaintRecorder::current()) {
        PaintRecord r;
        r.kind = PaintRecord::Kind::Tooltip;
        r.text = std::string(text);
        rec->records.push_back(std::move(r));
    }
    ImGui::BeginTooltip();
    // Tooltips always use the body text style's font.
    ImGui::PushFont(ui.font(ui.font_of(TextStyle::body())));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopFont();
    ImGui::EndTooltip();
}

}  // namespace

void tooltip(Ui& ui, const Response& r, std::string_view text) {
    if (r.enabled && r.hovered) show_tooltip(ui, text);
}

// Both this and tooltip need ImGui's hover to be active this frame, so they are called right after
// the widget's allocate.
void tooltip_when_disabled(Ui& ui, const Response& r, std::string_view text) {
    if (!r.enabled && r.hovered_disabled) show_tooltip(ui, text);
}

Galley layout_text(Ui& ui, const RichText& t) {
    Galley g;
    g.text = t.text;
    g.font = ui.font_for(t);
    const FontId fid = detail::resolve_font(ui, t);
    g.font_size = fid.size;
    g.family = fid.family;
    g.bold = fid.bold;
    g.color = ui.color_for(t);
    // FLT_MAX and a wrap width of 0 measure the text as a single unwrapped run at the resolved
    // size.
    g.size = g.font->CalcTextSizeA(g.font_size, FLT_MAX, 0.0f, g.text.data(), g.text.data() + g.text.size());
    // The height never falls below the font size, which keeps a line with no glyph height full
    // height.
    g.size.y = std::max(g.size.y, g.font_size);
    return g;
}

Galley elide_middle(Ui& ui, const RichText& text, float max_width) {
    Galley g = layout_text(ui, text);
    // Text that already fits comes back unchanged. Otherwise the code searches for how many
    // characters can be kept around an ellipsis.
    if (g.size.x <= max_width) return g;
    const std::string full = std::move(g.text);
    auto width = [&](std::string_view s) {
        return g.font->CalcTextSizeA(g.font_size, FLT_MAX, 0.0f, s.data(), s.data() + s.size()).x;
    };
    constexpr std::string_view kEllipsis = "\u2026";
    std::vector<std::size_t> starts;  // where each character begins, then the end
    for (std::size_t i = 0; i < full.size(); ++i)
        if ((static_cast<unsigned char>(full[i]) & 0xC0) != 0x80) starts.push_back(i);
    const std::size_t n = starts.size();
    starts.push_back(full.size());
    // Characters of the extension with its dot; a dot that begins the name
    // or ends it starts no extension, nor does a long run after it.
    std::size_t ext = 0;
    if (const std::size_t dot = full.rfind('.'); dot != std::string::npos && dot > 0 && dot + 1 < full.size()) {
        const std::size_t from = std::size_t(std::lower_bound(starts.begin(), starts.end(), dot) - starts.begin());
        // Example: in "report.pdf" the dot is character 6 of 10, so ext = 4 (".pdf"). If more than
        // 10 characters, dot included, follow the dot, the text is treated as having no extension.
        if (n - from <= 10) ext = n - from;
    }
    // Keeping k characters: the tail takes half of them, the extension at least.
    auto cut = [&](std::size_t k) {
        // Example with ext = 4 and k = 7: tail = 4 and head = 3, giving "rep…" followed by ".pdf".
        // With k = 3, tail = 3 and head = 0, giving "…pdf".
        const std::size_t tail = std::min(k, std::max(ext, k - k / 2));
        const std::size_t head = k - tail;
        return full.substr(0, starts[head]) + std::string(kEllipsis) + full.substr(starts[n - tail]);
    };
    // All n characters are excluded because the full text did not fit. k = 0 yields the ellipsis
    // alone, which is the result even if it is too wide.
    std::size_t lo = 0, hi = n == 0 ? 0 : n - 1;  // the most characters whose cut form fits
    while (lo < hi) {
        // The upper midpoint makes `lo = mid` always progress. The search relies on width growing
        // with k.
        const std::size_t mid = (lo + hi + 1) / 2;
        if (width(cut(mid)) <= max_width) lo = mid;
        else hi = mid - 1;
    }
    g.text = cut(lo);
    g.size.x = width(g.text);
    return g;
}

std::vector<std::string> wrap_lines(Ui& ui, const RichText& text, float width, std::size_t max_lines) {
    const Galley g = layout_text(ui, text);
    std::vector<std::string> lines;
    const char* b = g.text.data();
    const char* const e = b + g.text.size();
    // CalcWordWrapPositionA takes a scale relative to the font's base size, not a pixel size.
    const float scale = g.font_size / g.font->FontSize;
    while (b < e) {
        const char* nl = std::find(b, e, '\n');
        // A newline straight after another, or at the start, gives an empty line.
        if (b == nl) {  // an empty line
            lines.emplace_back();
            ++b;
            continue;
        }
        const char* stop = g.font->CalcWordWrapPositionA(scale, b, nl, std::max(width, 1.0f));
        // When not even one character fits, one whole character is forced onto the line, so the
        // loop always advances.
        if (stop == b) stop = b + std::max(1, ImTextCountUtf8BytesFromChar(b, nl));  // not even one character fits
        std::string_view line(b, std::size_t(stop - b));
        while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
        lines.emplace_back(line);
        b = stop;
        while (b < nl && *b == ' ') ++b;
        // This consumes the newline that ended the line. A final trailing newline therefore adds
        // no empty line: "a\n" gives just "a".
        if (b == nl && nl < e) ++b;
        // lines is never empty here, so a max_lines of 0 never matches and imposes no limit.
        if (lines.size() == max_lines && b < e) {
            // The last line kept: as much of it as fits before the ellipsis.
            std::string& last = lines.back();
            const std::string_view ellipsis = "\u2026";
            auto fits = [&](const std::string& s) {
                const std::string cut = s + std::string(ellipsis);
                return g.font->CalcTextSizeA(g.font_size, FLT_MAX, 0.0f, cut.data(), cut.data() + cut.size()).x <= width;
            };
            // Whole UTF-8 characters are removed from the end until the text plus the ellipsis
            // fits. The line can end up as the ellipsis alone.
            while (!last.empty() && !fits(last)) {
                std::size_t i = last.size() - 1;
                while (i > 0 && (static_cast<unsigned char>(last[i]) & 0xC0) == 0x80) --i;
                last.resize(i);
            }
            last += ellipsis;
            break;
        }
    }
    return lines;
}

Response label(Ui& ui, const RichText& text, bool sense_click) {
    // The one-element array serves as a span of pieces.
    const RichText one[] = {text};
    return label_pieces(ui, one, sense_click);
}

Response wrapped_label(Ui& ui, const RichText& text, float wrap) {
    ImFont* font = ui.font_for(text);
    const float size = detail::resolve_font(ui, text).size;
    wrap = std::max(1.0f, wrap);
    const char* b = text.text.data();
    const char* e = b + text.text.size();
    // Passing the wrap width makes the measured extent that of the wrapped text.
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, wrap, b, e);
    const Response r = allocate(ui, ImVec2(extent.x, std::max(extent.y, size)), false);
    const Color32 color = ui.color_for(text);
    ImDrawList* list = ImGui::GetWindowDrawList();
    // The whole text is recorded with the allocated rectangle. bold is left at its default.
    if (auto* rec = PaintRecorder::current()) {
        PaintRecord pr;
        pr.kind = PaintRecord::Kind::Text;
        pr.min = r.min;
        pr.max = r.max;
        pr.fill = color;
        pr.text = text.text;
        pr.font_size = size;
        pr.family = text.family.value_or(FontFamily::proportional());
        if (!list->_ClipRectStack.empty()) {
            const ImVec4 c = list->_ClipRectStack.back();
            pr.clip_min = ImVec2(c.x, c.y);
            pr.clip_max = ImVec2(c.z, c.w);
        }
        rec->records.push_back(std::move(pr));
    }
    // The text is drawn directly with the wrap width rather than through Painter. Alpha scales as
    // in paint_col, but with no fallback for a missing context.
    const float alpha = ImGui::GetStyle().Alpha;
    list->AddText(font, size, ImVec2(std::round(r.min.x), std::round(r.min.y)),
                  IM_COL32(color.r, color.g, color.b, static_cast<int>(std::lround(float(color.a) * alpha))), b, e,
                  wrap);
    return r;
}

Response label_pieces(Ui& ui, std::span<const RichText> pieces, bool sense_click) {
    std::vector<Galley> gs;
    ImVec2 size(0, 0);
    for (const auto& p : pieces) {
        gs.push_back(layout_text(ui, p));
        size.x += gs.back().size.x;
        // Pieces sit side by side; the row is as tall as the tallest piece.
        size.y = std::max(size.y, gs.back().size.y);
    }
    Response r = allocate(ui, size, sense_click);
    Painter painter;
    float x = r.min.x;
    for (const auto& g : gs) {
        // The pieces share the row's bottom edge, so mixed sizes line up at the bottom.
        painter.galley(ImVec2(x, r.max.y - g.size.y), g);
        x += g.size.x;
    }
    return r;
}

namespace {

ImVec2 framed_size(const Ui& ui, ImVec2 content, const ButtonLook& look) {
    const Spacing& sp = ui.style().spacing;
    // Each dimension is the largest of the look's minimum, the content plus padding on both sides,
    // and the interact size. Example: content 50×14, padding (4, 2), interact (40, 18) and no
    // minimum give 58×18.
    return ImVec2(std::max({look.min_size.x, content.x + 2 * sp.button_padding.x, sp.interact_size.x}),
                  std::max({look.min_size.y, content.y + 2 * sp.button_padding.y, sp.interact_size.y}));
}

ImVec2 pieces_size(std::span<const Galley> gs) {
    ImVec2 content(0, 0);
    for (const auto& g : gs) {
        content.x += g.size.x;
        content.y = std::max(content.y, g.size.y);
    }
    return content;
}

}  // namespace

ImVec2 button_size(Ui& ui, std::span<const RichText> pieces, const ButtonLook& look) {
    std::vector<Galley> gs;
    for (const auto& p : pieces) gs.push_back(layout_text(ui, p));
    return framed_size(ui, pieces_size(gs), look);
}

Response button(Ui& ui, std::span<const RichText> pieces, const ButtonLook& look, std::string_view id_text) {
    std::vector<Galley> gs;
    std::string id;
    for (const auto& p : pieces) {
        gs.push_back(layout_text(ui, p));
        // By default the id is the concatenated piece text, so two buttons with the same text in
        // one window need distinct id_text. "##button" is used when everything is empty.
        id += p.text;
    }
    if (!id_text.empty()) id = std::string(id_text);
    if (id.empty()) id = "##button";
    const Spacing& sp = ui.style().spacing;
    const ImVec2 content = pieces_size(gs);
    const ImVec2 size = framed_size(ui, content, look);
    Response r = allocate(ui, size, true, id);
    Painter p;
    p.rect(r.min, r.max, look.rounding, look.fill, look.stroke);
    const float inner_w = size.x - 2 * sp.button_padding.x;
    // align_x places the content within the spare inner width. Example: an inner width of 100,
    // content of 60 and align_x 0.5 give an offset of 20 beyond the padding.
    float x = r.min.x + sp.button_padding.x + std::max(0.0f, inner_w - content.x) * ui.align_x();
    // The content block is centred vertically, and its pieces are bottom-aligned within it.
    const float bottom = r.center().y + content.y * 0.5f;
    for (const auto& g : gs) {
        p.galley(ImVec2(x, bottom - g.size.y), g);
        x += g.size.x;
    }
    return r;
}

Response button(Ui& ui, const RichText& text, const ButtonLook& look) {
    // The single piece goes through the span overload with no explicit id, so the button's text
    // becomes its id.
    const RichText one[] = {text};
    return button(ui, one, look);
}

}  // namespace toolkit
