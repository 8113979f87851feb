/*
 * Wraps ImGui controls so they sit inside toolkit layouts and share the theme tokens. Each field
 * widget pushes one fixed set of colours and style vars, reserves its rectangle with
 * ui.place_item, draws the ImGui control there, then pops in reverse order. Labels pass outside
 * text through one_line or multi_line before layout, and clipped_label binary-searches the longest
 * truncated prefix that fits. text_view keeps a TextLayout per ImGui ID in ui memory: it is
 * rebuilt when the key changes and rewrapped when the width changes, and it draws only the visible
 * lines while handling drag selection and Ctrl+A/Ctrl+C. Popup and child bodies run with an empty
 * layout stack that is restored afterwards, and copy_box and text_view also push a text paint
 * record when a PaintRecorder is current.
 */
#include "app/document/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "app/document/document_view.hpp"

namespace view_single::widgets {

using toolkit::Painter;
using toolkit::RichText;
using toolkit::Stroke;

namespace {

// Runs `body` with an empty layout stack (popups, child areas).
void without_layouts(toolkit::Ui& ui, const std::function<void()>& body) {
    // A moved-from container is valid but its contents are unspecified, so the clear() on the next
    // line is what guarantees that body sees no enclosing layouts. The outer stack is put back
    // once body returns.
    auto saved = std::move(ui.layouts());
    ui.layouts().clear();
    body();
    ui.layouts() = std::move(saved);
}

// The ImGui resize callback for std::string buffers. When the typed text outgrows the buffer, it
// resizes the string to BufTextLen and hands ImGui the new data pointer. UserData must be the
// std::string passed in text_field.
int resize_string(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(data->UserData);
        s->resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = s->data();
    }
    return 0;
}

// Pushes exactly 12 colours and 3 style vars. pop_field_colors pops those same counts, so adding
// or removing a push here means changing both counts. The hovered and active frame colours are the
// surface blended halfway toward the border.
void push_field_colors(const Tokens& t) {
    ImGui::PushStyleColor(ImGuiCol_FrameBg, t.surface.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, t.surface.lerp(t.border, 0.5f).to_vec4());
    ImGui::PushStyleColor(ImGuiCol_FrameBgActive, t.surface.lerp(t.border, 0.5f).to_vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, t.border.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, t.text.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, t.text_faint.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_SliderGrab, t.accent.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_SliderGrabActive, t.accent_hover.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_Button, t.surface.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, t.accent_soft.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_PopupBg, t.surface.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_TextSelectedBg, t.accent_soft.to_vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, t.radius_sm);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 3));
}

// These counts must match the pushes in push_field_colors, or the ImGui style stacks end
// unbalanced.
void pop_field_colors() {
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(12);
}

}  // namespace

// Builds a sized, coloured RichText from a copy of s. Every label helper below starts from this.
RichText text(std::string_view s, float size, Color32 color) {
    return RichText(std::string(s)).with_size(size).with_color(color);
}

// The text is reduced to one line before the optional monospace and bold are applied.
toolkit::Response safe_label(toolkit::Ui& ui, std::string_view s, float size, Color32 color, bool mono, bool bold) {
    RichText rt = text(one_line(s), size, color);
    if (mono) rt.monospace();
    if (bold) rt.make_bold();
    return toolkit::label(ui, rt);
}

toolkit::Response clipped_label(toolkit::Ui& ui, std::string_view s, float size, Color32 color, float max_width,
                                bool mono, bool bold) {
    const std::string line = one_line(s);
    RichText rt = text(line, size, color);
    if (mono) rt.monospace();
    if (bold) rt.make_bold();
    // Measures the whole line first, so text that already fits is never truncated.
    if (toolkit::layout_text(ui, rt).size.x > max_width) {
        // The longest prefix whose cut form still fits.
        std::size_t chars = 0;
        // Counts code points rather than bytes. Bytes of the form 10xxxxxx are UTF-8 continuation
        // bytes and are skipped, so "é" (two bytes) counts as one.
        for (std::size_t i = 0; i < line.size(); ++i)
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++chars;
        std::size_t lo = 0, hi = chars;
        // Binary search in which lo is the largest count accepted so far and hi is the largest
        // still possible. mid rounds up so that setting lo = mid always makes progress. With chars
        // = 10, the first mid is 5; if 5 fits, lo becomes 5 and the next mid is 8. If nothing
        // fits, lo stays 0.
        while (lo < hi) {
            const std::size_t mid = (lo + hi + 1) / 2;
            rt.text = truncate(line, mid);
            if (toolkit::layout_text(ui, rt).size.x <= max_width) lo = mid; else hi = mid - 1;
        }
        rt.text = truncate(line, lo);
    }
    return toolkit::label(ui, rt);
}

