// The batch view above the table: title line, controls bar, run buttons,
// status chips and filter box.

#include <fmt/format.h>
#include <imgui_internal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <limits>

#include "app/app.hpp"
#include "app/batch/view_draw.hpp"
#include "app/batch/view_text.hpp"
#include "base/text_util.hpp"
#include "ui/components.hpp"
#include "base/cpus.hpp"

namespace view_batch {

using toolkit::Layout;
using toolkit::Response;
using toolkit::RichText;
using toolkit::Stroke;
using toolkit::Ui;

namespace {

// Icon-font glyph drawn left of the filter field.
constexpr const char* kGlyphFilter = "\xee\x8c\x8c";  // U+E30C

// Quick-pick buttons beside the workers field; all fall within the 1..32 range the field enforces.
constexpr std::array<std::uint32_t, 5> kWorkerPresets = {1, 4, 8, 16, 32};

// A DPI value and the text of its combo entry.
struct DpiChoice {
    std::uint32_t value;
    const char* text;
};
// The combo offers only these values. draw_dpi_combo marks the entry equal to the current dpi, so
// a dpi outside the list shows no entry selected.
constexpr std::array<DpiChoice, 5> kDpiChoices = {{
    {150, "150 dpi  (fast, low memory)"},
    {200, "200 dpi  (faster than 300)"},
    {300, "300 dpi  (forensic default)"},
    {400, "400 dpi  (small text, low-quality scans)"},
    {600, "600 dpi  (archival, very slow)"},
}};

// Preset language strings, with codes joined by "+". draw_language_combo splits them into code
// lists and leaves out installed codes that equal one of these strings.
constexpr std::array<std::string_view, 8> kLanguagePresets = {"eng", "eng+fra", "eng+deu", "eng+spa",
                                                              "fra", "deu",     "spa",     "ita"};

constexpr const char* kDpiTip =
    "Rasterization DPI for PDF pages before OCR runs.\n"
    "\n"
    "150 dpi: fastest, low memory. Good for huge batches of clean text\n"
    "where ~90% accuracy is acceptable.\n"
    "200 dpi: faster than 300, lower memory. Workable for clean prints.\n"
    "300 dpi: industry-standard forensic minimum. Best accuracy/speed\n"
    "balance for typical document scans.\n"
    "400 dpi: better recognition on small text or low-quality scans.\n"
    "2-3x more memory than 300.\n"
    "600 dpi: archival quality. Captures fine print, tiny footnotes,\n"
    "superscripts. Slow + memory-heavy. Use only when 300\n"
    "dropped detail you need.\n"
    "\n"
    "Note: images opened directly (PNG/JPG/TIFF) ignore this setting\n"
    "and are OCR'd at their native resolution.";

constexpr const char* kLanguageTip =
    "Tesseract recognition language(s).\n"
    "\n"
    "'eng' - English only (fastest).\n"
    "'eng+fra' - English AND French; Tesseract tries both alphabets.\n"
    "'deu' / 'spa' / 'fra' / 'ita' - single non-English language.\n"
    "\n"
    "Each added language slows OCR ~30-50%. Pick the minimum set that\n"
    "matches the documents in this folder. For mixed corpora, use the\n"
    "'eng+xxx' combinations rather than running passes separately.";

constexpr const char* kEmbeddedTip =
    "When on, every PDF's embedded images are extracted + OCR'd at\n"
    "their native resolution after the page-OCR loop. Adds parent\n"
    "-> child SHA-256 lineage to the audit chain. Turn off for\n"
    "fastest throughput when only page text matters.";

// Puts sep between consecutive parts; an empty vector gives an empty string.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

// Splits at every sep and keeps empty pieces: "eng+fra" gives eng and fra, "a++b" gives a, an
// empty piece and b, and an empty input gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t p = s.find(sep, start);
        out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

// Saturates a size at the uint32 maximum instead of truncating it.
std::uint32_t clamp_u32(std::size_t n) {
    return std::uint32_t(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// A themed ImGui text field over a std::string.
int resize_string(ImGuiInputTextCallbackData* data) {
    // On ImGui's resize event, resizes the string to the text length ImGui reports and points
    // ImGui's buffer at the string's new storage. Other events are ignored, and 0 is returned.
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(data->UserData);
        s->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = s->data();
    }
    return 0;
}

// The combo boxes and fields are ImGui's own widgets, placed in the row
// like the toolkit's items.
float frame_height() { return ImGui::GetFrameHeight(); }

// An ImGui combo of the given width, placed in the current toolkit layout. When the combo is open,
// list draws its entries. The tooltip is shown only while it is closed, so it does not cover the
// list.
void run_combo_list(Ui& ui, const Tokens& t, const char* id, const std::string& preview, float width,
                    const char* tip, const std::function<void()>& list) {
    ImGui::PushFont(ui.font(toolkit::FontId{t.font_body, toolkit::FontFamily::proportional()}));
    // place_item reserves the combo's space in the toolkit layout before ImGui draws the widget
    // there.
    ui.place_item(ImVec2(width, frame_height()));
    ImGui::SetNextItemWidth(width);
    ImGui::PushStyleColor(ImGuiCol_Text, t.text.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_FrameBg, t.surface.to_vec4());
    const bool open = ImGui::BeginCombo(id, preview.c_str(), ImGuiComboFlags_HeightLarge);
    // The colours are popped right after BeginCombo, so they style the closed frame but not the
    // entries that list draws.
    ImGui::PopStyleColor(2);
    const Response r = last_item_response(ui);
    if (open) {
        list();
        ImGui::EndCombo();
    } else {
        toolkit::tooltip(ui, r, tip);
    }
    ImGui::PopFont();
}

// Width of Cancel, Pause or Resume and Start with the gaps between them.
float run_buttons_width(Ui& ui, const Tokens& t, bool paused) {
    // Each pill is at least 72 wide and Start at least 140, each with both sides of the button
    // padding added to its text. The gaps of 4 match the right-to-left layout that draw_controls
    // opens for these buttons.
    const float pad = 2 * ui.style().spacing.button_padding.x;
    auto pill = [&](std::string_view label) {
        RichText rt{std::string(label)};
        rt.make_bold().with_size(t.font_body);
        return std::max(72.0f, toolkit::layout_text(ui, rt).size.x + pad);
    };
    RichText start("Start");
    start.with_size(t.font_button);
    return pill("Cancel") + 4 + pill(paused ? "Resume" : "Pause") + 4 +
           std::max(140.0f, toolkit::layout_text(ui, start).size.x + pad);
}

}  // namespace

// The name column gets the width beyond 688 and a 40 margin, with a minimum of 180; the table is
// at least 868. If that is wider than the room, the excess comes out of the name column, down to
// 80. For w = 1200: name 472, table 1160. For w = 800: the room is 760, name 180 - 108 = 72 is
// raised to 80, and the table is 760.
ViewWidths view_widths(float w) {
    ViewWidths v;
    v.name = std::max(w - 688.0f - 40.0f, 180.0f);
    v.table = std::max(w - 40.0f, 868.0f);
    const float room = std::max(w - 40.0f, 0.0f);
    if (v.table > room) {
        v.name = std::max(v.name - (v.table - room), 80.0f);
        v.table = room;
    }
    return v;
}

// Passes 8 to cpus::usable_or.
std::uint32_t cpu_count() { return cpus::usable_or(8); }

// Queued, running and skipped are counted from each file's status. Done and failed are taken from
// the batch's own counters.
ChipCounts chip_counts(const BatchState& s) {
    ChipCounts c;
    for (const auto& f : s.files) {
        if (f.status == FileStatus::Queued) ++c.queued;
        else if (f.status == FileStatus::Running) ++c.running;
        else if (f.status == FileStatus::Skipped) ++c.skipped;
    }
    c.done = s.done;
    c.failed = s.failed;
    return c;
}

// Done over total and a percentage rounded to a whole number; a zero total gives 0%. For example,
// 1 done of 3 shows "1/3" and 33%.
std::string chips_summary(const ChipCounts& c) {
    const std::uint64_t total = c.total();
    const double pct = total ? double(c.done) / double(total) * 100.0 : 0.0;
    return fmt::format("{}/{}  \xC2\xB7  {:.0f}%", c.done, total, pct);
}

// Counts characters by their UTF-8 start bytes. Texts of 72 characters or fewer pass unchanged.
// Longer ones keep the first 34 and the last 35 characters around "...", so a 100-character path
// becomes 72 characters.
std::string shorten_folder_text(std::string_view text) {
    std::vector<std::size_t> starts;  // byte offset of every character
    for (std::size_t i = 0; i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() <= 72) return std::string(text);
    const std::size_t head_end = starts[34];
    const std::size_t tail_start = starts[starts.size() - 35];
    return std::string(text.substr(0, head_end)) + "..." + std::string(text.substr(tail_start));
}

// The CPU count always appears. The effective count is added when workers exceed a nonzero file
// count, and a "> cpus" part when workers exceed the CPUs. Example: 16 workers, 3 files and 8 CPUs
// give "8 CPUs", "eff. 3" and "> 8", joined by the separator.
std::string workers_hint(std::uint32_t workers, std::uint32_t files, std::uint32_t cpus) {
    std::vector<std::string> parts{fmt::format("{} CPUs", cpus)};
    if (files != 0 && workers > files) parts.push_back(fmt::format("eff. {}", files));
    if (workers > cpus) parts.push_back(fmt::format("> {}", cpus));
    return "(" + join(parts, "  \xC2\xB7  ") + ")";
}

std::string workers_tip(std::uint32_t workers, std::uint32_t files, std::uint32_t cpus) {
    std::string tip = fmt::format(
        "How many files Torvanel OCR processes at the same time.\n"
        "\n"
        "1 worker: slowest, lowest CPU + memory load.\n"
        "2-8 workers: scales well on laptops + workstations.\n"
        "16-64 workers: oversubscription for high-core workstations or\n"
        "image-heavy batches (where pdfium is NOT the bottleneck).\n"
        "\n"
        "This machine reports {} logical CPUs. Picking more workers\n"
        "than that yields diminishing returns - the OS just time-slices.\n"
        "\n"
        "Bottleneck note: PDF rasterization is serialized through a\n"
        "global pdfium mutex (pdfium itself is not thread-safe). For PDF\n"
        "batches the effective ceiling is ~8 because the rasterization\n"
        "step queues across workers. Image batches (PNG/JPG/TIFF) have NO\n"
        "such gate and scale to full CPU saturation.",
        cpus);
    // Extra paragraph only when more workers are picked than the CPUs reported.
    if (workers > cpus)
        tip += fmt::format(
            "\n\n[you picked {} workers but only {} logical CPUs are available - the extra workers will fight for "
            "time slices]",
            workers, cpus);
    if (files != 0 && workers > files) {
        // Inside this branch, files is at least 1 and below workers, so effective equals files.
        const std::uint32_t effective = std::min(std::max(files, 1u), workers);
        tip += fmt::format(
            "\n\n[currently effective: {} - you picked {} but the batch only has {} file(s), so the extra workers "
            "idle until more files arrive]",
            effective, workers, files);
    }
    return tip;
}

// Replaces each known code in a "+"-joined string with its two-letter label and keeps unknown
// codes: "eng+fra" becomes "EN+FR", and "eng+hin" becomes "EN+hin".
std::string lang_short_label(std::string_view joined) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kShort = {{
        {"eng", "EN"}, {"fra", "FR"}, {"deu", "DE"}, {"spa", "ES"}, {"ita", "IT"}, {"por", "PT"}, {"nld", "NL"},
    }};
    std::vector<std::string> parts = split(joined, '+');
    for (auto& p : parts) {
        for (const auto& [code, label] : kShort)
            if (p == code) {
                p = std::string(label);
                break;
            }
    }
    return join(parts, "+");
}

// A listed preset gets its short label, a spacer and its full names; any other string is returned
// unchanged.
std::string lang_dropdown_label(std::string_view preset) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kNames = {{
        {"eng", "English"},
        {"fra", "French"},
        {"deu", "German"},
        {"spa", "Spanish"},
        {"ita", "Italian"},
        {"eng+fra", "English + French"},
        {"eng+deu", "English + German"},
        {"eng+spa", "English + Spanish"},
    }};
    for (const auto& [code, name] : kNames)
        if (preset == code) return fmt::format("{}  -  {}", lang_short_label(preset), name);
    return std::string(preset);
}

