// The document view: empty state, the recognition of embedded images after
// a load, the back link, thumbnails, the three columns and the windows.

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/app.hpp"
#include "app/document/document_view.hpp"
#include "app/document/widgets.hpp"
#include "base/dbg_log.hpp"
#include "base/text_util.hpp"

namespace view_single {

using toolkit::RichText;
using toolkit::Stroke;
using widgets::text;

// ---------------------------------------------------------------------------
// Texts from the document

namespace {

// Appends `text` as valid UTF-8 with control characters handled by `control`.
template <class F>
std::string clean(std::string_view raw, F control) {
    // The input is first made valid UTF-8, so the byte tests below see only whole sequences; C0
    // controls and DEL go to `control`.
    const std::string valid = text_util::utf8_lossy(raw);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        if (c < 0x20 || c == 0x7F) {
            control(out, char(c));
        } else if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
            // C1 controls U+0080..U+009F.
            control(out, ' ');
            // Skips the second byte so the two-byte sequence makes a single `control` call; 0xC2
            // followed by 0xA0 or above, such as a no-break space, is kept as text.
            ++i;
        } else {
            out += char(c);
        }
    }
    return out;
}

}  // namespace

std::string one_line(std::string_view raw) {
    // Every control character becomes a space, so "a\tb\nc" becomes "a b c".
    return clean(raw, [](std::string& out, char) { out += ' '; });
}

std::string multi_line(std::string_view raw) {
    // Newline and tab are kept and CR is dropped; any other control, including the space that
    // `clean` passes for a C1 pair, becomes U+FFFD.
    return clean(raw, [](std::string& out, char c) {
        if (c == '\n' || c == '\t') out += c;
        else if (c != '\r') out += "\xEF\xBF\xBD";
    });
}

std::string format_size(std::uint64_t bytes) {
    constexpr std::uint64_t kGiB = 1ull << 30, kMiB = 1ull << 20, kKiB = 1ull << 10;
    // Binary units: 1,572,864 bytes gives "1.5 MB" and 1,600 bytes gives "2 KB"; below 1024 the
    // count is exact.
    if (bytes >= kGiB) return fmt::format("{:.2f} GB", double(bytes) / double(kGiB));
    if (bytes >= kMiB) return fmt::format("{:.1f} MB", double(bytes) / double(kMiB));
    if (bytes >= kKiB) return fmt::format("{:.0f} KB", double(bytes) / double(kKiB));
    return fmt::format("{} B", bytes);
}

std::string short_digest(std::string_view hex) {
    // Hex of 15 characters or fewer is shown whole; a 64-character digest keeps its first 10 and
    // last 6 characters around an ellipsis.
    if (hex.size() <= 15) return std::string(hex);
    return std::string(hex.substr(0, 10)) + "\u2026" + std::string(hex.substr(hex.size() - 6));
}

std::string file_name_of(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    // A name that is empty or not valid UTF-8 is shown as "(unknown)".
    if (name.empty() || !text_util::is_valid_utf8(name)) return "(unknown)";
    return name;
}

std::size_t table_count(const std::vector<PageEntry>& pages) {
    std::size_t n = 0;
    for (const auto& p : pages) n += p.tables.size();
    return n;
}

// ---------------------------------------------------------------------------
// Status glyph

void draw_status_icon(toolkit::Ui& ui, const Tokens& t, const PageStatus& status) {
    // The defaults are the Queued look, so the Queued case only breaks.
    const char* glyph = "\u25CB";
    Color32 color = t.text_faint;
    const char* tip = "Queued";
    switch (status.kind) {
        case PageStatus::Kind::Queued: break;
        case PageStatus::Kind::Running: glyph = "\u25D0", color = t.accent, tip = "Running"; break;
        case PageStatus::Kind::Done: glyph = "\u25CF", color = t.success, tip = "Done"; break;
        case PageStatus::Kind::Failed: glyph = "\u2715", color = t.danger, tip = "Failed"; break;
    }
    const toolkit::Response r = toolkit::label(ui, text(glyph, 11, color));
    toolkit::tooltip(ui, r, tip);
}

// ---------------------------------------------------------------------------
// Thumbnails

