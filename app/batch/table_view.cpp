// The progress table of the batch view: the header that sorts, the
// virtualised rows, the DONE divider and the row actions.

#include <fmt/format.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "app/app.hpp"
#include "app/batch/view_draw.hpp"
#include "app/batch/view_text.hpp"
#include "base/text_util.hpp"
#include "ui/components.hpp"

namespace view_batch {

using toolkit::Layout;
using toolkit::Painter;
using toolkit::Response;
using toolkit::RichText;
using toolkit::Stroke;
using toolkit::Ui;

namespace {

// Icon-font glyph for the open button in each row's actions cell.
constexpr const char* kGlyphEye = "\xee\x88\xa0";  // U+E220

// One header cell: the sort key it selects, its visible label (empty for the status column), its
// hover tip and the ImGui id that keeps its click state apart from the other cells.
struct Column {
    SortColumn sort;
    const char* label;
    const char* tip;
    const char* id;
};
// Listed left to right in the same order as draw_cells places the row cells. draw_header walks
// this array in order and header_label looks a column up by key, so reordering it moves the labels
// away from their columns.
constexpr std::array<Column, 6> kColumns = {{
    {SortColumn::Status, "", "Sort by status", "##hdr_status"},
    {SortColumn::Filename, "Filename", "Sort by filename", "##hdr_name"},
    {SortColumn::Pages, "Pages", "Sort by page count", "##hdr_pages"},
    {SortColumn::Size, "SHA / Size", "Sort by file size", "##hdr_size"},
    {SortColumn::Progress, "Progress", "Sort by completion %", "##hdr_progress"},
    {SortColumn::Elapsed, "Time / ETA", "Sort by elapsed time", "##hdr_time"},
}};

// Fixed pixel widths of every column except the filename, which takes the width view_widths
// computes. draw_header and draw_cells both read these values, so each label stays over its cells.
constexpr float kStatusWidth = 16, kPagesWidth = 56, kDigestWidth = 150, kProgressWidth = 170, kTimeWidth = 120,
                kActionsWidth = 96;
// Lower bound on the progress bar's width when a long label crowds the cell.
constexpr float kMinBarWidth = 24;

// Maps a sort key to its column width, with the filename column taking the width passed in. The
// return after the switch handles a value outside the enum, which gets no width.
float column_width(SortColumn c, float name_width) {
    switch (c) {
        case SortColumn::Status: return kStatusWidth;
        case SortColumn::Filename: return name_width;
        case SortColumn::Pages: return kPagesWidth;
        case SortColumn::Size: return kDigestWidth;
        case SortColumn::Progress: return kProgressWidth;
        case SortColumn::Elapsed: return kTimeWidth;
    }
    return 0;
}

// sRGB channel to linear light and back.
float to_linear(std::uint8_t c) {
    // The sRGB decode is linear below the 0.04045 knee and a 2.4 power above it. For example,
    // channel 128 gives v ≈ 0.502, and ((0.502 + 0.055) / 1.055)^2.4 ≈ 0.216 in linear light.
    const float v = float(c) / 255.0f;
    return v <= 0.04045f ? v / 12.92f : std::pow((v + 0.055f) / 1.055f, 2.4f);
}
// Inverse of to_linear. The encoded value is clamped to 0..1 before it is scaled and rounded to
// the nearest byte, so a product above 1 saturates at 255 instead of wrapping.
std::uint8_t from_linear(float v) {
    const float s = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    return std::uint8_t(std::lround(std::clamp(s, 0.0f, 1.0f) * 255.0f));
}
// Scales brightness by f in linear light rather than on the raw bytes, so the colour darkens
// evenly. Alpha is scaled directly. With f = 0.4, a channel of 128 (≈0.216 linear) becomes ≈0.086,
// which re-encodes to about 83, and alpha 255 becomes 102.
Color32 dimmed(Color32 c, float f) {
    return {from_linear(to_linear(c.r) * f), from_linear(to_linear(c.g) * f), from_linear(to_linear(c.b) * f),
            std::uint8_t(std::lround(float(c.a) * f))};
}

// One row's values, copied before its cells are drawn.
struct RowSnapshot {
    BatchFile file;  // status, counters, note, digest, size, times; no results
    // The last path component when it is non-empty and valid UTF-8, otherwise a fixed placeholder.
    std::string name;
    // The whole path, made display-safe, for the name cell's tooltip.
    std::string path_text;
};

// Copies only the fields the cells read, one by one, and leaves the results out. draw_row takes
// this snapshot before any cell is drawn, so every cell of a row reads the same values, even if a
// click in that row acts on the batch in the same frame.
RowSnapshot snapshot(const BatchFile& f) {
    RowSnapshot s;
    s.file.status = f.status;
    s.file.pages_done = f.pages_done;
    s.file.pages_total = f.pages_total;
    s.file.elapsed_ms = f.elapsed_ms;
    s.file.note = f.note;
    s.file.sha256 = f.sha256;
    s.file.size_bytes = f.size_bytes;
    s.file.started = f.started;
    s.file.page_times = f.page_times;
    s.file.embedded_total = f.embedded_total;
    s.file.embedded_done = f.embedded_done;
    // The last component is checked for valid UTF-8 before use. The full path is passed through
    // display_safe only.
    const std::string last = f.path.filename().native();
    s.name = !last.empty() && text_util::is_valid_utf8(last) ? display_safe(last) : std::string("(noname)");
    s.path_text = display_safe(f.path.native());
    return s;
}

// Caption-size text in a given colour, optionally monospace. The cells share it so their secondary
// texts match.
RichText caption(std::string text, const Tokens& t, Color32 c, bool mono) {
    RichText rt(std::move(text));
    rt.with_size(t.font_caption).with_color(c);
    if (mono) rt.monospace();
    return rt;
}

// A tooltip of several lines, each wrapped to stay well inside the window.
void wrapped_tooltip(Ui& ui, const std::string& text) {
    // When a paint recorder is active, the tooltip text is also appended to it as a Tooltip record
    // before the tooltip is drawn.
    if (toolkit::PaintRecorder* rec = toolkit::PaintRecorder::current()) {
        toolkit::PaintRecord r;
        r.kind = toolkit::PaintRecord::Kind::Tooltip;
        r.text = text;
        rec->records.push_back(std::move(r));
    }
    // The wrap width is half the display width, clamped to 200..520 pixels. A 1920-wide display
    // gives 960, clamped to 520; an 800-wide display gives 400.
    const float wrap = std::clamp(ImGui::GetIO().DisplaySize.x * 0.5f, 200.0f, 520.0f);
    ImGui::BeginTooltip();
    // The body font and the wrap position are pushed after BeginTooltip and popped in reverse
    // order before EndTooltip, so the two stacks stay balanced.
    ImGui::PushFont(ui.font(ui.font_of(toolkit::TextStyle::body())));
    ImGui::PushTextWrapPos(wrap);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopFont();
    ImGui::EndTooltip();
}

// What a click in a row asks for; carried out after the row is drawn.
enum class RowAction { None, Open, Stop };

// A cell: its area, the row of its items centred across it, its clip.
class Cell {
public:
    // Pushes an intersecting clip rect for the cell, moves the cursor to its top-left corner and
    // opens a left-to-right layout as tall as the cell. A spacing of -1 is passed through to the
    // layout unchanged.
    Cell(Ui& ui, ImVec2 min, ImVec2 max, float spacing = -1.0f) : min_(min), max_(max) {
        ImGui::PushClipRect(min, max, true);
        ImGui::SetCursorScreenPos(min);
        row_.emplace(Layout::left_to_right(ui, max.y - min.y, true, spacing));
    }
    // Ends the layout before popping the clip rect, the reverse of the constructor. A drawing
    // function must therefore keep its Cell alive until all of its items are placed.
    ~Cell() {
        row_.reset();
        ImGui::PopClipRect();
    }
    float width() const { return max_.x - min_.x; }

private:
    ImVec2 min_, max_;
    // Held in an optional so the destructor can end the layout explicitly before the clip is
    // popped, instead of depending on member destruction order.
    std::optional<Layout> row_;
};

// Allocates the whole cell as the hover target, so the status tooltip shows anywhere in it. The
// cursor is then moved back to 6 pixels left of and above the cell's centre to draw the dot.
void draw_status_dot_cell(Ui& ui, const Tokens& t, ImVec2 min, ImVec2 max, FileStatus status) {
    ImGui::PushClipRect(min, max, true);
    ImGui::SetCursorScreenPos(min);
    const Response cell = toolkit::allocate(ui, ImVec2(max.x - min.x, max.y - min.y), false, "##dot");
    ImGui::SetCursorScreenPos(ImVec2(cell.center().x - 6, cell.center().y - 6));
    components::status_dot(ui, color(status, t));
    toolkit::tooltip(ui, cell, label(status));
    ImGui::PopClipRect();
}

// Returns true on a click, which draw_cells turns into an Open action. A file that is being
// cancelled has its name drawn in the faint colour.
bool draw_name_cell(Ui& ui, const Tokens& t, ImVec2 min, ImVec2 max, const RowSnapshot& s) {
    Cell cell(ui, min, max);
    RichText rt(s.name);
    rt.with_size(t.font_body).with_color(s.file.status == FileStatus::Cancelling ? t.text_faint : t.text);
    const Response r = name_label(ui, rt, cell.width(), true, "##name");
    toolkit::tooltip(ui, r, s.path_text + "\nClick to open in Document view.");
    return r.clicked;
}

// Shows "N pp", or a dash while the page total is still 0.
void draw_pages_cell(Ui& ui, const Tokens& t, ImVec2 min, ImVec2 max, std::uint32_t pages_total) {
    Cell cell(ui, min, max);
    toolkit::label(ui, caption(pages_total ? fmt::format("{} pp", pages_total) : std::string("-"), t, t.text_faint,
                               false));
}

// A monospace digest elided to the cell width, with the digest_text tip on hover.
void draw_digest_cell(Ui& ui, const Tokens& t, ImVec2 min, ImVec2 max, const RowSnapshot& s) {
    Cell cell(ui, min, max);
    const DigestText d = digest_text(s.file);
    const Response r = elided_label(ui, caption(d.text, t, t.text_faint, true), cell.width(), false, "##digest");
    toolkit::tooltip(ui, r, d.tip);
}

void draw_progress_cell(Ui& ui, const Tokens& t, ImVec2 min, ImVec2 max, const RowSnapshot& s) {
    Cell cell(ui, min, max, t.space_xs);
    const ProgressText pr =
        progress_text(s.file.pages_done, s.file.pages_total, s.file.embedded_done, s.file.embedded_total);
    // The bar is 110 wide unless its label needs the room ("12/12 + 3/3 imgs").
    const RichText text = caption(pr.label, t, t.text_muted, true);
    // The label is measured only when there is one; with no page total the label is empty and the
    // bar keeps its full 110.
    const float label_width = pr.label.empty() ? 0.0f : toolkit::layout_text(ui, text).size.x;
    // Example: in the 170-wide cell, with space_xs of 4 and a label 60 wide, the bar gets 106. A
    // label 150 wide would leave 16, which is raised to kMinBarWidth (24).
    const float bar_width =
        pr.label.empty() ? 110.0f : std::clamp(cell.width() - t.space_xs - label_width, kMinBarWidth, 110.0f);
    const Response bar = toolkit::allocate(ui, ImVec2(bar_width, 8), false, "##bar");
    Painter p;
    // Outline first, then the fill from the left edge in proportion to the fraction. progress_text
    // caps the fraction at 1, so the fill never passes the bar's end.
    p.rect(bar.min, bar.max, 2, t.surface, Stroke{1, t.border});
    if (pr.fraction > 0)
        p.rect_filled(bar.min, ImVec2(bar.min.x + pr.fraction * bar_width, bar.max.y), 2, bar_color(s.file.status, t));
    // With no page total there is no label and no tooltip, only the empty bar.
    if (s.file.pages_total == 0) return;
    toolkit::tooltip(ui, bar, pr.tip);
    // The label's room is whatever the bar leaves, never negative; the label is elided into that
    // room.
    const float room = std::max(cell.width() - bar_width - t.space_xs, 0.0f);
    const Response r = elided_label(ui, text, room, false, "##progress");
    toolkit::tooltip(ui, r, pr.tip);
}

// What the time column shows depends on the file's status. Queued and skipped files leave the cell
// empty.
void draw_elapsed_cell(Ui& ui, const Tokens& t, ImVec2 min, ImVec2 max, const RowSnapshot& s) {
    Cell cell(ui, min, max);
    const BatchFile& f = s.file;
    switch (f.status) {
        case FileStatus::Queued:
        case FileStatus::Skipped: return;
        case FileStatus::Running: {
            // Reads the clock each frame, so the running time advances while the file is
            // processed.
            const std::string text = running_time_text(f, std::chrono::steady_clock::now());
            const Response r = elided_label(ui, caption(text, t, t.info, true), cell.width(), false, "##time");
            toolkit::tooltip(ui, r, "Elapsed -> estimated time remaining\n(rolling average over the last 5 pages)");
            return;
        }
        case FileStatus::Done: {
            // Done, though some of it could not be read: the time in the warning colour, the reason on hover.
            const Response r = elided_label(
                ui, caption(format_elapsed(f.elapsed_ms), t, f.note ? t.warning : t.text_muted, true), cell.width(),
                false, "##time");
            // The warning colour and the hover tooltip appear only when a note exists; the note is
            // kept on several lines through display_safe_lines.
            if (f.note && r.hovered) wrapped_tooltip(ui, display_safe_lines(*f.note));
            return;
        }
        case FileStatus::Failed: {
            // A failure with no note leaves the cell empty. Otherwise the note collapsed to one
            // line is boxed to the cell in the danger colour, and the full note shows on hover.
            if (!f.note) return;
            const Response r = boxed_label(ui, caption(one_line(*f.note), t, t.danger, false),
                                           ImVec2(cell.width(), max.y - min.y), "##time");
            if (r.hovered) wrapped_tooltip(ui, display_safe_lines(*f.note));
            return;
        }
        case FileStatus::Cancelled: {
            std::string text = format_elapsed(f.elapsed_ms);
            // "partial" is appended only if at least one page was finished before the cancel.
            if (f.pages_done != 0) text += "  partial";
            const Response r = elided_label(ui, caption(text, t, t.warning, true), cell.width(), false, "##time");
            toolkit::tooltip(ui, r,
                             fmt::format("{}/{} pages OCR'd before cancel.\nClick the eye to view captured pages.",
                                         f.pages_done, f.pages_total));
            return;
        }
        case FileStatus::Cancelling: {
            // While cancelling, a bold fixed text replaces the time and has no tooltip.
            RichText rt = caption("CANCELLING\xE2\x80\xA6", t, t.warning, false);
            rt.make_bold();
            elided_label(ui, rt, cell.width(), false, "##time");
            return;
        }
    }
}

// Returns Open for the eye button, Stop for the stop button and None otherwise. Stop is assigned
// after Open, so it would win if both reported a click in the same frame.
RowAction draw_row_actions(Ui& ui, const Tokens& t, ImVec2 min, ImVec2 max, const RowSnapshot& s) {
    Cell cell(ui, min, max, 4);
    RowAction action = RowAction::None;
    const FileStatus st = s.file.status;
    if (components::icon_button(ui, t, kGlyphEye, open_tip(st, s.file.pages_done, s.file.pages_total)).clicked)
        action = RowAction::Open;

    // The stop button is drawn by hand: a 26×22 clickable area, a hover tint, a border, a circle
    // and one diagonal stroke.
    const Response r = toolkit::allocate(ui, ImVec2(26, 22), true, "##stop");
    const Color32 c = stop_color(st, t);
    Painter p;
    // On hover, the status colour fills the button at alpha 36.
    if (r.hovered) p.rect_filled(r.min, r.max, 4, c.with_alpha(36));
    const toolkit::Widgets& w = ui.style().visuals.widgets;
    // The border takes the toolkit's pressed, hovered or idle widget stroke colour, dimmed to 40%
    // in linear light.
    const toolkit::WidgetVisuals& state = r.pressed ? w.active : r.hovered ? w.hovered : w.inactive;
    p.rect_stroke(r.min, r.max, 4, Stroke{1, dimmed(state.bg_stroke.color, 0.4f)});
    const ImVec2 ctr = r.center();
    p.circle_stroke(ctr, 7, Stroke{2, c});
    // 7/√2 ≈ 4.95 puts the diagonal's ends on the radius-7 circle at 45 degrees.
    const float d = 7.0f / std::sqrt(2.0f);
    p.line_segment(ImVec2(ctr.x - d, ctr.y - d), ImVec2(ctr.x + d, ctr.y + d), Stroke{2, c});
    toolkit::tooltip(ui, r, stop_tip(st));
    // A click is reported whatever the status. row_stop_action ignores the statuses it has no
    // action for.
    if (r.clicked) action = RowAction::Stop;
    return action;
}

}  // namespace

// ---------------------------------------------------------------------------
// Texts and rules

DigestText digest_text(const std::optional<std::string>& sha256, std::uint64_t size_bytes) {
    // With no digest yet, a fixed pending text and tip are returned.
    if (!sha256) return {"sha256: pending", "Not yet hashed"};
    const std::string d = display_safe(*sha256);
    // Collects the byte offset of each character start, that is, each byte not of the form
    // 10xxxxxx, so the cuts below fall on UTF-8 character boundaries.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < d.size(); ++i)
        if ((static_cast<unsigned char>(d[i]) & 0xC0) != 0x80) starts.push_back(i);
    // Past 15 characters, the first 10 and the last 6 are kept around a separator, and the tip
    // also gives the size. A 64-character hex digest shows as 10 + 1 + 6 characters. Shorter
    // digests are shown whole, with no size in the tip.
    if (starts.size() > 15) {
        const std::string head = d.substr(0, starts[10]);
        const std::string tail = d.substr(starts[starts.size() - 6]);
        return {head + "\xE2\x80\xA6" + tail, fmt::format("SHA-256: {}\nSize: {} bytes", d, size_bytes)};
    }
    return {d, fmt::format("SHA-256: {}", d)};
}

// A failed file without a digest reports "not read" instead of "pending", with its note as the
// reason when it has one.
DigestText digest_text(const BatchFile& f) {
    // A file that failed before its bytes were read has no digest to wait for.
    if (!f.sha256 && f.status == FileStatus::Failed)
        return {"sha256: not read", f.note ? "Not hashed: " + display_safe_lines(*f.note) : "Not hashed"};
    return digest_text(f.sha256, f.size_bytes);
}

ProgressText progress_text(std::uint32_t pages_done, std::uint32_t pages_total, std::uint32_t embedded_done,
                           std::uint32_t embedded_total) {
    ProgressText p;
    // With a zero total, the default result is returned: a zero fraction and empty label and tip.
    // The progress cell treats this as nothing to report.
    if (pages_total == 0) return p;
    // Capped at 1 so a done count above the total cannot overfill the bar. Example: 3 of 12 pages
    // gives 0.25 and the label "3/12".
    p.fraction = std::min(float(pages_done) / float(pages_total), 1.0f);
    p.label = fmt::format("{}/{}", pages_done, pages_total);
    p.tip = fmt::format("{} of {} pages OCR'd", pages_done, pages_total);
    // The image counts are added to the label and the tip only when the file has embedded images.
    if (embedded_total != 0) {
        p.label += fmt::format(" + {}/{} imgs", embedded_done, embedded_total);
        p.tip += fmt::format("\n{} of {} embedded images OCR'd", embedded_done, embedded_total);
    }
    return p;
}

// Skipped and cancelled files share the warning colour. The final return handles values outside
// the enum.
Color32 bar_color(FileStatus s, const Tokens& t) {
    switch (s) {
        case FileStatus::Queued: return t.border_strong;
        case FileStatus::Running: return t.accent;
        case FileStatus::Done: return t.success;
        case FileStatus::Failed: return t.danger;
        case FileStatus::Skipped:
        case FileStatus::Cancelled: return t.warning;
        case FileStatus::Cancelling: return t.text_faint;
    }
    return t.text_faint;
}

// The danger colour marks only the statuses that row_stop_action acts on (queued and running).
// Cancelling uses the warning colour, and the rest are faint.
Color32 stop_color(FileStatus s, const Tokens& t) {
    switch (s) {
        case FileStatus::Queued:
        case FileStatus::Running: return t.danger;
        case FileStatus::Cancelling: return t.warning;
        default: return t.text_faint;
    }
}

// Tips for the same three statuses stop_color highlights; every other status reports no action.
std::string_view stop_tip(FileStatus s) {
    switch (s) {
        case FileStatus::Queued: return "Skip this file (don't process it)";
        case FileStatus::Running: return "Cancel this file (lets the rest of the batch keep running)";
        case FileStatus::Cancelling: return "Cancellation in progress...";
        default: return "No action available";
    }
}

// Partial results are mentioned only for failed or cancelled files with at least one page done.
std::string open_tip(FileStatus s, std::uint32_t pages_done, std::uint32_t pages_total) {
    if (s == FileStatus::Failed && pages_done != 0)
        return fmt::format("Open in Document view\n(partial results: {}/{} pages captured before failure)", pages_done,
                           pages_total);
    if (s == FileStatus::Cancelled && pages_done != 0)
        return fmt::format("Open in Document view\n(partial results: {}/{} pages captured)", pages_done, pages_total);
    return "Open in Document view";
}

// Finds the column by key. The active column gets one of two direction markers appended, except
// the status column, whose label stays empty. A key not in kColumns gives an empty string.
std::string header_label(SortColumn column, SortColumn active, bool descending) {
    for (const Column& c : kColumns) {
        if (c.sort != column) continue;
        std::string l = c.label;
        if (column == active && !l.empty()) l += descending ? " \xE2\x96\xBC" : " \xE2\x96\xB2";
        return l;
    }
    return {};
}

// Clicking the active column flips the direction; any other column becomes active in ascending
// order. The display list is rebuilt at once, so the new order applies this frame.
void apply_header_click(BatchState& s, SortColumn clicked) {
    if (clicked == s.sort_column) {
        s.sort_descending = !s.sort_descending;
    } else {
        s.sort_column = clicked;
        s.sort_descending = false;
    }
    s.rebuild_display();
}

// Each row takes kRowHeight plus the spacing, except that no gap follows the last row. first is
// the row at the top edge, rounded down; end is one past the row at the bottom edge, rounded up,
// plus one spare. If end runs past the row count, the window slides back to keep its length. With
// a step of 40 and 100 rows, a top of 3800 and a bottom of 4200 give 95..106, which slides back to
// 89..100.
RowRange visible_rows(std::size_t rows, float top, float bottom, float spacing) {
    RowRange r;
    if (rows == 0) return r;
    const double step = double(kRowHeight) + spacing;
    r.content_height = float(double(rows) * step - spacing);
    // Negative scroll offsets count as 0.
    const double first = std::floor(std::max(double(top), 0.0) / step);
    const double end = std::ceil(std::max(double(bottom), 0.0) / step) + 1;
    std::size_t f = std::size_t(first), e = std::size_t(end);
    if (e > rows) {
        const std::size_t over = e - rows;
        f = f > over ? f - over : 0;
        e = rows;
    }
    // The min keeps first from passing end when the rows are fewer than the window.
    r.first = std::min(f, e);
    r.end = e;
    return r;
}

// An out-of-range index is ignored. Only a queued file (skipped) or a running file (cancelled) is
// acted on.
void row_stop_action(BatchState& s, std::size_t index) {
    if (index >= s.files.size()) return;
    switch (s.files[index].status) {
        case FileStatus::Queued: skip_queued_file(s, index); break;
        case FileStatus::Running: cancel_running_file(s, index); break;
        default: break;
    }
}

// ---------------------------------------------------------------------------
// Drawing

Response header_cell(Ui& ui, const Tokens& t, std::string_view label, bool active, float width, std::string_view id) {
    // A clickable cell 22 high. The hover fill takes precedence over the active column's faint
    // fill.
    const Response r = toolkit::allocate(ui, ImVec2(width, 22), true, id);
    Painter p;
    if (r.hovered) {
        p.rect_filled(r.min, r.max, 2, t.accent_soft);
    } else if (active) {
        p.rect_filled(r.min, r.max, 2, t.accent.with_alpha(24));
    }
    if (!label.empty()) {
        RichText rt{std::string(label)};
        // The active label is drawn in the accent colour at size 11.5, elided to the width minus
        // the 4-pixel inset.
        rt.with_size(11.5f).with_family(toolkit::FontFamily::proportional()).with_color(active ? t.accent : t.text);
        p.text_left_center(ImVec2(r.min.x + 4, r.center().y), elided_galley(ui, rt, std::max(width - 4, 0.0f)));
    }
    return r;
}

// Draws a 26-high bordered band, then the cells in a clipped row starting 10 in and 2 down, the
// same 10-pixel inset draw_cells uses. Returns the column clicked this frame, if any, for the
// caller to apply.
std::optional<SortColumn> draw_header(Ui& ui, const Tokens& t, float name_width, float table_width,
                                      SortColumn sort_column, bool sort_descending) {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const Response area = toolkit::allocate(ui, ImVec2(table_width, 26), false, "##batch_header");
    Painter().rect(area.min, area.max, 0, t.surface, Stroke{1, t.border});
    std::optional<SortColumn> clicked;
    // The cursor below the band is saved, because the inner layout moves it. It is restored after
    // the clip is popped, so the content that follows starts under the band.
    const ImVec2 after = ImGui::GetCursorScreenPos();
    ImGui::PushClipRect(area.min, area.max, true);
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 10, origin.y + 2));
    {
        // The cells keep the rows' gaps between them, so that each label
        // stands over its column.
        Layout row = Layout::left_to_right(ui, 22, false, ui.style().spacing.item_spacing.x);
        for (const Column& c : kColumns) {
            const bool active = c.sort == sort_column;
            const Response r = header_cell(ui, t, header_label(c.sort, sort_column, sort_descending), active,
                                           column_width(c.sort, name_width), c.id);
            toolkit::tooltip(ui, r, c.tip);
            if (r.clicked) clicked = c.sort;
        }
        // An empty slot over the actions column, so the header row has the same widths as the data
        // rows.
        toolkit::allocate(ui, ImVec2(kActionsWidth, 22), false, "##hdr_actions");
    }
    ImGui::PopClipRect();
    ImGui::SetCursorScreenPos(after);
    return clicked;
}