void wrapped_text(toolkit::Ui& ui, std::string_view s, float size, Color32 color, float wrap, bool mono) {
    RichText rt = text(multi_line(s), size, color);
    if (mono) rt.monospace();
    toolkit::wrapped_label(ui, rt, wrap);
}

// The row is at least 20 high and as tall as the label. The 14-pixel box is followed by a 6-pixel
// gap and then the label. The item ID is "##check." plus the label, so two check boxes with the
// same label share one ID.
bool checkbox(toolkit::Ui& ui, const Tokens& t, std::string_view label, bool& value, std::string_view hover) {
    constexpr float kBox = 14.0f, kGap = 6.0f;
    const bool enabled = ui.enabled();
    const Color32 fg = enabled ? t.text : t.text_faint;
    const toolkit::Galley g = toolkit::layout_text(ui, text(label, t.font_body, fg));
    const ImVec2 size(kBox + kGap + g.size.x, std::max({g.size.y, kBox, 20.0f}));
    const toolkit::Response r = toolkit::allocate(ui, size, true, std::string("##check.") + std::string(label));
    // The value is toggled before painting, so the box shows the new state in the frame of the
    // click.
    if (r.clicked) value = !value;
    const Painter p;
    const float cy = r.center().y;
    // The box is centred vertically on the row's centre, independent of the label height.
    const ImVec2 bmin(r.min.x, cy - kBox * 0.5f), bmax(r.min.x + kBox, cy + kBox * 0.5f);
    // A checked box is filled with accent, or with border when disabled. An unchecked box is
    // filled with surface. Hovering always makes the outline accent.
    const Color32 box_fill = value ? (enabled ? t.accent : t.border) : t.surface;
    const Color32 box_stroke = r.hovered ? t.accent : (value && enabled ? t.accent : t.border_strong);
    p.rect(bmin, bmax, t.radius_sm, box_fill, Stroke{1.0f, box_stroke});
    // The tick is two segments: from (left+3, cy) down to (left+6, cy+3), then up to (right-3,
    // top+3.5).
    if (value) {
        const Stroke mark{1.8f, Color32::black()};
        p.line_segment(ImVec2(bmin.x + 3, cy), ImVec2(bmin.x + 6, cy + 3), mark);
        p.line_segment(ImVec2(bmin.x + 6, cy + 3), ImVec2(bmax.x - 3, bmin.y + 3.5f), mark);
    }
    p.text_left_center(ImVec2(bmax.x + kGap, cy), g);
    if (!hover.empty()) toolkit::tooltip(ui, r, hover);
    return r.clicked;
}

// BeginCombo gets an empty preview, so ImGui draws no text. The closed text is instead painted
// into the parent window's draw list, and this happens whether or not the popup is open.
void combo(toolkit::Ui& ui, const Tokens& t, const char* id, float width, const std::string& closed,
           const std::function<void()>& items) {
    push_field_colors(t);
    ImGui::PushFont(ui.font(toolkit::FontId{t.font_body, toolkit::FontFamily::proportional()}));
    const float h = ImGui::GetFrameHeight();
    // Reserves width by frame-height in the current layout and returns the top-left corner where
    // the ImGui item will be drawn.
    const ImVec2 pos = ui.place_item(ImVec2(width, h));
    ImDrawList* parent = ImGui::GetWindowDrawList();
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, "", ImGuiComboFlags_HeightLarge);
    {
        // The closed text, painted (and recorded) over the frame.
        const toolkit::Galley g = toolkit::layout_text(ui, text(closed, t.font_body, t.text));
        // The clip rectangle stops h pixels before the right edge, which keeps the text off the
        // square arrow button.
        parent->PushClipRect(pos, ImVec2(pos.x + width - h, pos.y + h), true);
        Painter(parent).text_left_center(ImVec2(pos.x + 6, pos.y + h * 0.5f), g);
        parent->PopClipRect();
    }
    if (open) {
        // EndCombo is called only when BeginCombo returned true, as ImGui requires.
        without_layouts(ui, items);
        ImGui::EndCombo();
    }
    ImGui::PopFont();
    pop_field_colors();
}