namespace {

constexpr float kCellPad = 4.0f;
// Thumbnails wider than this box are scaled down to it; narrower ones keep their natural size.
constexpr float kThumbBox = 110.0f;
// The height of a cell's image area while its thumbnail is missing.
constexpr float kPlaceholderH = 120.0f;
constexpr float kCellMinW = 122.0f;
constexpr float kCellGap = 6.0f;
// The strip cells on screen in the last frame, of the load `serial`.
struct StripMemo {
    // Ties the remembered cells to one load, so indices from an earlier document are not reused.
    std::uint64_t serial = 0;
    std::vector<std::uint32_t> visible;
};

StripMemo& strip_memo(toolkit::Ui& ui, const SingleState& s) {
    auto& m = ui.memory_get_or<StripMemo>(ImHashStr("##view_single.strip"), StripMemo{});
    // A memo from another load is reset to empty; `ensure_thumbnails` then falls back to its
    // estimate of the first cells.
    if (m.serial != s.serial) m = StripMemo{s.serial, {}};
    return m;
}

float cell_image_height(const PageEntry& p) {
    if (!p.thumbnail) return kPlaceholderH;
    // The scale is capped at 1, and a width of 0 is treated as 1 to avoid dividing by zero; a 220
    // × 300 thumbnail gets scale 0.5 and height 150.
    const float scale = std::min(kThumbBox / float(std::max<std::uint32_t>(p.thumbnail->width, 1)), 1.0f);
    return float(p.thumbnail->height) * scale;
}

}  // namespace

void ensure_thumbnails(App& app, toolkit::Ui& ui, float strip_height) {
    SingleState& s = app.single;
    if (!s.evidence || s.pages.empty()) return;
    if (s.evidence->kind == EvidenceKind::Image) {
        // Thumbnail and page come from one decode.
        PageEntry& p = s.pages[0];
        // An image has only page 0; nothing more is asked once both its images exist or its decode
        // failed.
        if ((p.thumbnail && p.texture) || p.render_failure) return;
        workers(app, ui).want_page(ImageKey{s.serial, ImageKind::Picture, 0, 0}, s.evidence->bytes);
        return;
    }
    if (s.evidence->kind != EvidenceKind::Pdf || !app.pdfium) return;
    const auto n = std::uint32_t(s.pages.size());
    DocumentWorkers& w = workers(app, ui);
    // Returns true to go on to the next page; a false result from `want_thumbnail` ends the whole
    // pass for this frame.
    auto ask = [&](std::uint32_t i) {
        if (i >= n || s.pages[i].thumbnail || s.pages[i].thumb_failed) return true;
        // A page whose full render is under way waits for it; one that
        // stopped its renderer would stop a second one the same way.
        const PageEntry& p = s.pages[i];
        // A page being rendered in full, or the current page still waiting for its render, is
        // skipped for now.
        if (w.page_in_flight(s.serial, i) || (i == s.current_page && !p.texture && !p.render_failure)) return true;
        // A failure that stopped the renderer marks the thumbnail as failed, so it is not asked
        // for again during this load.
        if (s.pages[i].render_failure && s.pages[i].render_failure->find("PDF renderer stopped") != std::string::npos) {
            s.pages[i].thumb_failed = true;
            return true;
        }
        const ImageKey key{s.serial, ImageKind::Thumbnail, i, kThumbnailWidth};
        if (w.thumbnail_asked(key)) return true;
        return w.want_thumbnail(key, s.evidence->bytes);
    };
    // The cells on screen first (as last drawn, or the first ones after a
    // load), then the others in page order; a few wait at once, so that
    // cells scrolled into view come next.
    std::vector<std::uint32_t> visible = strip_memo(ui, s).visible;
    if (visible.empty()) {
        // An estimate of the cells that fit: a strip height of 600 gives ceil(600 / 150) + 1 = 5,
        // so pages 0 to 4 are asked first.
        const auto first = std::uint32_t(std::ceil(std::max(strip_height, 0.0f) / (kPlaceholderH + 30.0f))) + 1;
        for (std::uint32_t i = 0; i < std::min(first, n); ++i) visible.push_back(i);
    }
    // The second loop visits these pages again; `ask` returns early for any that already have a
    // thumbnail or were asked.
    for (std::uint32_t i : visible)
        if (!ask(i)) return;
    for (std::uint32_t i = 0; i < n; ++i)
        if (!ask(i)) return;
}