// One row-high band with an accent frame. The bold count is on the left, and a note is
// right-aligned and elided to the space left after the count and a space_md gap.
void draw_done_divider(Ui& ui, const Tokens& t, float table_width, std::uint32_t count) {
    const Response area = toolkit::allocate(ui, ImVec2(table_width, kRowHeight), false, "##done_divider");
    Painter p;
    p.rect(area.min, area.max, 0, t.accent_soft, Stroke{1, t.accent});
    const float cy = area.center().y;
    RichText left(fmt::format("\xE2\x9C\x94  DONE  ({})", count));
    left.make_bold().with_size(t.font_caption).with_color(t.success);
    const toolkit::Galley lg = toolkit::layout_text(ui, left);
    p.text_left_center(ImVec2(area.min.x + 12, cy), lg);
    RichText right("Completed files below. Sort applies within partition.");
    right.make_italic().with_size(t.font_caption).with_color(t.text_faint);
    // The note's right edge is 12 + (width - 20) from the left, which is 8 in from the band's
    // right side; a width under 20 puts it at 12.
    const float inner_right = area.min.x + 12 + std::max(table_width - 20, 0.0f);
    const float room = std::max(inner_right - (area.min.x + 12 + lg.size.x + t.space_md), 0.0f);
    const toolkit::Galley rg = elided_galley(ui, right, room);
    p.text_left_center(ImVec2(inner_right - rg.size.x, cy), rg);
}

