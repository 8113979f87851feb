#pragma once
// The drawing of the batch view: title line, controls bar, run buttons,
// status chips, filter box and the virtualised progress table.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/batch/view_batch.hpp"

namespace view_batch {

// Widths worked out from the width W the view is given. The table never
// gets wider than the view: below the table's usual minimum the file-name
// column gives up the difference.
struct ViewWidths {
    float name = 0.0f;
    float table = 0.0f;
};
ViewWidths view_widths(float w);

// CPUs this process may use; 8 when the system does not say.
std::uint32_t cpu_count();

// Status counts of the chips row.
struct ChipCounts {
    std::uint32_t done = 0, running = 0, queued = 0, failed = 0, skipped = 0;
    std::uint64_t total() const { return std::uint64_t(done) + running + queued + failed + skipped; }
};
ChipCounts chip_counts(const BatchState& s);

// "a/b  ·  c%" of the chips row.
std::string chips_summary(const ChipCounts& c);

// A text made safe to draw: invalid UTF-8, control and direction-override
// characters each become U+FFFD.
std::string display_safe(std::string_view text);
// The same keeping its line breaks (a carriage return before one goes),
// and on one line, each line break a space.
std::string display_safe_lines(std::string_view text);
std::string one_line(std::string_view text);

// The folder text of the title line: whole up to 72 characters, else its
// first 34, "..." and its last 35.
std::string shorten_folder_text(std::string_view text);

// The workers hint "(8 CPUs  ·  eff. 3  ·  > 8)" and tooltip.
std::string workers_hint(std::uint32_t workers, std::uint32_t files, std::uint32_t cpus);
std::string workers_tip(std::uint32_t workers, std::uint32_t files, std::uint32_t cpus);
inline std::string workers_tip(std::uint32_t workers, std::uint32_t files) {
    return workers_tip(workers, files, cpu_count());
}

std::string lang_short_label(std::string_view joined);
std::string lang_dropdown_label(std::string_view preset);
// The presets of the language list, in order.
std::span<const std::string_view> language_presets();

// Why Start does nothing, or "Start the batch".
std::string start_tip(const App& app);
bool can_start(const App& app);

// The digest cell's text and tooltip.
struct DigestText {
    std::string text;
    std::string tip;
};
DigestText digest_text(const std::optional<std::string>& sha256, std::uint64_t size_bytes);
// The same for a file's row: one that failed unread says so.
DigestText digest_text(const BatchFile& f);

// Progress of a row: the bar's fraction, its label and tooltip (empty
// without a page count).
struct ProgressText {
    float fraction = 0.0f;
    std::string label;
    std::string tip;
};
ProgressText progress_text(std::uint32_t pages_done, std::uint32_t pages_total, std::uint32_t embedded_done,
                           std::uint32_t embedded_total);

// Colours of a status in the table.
Color32 bar_color(FileStatus s, const Tokens& t);
Color32 stop_color(FileStatus s, const Tokens& t);
std::string_view stop_tip(FileStatus s);
std::string open_tip(FileStatus s, std::uint32_t pages_done, std::uint32_t pages_total);

// The header cell label of a column, with the sort arrow when active.
std::string header_label(SortColumn column, SortColumn active, bool descending);
// The sort after a header click on `clicked`.
void apply_header_click(BatchState& s, SortColumn clicked);

// The fixed-height virtualisation of the rows: rows [first, end) are laid
// out, starting `first * step` below the top of the content.
struct RowRange {
    std::size_t first = 0;
    std::size_t end = 0;
    float content_height = 0.0f;
};
inline constexpr float kRowHeight = 50.0f;
RowRange visible_rows(std::size_t rows, float top, float bottom, float spacing);

// Whether the table keeps the order it showed instead of rebuilding its rows
// this frame: while the pointer is over the table (`min` to `max`) and was
// moved or pressed there less than kOrderHoldPause ago, or a button is
// down, so that a press lands on the file that was under the pointer.
inline constexpr std::chrono::milliseconds kOrderHoldPause{1000};
bool hold_table_order(BatchState& s, toolkit::Ui& ui, ImVec2 min, ImVec2 max,
                      std::chrono::steady_clock::time_point now);

// The stop button of a row: skips a queued file, cancels a running one.
void row_stop_action(BatchState& s, std::size_t index);

// Sections of the view.
void draw_panel(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui, float name_width,
                float table_width);
// The line of a batch file being opened for the document view and the
// notice line under the controls (nothing without either).
void draw_notice(toolkit::Ui& ui, const Tokens& t, App& app);
void draw_folder_line(toolkit::Ui& ui, const Tokens& t, const std::optional<std::filesystem::path>& folder);
void draw_controls(toolkit::Ui& ui, const Tokens& t, App& app, std::uint32_t file_count, std::uint32_t cpus,
                   bool running, bool paused, bool can_start);
void draw_dpi_combo(toolkit::Ui& ui, std::uint32_t& dpi);
void draw_language_combo(toolkit::Ui& ui, App& app);
void draw_run_buttons(toolkit::Ui& ui, const Tokens& t, App& app, bool running, bool paused, bool can_start);
toolkit::Response colored_pill(toolkit::Ui& ui, const Tokens& t, std::string_view label, Color32 color);
void draw_status_chips(toolkit::Ui& ui, const Tokens& t, const ChipCounts& counts);
void status_pill(toolkit::Ui& ui, const Tokens& t, Color32 color, std::string_view name, std::uint32_t count);
void draw_filter_box(toolkit::Ui& ui, const Tokens& t, BatchState& s);

// The progress table.
std::optional<SortColumn> draw_header(toolkit::Ui& ui, const Tokens& t, float name_width, float table_width,
                                      SortColumn sort_column, bool sort_descending);
toolkit::Response header_cell(toolkit::Ui& ui, const Tokens& t, std::string_view label, bool active, float width,
                              std::string_view id);
void draw_table(toolkit::Ui& ui, const Tokens& t, App& app, float name_width, float table_width, float height);
void draw_done_divider(toolkit::Ui& ui, const Tokens& t, float table_width, std::uint32_t count);
void draw_row(toolkit::Ui& ui, const Tokens& t, App& app, std::size_t index, float name_width, float table_width);

}  // namespace view_batch