std::optional<std::string> image_decode_error(toolkit::Ui&, const SingleState& s) {
    if (!s.evidence || s.evidence->kind != EvidenceKind::Image || s.pages.empty()) return std::nullopt;
    const std::optional<std::string>& f = s.pages[0].render_failure;
    constexpr std::string_view kDecode = "decode: ";
    // Only failures with the "decode: " prefix are reported, without the prefix, so "decode: bad
    // header" gives "bad header".
    if (!f || !f->starts_with(kDecode)) return std::nullopt;
    return f->substr(kDecode.size());
}

void draw_thumbnails(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui) {
    SingleState& s = app.single;
    ui.add_space(6);
    {
        auto row = toolkit::Layout::left_to_right(ui, 0, false, 0);
        ui.add_space(kCellPad + 2);
        toolkit::label(ui, text(fmt::format("{} pages", s.page_count), t.font_caption, t.text_faint));
    }
    ui.add_space(4);
    const float height = std::max(1.0f, ImGui::GetContentRegionAvail().y);
    const float width = area.max.x - area.min.x;
    std::vector<std::uint32_t> visible;
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 7.0f);
    widgets::child(ui, "thumb-list", ImVec2(width, height), ImVec2(0, 0), ImGuiWindowFlags_None, [&] {
        // The visible band in the list's content coordinates, used to skip cells that are off
        // screen.
        const float top = ImGui::GetScrollY();
        const float bottom = top + height;
        const float row_h = toolkit::layout_text(ui, text("0", 11, t.text_muted)).size.y;
        const float cell_w = kCellMinW + 2 * kCellPad;
        // The fixed-width cell is centred in the list; the offset is never negative.
        const float left = std::max(0.0f, (ImGui::GetContentRegionAvail().x - cell_w) * 0.5f);
        float y = 0;
        std::optional<std::uint32_t> clicked;
        for (std::uint32_t i = 0; i < s.pages.size(); ++i) {
            const PageEntry& p = s.pages[i];
            const float img_h = cell_image_height(p);
            // Two pads, the image area, a 2-pixel gap and the label row.
            const float cell_h = 2 * kCellPad + img_h + 2 + row_h;
            if (i > 0) y += kCellGap;
            ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPos().x, y));
            // Off-screen cells are replaced by a dummy of the same size, which keeps the scroll
            // extent right without drawing them; they are not added to `visible`.
            if (y + cell_h < top || y > bottom) {
                ImGui::Dummy(ImVec2(cell_w, cell_h));
                y += cell_h;
                continue;
            }
            visible.push_back(i);
            const ImVec2 origin(ImGui::GetCursorScreenPos().x + left, ImGui::GetCursorScreenPos().y);
            ImGui::SetCursorScreenPos(origin);
            const toolkit::Response cell =
                toolkit::allocate(ui, ImVec2(cell_w, cell_h), true, fmt::format("##thumb.{}", i));
            const bool selected = i == s.current_page;
            const toolkit::Painter painter;
            painter.rect(cell.min, cell.max, 4, selected ? t.accent_soft : Color32::transparent(),
                         Stroke{1, selected ? t.accent : t.border});
            const float cx = cell.center().x;
            const float iy = cell.min.y + kCellPad;
            if (p.thumbnail) {
                const float scale = std::min(kThumbBox / float(std::max<std::uint32_t>(p.thumbnail->width, 1)), 1.0f);
                const float w = float(p.thumbnail->width) * scale;
                // The thumbnail's texture id is passed as ImGui's texture handle and drawn at the
                // scaled width, centred in the cell.
                ImGui::GetWindowDrawList()->AddImage(reinterpret_cast<ImTextureID>(std::uintptr_t(p.thumbnail->id)),
                                                     ImVec2(cx - w * 0.5f, iy), ImVec2(cx + w * 0.5f, iy + img_h));
            } else {
                const ImVec2 mn(cx - kThumbBox * 0.5f, iy), mx(cx + kThumbBox * 0.5f, iy + kPlaceholderH);
                painter.rect_filled(mn, mx, 2, t.surface);
                painter.text_centered(ImVec2(cx, iy + kPlaceholderH * 0.5f),
                                      toolkit::layout_text(ui, text(fmt::format("p.{}", i + 1), 11, t.text_faint)));
            }
            // The number and the status glyph, centred under the image.
            const toolkit::Galley num = toolkit::layout_text(ui, text(fmt::format("{}", i + 1), 10, t.text_muted));
            const toolkit::Galley glyph_g = toolkit::layout_text(ui, text("\u25CF", 11, t.text));
            const float row_w = num.size.x + 4 + glyph_g.size.x;
            const float ry = iy + img_h + 2;
            // The number is set against the bottom of the row, so it lines up with the taller
            // glyph.
            painter.galley(ImVec2(cx - row_w * 0.5f, ry + (row_h - num.size.y)), num);
            ImGui::SetCursorScreenPos(ImVec2(cx - row_w * 0.5f + num.size.x + 4, ry));
            draw_status_icon(ui, t, p.status);
            // The click is applied after the loop, so every cell in this frame is drawn against
            // the same selection.
            if (cell.clicked) clicked = i;
            y += cell_h;
            // Returns the cursor to the list's left edge at the cell's bottom for the next cell's
            // positioning.
            ImGui::SetCursorScreenPos(ImVec2(origin.x - left, cell.max.y));
        }
        ImGui::Dummy(ImVec2(cell_w, 2));
        if (clicked) s.current_page = *clicked;
    });
    ImGui::PopStyleVar();
    // The cells drawn this frame become the first ones `ensure_thumbnails` asks for in the next
    // frame.
    if (s.evidence) strip_memo(ui, s).visible = std::move(visible);
}