// AlwaysClamp keeps the dragged value within [lo, hi]. After a change, the value is snapped to the
// grid lo + k*step. For example, with lo 0, hi 1 and step 0.25, a value of 0.6 gives round(2.4) =
// 2 and so 0.5. A step of zero or less turns snapping off.
bool slider(toolkit::Ui& ui, const Tokens& t, const char* id, float width, float& value, float lo, float hi, float step,
            const char* format) {
    push_field_colors(t);
    ImGui::PushFont(ui.font(toolkit::FontId{t.font_body, toolkit::FontFamily::proportional()}));
    ui.place_item(ImVec2(width, ImGui::GetFrameHeight()));
    ImGui::SetNextItemWidth(width);
    bool changed = ImGui::SliderFloat(id, &value, lo, hi, format, ImGuiSliderFlags_AlwaysClamp);
    if (changed && step > 0) value = std::clamp(lo + std::round((value - lo) / step) * step, lo, hi);
    ImGui::PopFont();
    pop_field_colors();
    return changed;
}

// Edits value in place. The buffer size is capacity()+1 because std::string always has room for
// capacity() characters plus the terminator, and resize_string grows it when the text gets longer.
void text_field(toolkit::Ui& ui, const Tokens& t, const char* id, const char* hint, float width, std::string& value) {
    push_field_colors(t);
    ImGui::PushFont(ui.font(toolkit::FontId{t.font_body, toolkit::FontFamily::proportional()}));
    ui.place_item(ImVec2(width, ImGui::GetFrameHeight()));
    ImGui::SetNextItemWidth(width);
    ImGui::InputTextWithHint(id, hint, value.data(), value.capacity() + 1, ImGuiInputTextFlags_CallbackResize,
                             resize_string, &value);
    ImGui::PopFont();
    pop_field_colors();
}

// Frame background is overridden with bg on top of the field colours. The single PopStyleColor
// below removes only that override, before pop_field_colors runs.
void copy_box(toolkit::Ui& ui, const Tokens& t, const char* id, const std::string& content, ImVec2 size) {
    push_field_colors(t);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, t.bg.to_vec4());
    ImGui::PushFont(ui.font(toolkit::FontId{t.font_body, toolkit::FontFamily::monospace()}));
    const ImVec2 pos = ui.place_item(size);
    if (auto* rec = toolkit::PaintRecorder::current()) {
        toolkit::PaintRecord pr;
        pr.kind = toolkit::PaintRecord::Kind::Text;
        pr.min = pos;
        pr.max = ImVec2(pos.x + size.x, pos.y + size.y);
        pr.fill = t.text;
        pr.text = content;
        pr.font_size = t.font_body;
        pr.family = toolkit::FontFamily::monospace();
        rec->records.push_back(std::move(pr));
    }
    // ImGui edits a per-frame copy, so any change is thrown away even apart from the ReadOnly
    // flag. The size passed includes the terminator.
    std::string copy = content;
    ImGui::InputTextMultiline(id, copy.data(), copy.size() + 1, size, ImGuiInputTextFlags_ReadOnly);
    ImGui::PopFont();
    ImGui::PopStyleColor();
    pop_field_colors();
}

namespace {

// The wrapped lines of a text view, kept between frames.
struct TextLayout {
    // Identifies the text that was built. A different key passed to text_view throws the whole
    // layout away.
    std::uint64_t key = 0;
    // Tells a layout that has been built apart from a freshly default-constructed one.
    bool made = false;
    // The wrap width of starts. A value of -1 matches no real width, so it forces a rewrap.
    float width = -1.0f;
    std::string recorded;             // as made safe to show
    // Each tab is replaced by one blank, which keeps the length unchanged. Byte offsets therefore
    // mean the same thing in text and in recorded.
    std::string text;                 // as drawn: tabs as blanks
    // Byte offsets. The number of drawn lines is starts.size() - 1.
    std::vector<std::size_t> starts;  // of the drawn lines, then the end
    // Byte offsets into text. The selection is [min, max), and it is empty when the two are equal.
    std::size_t anchor = 0, cursor = 0;
    bool selecting = false, focused = false;
};

// Always advances at least one byte, even when decoding consumes nothing, so the loops that call
// this cannot stall.
std::size_t next_char(const std::string& s, std::size_t i) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, s.data() + i, s.data() + s.size());
    return i + std::size_t(std::max(n, 1));
}

