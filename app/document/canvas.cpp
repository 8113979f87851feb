// The centre column: the on-demand page render, the toolbar, the file
// header and the page canvas with its overlays and region drawing.

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "app/app.hpp"
#include "app/document/document_view.hpp"
#include "app/document/widgets.hpp"
#include "base/dbg_log.hpp"
#include "base/text_util.hpp"

namespace view_single {

using toolkit::RichText;
using toolkit::Stroke;
using widgets::text;

namespace {

constexpr const char* kGlyphZoomOut = "\xEE\x8C\x8E";  // U+E30E
constexpr const char* kGlyphZoomIn = "\xEE\x8C\x90";   // U+E310

// Text for the boolean fields of the debug log line.
const char* flag(bool b) { return b ? "true" : "false"; }

// A screen coordinate mapped to image pixels, within [0, limit].
std::uint32_t to_pixel(float screen, float origin, float z, std::uint32_t limit) {
    // The offset from the image's top-left corner is divided by the zoom and rounded to the
    // nearest pixel. Example: screen 250, origin 100, zoom 1.5 gives 100. Points left of or above
    // the image, and NaN, fail the v > 0 test and give 0; large values are capped at the uint32
    // maximum before the cast, which keeps the cast defined, and then at limit.
    const double v = std::round((double(screen) - double(origin)) / double(z));
    if (!(v > 0)) return 0;
    const double capped = std::min(v, double(std::numeric_limits<std::uint32_t>::max()));
    return std::min(std::uint32_t(capped), limit);
}

// Items laid out left to right, wrapping onto a new row when the next one
// would pass the right edge.
class Flow {
public:
    // The right edge is fixed once at construction from the cursor and the available width. The
    // first row opens at once, and each row is a Layout held in row_ that ends when row_ is reset.
    Flow(toolkit::Ui& ui, float height, float gap) : ui_(ui), height_(height), gap_(gap) {
        right_ = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
        open();
    }
    // Ends the last row's Layout before the Flow itself goes away.
    ~Flow() { row_.reset(); }
    void space(float w) {
        // Space is only accumulated here. It is added before the next item on the same row and
        // discarded when that item wraps, so a wrapped row never starts with a gap.
        pending_ += w;
    }
    void item(float w, const std::function<void()>& draw) {
        // w is the caller's estimate and only decides wrapping; afterwards x_ comes from the real
        // right edge of the drawn item plus the gap. The first item of a row never wraps, so an
        // item wider than the row is still drawn.
        if (!first_ && x_ + pending_ + w > right_) {
            row_.reset();
            // Four pixels between wrapped rows.
            ui_.add_space(4);
            open();
        } else if (!first_) {
            ui_.add_space(pending_);
            x_ += pending_;
        }
        pending_ = 0;
        first_ = false;
        draw();
        x_ = ImGui::GetItemRectMax().x + gap_;
    }

private:
    void open() {
        row_.emplace(toolkit::Layout::left_to_right(ui_, height_, true, gap_));
        x_ = ImGui::GetCursorScreenPos().x;
        first_ = true;
        pending_ = 0;
    }
    toolkit::Ui& ui_;
    float height_, gap_;
    float right_ = 0, x_ = 0, pending_ = 0;
    bool first_ = true;
    std::optional<toolkit::Layout> row_;
};

float tiny_width(toolkit::Ui& ui, const Tokens& t, std::string_view label) {
    // The largest of 56, the label plus both horizontal paddings, and the style's minimum
    // interactive width; this is the width that the wrapping of each small text button is planned
    // with.
    const float w = toolkit::layout_text(ui, text(label, t.font_caption, Color32::black())).size.x;
    return std::max({56.0f, w + 2 * ui.style().spacing.button_padding.x, ui.style().spacing.interact_size.x});
}

void toolbar(const Tokens& t, SingleState& s, toolkit::Ui& ui) {
    // Zoom as a whole percentage, e.g. 1.25 shows "125%".
    const RichText zoom = text(fmt::format("{:.0f}%", double(s.zoom) * 100.0), t.font_caption, t.text_muted);
    const float check_w = 20 + toolkit::layout_text(ui, text("Show OCR boxes", t.font_body, t.text)).size.x;
    const std::size_t tables = table_count(s.pages);
    const std::string label = tables == 0 ? std::string("Tables") : fmt::format("Tables ({})", tables);
    // The spaces between items halve where that makes the row fit, so that
    // a longer "Tables (...)" still fits the row of a 1180-wide window.
    const float out_w = components::icon_button_size(ui, t, kGlyphZoomOut).x;
    const float in_w = components::icon_button_size(ui, t, kGlyphZoomIn).x;
    const float items[] = {out_w,
                           toolkit::layout_text(ui, zoom).size.x,
                           in_w,
                           tiny_width(ui, t, "Fit width"),
                           tiny_width(ui, t, "100%"),
                           check_w,
                           tiny_width(ui, t, "Metadata"),
                           tiny_width(ui, t, "Embedded"),
                           tiny_width(ui, t, label)};
    // The three 4-unit and two 2-unit flow.space calls below, plus a 2-unit gap between each pair
    // of the nine items (8 gaps), 32 in all; it must track those calls or the fit test misjudges.
    const float spaces = 4 + 4 + 4 + 2 + 2 + 2 * float(std::size(items) - 1);
    float widths = 0;
    for (const float w : items) widths += w;
    const float room = ImGui::GetContentRegionAvail().x;
    // Halved spacing is used only when the full row does not fit but the halved one does; if even
    // that overflows, full spacing is kept and Flow wraps. Example: items 600 wide in a room of
    // 620 gives 632 > 620 and 616 <= 620, so k = 0.5.
    const float k = widths + spaces > room && widths + spaces * 0.5f <= room ? 0.5f : 1.0f;
    // Rows are 28 high, with 2k between adjacent items.
    Flow flow(ui, 28, 2 * k);
    flow.item(out_w, [&] {
        if (components::icon_button(ui, t, kGlyphZoomOut, "Zoom out").clicked) {
            // Both zoom buttons clear fit_width, so page_canvas stops overwriting the zoom. The
            // 0.8 and 1.25 steps are inverses, so one step out and one step in return to the same
            // zoom unless a clamp was hit.
            s.fit_width = false;
            s.zoom = std::max(s.zoom * 0.8f, kZoomMin);
        }
    });
    flow.item(toolkit::layout_text(ui, zoom).size.x, [&] { toolkit::label(ui, zoom); });
    flow.item(in_w, [&] {
        if (components::icon_button(ui, t, kGlyphZoomIn, "Zoom in").clicked) {
            s.fit_width = false;
            s.zoom = std::min(s.zoom * 1.25f, kZoomMax);
        }
    });
    flow.space(4 * k);
    flow.item(tiny_width(ui, t, "Fit width"), [&] {
        // Only sets the flag; page_canvas computes the zoom on its next draw.
        if (components::tiny_button(ui, t, "Fit width").clicked) s.fit_width = true;
    });
    flow.item(tiny_width(ui, t, "100%"), [&] {
        if (components::tiny_button(ui, t, "100%").clicked) {
            s.fit_width = false;
            s.zoom = 1.0f;
        }
    });
    flow.space(4 * k);
    flow.item(check_w, [&] { widgets::checkbox(ui, t, "Show OCR boxes", s.show_boxes); });
    flow.space(4 * k);
    flow.item(tiny_width(ui, t, "Metadata"), [&] {
        if (components::tiny_button(ui, t, "Metadata").clicked) s.show_metadata = !s.show_metadata;
    });
    flow.space(2 * k);
    flow.item(tiny_width(ui, t, "Embedded"), [&] {
        if (components::tiny_button(ui, t, "Embedded").clicked) s.show_embedded = !s.show_embedded;
    });
    flow.space(2 * k);
    flow.item(tiny_width(ui, t, label), [&] {
        if (components::tiny_button(ui, t, label).clicked) s.show_tables = !s.show_tables;
    });
}

void file_header(const Tokens& t, const VerifiedEvidence& ev, toolkit::Ui& ui) {
    ui.add_space(2);
    // Only a shortened digest is shown; the tooltip below carries the full one.
    RichText rt = text(fmt::format("{}  \u00B7  sha256 {}", format_size(ev.size_bytes), short_digest(ev.sha256_hex)),
                       t.font_caption, t.text_faint);
    rt.monospace();
    // Aligned to the column's right edge.
    const float w = toolkit::layout_text(ui, rt).size.x;
    const float right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // Right-aligned, but never left of the cursor: a header too wide for the column starts at the
    // cursor and overflows to the right.
    ImGui::SetCursorScreenPos(ImVec2(std::max(at.x, right - w), at.y));
    const toolkit::Response r = toolkit::label(ui, rt);
    toolkit::tooltip(ui, r,
                     fmt::format("SHA-256 (full): {}\nSize: {} bytes\nPath: {}\nVerified read-only at load time.",
                                 ev.sha256_hex, ev.size_bytes, one_line(text_util::display(ev.path))));
}

void rect_px(const toolkit::Painter& p, ImVec2 origin, float sx, float sy, float x, float y, float w, float h,
             Color32 fill, Stroke stroke, float rounding) {
    // x, y, w and h are in image pixels, and sx and sy are the screen size of one pixel.
    const ImVec2 mn(origin.x + x * sx, origin.y + y * sy);
    const ImVec2 mx(mn.x + w * sx, mn.y + h * sy);
    // A zero-alpha fill or a zero stroke width skips that part, so a caller can ask for only an
    // outline or only a fill.
    if (fill.a != 0) p.rect_filled(mn, mx, rounding, fill);
    if (stroke.width > 0) p.rect_stroke(mn, mx, rounding, stroke);
}

void page_canvas(const Tokens& t, SingleState& s, toolkit::Ui& ui, float W) {
    const std::uint32_t idx = s.current_page;
    // An index past the page list gives null and is drawn as the placeholder.
    const PageEntry* page = idx < s.pages.size() ? &s.pages[idx] : nullptr;
    const toolkit::Painter painter;
    if (!page || !page->texture) {
        // The placeholder is the canvas width minus 24 (at least 1) and a fixed 320 high.
        const toolkit::Response r = toolkit::allocate(ui, ImVec2(std::max(W - 24, 1.0f), 320), false);
        painter.rect_filled(r.min, r.max, 4, t.surface);
        // The message source in order: a Failed page status, then render_failure, else the
        // progress message; a missing page also shows "Rendering page".
        const std::string* failure = !page                                         ? nullptr
                                     : page->status.kind == PageStatus::Kind::Failed ? &page->status.message
                                     : page->render_failure                          ? &*page->render_failure
                                                                                     : nullptr;
        const std::string msg = failure ? fmt::format("Render failed: {}", one_line(*failure))
                                        : fmt::format("Rendering page {}...", std::uint64_t(idx) + 1);
        // Wrapped inside the box, each line centred: the cause at the end
        // of a long failure stays readable.
        constexpr float kMargin = 16;
        RichText rt = text(msg, 13, t.text_muted);
        const float line_h = toolkit::layout_text(ui, text("X", 13, t.text_muted)).size.y;
        // The number of lines that fit inside the margins, at least one, passed to wrap_lines as
        // its cap. Example: a 320-high box with 16-pixel lines holds (320 - 32) / 16 = 18 lines.
        const std::size_t most = std::max<std::size_t>(1, std::size_t((r.max.y - r.min.y - 2 * kMargin) / line_h));
        const std::vector<std::string> lines =
            toolkit::wrap_lines(ui, rt, std::max(r.max.x - r.min.x - 2 * kMargin, 1.0f), most);
        // The block of lines is centred vertically: top sits half its total height above the
        // centre, and each line is centred on its own middle.
        const float top = r.center().y - line_h * float(lines.size()) * 0.5f;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            rt.text = lines[i];
            painter.text_centered(ImVec2(r.center().x, top + line_h * (float(i) + 0.5f)), toolkit::layout_text(ui, rt));
        }
        return;
    }
    const PageTexture& tex = *page->texture;
    const float tw = float(tex.width), th = float(tex.height);
    float z;
    if (s.fit_width) {
        // The canvas width minus 24, divided by the texture width, then clamped. Writing it back
        // to s.zoom keeps the toolbar label right and lets zoom buttons continue from it. Example:
        // W 824 and a 1600-pixel texture give 0.5.
        z = std::clamp((W - 24) / std::max(tw, 1.0f), kZoomMin, kZoomMax);
        s.zoom = z;
    } else {
        z = std::clamp(s.zoom, kZoomMin, kZoomMax);
    }
    const ImVec2 size(tw * z, th * z);
    // The image is interactive only in region mode, so the IsItem* checks below refer to this
    // image item.
    const toolkit::Response r = toolkit::allocate(ui, size, s.roi_mode, "##page-image");
    // A shadow below and right of the sheet and its edge on its outermost
    // pixels (the canvas clips at the sheet's top and left), so that a white
    // page stands out on the light theme's near-white column too.
    painter.rect_filled(ImVec2(r.min.x + 3, r.min.y + 3), ImVec2(r.max.x + 3, r.max.y + 3), 0,
                        Color32::black().with_alpha(40));
    // The texture id is widened through uintptr_t into ImGui's texture id type.
    ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(std::uintptr_t(tex.id)), r.min, r.max,
                                         ImVec2(0, 0), ImVec2(1, 1));
    painter.rect_stroke(r.min, r.max, 0, Stroke{1, t.border_strong});