// ---------------------------------------------------------------------------
// Windows: the common form

namespace {

void window_form(const char* title, ImVec2 size, bool& open, const Tokens& t, const std::function<void()>& body) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Centred on the display every frame, while the size is set only when the window appears.
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size, ImGuiCond_Appearing);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, t.surface.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, t.border_strong.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_TitleBg, t.bg_alt.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_TitleBgActive, t.bg_alt.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, t.text.to_vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 16));
    const bool visible = ImGui::Begin(title, &open,
                                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoMove |
                                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoScrollbar |
                                          ImGuiWindowFlags_NoScrollWithMouse);
    // The styles are popped right after `Begin`, so they shape the window itself but not the
    // body's widgets.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(5);
    if (visible) body();
    // `End` is called whether or not the window is visible, as ImGui requires after every `Begin`.
    ImGui::End();
}

}  // namespace

// ---------------------------------------------------------------------------
// The view

namespace {

// "Opening {}..." while a file is being opened, "Could not open {}: {}"
// after it failed, until the next open.
void open_notice(const Tokens& t, App& app, toolkit::Ui& ui) {
    if (!app.open_notice) return;
    ui.add_space(4);
    // Muted while a file is opening; the danger colour after an open has failed.
    const Color32 color = app.opening ? t.text_muted : t.danger;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 6);
    toolkit::wrapped_label(ui, text(one_line(*app.open_notice), t.font_body, color),
                           std::max(ImGui::GetContentRegionAvail().x - 12, 40.0f));
    ui.add_space(2);
}

}  // namespace