// Splits text at each '\n' and then at word-wrap points. For example, "a\n" gives starts {0, 2,
// 2}: two lines, the last one empty. "ab" gives {0, 2}, and an empty text gives {0, 0}, which is
// one empty line.
void wrap_lines(TextLayout& l, ImFont* font, float size, float width) {
    l.starts.clear();
    const float scale = size / font->FontSize;
    const char* base = l.text.data();
    std::size_t i = 0;
    const std::size_t n = l.text.size();
    while (true) {
        l.starts.push_back(i);
        if (i >= n) break;
        std::size_t eol = l.text.find('\n', i);
        if (eol == std::string::npos) eol = n;
        const char* brk = font->CalcWordWrapPositionA(scale, base + i, base + eol, width);
        std::size_t end = std::size_t(brk - base);
        // When the font yields no break (a character wider than the width), exactly one character
        // is forced onto the line so wrapping still advances.
        if (end <= i) end = std::min(next_char(l.text, i), eol);
        if (end >= eol) {
            // The next line begins just past the '\n'. The final segment of the text ends the
            // loop, and the closing push below adds the end offset.
            i = eol < n ? eol + 1 : n;
            if (eol == n) break;
            continue;
        }
        i = end;
    }
    l.starts.push_back(n);
}

}  // namespace

