// Rectangles between an image as displayed and the same image after
// pre-processing.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/document/jobs.hpp"

namespace view_single {

namespace {

struct Point {
    double x, y;
};

// Steps holds the precomputed chain from displayed to processed coordinates: a quarter turn of the
// displayed image, a resize to the processed size, then a turn by the deskew angle about the
// processed image's centre. backward undoes the same steps in reverse order.
struct Steps {
    const PageGeometry& g;
    double turned_w, turned_h;  // after the quarter turn
    double sx, sy;              // resize factors
    double c, s;                // deskew turn

    explicit Steps(const PageGeometry& geometry) : g(geometry) {
        // A 90 or 270 degree turn swaps the sides, so an 800x600 image becomes 600x800 before the
        // resize.
        const bool swap = g.quarter_turn == 90 || g.quarter_turn == 270;
        turned_w = swap ? g.height : g.width;
        turned_h = swap ? g.width : g.height;
        // A zero turned side keeps the factor at 1 instead of dividing by zero. For example, a
        // turned width of 600 and an out_width of 1200 give sx = 2.
        sx = turned_w > 0 ? g.out_width / turned_w : 1.0;
        sy = turned_h > 0 ? g.out_height / turned_h : 1.0;
        const double a = static_cast<double>(g.deskew_degrees) * std::numbers::pi / 180.0;
        c = std::cos(a);
        s = std::sin(a);
    }

    Point forward(Point p) const {
        const double w = g.width, h = g.height;
        switch (g.quarter_turn) {
            // With w = 800 and h = 600, the corner (0, 0) goes to (600, 0), inside the turned
            // 600x800 image.
            case 90: p = {h - p.y, p.x}; break;
            case 180: p = {w - p.x, h - p.y}; break;
            case 270: p = {p.y, w - p.x}; break;
            default: break;
        }
        p = {p.x * sx, p.y * sy};
        const double cx = g.out_width / 2.0, cy = g.out_height / 2.0;
        const double dx = p.x - cx, dy = p.y - cy;
        // This is a plain rotation by the deskew angle about (cx, cy); a zero angle gives c = 1
        // and s = 0, which leaves the point where it is.
        return {c * dx - s * dy + cx, s * dx + c * dy + cy};
    }

    Point backward(Point p) const {
        const double cx = g.out_width / 2.0, cy = g.out_height / 2.0;
        const double dx = p.x - cx, dy = p.y - cy;
        // The inverse rotation uses the transposed matrix, that is, a turn by the negative angle.
        p = {c * dx + s * dy + cx, -s * dx + c * dy + cy};
        // A zero factor (processed side of 0) leaves the coordinate unscaled rather than dividing
        // by zero.
        p = {sx > 0 ? p.x / sx : p.x, sy > 0 ? p.y / sy : p.y};
        const double w = g.width, h = g.height;
        switch (g.quarter_turn) {
            // This inverts the forward 90 case, which gave (h - y, x): the original x is the
            // turned y, and the original y is h minus the turned x.
            case 90: return {p.y, h - p.x};
            case 180: return {w - p.x, h - p.y};
            case 270: return {w - p.y, p.x};
            default: return p;
        }
    }
};

// The bounding box of the four mapped corners, within [0, w] x [0, h].
template <class F>
Bbox map_box(const Bbox& box, F map, std::uint32_t w, std::uint32_t h) {
    // All four corners are mapped because a deskew turn by a non-right angle moves every corner
    // differently; the result is the axis-aligned box around them, which is larger than the source
    // box.
    const double x0 = box.x, y0 = box.y;
    const double x1 = x0 + box.width, y1 = y0 + box.height;
    double lx = INFINITY, ly = INFINITY, hx = -INFINITY, hy = -INFINITY;
    for (const Point corner : {Point{x0, y0}, Point{x1, y0}, Point{x0, y1}, Point{x1, y1}}) {
        const Point m = map(corner);
        lx = std::min(lx, m.x);
        ly = std::min(ly, m.y);
        hx = std::max(hx, m.x);
        hy = std::max(hy, m.y);
    }
    // Rounding noise of an exact mapping must not grow the box by a pixel.
    constexpr double kSlack = 1e-6;
    auto clip = [](double v, std::uint32_t limit) {
        return static_cast<std::uint32_t>(std::clamp(v, 0.0, static_cast<double>(limit)));
    };
    // The low edges round down and the high edges round up, so the box covers every mapped pixel.
    // With the slack, a high edge of 100.0000000001 becomes 100, not 101.
    const std::uint32_t left = clip(std::floor(lx + kSlack), w), top = clip(std::floor(ly + kSlack), h);
    const std::uint32_t right = clip(std::ceil(hx - kSlack), w), bottom = clip(std::ceil(hy - kSlack), h);
    // A box lying wholly outside the image clips to equal edges and comes back with zero width or
    // height.
    return Bbox{left, top, right > left ? right - left : 0, bottom > top ? bottom - top : 0};
}

}  // namespace

PageGeometry PageGeometry::of(std::uint32_t width, std::uint32_t height, const PreprocessResult& result) {
    PageGeometry g;
    g.width = width;
    g.height = height;
    const std::int32_t d = result.auto_rotate_degrees;
    // Any angle other than 90, 180 or 270 counts as no turn, so Steps only ever sees quarter
    // turns.
    g.quarter_turn = (d == 90 || d == 180 || d == 270) ? d : 0;
    g.out_width = result.image.width;
    g.out_height = result.image.height;
    g.deskew_degrees = result.deskew_degrees_applied;
    return g;
}

Bbox PageGeometry::to_processed(const Bbox& box) const {
    const Steps steps(*this);
    // Boxes mapped to processed coordinates are clipped to the processed size; boxes mapped back
    // (to_displayed) are clipped to the displayed size.
    return map_box(box, [&](Point p) { return steps.forward(p); }, out_width, out_height);
}

Bbox PageGeometry::to_displayed(const Bbox& box) const {
    const Steps steps(*this);
    return map_box(box, [&](Point p) { return steps.backward(p); }, width, height);
}

void map_boxes_to_displayed(OcrPageResult& result, const PageGeometry& geometry) {
    // With no turn, no deskew and no resize, the boxes stay exactly as the engine gave them,
    // without the clipping and rounding of map_box.
    const bool identity = geometry.quarter_turn == 0 && geometry.deskew_degrees == 0.0f &&
                          geometry.out_width == geometry.width && geometry.out_height == geometry.height;
    if (identity) return;
    for (auto& line : result.lines) {
        line.bbox = geometry.to_displayed(line.bbox);
        for (auto& word : line.words) word.bbox = geometry.to_displayed(word.bbox);
    }
}

}  // namespace view_single