namespace {

// The seven cells of a row inside its frame at `origin`; what a click asked for.
RowAction draw_cells(Ui& ui, const Tokens& t, const RowSnapshot& snap, ImVec2 origin, float name_width,
                     float table_width) {
    // The cells are inset 6 from the row's top and bottom.
    const float top = origin.y + 6, bottom = origin.y + kRowHeight - 6;
    // The right edge is 10 in from the row's right side; next clamps each cell there.
    const float right = origin.x + 10 + std::max(table_width - 20, 0.0f);
    const float gap = ui.style().spacing.item_spacing.x;
    float x = origin.x + 10;
    // Returns the box for the next cell of width w and advances x by w plus the item gap. The
    // box's right edge is clamped to right, so a narrow table squeezes or empties the last cells
    // instead of drawing past the row.
    auto next = [&](float w) {
        const ImVec2 mn(x, top), mx(std::min(x + w, right), bottom);
        x += w + gap;
        return std::pair{mn, mx};
    };
    RowAction action = RowAction::None;
    // One clip over the whole inner band of the row; each cell adds its own clip inside it.
    ImGui::PushClipRect(ImVec2(origin.x + 10, origin.y), ImVec2(right, origin.y + kRowHeight), true);
    {
        auto [a, b] = next(kStatusWidth);
        draw_status_dot_cell(ui, t, a, b, snap.file.status);
    }
    {
        auto [a, b] = next(name_width);
        if (draw_name_cell(ui, t, a, b, snap)) action = RowAction::Open;
    }
    {
        auto [a, b] = next(kPagesWidth);
        draw_pages_cell(ui, t, a, b, snap.file.pages_total);
    }
    {
        auto [a, b] = next(kDigestWidth);
        draw_digest_cell(ui, t, a, b, snap);
    }
    {
        auto [a, b] = next(kProgressWidth);
        draw_progress_cell(ui, t, a, b, snap);
    }
    {
        auto [a, b] = next(kTimeWidth);
        draw_elapsed_cell(ui, t, a, b, snap);
    }
    {
        auto [a, b] = next(kActionsWidth);
        // An action from the buttons overrides an Open from the name cell only when it is not
        // None.
        if (const RowAction r = draw_row_actions(ui, t, a, b, snap); r != RowAction::None) action = r;
    }
    ImGui::PopClipRect();
    return action;
}

}  // namespace