    // Regions drawn by dragging.
    if (s.roi_mode) {
        const auto pointer = toolkit::pointer_pos();
        auto map = [&](ImVec2 p) {
            // Maps a screen point to image pixels, clamped to the texture's size.
            return RoiPoint{to_pixel(p.x, r.min.x, z, tex.width), to_pixel(p.y, r.min.y, z, tex.height)};
        };
        // A drag starts on press with start and current at the same point, tagged with this page;
        // while the button is held, current follows the pointer.
        if (ImGui::IsItemActivated() && pointer) {
            const RoiPoint p = map(*pointer);
            s.roi_drag = RoiDrag{p, p, idx};
        } else if (ImGui::IsItemActive() && pointer && s.roi_drag) {
            s.roi_drag->current = map(*pointer);
        }
        if (ImGui::IsItemDeactivated()) {
            // Taking the drag out of state on release ends it whether or not a region is kept.
            const std::optional<RoiDrag> d = std::exchange(s.roi_drag, std::nullopt);
            if (d) {
                const std::uint32_t x0 = std::min(d->start.x, d->current.x), x1 = std::max(d->start.x, d->current.x);
                const std::uint32_t y0 = std::min(d->start.y, d->current.y), y1 = std::max(d->start.y, d->current.y);
                // A region is kept only if it is more than 4 image pixels wide and tall, so a
                // click adds nothing. Example: start (10,10) and current (14,30) gives a width of
                // 4 and is dropped. It is stored as top-left corner plus size.
                if (x1 > x0 + 4 && y1 > y0 + 4) s.rois.push_back(RoiRect{x0, y0, x1 - x0, y1 - y0, idx});
            }
        }
    }