// A span over the static preset array, valid for the whole run.
std::span<const std::string_view> language_presets() { return kLanguagePresets; }

// Requires an engine, pdfium and at least one file. Whether a batch is running is checked
// separately by draw_run_buttons on click.
bool can_start(const App& app) { return app.engine && app.pdfium && !app.batch.files.empty(); }

// The first unmet condition decides the tip, with a running check after the can_start conditions.
std::string start_tip(const App& app) {
    if (!app.pdfium) return "pdfium unavailable - PDF files cannot be rendered";
    if (!app.engine) return "Tesseract not found - install via footer";
    if (app.batch.files.empty()) return "Nothing to OCR";
    if (app.batch.running) return "Batch already running";
    return "Start the batch";
}

// ---------------------------------------------------------------------------
// Drawing

void draw(const toolkit::Rect& area, const Tokens& t, App& app, Ui& ui) {
    // The width is read from the outer region before the child window opens.
    const float w = ImGui::GetContentRegionAvail().x;
    const ViewWidths widths = view_widths(w);
    const ImVec2 start = ImGui::GetCursorScreenPos();
    // The child fills from the cursor to the area's bottom-right corner, never smaller than 1×1.
    const ImVec2 size(std::max(area.max.x - start.x, 1.0f), std::max(area.max.y - start.y, 1.0f));
    // The panel frame: bg fill with margins of 20 left and right, 16 top and bottom.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 16));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, t.bg.to_vec4());
    ImGui::BeginChild("##batch_view", size, false,
                      ImGuiWindowFlags_AlwaysUseWindowPadding | ImGuiWindowFlags_NoScrollbar |
                          ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    {
        // The toolkit's layout stack is set aside while the panel draws, so the panel starts with
        // an empty stack inside the child; the caller's layouts are put back unchanged afterwards.
        auto saved = std::move(ui.layouts());
        ui.layouts().clear();
        draw_panel(area, t, app, ui, widths.name, widths.table);
        ui.layouts() = std::move(saved);
    }
    ImGui::EndChild();
}

// Draws the sections top to bottom: folder line, controls, optional notice, status chips,
// separator, filter, header and table. Each row section has its own scope, so its Layout ends
// before the next section starts.
void draw_panel(const toolkit::Rect& area, const Tokens& t, App& app, Ui& ui, float name_width, float table_width) {
    BatchState& s = app.batch;
    {
        Layout row = Layout::left_to_right(ui, 18, true);
        draw_folder_line(ui, t, s.folder);
    }
    ui.add_space(t.space_xs);

    const std::uint32_t files = clamp_u32(s.files.size());
    // The pause flag is loaded atomically, once per frame.
    draw_controls(ui, t, app, files, cpu_count(), s.running, s.pause->load(), can_start(app));
    ui.add_space(t.space_xs);

    if (s.notice || (app.opening && app.opening->handover)) {
        draw_notice(ui, t, app);
        ui.add_space(t.space_xs);
    }

    {
        Layout row = Layout::left_to_right(ui, 22, true);
        draw_status_chips(ui, t, chip_counts(s));
    }
    ui.add_space(t.space_sm);
    components::h_separator(ui, t);
    ui.add_space(t.space_sm);

    {
        Layout row = Layout::left_to_right(ui, frame_height(), true);
        draw_filter_box(ui, t, s);
    }
    ui.add_space(t.space_xs);

    // A header click is applied immediately, which also rebuilds the display list.
    if (auto clicked = draw_header(ui, t, name_width, table_width, s.sort_column, s.sort_descending))
        apply_header_click(s, *clicked);
    ui.add_space(6);

    // The table takes what is left down to the area's bottom, minus 16 of bottom margin, and at
    // least 80.
    const float r = area.max.y - ImGui::GetCursorScreenPos().y;
    const float height = std::max(r - 16.0f, 80.0f);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    // While the pointer is active over the table, the current order is kept; otherwise the display
    // list is rebuilt every frame, so status changes re-sort the rows.
    if (!hold_table_order(s, ui, at, ImVec2(at.x + table_width, at.y + height), std::chrono::steady_clock::now()))
        s.rebuild_display();
    draw_table(ui, t, app, name_width, table_width, height);
}

// Returns true, keeping the row order, while the pointer is over the table and a button was held
// or released, or the pointer moved, within kOrderHoldPause. Rows then do not shift under a click.
// Leaving the table clears the activity time and ends the hold at once.
bool hold_table_order(BatchState& s, Ui& ui, ImVec2 min, ImVec2 max, std::chrono::steady_clock::time_point now) {
    const ImGuiIO& io = ImGui::GetIO();
    const bool over = ImGui::IsMouseHoveringRect(min, max, false) &&
                      ImGui::IsWindowHovered(ImGuiHoveredFlags_ChildWindows |
                                             ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    if (!over) {
        s.table_pointer_activity.reset();
        return false;
    }
    bool pressing = false;
    for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b)
        pressing = pressing || io.MouseDown[b] || io.MouseReleased[b];
    const bool moved = io.MouseDelta.x != 0.0f || io.MouseDelta.y != 0.0f;
    // The time is also set on first entry, so merely arriving over the table starts a hold.
    if (pressing || moved || !s.table_pointer_activity) s.table_pointer_activity = now;
    const auto since = now - *s.table_pointer_activity;
    if (pressing || since < kOrderHoldPause) {
        // The rows catch up once the pointer has rested a moment.
        ui.request_repaint_after(std::chrono::duration_cast<std::chrono::milliseconds>(kOrderHoldPause - since));
        return true;
    }
    return false;
}

void draw_notice(Ui& ui, const Tokens& t, App& app) {
    // A file of the batch being opened for the document view.
    if (app.opening && app.opening->handover) {
        Layout row = Layout::left_to_right(ui, 22, true);
        const std::string text = display_safe(fmt::format("Opening {}...", text_util::display(app.opening->path)));
        RichText rt(text);
        rt.with_size(t.font_body).with_color(t.text_muted);
        const Response r = elided_label(ui, rt, row_room(ui), false, "##batch_opening");
        toolkit::tooltip(ui, r, text);
    }
    if (!app.batch.notice) return;
    const BatchNotice notice = *app.batch.notice;
    Layout row = Layout::left_to_right(ui, 22, true);
    // Reserves 130 for the button only when the notice offers it.
    const float button = notice.offer_packs ? 130.0f : 0.0f;
    const std::string text = display_safe(notice.text);
    RichText rt(text);
    rt.with_size(t.font_body).with_color(t.warning);
    const Response r = elided_label(ui, rt, std::max(row_room(ui) - button, 0.0f), false, "##batch_notice");
    toolkit::tooltip(ui, r, text);
    if (notice.offer_packs) {
        ui.add_space(t.space_sm);
        if (components::tiny_button(ui, t, "Manage languages...").clicked) open_language_window(app);
    }
}

void draw_folder_line(Ui& ui, const Tokens& t, const std::optional<std::filesystem::path>& folder) {
    components::section_title(ui, t, "BATCH");
    ui.add_space(t.space_sm);
    // The path is first shortened by characters, then elided to the row's room. The tooltip
    // carries the whole path.
    const std::string whole = folder ? display_safe(folder->native()) : std::string("(no folder)");
    RichText rt(shorten_folder_text(whole));
    rt.with_size(t.font_body).with_color(t.text_muted);
    const Response r = elided_label(ui, rt, row_room(ui), false, "##batch_folder");
    toolkit::tooltip(ui, r, whole);
}

void draw_controls(Ui& ui, const Tokens& t, App& app, std::uint32_t file_count, std::uint32_t cpus, bool running,
                   bool paused, bool can_start) {
    BatchState& s = app.batch;
    float left_end = 0.0f;
    {
        // One row of controls. The run buttons join this row's right end when they fit; otherwise
        // they go on a row of their own.
        Layout row = Layout::left_to_right(ui, 32, true);
        toolkit::label(ui, RichText("Workers").with_size(t.font_caption).with_color(t.text_muted));

        // A clamped copy is edited by both the drag field and the presets, and written back only
        // when it changed.
        std::uint32_t workers = std::clamp<std::uint32_t>(s.workers, 1, 32);
        const std::string tip = workers_tip(workers, file_count, cpus);
        {
            ImGui::PushFont(ui.font(toolkit::FontId{t.font_body, toolkit::FontFamily::proportional()}));
            ui.place_item(ImVec2(44, frame_height()));
            ImGui::SetNextItemWidth(44);
            const std::uint32_t lo = 1, hi = 32;
            ImGui::PushStyleColor(ImGuiCol_FrameBg, t.surface.to_vec4());
            ImGui::PushStyleColor(ImGuiCol_Text, t.text.to_vec4());
            // A drag speed of 0.1 is one worker per ten pixels of drag. AlwaysClamp keeps typed
            // values within 1..32 as well.
            ImGui::DragScalar("##batch_workers", ImGuiDataType_U32, &workers, 0.1f, &lo, &hi, "%u",
                              ImGuiSliderFlags_AlwaysClamp);
            ImGui::PopStyleColor(2);
            toolkit::tooltip(ui, last_item_response(ui), tip);
            ImGui::PopFont();
        }
        ui.add_space(4);
        for (std::uint32_t v : kWorkerPresets) {
            const bool on = v == workers;
            RichText rt(std::to_string(v));
            rt.monospace().with_size(t.font_caption).with_color(on ? t.text : t.text_muted);
            toolkit::ButtonLook look{on ? t.accent_soft : t.surface, Stroke{1, on ? t.accent : t.border}, t.radius_md,
                                     ImVec2(24, 18)};
            const RichText pieces[] = {rt};
            const Response r = toolkit::button(ui, pieces, look, fmt::format("##workers_preset_{}", v));
            toolkit::tooltip(ui, r, tip);
            if (r.clicked) workers = v;
        }
        if (workers != s.workers) s.workers = workers;

        ui.add_space(4);
        // Reads s.workers after the write-back, so the hint reflects this frame's pick.
        toolkit::label(ui, RichText(workers_hint(s.workers, file_count, cpus))
                               .with_size(t.font_caption)
                               .with_color(t.text_faint));

        ui.add_space(t.space_md);
        run_combo_list(ui, t, "##batch_dpi_combo", fmt::format("{} dpi", s.dpi), 86, kDpiTip,
                       [&] { draw_dpi_combo(ui, s.dpi); });

        ui.add_space(4);
        run_combo_list(ui, t, "##batch_lang_combo", lang_short_label(join(s.languages, "+")), 72, kLanguageTip,
                       [&] { draw_language_combo(ui, app); });

        ui.add_space(4);
        {
            // The checkbox is disabled while a batch runs. The flag is written back only when the
            // checkbox reports a change.
            bool embedded = s.extract_embedded;
            toolkit::DisabledScope disabled(ui, running);
            ImGui::PushFont(ui.font(toolkit::FontId{t.font_body, toolkit::FontFamily::proportional()}));
            // The reserved width is the check square, the inner spacing and the label text.
            const float lw = ImGui::CalcTextSize("Embedded images").x;
            ui.place_item(ImVec2(frame_height() + ImGui::GetStyle().ItemInnerSpacing.x + lw, frame_height()));
            ImGui::PushStyleColor(ImGuiCol_FrameBg, t.surface.to_vec4());
            ImGui::PushStyleColor(ImGuiCol_CheckMark, t.accent.to_vec4());
            ImGui::PushStyleColor(ImGuiCol_Text, t.text.to_vec4());
            if (ImGui::Checkbox("Embedded images##batch_embedded", &embedded)) s.extract_embedded = embedded;
            ImGui::PopStyleColor(3);
            toolkit::tooltip(ui, last_item_response(ui), kEmbeddedTip);
            ImGui::PopFont();
        }
        // The right end of the last item, used to decide whether the run buttons fit on this row.
        left_end = ImGui::GetItemRectMax().x;

        // The run buttons at the row's right end, when they fit beside the controls.
        if (left_end + t.space_md + run_buttons_width(ui, t, paused) <= row_right()) {
            // A right-to-left layout inside the row puts the buttons at its right end; the return
            // skips the narrow-view fallback.
            Layout rtl = Layout::right_to_left(ui, 4);
            draw_run_buttons(ui, t, app, running, paused, can_start);
            return;
        }
    }
    // A narrow view: the run buttons get a row of their own.
    ui.add_space(t.space_xs);
    // A second row of the same height, with its own right-to-left layout.
    Layout row = Layout::left_to_right(ui, 32, true);
    Layout rtl = Layout::right_to_left(ui, 4);
    draw_run_buttons(ui, t, app, running, paused, can_start);
}

void draw_dpi_combo(Ui& ui, std::uint32_t& dpi) {
    (void)ui;
    for (const auto& c : kDpiChoices) {
        // Choosing an entry writes its value straight into the dpi passed in.
        if (ImGui::Selectable(c.text, dpi == c.value)) dpi = c.value;
    }
}

void draw_language_combo(Ui& ui, App& app) {
    (void)ui;
    BatchState& s = app.batch;
    // Presets come first. Each is selected when the current language list equals its split codes
    // exactly, in the same order.
    for (std::string_view preset : kLanguagePresets) {
        std::vector<std::string> codes = split(preset, '+');
        // The ## suffix keeps the ImGui id unique per preset without showing in the label.
        const std::string label = lang_dropdown_label(preset) + "##preset_" + std::string(preset);
        if (ImGui::Selectable(label.c_str(), s.languages == codes)) s.languages = std::move(codes);
    }
    bool first = true;
    // Installed codes that are not already a preset string follow as single-language entries, with
    // one separator before the first of them.
    for (const std::string& code : installed_language_codes(app)) {
        if (std::find(kLanguagePresets.begin(), kLanguagePresets.end(), code) != kLanguagePresets.end()) continue;
        if (first) {
            separator_with_spacing(6);
            first = false;
        }
        std::string upper = code;
        // Upper-cases ASCII letters only, for the displayed code.
        for (char& c : upper)
            if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        const std::string label =
            display_safe(fmt::format("{}  -  {}", upper, language_display_name(code))) + "##installed_" + code;
        const bool selected = s.languages.size() == 1 && s.languages[0] == code;
        if (ImGui::Selectable(label.c_str(), selected)) s.languages = {code};
    }
    separator_with_spacing(6);
    // The manage button is always last, after a separator.
    if (ImGui::Button("Manage languages...")) open_language_window(app);
}

// A 72×28 button with bold black text on the colour at alpha 160 and a 1.5 border of the same
// colour. Its id comes from the label, so each pill keeps separate state.
toolkit::Response colored_pill(Ui& ui, const Tokens& t, std::string_view label, Color32 color) {
    RichText rt{std::string(label)};
    rt.make_bold().with_size(t.font_body).with_color(Color32::black());
    const RichText pieces[] = {rt};
    return toolkit::button(ui, pieces, toolkit::ButtonLook{color.with_alpha(160), Stroke{1.5f, color}, t.radius_md,
                                                           ImVec2(72, 28)},
                           fmt::format("##pill_{}", label));
}

void draw_run_buttons(Ui& ui, const Tokens& t, App& app, bool running, bool paused, bool can_start) {
    BatchState& s = app.batch;
    // Labels centred in the buttons.
    const float align = ui.align_x();
    // The labels are centred for the buttons below. The Restore guard puts the previous alignment
    // back when the function returns.
    ui.set_align_x(0.5f);
    struct Restore {
        Ui& ui;
        float a;
        ~Restore() { ui.set_align_x(a); }
    } restore{ui, align};
    {
        // The cancel flag is loaded atomically; here it only chooses the tooltip text.
        const bool cancelling = running && s.cancel->load();
        const Response r = colored_pill(ui, t, "Cancel", running ? t.danger : t.border_strong);
        toolkit::tooltip(ui, r,
                         cancelling ? "Cancelling - the files in progress stop after their current page"
                         : running  ? "Cancel the entire batch"
                                    : "Nothing to cancel (no batch running)");
        // Cancel and Pause act only while a batch is running.
        if (r.clicked && running) request_cancel(app);
    }
    if (paused) {
        const Response r = colored_pill(ui, t, "Resume", t.info);
        // Resume clears the pause flag on any click, running or not.
        if (r.clicked) {
            s.pause->store(false);
            // A repaint is requested so the changed flag shows at once.
            ui.request_repaint();
        }
    } else {
        const Response r = colored_pill(ui, t, "Pause", running ? t.warning : t.border_strong);
        toolkit::tooltip(ui, r, running ? "Pause workers between pages" : "Nothing to pause (no batch running)");
        if (r.clicked && running) {
            s.pause->store(true);
            ui.request_repaint();
        }
    }
    {
        const Response r = components::primary_button(ui, t, "Start");
        toolkit::tooltip(ui, r, start_tip(app));
        // Start acts only when no batch is running and can_start holds. If languages are missing,
        // a notice with the language button is set and the batch does not start. Otherwise any
        // earlier notice is cleared before start_batch.
        if (r.clicked && !running && can_start) {
            // One line for a missing language instead of a failure per file.
            if (const std::vector<std::string> missing = missing_languages(app); !missing.empty()) {
                s.notice = BatchNotice{missing_languages_text(missing), true};
            } else {
                s.notice.reset();
                start_batch(app, ui);
            }
        }
    }
}

void status_pill(Ui& ui, const Tokens& t, Color32 color, std::string_view name, std::uint32_t count) {
    // Measures the dot, number and name first. The box is their widths plus two gaps of 4 and 8 of
    // padding on each side, with 4 of height added; the three texts are then drawn left to right,
    // centred vertically.
    const toolkit::Galley dot = toolkit::layout_text(ui, RichText("\xE2\x97\x8F").with_size(10).with_color(color));
    const toolkit::Galley num = toolkit::layout_text(
        ui, RichText(std::to_string(count)).monospace().make_bold().with_size(t.font_caption).with_color(t.text));
    const toolkit::Galley label =
        toolkit::layout_text(ui, RichText(std::string(name)).with_size(t.font_caption).with_color(t.text_muted));
    const float gap = 4.0f;
    const float inner_h = std::max({dot.size.y, num.size.y, label.size.y});
    const ImVec2 size(8 + dot.size.x + gap + num.size.x + gap + label.size.x + 8, inner_h + 4);
    const Response r = toolkit::allocate(ui, size, false);
    toolkit::Painter p;
    p.rect(r.min, r.max, 10, color.with_alpha(36), Stroke{1, color});
    const float cy = r.center().y;
    float x = r.min.x + 8;
    p.text_left_center(ImVec2(x, cy), dot);
    x += dot.size.x + gap;
    p.text_left_center(ImVec2(x, cy), num);
    x += num.size.x + gap;
    p.text_left_center(ImVec2(x, cy), label);
}

// Draws nothing when the total is 0. A chip is shown for each segment with a nonzero count, and
// for "done" always. Then comes a 200-wide bar split in proportion (5 done of 20 fill 50 pixels),
// then the summary text.
void draw_status_chips(Ui& ui, const Tokens& t, const ChipCounts& c) {
    const std::uint64_t total = c.total();
    if (total == 0) return;
    struct Seg {
        const char* name;
        std::uint32_t count;
        Color32 color;
    };
    const std::array<Seg, 5> segs = {{{"done", c.done, t.success},
                                      {"running", c.running, t.info},
                                      {"queued", c.queued, t.text_faint},
                                      {"failed", c.failed, t.danger},
                                      {"skipped", c.skipped, t.warning}}};
    for (const Seg& sg : segs)
        if (sg.count != 0 || std::string_view(sg.name) == "done") status_pill(ui, t, sg.color, sg.name, sg.count);
    ui.add_space(t.space_md);
    const Response bar = toolkit::allocate(ui, ImVec2(200, 4), false);
    toolkit::Painter p;
    p.rect_filled(bar.min, bar.max, 1, t.surface);
    float x = bar.min.x;
    for (const Seg& sg : segs) {
        // Zero counts add no width to the bar, so the next segment starts where the last one
        // ended.
        if (sg.count == 0) continue;
        const float w = float(double(sg.count) / double(total) * 200.0);
        p.rect_filled(ImVec2(x, bar.min.y), ImVec2(x + w, bar.max.y), 0, sg.color);
        x += w;
    }
    p.rect_stroke(bar.min, bar.max, 1, Stroke{1, t.border});
    ui.add_space(t.space_sm);
    toolkit::label(ui, RichText(chips_summary(c)).monospace().with_size(t.font_caption).with_color(t.text_muted));
}

void draw_filter_box(Ui& ui, const Tokens& t, BatchState& s) {
    toolkit::label(ui, components::icon_rich(kGlyphFilter, t.text_muted, 14));
    {
        ImGui::PushFont(ui.font(toolkit::FontId{t.font_body, toolkit::FontFamily::proportional()}));
        ui.place_item(ImVec2(260, frame_height()));
        ImGui::SetNextItemWidth(260);
        ImGui::PushStyleColor(ImGuiCol_FrameBg, t.surface.to_vec4());
        ImGui::PushStyleColor(ImGuiCol_Text, t.text.to_vec4());
        ImGui::PushStyleColor(ImGuiCol_TextDisabled, t.text_faint.to_vec4());
        // ImGui is given the string's capacity plus one byte for the terminator; longer input goes
        // through resize_string, which grows the string.
        ImGui::InputTextWithHint("##batch_filter", "filter filename", s.filter.data(), s.filter.capacity() + 1,
                                 ImGuiInputTextFlags_CallbackResize, resize_string, &s.filter);
        ImGui::PopStyleColor(3);
        ImGui::PopFont();
    }
    // Runs every frame after the field, so the visible count below matches this frame's filter
    // text.
    s.refresh_filter_cache();
    ui.add_space(t.space_sm);
    toolkit::label(ui, RichText(fmt::format("{} / {} visible", s.filter_cache.size(), s.files.size()))
                           .with_size(t.font_caption)
                           .with_color(t.text_faint));
}

}  // namespace view_batch