void draw_row(Ui& ui, const Tokens& t, App& app, std::size_t index, float name_width, float table_width) {
    BatchState& s = app.batch;
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // The cursor is read before this check, but an out-of-range index draws nothing and allocates
    // nothing.
    if (index >= s.files.size()) return;
    // The snapshot is taken before drawing, so every cell reads the same values even if the row's
    // action then changes the batch.
    const RowSnapshot snap = snapshot(s.files[index]);

    // The file index scopes the ImGui ids, so the repeated ids such as ##name, ##bar and ##stop
    // are distinct for each row.
    ImGui::PushID(static_cast<int>(index));
    const Response area = toolkit::allocate(ui, ImVec2(table_width, kRowHeight), false, "##row");
    // The background alternates by the file's index in the batch.
    Painter().rect(area.min, area.max, 0, index % 2 == 0 ? t.bg_alt : t.surface, Stroke{1, t.border});
    // The cursor below the row's area, restored after the cells, which reposition it freely.
    const ImVec2 after = ImGui::GetCursorScreenPos();
    const RowAction action = draw_cells(ui, t, snap, origin, name_width, table_width);
    ImGui::PopID();
    ImGui::SetCursorScreenPos(after);

    // Actions run only after the row is fully drawn and its id scope popped.
    switch (action) {
        case RowAction::Open: open_batch_file_in_document(app, ui, index); break;
        case RowAction::Stop: row_stop_action(s, index); break;
        case RowAction::None: break;
    }
}

