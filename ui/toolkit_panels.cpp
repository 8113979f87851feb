// Framed regions and the window's fixed panels.
#include "ui/toolkit.hpp"

#include <imgui_internal.h>

namespace toolkit {

namespace {

// These are the keys in ui memory where panel_window stores the most recent panel's corners;
// last_panel_rect reads them back.
const ImGuiID kLastPanelMin = ImHashStr("##toolkit.last_panel.min");
const ImGuiID kLastPanelMax = ImHashStr("##toolkit.last_panel.max");

}  // namespace

void frame(Ui& ui, const Frame& f, const std::function<void()>& body) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImDrawListSplitter splitter;
    // Channel 1 takes the body's drawing. Channel 0 gets the frame's background once the body's
    // size is known, and Merge puts channel 0 underneath.
    splitter.Split(dl, 2);
    splitter.SetCurrentChannel(dl, 1);

    // Asking for a zero size only fetches the current position; ImGui's groups measure the real
    // extent.
    const ImVec2 pos = ui.place_item(ImVec2(0, 0));
    const ImVec2 fmin(pos.x + f.outer_margin.left, pos.y + f.outer_margin.top);
    ImGui::BeginGroup();
    ImGui::SetCursorScreenPos(ImVec2(fmin.x + f.inner_margin.left, fmin.y + f.inner_margin.top));
    ImGui::BeginGroup();
    {
        // The body lays out top-down, outside any enclosing row.
        auto saved = std::move(ui.layouts());
        ui.layouts().clear();
        body();
        ui.layouts() = std::move(saved);
    }
    ImGui::EndGroup();
    // The inner group's rectangle bounds the body's content; the frame's corner lies inner_margin
    // beyond it.
    const ImVec2 cmax = ImGui::GetItemRectMax();
    const ImVec2 fmax(cmax.x + f.inner_margin.right, cmax.y + f.inner_margin.bottom);
    ImGui::SetCursorScreenPos(fmax);
    // The dummy makes the outer group span the right and bottom outer margins as well.
    ImGui::Dummy(ImVec2(f.outer_margin.right, f.outer_margin.bottom));
    ImGui::EndGroup();

    splitter.SetCurrentChannel(dl, 0);
    Painter(dl).rect(fmin, fmax, f.rounding, f.fill, f.stroke);
    splitter.Merge(dl);
}

namespace {

// This picks which side of a panel gets a separator line.
enum class Edge { None, Top, Right };

void panel_window(Ui& ui, const char* id, ImVec2 mn, ImVec2 mx, const Frame& f, Edge edge,
                  const std::function<void()>& body) {
    // Position and size are set again every frame, and the flags forbid moving and resizing, so
    // the panel always fills the given rectangle.
    ImGui::SetNextWindowPos(mn);
    ImGui::SetNextWindowSize(ImVec2(mx.x - mn.x, mx.y - mn.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(f.inner_margin.left, f.inner_margin.top));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, f.rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, f.fill.to_vec4());
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin(id, nullptr, flags);
    // The style values only need to hold while Begin captures them; popping them here keeps them
    // from affecting the body.
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const Stroke sep = ui.style().visuals.widgets.noninteractive.bg_stroke;
    dl->PushClipRect(mn, mx);
    Painter(dl).rect_stroke(mn, mx, f.rounding, f.stroke);
    // Following line_segment's convention, y + 0.5 covers the panel's top pixel row. The Right
    // edge uses x − 0.5 for its last column.
    if (edge == Edge::Top) Painter(dl).line_segment(ImVec2(mn.x, mn.y + 0.5f), ImVec2(mx.x, mn.y + 0.5f), sep);
    if (edge == Edge::Right) Painter(dl).line_segment(ImVec2(mx.x - 0.5f, mn.y), ImVec2(mx.x - 0.5f, mx.y), sep);
    dl->PopClipRect();
    auto saved = std::move(ui.layouts());
    ui.layouts().clear();
    body();
    ui.layouts() = std::move(saved);
    ImGui::End();
    // The corners are stored after End, so last_panel_rect returns this panel until another panel
    // runs. Before any panel has run it returns a default Rect.
    ui.memory_insert(kLastPanelMin, mn);
    ui.memory_insert(kLastPanelMax, mx);
}

}  // namespace

void bottom_panel(Ui& ui, const char* id, float height, const Frame& f, const std::function<void()>& body) {
    // The panel takes the bottom `height` of the available area and then shrinks that area.
    // central_panel uses whatever remains, so it must run after the edge panels.
    const ImVec2 mn = ui.available_min(), mx = ui.available_max();
    panel_window(ui, id, ImVec2(mn.x, mx.y - height), mx, f, Edge::Top, body);
    ui.take_bottom(height);
}

void left_panel(Ui& ui, const char* id, float width, const Frame& f, const std::function<void()>& body) {
    const ImVec2 mn = ui.available_min(), mx = ui.available_max();
    panel_window(ui, id, mn, ImVec2(mn.x + width, mx.y), f, Edge::Right, body);
    ui.take_left(width);
}

void central_panel(Ui& ui, const Frame& f, const std::function<void()>& body) {
    panel_window(ui, "##central_panel", ui.available_min(), ui.available_max(), f, Edge::None, body);
}

Rect last_panel_rect(Ui& ui) {
    Rect r;
    if (auto* mn = ui.memory_get<ImVec2>(kLastPanelMin)) r.min = *mn;
    if (auto* mx = ui.memory_get<ImVec2>(kLastPanelMax)) r.max = *mx;
    return r;
}

std::optional<ImVec2> pointer_pos() {
    const ImGuiIO& io = ImGui::GetIO();
    // Returns nullopt when ImGui marks the mouse position as invalid.
    if (!ImGui::IsMousePosValid(&io.MousePos)) return std::nullopt;
    return io.MousePos;
}

}  // namespace toolkit
