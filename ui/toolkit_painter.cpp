// The painter of shapes and text, and the recorder tests read frames back from.
#include "ui/toolkit.hpp"

#include <cmath>

namespace toolkit {

namespace {

// Colour for painting: disabled scopes lower the style's alpha.
ImU32 paint_col(Color32 c) {
    // Without an ImGui context the alpha factor is 1. With one, the style's Alpha scales only the
    // colour's alpha: a = 200 at Alpha 0.5 gives 100, and std::lround rounds halves away from
    // zero, so a = 255 at 0.5 gives 128.
    const float alpha = ImGui::GetCurrentContext() ? ImGui::GetStyle().Alpha : 1.0f;
    return IM_COL32(c.r, c.g, c.b, static_cast<int>(std::lround(float(c.a) * alpha)));
}

// This is the innermost live recorder on this thread. Each PaintRecorder makes itself current and
// restores its predecessor when destroyed, so recorders on one thread nest like a stack.
thread_local PaintRecorder* g_recorder = nullptr;

// Nothing is kept unless a recorder is current. The clip rectangle is the draw list's top entry,
// stored as (x1, y1, x2, y2); with an empty stack, clip_min and clip_max keep the record's
// defaults.
void record(const ImDrawList* list, PaintRecord r) {
    if (!g_recorder) return;
    if (!list->_ClipRectStack.empty()) {
        const ImVec4 c = list->_ClipRectStack.back();
        r.clip_min = ImVec2(c.x, c.y);
        r.clip_max = ImVec2(c.z, c.w);
    }
    g_recorder->records.push_back(std::move(r));
}

}  // namespace

PaintRecorder::PaintRecorder() : previous_(g_recorder) { g_recorder = this; }
// Recorders must be destroyed in reverse order of creation on the thread that made them, because
// the destructor reinstates whichever recorder was current at construction.
PaintRecorder::~PaintRecorder() { g_recorder = previous_; }
PaintRecorder* PaintRecorder::current() { return g_recorder; }

// Returns the first match in paint order. The pointer points into records, so it stays valid only
// until records next grows.
const PaintRecord* PaintRecorder::find_text(std::string_view text) const {
    for (const auto& r : records)
        if (r.kind == PaintRecord::Kind::Text && r.text == text) return &r;
    return nullptr;
}

// Tooltip records come from show_tooltip in the widgets code, not from Painter, and carry no
// rectangle.
const PaintRecord* PaintRecorder::find_tooltip(std::string_view text) const {
    for (const auto& r : records)
        if (r.kind == PaintRecord::Kind::Tooltip && r.text == text) return &r;
    return nullptr;
}

void Painter::rect_filled(ImVec2 mn, ImVec2 mx, float rounding, Color32 fill) const {
    // A fully transparent fill is neither recorded nor drawn. A recorded fill keeps its unscaled
    // colour; only the drawn colour goes through paint_col.
    if (fill.a == 0) return;
    PaintRecord r;
    r.kind = PaintRecord::Kind::Rect;
    r.min = mn;
    r.max = mx;
    r.rounding = rounding;
    r.fill = fill;
    record(list, std::move(r));
    list->AddRectFilled(mn, mx, paint_col(fill), rounding);
}

void Painter::rect_stroke(ImVec2 mn, ImVec2 mx, float rounding, Stroke s) const {
    if (s.width <= 0 || s.color.a == 0) return;
    PaintRecord r;
    r.kind = PaintRecord::Kind::Rect;
    r.min = mn;
    r.max = mx;
    r.rounding = rounding;
    // The transparent fill marks this record as a stroke, so tests can tell it apart from a filled
    // rectangle of the same kind.
    r.fill = Color32::transparent();
    r.stroke = s;
    record(list, std::move(r));
    // The stroke lies inside the rectangle, `width` pixels wide. ImGui
    // centres its path half a pixel inside the given corners already.
    const float h = 0.5f * s.width - 0.5f;
    list->AddRect(ImVec2(mn.x + h, mn.y + h), ImVec2(mx.x - h, mx.y - h), paint_col(s.color), rounding, 0, s.width);
}

void Painter::rect(ImVec2 mn, ImVec2 mx, float rounding, Color32 fill, Stroke s) const {
    // The fill goes first so the stroke lies on top. Each half is skipped on its own when it is
    // invisible.
    rect_filled(mn, mx, rounding, fill);
    rect_stroke(mn, mx, rounding, s);
}

void Painter::line_segment(ImVec2 a, ImVec2 b, Stroke s) const {
    if (s.width <= 0 || s.color.a == 0) return;
    PaintRecord r;
    r.kind = PaintRecord::Kind::Line;
    r.min = a;
    r.max = b;
    // min and max hold the two end points in the order given, not sorted into a box.
    r.stroke = s;
    record(list, std::move(r));
    // Centred on the given points: ImGui moves both ends by half a pixel
    // (to pixel centres) itself, so a line through y + 0.5 covers row y.
    list->AddLine(ImVec2(a.x - 0.5f, a.y - 0.5f), ImVec2(b.x - 0.5f, b.y - 0.5f), paint_col(s.color), s.width);
}

void Painter::circle_filled(ImVec2 c, float radius, Color32 fill) const {
    if (fill.a == 0) return;
    PaintRecord r;
    r.kind = PaintRecord::Kind::Circle;
    // Circles are recorded by their bounding square.
    r.min = ImVec2(c.x - radius, c.y - radius);
    r.max = ImVec2(c.x + radius, c.y + radius);
    r.fill = fill;
    record(list, std::move(r));
    // A segment count of 0 leaves ImGui to choose the count from the radius.
    list->AddCircleFilled(c, radius, paint_col(fill), 0);
}

void Painter::circle_stroke(ImVec2 c, float radius, Stroke s) const {
    if (s.width <= 0 || s.color.a == 0) return;
    // Circle strokes are drawn but never recorded, so a PaintRecorder does not see them.
    list->AddCircle(c, radius, paint_col(s.color), 0, s.width);
}

void Painter::galley(ImVec2 tl, const Galley& g) const {
    // Text that is empty or has no font is neither recorded nor drawn.
    if (g.text.empty() || !g.font) return;
    PaintRecord r;
    r.kind = PaintRecord::Kind::Text;
    r.min = tl;
    r.max = ImVec2(tl.x + g.size.x, tl.y + g.size.y);
    r.fill = g.color;
    r.text = g.text;
    r.font_size = g.font_size;
    r.family = g.family;
    r.bold = g.bold;
    record(list, std::move(r));
    // Only the drawn position is rounded to whole pixels, which keeps glyphs on the pixel grid;
    // the record keeps the unrounded tl.
    list->AddText(g.font, g.font_size, ImVec2(std::round(tl.x), std::round(tl.y)), paint_col(g.color),
                  g.text.data(), g.text.data() + g.text.size());
}

void Painter::text_centered(ImVec2 c, const Galley& g) const {
    // Example: a 40×10 galley centred at (100, 50) is drawn from top-left (80, 45).
    galley(ImVec2(c.x - g.size.x * 0.5f, c.y - g.size.y * 0.5f), g);
}

void Painter::text_left_center(ImVec2 lc, const Galley& g) const { galley(ImVec2(lc.x, lc.y - g.size.y * 0.5f), g); }

}  // namespace toolkit