// Draws only the rows visible_rows selects, each at a y computed from its position, inside a child
// window. The Dummy at the end gives the child the full content height, so the scroll range covers
// every row.
void draw_table(Ui& ui, const Tokens& t, App& app, float name_width, float table_width, float height) {
    // The transparent background is pushed only around BeginChild.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, Color32::transparent().to_vec4());
    ImGui::BeginChild("##batch_rows", ImVec2(0, height), false, ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleColor();
    const float spacing = ImGui::GetStyle().ItemSpacing.y;
    // The rows stop short of the scroll bar when there is one.
    const float row_width = std::min(table_width, std::max(ImGui::GetContentRegionAvail().x, 0.0f));
    // The visible band, in the child's content coordinates.
    const float top = ImGui::GetScrollY();
    const float bottom = top + ImGui::GetWindowHeight();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const RowRange range = visible_rows(app.batch.display_rows.size(), top, bottom, spacing);
    // The rows in view, copied: a row action may rebuild the list.
    const std::vector<DisplayRow> rows(app.batch.display_rows.begin() + std::ptrdiff_t(range.first),
                                       app.batch.display_rows.begin() + std::ptrdiff_t(range.end));

    // Rows are placed by setting the cursor directly, so the vertical item spacing is zeroed while
    // they are drawn; the horizontal spacing is kept for the cell gaps.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 0));
    // y starts where the first visible row lies in the full list.
    float y = origin.y + float(range.first) * (kRowHeight + spacing);
    for (const DisplayRow& row : rows) {
        ImGui::SetCursorScreenPos(ImVec2(origin.x, y));
        if (const auto* div = std::get_if<DisplayRow::DoneDivider>(&row.value)) {
            draw_done_divider(ui, t, row_width, div->count);
        } else {
            draw_row(ui, t, app, std::get<DisplayRow::File>(row.value).index, name_width, row_width);
        }
        y += kRowHeight;
    }
    ImGui::PopStyleVar();
    // The content's height: every row at its place.
    ImGui::SetCursorScreenPos(origin);
    ImGui::Dummy(ImVec2(0, range.content_height));
    ImGui::EndChild();
}

}  // namespace view_batch