void text_view(toolkit::Ui& ui, const Tokens& t, const char* id, std::uint64_t key,
               const std::function<std::string()>& make, ImVec2 size) {
    const ImGuiID mem = ImGui::GetID(id);
    TextLayout& l = ui.memory_get_or<TextLayout>(mem, TextLayout{});
    ImFont* font = ui.font(toolkit::FontId{t.font_body, toolkit::FontFamily::monospace()});
    const float font_size = t.font_body;
    // The line height is 1.3 times the font size, rounded to whole pixels.
    const float line_h = std::round(font_size * 1.3f);
    // make() runs only on first use or when the key changes. Resetting to a default TextLayout
    // also clears the selection and the focus.
    if (!l.made || l.key != key) {
        l = TextLayout{};
        l.key = key;
        l.made = true;
        l.recorded = make();
        l.text = l.recorded;
        std::replace(l.text.begin(), l.text.end(), '\t', ' ');
        l.width = -1.0f;
    }
    const ImVec2 pos = ui.place_item(size);
    if (auto* rec = toolkit::PaintRecorder::current()) {
        toolkit::PaintRecord pr;
        pr.kind = toolkit::PaintRecord::Kind::Text;
        pr.min = pos;
        pr.max = ImVec2(pos.x + size.x, pos.y + size.y);
        pr.fill = t.text;
        pr.text = l.recorded;
        pr.font_size = font_size;
        pr.family = toolkit::FontFamily::monospace();
        rec->records.push_back(std::move(pr));
    }
    constexpr float kPadX = 6.0f, kPadY = 4.0f;
    // These style vars and colours only need to be in effect for BeginChild, so they are popped
    // straight after it.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 10.0f);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, t.bg.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_ScrollbarBg, ImVec4(0, 0, 0, 0));
    ImGui::BeginChild(id, size, false, ImGuiWindowFlags_AlwaysVerticalScrollbar | ImGuiWindowFlags_NoMove);
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    // The available width minus the padding on both sides, never less than 20. Because the scroll
    // bar is always shown, this width does not change when the text starts or stops overflowing.
    const float wrap = std::max(ImGui::GetContentRegionAvail().x - 2 * kPadX, 20.0f);
    if (l.width != wrap) {
        wrap_lines(l, font, font_size, wrap);
        l.width = wrap;
    }
    const std::size_t lines = l.starts.size() - 1;
    // The top-left of the text in screen coordinates, moving with the scroll.
    const ImVec2 origin(w->DC.CursorPos.x + kPadX, w->DC.CursorPos.y + kPadY);
    // Reserves the full text height, so the scroll range covers every line even though only the
    // visible ones are drawn.
    ImGui::Dummy(ImVec2(wrap + 2 * kPadX, float(lines) * line_h + 2 * kPadY));

    const float scale = font_size / font->FontSize;
    // The end of line i without its trailing newline, so the newline is neither drawn nor
    // measured.
    auto line_end = [&](std::size_t i) {
        std::size_t e = l.starts[i + 1];
        while (e > l.starts[i] && (l.text[e - 1] == '\n')) --e;
        return e;
    };
    // The pixel width of line i from its start up to byte offset at.
    auto x_of = [&](std::size_t i, std::size_t at) {
        const char* b = l.text.data() + l.starts[i];
        return font->CalcTextSizeA(font_size, FLT_MAX, 0, b, l.text.data() + at).x;
    };
    // The character boundary nearest to a point.
    auto offset_at = [&](ImVec2 p) {
        // The row is clamped to [0, lines-1]. The walk stops before the first glyph whose midpoint
        // lies right of p.x. With an 8-pixel advance, a click 3 pixels in gives the line start,
        // and a click 5 pixels in gives the next boundary.
        if (lines == 0) return std::size_t(0);
        const float row = std::floor((p.y - origin.y) / line_h);
        const std::size_t i = row < 0 ? 0 : std::min(std::size_t(row), lines - 1);
        const std::size_t end = line_end(i);
        float x = origin.x;
        std::size_t at = l.starts[i];
        while (at < end) {
            unsigned int c = 0;
            const int n = ImTextCharFromUtf8(&c, l.text.data() + at, l.text.data() + end);
            const float adv = font->GetCharAdvance(ImWchar(c)) * scale;
            if (p.x < x + adv * 0.5f) break;
            x += adv;
            at += std::size_t(std::max(n, 1));
        }
        return at;
    };

    // Selection by dragging; the keys act while the view holds the focus.
    const ImGuiIO& io = ImGui::GetIO();
    const bool hovered = ImGui::IsWindowHovered();
    if (ImGui::IsMouseClicked(0)) {
        // Every left click sets the focus. It becomes true only when the click is inside this view
        // and left of the inner clip edge, so clicks on the scroll bar or elsewhere remove it.
        l.focused = hovered && io.MousePos.x < w->InnerClipRect.Max.x;
        if (l.focused) {
            l.anchor = l.cursor = offset_at(io.MousePos);
            l.selecting = true;
        }
    }
    if (l.selecting) {
        if (ImGui::IsMouseDown(0)) {
            l.cursor = offset_at(io.MousePos);
            // Dragging past the top or bottom edge scrolls by one line per frame.
            if (io.MousePos.y < w->InnerClipRect.Min.y) ImGui::SetScrollY(ImGui::GetScrollY() - line_h);
            if (io.MousePos.y > w->InnerClipRect.Max.y) ImGui::SetScrollY(ImGui::GetScrollY() + line_h);
        } else {
            l.selecting = false;
        }
    }
    if (l.focused && io.KeyCtrl) {
        // Key repeat is off, so each press acts only once.
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_A), false)) {
            l.anchor = 0;
            l.cursor = l.text.size();
        }
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_C), false) && l.anchor != l.cursor) {
            const std::size_t lo = std::min(l.anchor, l.cursor), hi = std::max(l.anchor, l.cursor);
            // The copied text comes from text, so tabs arrive as blanks.
            ui.platform().set_clipboard_text(l.text.substr(lo, hi - lo));
        }
    }

    // Only the lines in view.
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float top = w->InnerClipRect.Min.y, bottom = w->InnerClipRect.Max.y;
    // The first and last rows that meet the clip rectangle. last is exclusive, has one extra row
    // added, and is clamped to the line count.
    const std::size_t first = std::size_t(std::max(0.0f, std::floor((top - origin.y) / line_h)));
    const std::size_t last = std::min(lines, std::size_t(std::max(0.0f, std::ceil((bottom - origin.y) / line_h))) + 1);
    const std::size_t lo = std::min(l.anchor, l.cursor), hi = std::max(l.anchor, l.cursor);
    const ImU32 ink = t.text.to_imu32(), marked = t.accent_soft.to_imu32();
    for (std::size_t i = first; i < last; ++i) {
        const float y = origin.y + float(i) * line_h;
        const std::size_t b = l.starts[i], e = line_end(i);
        // The selection touches this line when it starts before the next line's start and ends
        // after this line's start. This includes a selection covering only the line's newline.
        if (hi > lo && lo < l.starts[i + 1] && hi > b) {
            const float x0 = origin.x + x_of(i, std::clamp(lo, b, e));
            float x1 = origin.x + x_of(i, std::clamp(hi, b, e));
            if (hi > e) x1 += font_size * 0.4f;  // the line break itself
            dl->AddRectFilled(ImVec2(x0, y), ImVec2(x1, y + line_h), marked);
        }
        // Empty lines draw nothing. The glyphs are centred vertically in line_h.
        if (e > b)
            dl->AddText(font, font_size, ImVec2(origin.x, y + (line_h - font_size) * 0.5f), ink, l.text.data() + b,
                        l.text.data() + e);
    }
    // EndChild is called whatever BeginChild returned, as ImGui requires for child windows.
    ImGui::EndChild();
}

// Reserves size in the current layout, then opens a transparent child at that spot.
// AlwaysUseWindowPadding applies the padding even though the child has no border.
void child(toolkit::Ui& ui, const char* id, ImVec2 size, ImVec2 padding, ImGuiWindowFlags flags,
           const std::function<void()>& body) {
    ui.place_item(size);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::BeginChild(id, size, false, flags | ImGuiWindowFlags_AlwaysUseWindowPadding);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    without_layouts(ui, body);
    ImGui::EndChild();
}

}  // namespace view_single::widgets
