#include "app/document/widgets.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "app/document/document_view.hpp"

namespace view_single::widgets {

using toolkit::Painter;
using toolkit::RichText;
using toolkit::Stroke;

namespace {

// Runs `body` with an empty layout stack (popups, child areas).
void without_layouts(toolkit::Ui& ui, const std::function<void()>& body) {
    auto saved = std::move(ui.layouts());
    ui.layouts().clear();
    body();
    ui.layouts() = std::move(saved);
}

int resize_string(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(data->UserData);
        s->resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = s->data();
    }
    return 0;
}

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

void pop_field_colors() {
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(12);
}

}  // namespace

RichText text(std::string_view s, float size, Color32 color) {
    return RichText(std::string(s)).with_size(size).with_color(color);
}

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
    if (toolkit::layout_text(ui, rt).size.x > max_width) {
        // The longest prefix whose cut form still fits.
        std::size_t chars = 0;
        for (std::size_t i = 0; i < line.size(); ++i)
            if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++chars;
        std::size_t lo = 0, hi = chars;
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

bool checkbox(toolkit::Ui& ui, const Tokens& t, std::string_view label, bool& value, std::string_view hover) {
    constexpr float kBox = 14.0f, kGap = 6.0f;
    const bool enabled = ui.enabled();
    const Color32 fg = enabled ? t.text : t.text_faint;
    const toolkit::Galley g = toolkit::layout_text(ui, text(label, t.font_body, fg));
    const ImVec2 size(kBox + kGap + g.size.x, std::max({g.size.y, kBox, 20.0f}));
    const toolkit::Response r = toolkit::allocate(ui, size, true, std::string("##check.") + std::string(label));
    if (r.clicked) value = !value;
    const Painter p;
    const float cy = r.center().y;
    const ImVec2 bmin(r.min.x, cy - kBox * 0.5f), bmax(r.min.x + kBox, cy + kBox * 0.5f);
    const Color32 box_fill = value ? (enabled ? t.accent : t.border) : t.surface;
    const Color32 box_stroke = r.hovered ? t.accent : (value && enabled ? t.accent : t.border_strong);
    p.rect(bmin, bmax, t.radius_sm, box_fill, Stroke{1.0f, box_stroke});
    if (value) {
        const Stroke mark{1.8f, Color32::black()};
        p.line_segment(ImVec2(bmin.x + 3, cy), ImVec2(bmin.x + 6, cy + 3), mark);
        p.line_segment(ImVec2(bmin.x + 6, cy + 3), ImVec2(bmax.x - 3, bmin.y + 3.5f), mark);
    }
    p.text_left_center(ImVec2(bmax.x + kGap, cy), g);
    if (!hover.empty()) toolkit::tooltip(ui, r, hover);
    return r.clicked;
}

void combo(toolkit::Ui& ui, const Tokens& t, const char* id, float width, const std::string& closed,
           const std::function<void()>& items) {
    push_field_colors(t);
    ImGui::PushFont(ui.font(toolkit::FontId{t.font_body, toolkit::FontFamily::proportional()}));
    const float h = ImGui::GetFrameHeight();
    const ImVec2 pos = ui.place_item(ImVec2(width, h));
    ImDrawList* parent = ImGui::GetWindowDrawList();
    ImGui::SetNextItemWidth(width);
    const bool open = ImGui::BeginCombo(id, "", ImGuiComboFlags_HeightLarge);
    {
        // The closed text, painted (and recorded) over the frame.
        const toolkit::Galley g = toolkit::layout_text(ui, text(closed, t.font_body, t.text));
        parent->PushClipRect(pos, ImVec2(pos.x + width - h, pos.y + h), true);
        Painter(parent).text_left_center(ImVec2(pos.x + 6, pos.y + h * 0.5f), g);
        parent->PopClipRect();
    }
    if (open) {
        without_layouts(ui, items);
        ImGui::EndCombo();
    }
    ImGui::PopFont();
    pop_field_colors();
}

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
    std::string copy = content;
    ImGui::InputTextMultiline(id, copy.data(), copy.size() + 1, size, ImGuiInputTextFlags_ReadOnly);
    ImGui::PopFont();
    ImGui::PopStyleColor();
    pop_field_colors();
}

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