    // Overlays.
    const float sx = size.x / std::max(tw, 1.0f), sy = size.y / std::max(th, 1.0f);
    for (const RoiRect& roi : s.rois) {
        // Only the regions of the page on screen are drawn.
        if (roi.page != idx) continue;
        rect_px(painter, r.min, sx, sy, float(roi.x), float(roi.y), float(roi.width), float(roi.height),
                Color32::transparent(), Stroke{2, t.accent_hover}, 2);
    }
    // The drag in progress is drawn with a faint fill as well as an outline.
    if (s.roi_drag && s.roi_drag->page == idx) {
        const RoiDrag& d = *s.roi_drag;
        const float x0 = float(std::min(d.start.x, d.current.x)), x1 = float(std::max(d.start.x, d.current.x));
        const float y0 = float(std::min(d.start.y, d.current.y)), y1 = float(std::max(d.start.y, d.current.y));
        rect_px(painter, r.min, sx, sy, x0, y0, x1 - x0, y1 - y0, t.accent.with_alpha(40), Stroke{1.5f, t.accent}, 0);
    }
    if (s.show_boxes && page->result && !page->result->lines.empty()) {
        // Boxes of a result made at another resolution (an earlier run, a
        // batch) are scaled onto the texture.
        const bool pdf = s.evidence && s.evidence->kind == EvidenceKind::Pdf;
        // For a PDF the factor is view_dpi over result_dpi. Example: a result made at 300 shown at
        // 150 gives 0.5. Image evidence, or a result_dpi of 0, keeps 1.
        const float k = pdf && page->result_dpi != 0 ? float(s.view_dpi) / float(page->result_dpi) : 1.0f;
        const float bx = sx * k, by = sy * k;
        for (const TextLine& line : page->result->lines) {
            rect_px(painter, r.min, bx, by, float(line.bbox.x), float(line.bbox.y), float(line.bbox.width),
                    float(line.bbox.height), Color32::transparent(), Stroke{1, t.accent}, 0);
            for (const TextWord& w : line.words) {
                // Only words under the threshold are shaded; the negated test also skips a NaN
                // confidence.
                if (!(w.confidence < s.low_conf_threshold)) continue;
                rect_px(painter, r.min, bx, by, float(w.bbox.x), float(w.bbox.y), float(w.bbox.width),
                        float(w.bbox.height), t.danger.with_alpha(56), Stroke{}, 0);
            }
        }
    }
}

}  // namespace