void draw(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui) {
    SingleState& s = app.single;
    // 1. Empty state.
    if (!s.evidence || s.page_count == 0) {
        ui.add_space(40);
        const RichText msg = text("No file loaded.", t.font_body, t.text_muted);
        const float w = toolkit::layout_text(ui, msg).size.x;
        ImGui::SetCursorPosX(std::max(0.0f, (ImGui::GetContentRegionAvail().x - w) * 0.5f));
        toolkit::label(ui, msg);
        open_notice(t, app, ui);
        return;
    }

    // Textures and regions follow a change of resolution.
    s.follow_dpi();

    // 2. Embedded images recognised once after a load.
    if (s.auto_ocr_embedded && app.engine && s.in_flight == 0) {
        std::vector<std::uint32_t> idx;
        for (std::size_t i = 0; i < s.embedded.size(); ++i) {
            const auto& e = s.embedded[i];
            // Only embedded images that carry bytes and have no result yet are recognised.
            if (e.object.kind == EmbeddedKind::Image && e.object.bytes.size() != 0 && !e.result)
                idx.push_back(std::uint32_t(i));
        }
        // The flag is cleared even when no image qualifies, so this runs at most once per load;
        // until an engine exists and nothing is in flight, the flag waits.
        s.auto_ocr_embedded = false;
        if (!idx.empty()) {
            s.status = fmt::format("Auto-OCR'ing {} embedded image(s)...", idx.size());
            // No pages are passed, only the indices of the embedded entries.
            spawn_ocr(app, ui, {}, std::move(idx));
        }
    }

    // 3. Back link.
    if (app.return_to) {
        const Mode back = *app.return_to;
        ui.add_space(4);
        {
            auto row = toolkit::Layout::left_to_right(ui, 0, true, 0);
            ui.add_space(6);
            RichText link = text(fmt::format("\u2190  Back to {}", mode::label(back)), t.font_caption, t.accent);
            link.make_bold();
            const toolkit::Response r = toolkit::label(ui, link, true);
            toolkit::tooltip(ui, r, "Return to the previous view");
            // Switches back to the earlier mode and forgets it; the repaint request lets the other
            // view appear without waiting for input.
            if (r.clicked) {
                app.mode = back;
                app.return_to.reset();
                ui.request_repaint();
            } else {
                ui.add_space(8);
                widgets::clipped_label(ui, fmt::format("/  {}", file_name_of(s.evidence->path)), t.font_caption,
                                       t.text_muted, std::max(ImGui::GetContentRegionAvail().x - 12, 40.0f));
            }
        }
        ui.add_space(2);
        // After the back link switches modes, the rest of the document view is not drawn in this
        // frame.
        if (app.mode != Mode::Document) return;
    }

    // An open under way or failed, over the document still shown.
    open_notice(t, app, ui);

    // 4. Thumbnails.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const float height = std::max(1.0f, area.max.y - top.y);
    // The strip height less 30 is passed as the room for cells when estimating how many are
    // visible.
    ensure_thumbnails(app, ui, height - 30);

    // 5. Columns.
    const float avail = area.max.x - area.min.x;
    // The centre column takes what the fixed side columns leave, but never less than
    // `kMinCenterWidth`, so on a narrow area the right column extends past its edge.
    const float center_w = std::max(avail - kThumbStripWidth - kRightColumnWidth, kMinCenterWidth);
    const float x0 = area.min.x;
    const toolkit::Rect strip{ImVec2(x0, top.y), ImVec2(x0 + kThumbStripWidth, top.y + height)};
    const toolkit::Rect center{ImVec2(strip.max.x, top.y), ImVec2(strip.max.x + center_w, top.y + height)};
    const toolkit::Rect right{ImVec2(center.max.x, top.y), ImVec2(center.max.x + kRightColumnWidth, top.y + height)};

    ImGui::SetCursorScreenPos(strip.min);
    // The strip's list uses its whole width so that its scroll bar lies
    // beside the cells, not over them.
    widgets::child(ui, "thumb-strip", ImVec2(kThumbStripWidth, height), ImVec2(0, 0), ImGuiWindowFlags_NoScrollbar,
                   [&] { draw_thumbnails(strip, t, app, ui); });
    ImGui::SetCursorScreenPos(center.min);
    widgets::child(ui, "center-page", ImVec2(center_w, height), ImVec2(8, 0),
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse,
                   [&] { draw_center(center, t, app, ui); });
    ImGui::SetCursorScreenPos(right.min);
    widgets::child(ui, "right-text", ImVec2(kRightColumnWidth, height), ImVec2(12, 0), ImGuiWindowFlags_NoScrollbar,
                   [&] { draw_right_panel(right, t, app, ui); });
    // The separators on the columns' shared edges.
    const toolkit::Painter painter;
    // The half-pixel offset puts the 1-pixel line on the pixel centre of each shared edge.
    painter.line_segment(ImVec2(strip.max.x + 0.5f, top.y), ImVec2(strip.max.x + 0.5f, top.y + height),
                         Stroke{1, t.border});
    painter.line_segment(ImVec2(center.max.x + 0.5f, top.y), ImVec2(center.max.x + 0.5f, top.y + height),
                         Stroke{1, t.border});

    // 6. Windows.
    if (s.show_metadata)
        window_form("Document metadata", ImVec2(560, 480), s.show_metadata, t,
                    [&] { draw_metadata_window(ui, t, app.single); });
    // The show flags are passed by reference, so closing a window clears its flag.
    if (app.single.show_embedded)
        window_form("Embedded objects", ImVec2(620, 520), app.single.show_embedded, t,
                    [&] { draw_embedded_window(ui, t, app); });
    if (app.single.show_tables)
        window_form("Detected tables", ImVec2(720, 540), app.single.show_tables, t,
                    [&] { draw_tables_window(ui, app.single.pages, t, app); });
}

}  // namespace view_single