void ensure_rendered_full(App& app, toolkit::Ui& ui) {
    SingleState& s = app.single;
    const std::uint32_t idx = s.current_page;
    const bool is_pdf = s.evidence && s.evidence->kind == EvidenceKind::Pdf;
    // An index past the page list counts as already rendered, so nothing is asked for it.
    const bool has = idx >= s.pages.size() || s.pages[idx].texture.has_value();
    dbg_logf("ensure_rendered_full idx={} page_count={} has={} is_pdf={} dpi={} pdfium={} engine={}", idx,
             s.pages.size(), flag(has), flag(is_pdf), s.dpi, flag(app.pdfium != nullptr), flag(app.engine.has_value()));
    if (has) return;
    if (!s.evidence) {
        dbg_log("ensure_rendered_full: no evidence bytes");
        return;
    }
    PageEntry& page = s.pages[idx];
    // A failure stands until the resolution changes or the file is opened again.
    if (page.render_failure) return;
    if (is_pdf) {
        if (!app.pdfium) {
            dbg_log("ensure_rendered_full: pdfium unavailable");
            return;
        }
        // Rendered by the page worker; the canvas shows the placeholder meanwhile.
        workers(app, ui).want_page(ImageKey{s.serial, ImageKind::Page, idx, s.dpi}, s.evidence->bytes);
        return;
    }
    // Image evidence: decoded by the same worker, once per load.
    workers(app, ui).want_page(ImageKey{s.serial, ImageKind::Picture, 0, 0}, s.evidence->bytes);
}

void draw_center(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui) {
    (void)area;
    // The render request goes first, so the worker is asked before this frame's canvas draws the
    // placeholder.
    ensure_rendered_full(app, ui);
    SingleState& s = app.single;
    ui.add_space(6);
    toolbar(t, s, ui);
    if (s.evidence) file_header(t, *s.evidence, ui);
    ui.add_space(4);
    components::h_separator(ui, t);
    ui.add_space(2);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // At least 100 wide; W is also the width that fit-width zoom divides.
    const float W = std::max(avail.x, 100.0f);
    widgets::child(ui, "page-canvas", ImVec2(W, std::max(avail.y, 1.0f)), ImVec2(0, 0),
                   ImGuiWindowFlags_HorizontalScrollbar, [&] { page_canvas(t, s, ui, W); });
}

}  // namespace view_single
