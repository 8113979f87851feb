/*
 * Draws and drives a window for installing, switching and removing language packs listed in a
 * manifest. Each frame, show first drains the events that worker threads sent over the state's
 * channel, turning them into status or error text and audit events. It then draws a filtered,
 * clipped table of packs, collects the frame's clicks in a Requests value, and hands them to act,
 * which starts download or removal threads. state.downloads marks codes with a download in flight,
 * and state.installed mirrors the sidecar record in the tessdata folder, reloaded after each
 * install or removal. finish cancels downloads, joins the workers and drains what they sent last.
 */
#include "app/packs/language_modal.hpp"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <system_error>
#include <thread>

#include "base/dbg_log.hpp"

// Creates the state with both ends of a fresh ModalEvent channel: workers get copies of bus.tx,
// and handle_events reads bus.rx on the UI thread.
LanguageModalState LanguageModalState::make() {
    auto [tx, rx] = make_channel<ModalEvent>();
    LanguageModalState s;
    s.bus = EventBus{std::move(tx), std::move(rx)};
    return s;
}

namespace language_modal {

namespace {

constexpr Color32 kStatusColor = Color32::rgb(74, 222, 128);
constexpr Color32 kErrorColor = Color32::rgb(239, 75, 75);
constexpr float kRowHeight = 28.0f;

// These strings are compared with SidecarEntry::variant in variant_cell and cell_height, so they
// must match what the sidecar stores.
const char* variant_name(bool best) { return best ? "best" : "fast"; }

// Reads the sidecar in folder and rebuilds it as a map keyed by pack code; if a code appears
// twice, the range constructor keeps the first entry.
std::unordered_map<std::string, SidecarEntry> record_of(const std::filesystem::path& folder) {
    auto loaded = InstalledSidecar::load(folder);
    return {loaded.entries.begin(), loaded.entries.end()};
}

// This frame's clicks, at most one of each kind.
struct Requests {
    // The code plus whether the best variant was clicked; a later click in the same frame
    // overwrites an earlier one.
    std::optional<std::pair<std::string, bool>> install;
    std::optional<std::string> cancel;
    std::optional<std::string> remove;
    bool close = false;
};

// Moves the cursor down so that an item of height `h` sits in the middle of
// the current grid row.
void centre_in_row(float row_top, float row_h, float h) {
    const ImVec2 c = ImGui::GetCursorScreenPos();
    // Only y changes. With row_h 28 and h 13, the item starts 7.5 below row_top; an item taller
    // than the row is clamped to start at row_top.
    ImGui::SetCursorScreenPos(ImVec2(c.x, row_top + std::max(0.0f, (row_h - h) * 0.5f)));
}

void text(toolkit::Ui& ui, std::string s, std::optional<Color32> color = std::nullopt, bool weak = false,
          bool mono = false) {
    toolkit::RichText rt(std::move(s));
    if (color) rt.with_color(*color);
    if (weak) rt.make_weak();
    if (mono) rt.monospace();
    toolkit::label(ui, rt);
}

bool button(toolkit::Ui& ui, const std::string& label) {
    toolkit::ButtonLook look;
    const ImGuiStyle& st = ImGui::GetStyle();
    const ImVec4 f = st.Colors[ImGuiCol_Button], b = st.Colors[ImGuiCol_Border];
    look.fill = Color32::rgba(std::uint8_t(f.x * 255), std::uint8_t(f.y * 255), std::uint8_t(f.z * 255),
                              std::uint8_t(f.w * 255));
    look.stroke = toolkit::Stroke{1, Color32::rgba(std::uint8_t(b.x * 255), std::uint8_t(b.y * 255),
                                                   std::uint8_t(b.z * 255), std::uint8_t(b.w * 255))};
    look.rounding = 3;
    look.min_size = ImVec2(56, 22);
    return toolkit::button(ui, toolkit::RichText(label), look).clicked;
}

// ImGui calls this when the text outgrows its buffer: the string is resized to the new length, and
// its own storage is handed back so ImGui writes straight into state.search.
int resize_cb(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(data->UserData);
        s->resize(size_t(data->BufTextLen));
        data->Buf = s->data();
    }
    return 0;
}

// Shows "code (variant): reason", clears any success status, and drops the code from downloads so
// its Install button returns, then records the rejection as an audit event.
void install_failed(LanguageModalState& state, const std::string& code, const InstallError& error, bool best,
                    std::vector<AuditEvent>& events) {
    const std::string reason = error.display();
    state.error = fmt::format("{} ({}): {}", code, variant_name(best), reason);
    state.status.reset();
    state.downloads.erase(code);
    events.push_back(AuditEvent{AuditEvent::LanguagePackDownloadRejected{code, variant_name(best), reason}});
}

void handle_events(LanguageModalState& state, const std::filesystem::path& tessdata,
                   std::vector<AuditEvent>& events) {
    // Non-blocking: the loop ends as soon as try_recv finds the channel empty, so every event
    // queued before this frame is handled now.
    while (auto ev = state.bus.rx.try_recv()) {
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, ModalEvent::Downloaded>) {
                    // Into place now, on this thread, and logged by the
                    // caller before it does anything else.
                    const std::string code = e.model.code();
                    const bool best = e.model.best();
                    auto installed = language_pack::install_verified(std::move(e.model));
                    if (!installed) {
                        dbg_logf("install_verified failed code={}: {}", code, installed.error().display());
                        install_failed(state, code, installed.error(), best, events);
                        return;
                    }
                    const InstalledPack& p = *installed;
                    state.status = installed_line(p);
                    state.error.reset();
                    state.downloads.erase(p.code);
                    events.push_back(AuditEvent{AuditEvent::LanguagePackInstalled{
                        p.code, variant_name(p.best), p.size_bytes, p.sha256_hex, p.source_url}});
                    // Reloaded from disk rather than patched, so the map shows the variant that
                    // actually replaced any earlier one.
                    state.installed = record_of(tessdata);
                } else if constexpr (std::is_same_v<E, ModalEvent::InstallFailed>) {
                    install_failed(state, e.code, e.error, e.best, events);
                } else if constexpr (std::is_same_v<E, ModalEvent::Removed>) {
                    state.status = fmt::format("Removed {}", e.code);
                    state.error.reset();
                    events.push_back(AuditEvent{AuditEvent::LanguagePackRemoved{e.code}});
                    state.installed = record_of(tessdata);
                } else {
                    // A failed removal only sets the error; status and the installed map stay as
                    // they were.
                    state.error = fmt::format("Remove {}: {}", e.code, e.error.display());
                }
            },
            ev->value);
    }
}

// Cases in order: no digest for this variant gives a dim "-"; a base pack shows plain text; an
// uninstalled code shows "..." while downloading, else an Install button; the installed variant
// shows "installed"; the other variant offers Switch. A click only records req.install.
void variant_cell(toolkit::Ui& ui, const LanguageModalState& state, const language_pack::ManifestEntry& row,
                  bool best, Requests& req) {
    const char* v = variant_name(best);
    if (!row.digest(best)) {
        text(ui, "-", std::nullopt, true);
        return;
    }
    const std::string size = size_text(row.size(best));
    const std::string code(row.code);
    if (language_pack::is_base_pack(code)) {
        text(ui, fmt::format("{} {}", v, size));
        return;
    }
    const auto it = state.installed.find(code);
    if (it == state.installed.end()) {
        if (state.downloads.contains(code)) text(ui, "...");
        else if (button(ui, fmt::format("Install {} {}", v, size))) req.install = {code, best};
        return;
    }
    if (it->second.variant == v) {
        text(ui, fmt::format("installed {}", size));
        return;
    }
    if (button(ui, fmt::format("Switch to {} {}", v, size))) req.install = {code, best};
}

// Height of what variant_cell draws: a button or a line of text.
float cell_height(const LanguageModalState& state, const language_pack::ManifestEntry& row, bool best, float line) {
    const std::string code(row.code);
    // Must follow variant_cell's case order: text cases take the line height, button cases
    // kRowHeight, or the cell is centred off its content.
    if (!row.digest(best) || language_pack::is_base_pack(code)) return line;
    const auto it = state.installed.find(code);
    if (it == state.installed.end()) return state.downloads.contains(code) ? line : kRowHeight;
    return it->second.variant == variant_name(best) ? line : kRowHeight;
}

void action_cell(toolkit::Ui& ui, const LanguageModalState& state, const std::string& code, Requests& req) {
    // A download in flight shows a progress bar and Cancel, regardless of whether the code is
    // installed or bundled.
    if (const auto it = state.downloads.find(code); it != state.downloads.end()) {
        const auto& h = it->second.handle;
        const std::uint64_t total = h.total->load();
        // A zero total counts as 1 to avoid dividing by zero, and min caps the fraction when more
        // bytes arrive than announced; 30 of 120 bytes gives 0.25.
        const double frac = std::min(1.0, double(h.downloaded->load()) / double(total == 0 ? 1 : total));
        {
            toolkit::Layout row = toolkit::Layout::left_to_right(ui, kRowHeight, true);
            // Reserves 100×12 in the row layout and moves the cursor there so ImGui's bar lands in
            // that slot; the 100 is also counted in ColumnWidths::action.
            const ImVec2 pos = ui.place_item(ImVec2(100, 12));
            ImGui::SetCursorScreenPos(pos);
            ImGui::ProgressBar(float(frac), ImVec2(100, 12), "");
            if (button(ui, "Cancel")) req.cancel = code;
        }
        return;
    }
    if (language_pack::is_base_pack(code)) {
        text(ui, "Bundled");
        return;
    }
    if (state.installed.contains(code)) {
        if (button(ui, "Remove")) req.remove = code;
        return;
    }
    // An empty label still fills the cell so the row layout stays the same.
    text(ui, "");
}

// Column widths from what the cells hold at most: the longest code, the
// buttons with the longest sizes, the progress bar with "Cancel".
struct ColumnWidths {
    float code = 0, fast = 0, best = 0, action = 0;
};

ImVec2 button_extent(toolkit::Ui& ui, const std::string& label) {
    const toolkit::RichText t(label);
    toolkit::ButtonLook look;
    look.min_size = ImVec2(56, 22);
    return toolkit::button_size(ui, std::span<const toolkit::RichText>(&t, 1), look);
}

// Measures the widest possible content so fixed columns do not change as rows scroll or the filter
// changes. The sizes used are the largest per variant in the manifest, and "Switch to" is the
// longer label for both columns.
ColumnWidths column_widths(toolkit::Ui& ui) {
    std::uint64_t fast = 0, best = 0;
    for (const auto& r : language_pack::MANIFEST) {
        fast = std::max(fast, r.fast_size);
        best = std::max(best, r.best_size);
    }
    ColumnWidths w;
    w.code = toolkit::layout_text(ui, toolkit::RichText("chi_sim_vert").monospace()).size.x;
    w.fast = button_extent(ui, "Switch to fast " + size_text(fast)).x;
    w.best = button_extent(ui, "Switch to best " + size_text(best)).x;
    // The 100-wide progress bar, the spacing before Cancel, and Cancel itself.
    w.action = 100 + ImGui::GetStyle().ItemSpacing.x + button_extent(ui, "Cancel").x;
    return w;
}

void draw_body(toolkit::Ui& ui, LanguageModalState& state, Requests& req) {
    {
        // As high as the Clear button, the label and the field centred on it.
        toolkit::Layout row = toolkit::Layout::left_to_right(ui, std::max(ImGui::GetFrameHeight(), 22.0f), true);
        text(ui, "Filter:");
        const ImVec2 pos = ui.place_item(ImVec2(260, ImGui::GetFrameHeight()));
        ImGui::SetCursorScreenPos(pos);
        ImGui::SetNextItemWidth(260);
        // Buffer size is capacity()+1 to leave room for the terminating zero; resize_cb grows the
        // string when needed.
        ImGui::InputText("##filter", state.search.data(), state.search.capacity() + 1,
                         ImGuiInputTextFlags_CallbackResize, resize_cb, &state.search);
        if (button(ui, "Clear")) state.search.clear();
    }
    ui.add_space(4);
    {
        std::uint64_t fast = 0, best = 0;
        // Fast sizes are always summed, best sizes only for rows with a best digest; dividing by
        // 1073741824 (2^30) gives binary gigabytes.
        for (const auto& r : language_pack::MANIFEST) {
            fast += r.fast_size;
            if (r.best_sha256) best += r.best_size;
        }
        text(ui,
             fmt::format("Bundled: {} pack(s). Manifest: {} pack(s). All fast: {:.1f} GB. All best: {:.1f} GB.",
                         language_pack::BASE_PACK_CODES.size(), language_pack::MANIFEST.size(),
                         double(fast) / 1073741824.0, double(best) / 1073741824.0),
             std::nullopt, true);
    }
    // Wrapped at the window's edge: the cause at the end of a long error
    // stays in view.
    const float wrap = ImGui::GetContentRegionAvail().x;
    if (state.status) toolkit::wrapped_label(ui, toolkit::RichText(*state.status).with_color(kStatusColor), wrap);
    if (state.error) toolkit::wrapped_label(ui, toolkit::RichText(*state.error).with_color(kErrorColor), wrap);
    ImGui::Separator();

    // Indices into MANIFEST of the rows matching the filter text.
    const std::vector<std::size_t> rows = filtered_rows(state.search);
    // Room kept below the child for the separator and the Close button; BeginChild's negative
    // height fills all but this.
    const float footer = ImGui::GetStyle().ItemSpacing.y * 2 + ImGui::GetFrameHeightWithSpacing() + 8;
    const float pitch = kRowHeight + ImGui::GetStyle().ItemSpacing.y;
    // The scroll bar always takes its place, so the columns stay put when
    // the filter makes it needless.
    ImGui::BeginChild("##pack_rows", ImVec2(0, -footer), false, ImGuiWindowFlags_AlwaysVerticalScrollbar);
    if (rows.empty()) {
        ui.add_space(6);
        text(ui, "No language matches", std::nullopt, true);
    }
    const ColumnWidths widths = column_widths(ui);
    // Rows of kRowHeight (the height of a button) with the item spacing
    // split above and below them.
    const float pad_y = ImGui::GetStyle().ItemSpacing.y * 0.5f;
    // The table reads cell padding when it begins, so the style var can be popped straight after
    // BeginTable.
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(ImGui::GetStyle().CellPadding.x, pad_y));
    const bool table = ImGui::BeginTable("##packs", 5, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingFixedFit);
    ImGui::PopStyleVar();
    if (table) {
        ImGui::TableSetupColumn("code", ImGuiTableColumnFlags_WidthFixed, widths.code);
        ImGui::TableSetupColumn("name", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("fast", ImGuiTableColumnFlags_WidthFixed, widths.fast);
        ImGui::TableSetupColumn("best", ImGuiTableColumnFlags_WidthFixed, widths.best);
        ImGui::TableSetupColumn("action", ImGuiTableColumnFlags_WidthFixed, widths.action);
        ImGuiListClipper clipper;
        // Only visible rows are submitted, each pitch high: with 4 px item spacing, 28 + 4 = 32
        // per row.
        clipper.Begin(int(rows.size()), pitch);
        while (clipper.Step()) {
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                const auto& row = language_pack::MANIFEST[rows[size_t(i)]];
                const std::string code(row.code);
                ImGui::TableNextRow(ImGuiTableRowFlags_None, pitch);
                // Rows repeat labels such as "Remove" or "Cancel", so the code scopes the IDs and
                // keeps each button's clicks apart.
                ImGui::PushID(code.c_str());
                ImGui::TableSetColumnIndex(0);
                // Taken once in column 0 so every cell in the row centres against the same top.
                const float top = ImGui::GetCursorScreenPos().y;
                const float line = ImGui::GetTextLineHeight();
                centre_in_row(top, kRowHeight, line);
                text(ui, code, std::nullopt, false, true);
                ImGui::TableSetColumnIndex(1);
                centre_in_row(top, kRowHeight, line);
                text(ui, std::string(row.name));
                for (const bool best : {false, true}) {
                    ImGui::TableSetColumnIndex(best ? 3 : 2);
                    centre_in_row(top, kRowHeight, cell_height(state, row, best, line));
                    variant_cell(ui, state, row, best, req);
                }
                ImGui::TableSetColumnIndex(4);
                // Mirrors action_cell: progress with Cancel and the Remove button are kRowHeight
                // high, the other cases are text.
                const bool button_row = state.downloads.contains(code) ||
                                        (!language_pack::is_base_pack(code) && state.installed.contains(code));
                centre_in_row(top, kRowHeight, button_row ? kRowHeight : line);
                action_cell(ui, state, code, req);
                ImGui::PopID();
            }
        }
        ImGui::EndTable();
    }
    ImGui::EndChild();
    ImGui::Separator();
    if (button(ui, "Close")) req.close = true;
}

// Runs after the window is drawn, so its state changes appear in the next frame.
void act(toolkit::Ui& ui, LanguageModalState& state, const std::filesystem::path& tessdata, const Requests& req) {
    // Each thread wakes the window once its event is sent, so that the
    // next frame takes it in.
    const std::shared_ptr<toolkit::Waker> waker = ui.waker();
    if (req.install) {
        const auto& [code, best] = *req.install;
        const auto* row = language_pack::find(code);
        // A code downloads once at a time: no second download of it starts
        // until the first one's event has been taken in.
        if (row && row->digest(best) && !state.downloads.contains(code)) {
            // Entered in downloads before the thread starts, so the row shows progress at once and
            // a second click finds the code busy.
            DownloadHandle h = DownloadHandle::make(row->size(best));
            state.downloads.insert_or_assign(code, ActiveDownload{h});
            try {
                // The thread gets its own copies of the sender, the manifest row and the handle,
                // and does not touch state; the handle's counters and cancel flag are reached
                // through pointers shared with the UI.
                state.workers.start([tx = state.bus.tx, tessdata, row = *row, h, best, waker] {
                    download_worker(tx, tessdata, row, h, best);
                    waker->request_repaint();
                });
            } catch (const std::system_error& e) {
                // A thread that could not start leaves no entry behind, so the Install button
                // comes back.
                state.downloads.erase(code);
                state.error = fmt::format("{} ({}): cannot start the download: {}", code, variant_name(best), e.what());
            }
        }
    }
    if (req.cancel) {
        // Cancel only raises the flag; the entry stays in downloads until an event for the code is
        // handled.
        if (auto it = state.downloads.find(*req.cancel); it != state.downloads.end())
            it->second.handle.cancel->store(true);
    }
    if (req.remove) {
        try {
            // The outcome comes back over the channel as a Removed event or a removal failure,
            // handled in handle_events.
            state.workers.start([tx = state.bus.tx, code = *req.remove, tessdata, waker] {
                remove_worker(tx, code, tessdata);
                waker->request_repaint();
            });
        } catch (const std::system_error& e) {
            state.error = fmt::format("Remove {}: cannot start the removal: {}", *req.remove, e.what());
        }
    }
    if (req.close) state.open = false;
}

}  // namespace

// Without a folder, the installed map keeps whatever it held before.
void open_window(LanguageModalState& state, const std::optional<std::filesystem::path>& model_folder) {
    state.open = true;
    if (model_folder) state.installed = record_of(*model_folder);
}

std::vector<AuditEvent> take_events(LanguageModalState& state, const std::filesystem::path& tessdata) {
    std::vector<AuditEvent> events;
    handle_events(state, tessdata, events);
    // Reaping follows the drain, so threads that finished after sending their event are collected
    // in the same call.
    state.workers.reap();
    return events;
}

// Every download is told to cancel and join_all waits for all workers; the final drain still
// installs and logs anything they sent.
std::vector<AuditEvent> finish(LanguageModalState& state, const std::filesystem::path& tessdata) {
    for (auto& [code, download] : state.downloads) download.handle.cancel->store(true);
    state.workers.join_all();
    return take_events(state, tessdata);
}

// Draining comes first, so the table drawn this frame already reflects finished work.
std::vector<AuditEvent> show(toolkit::Ui& ui, LanguageModalState& state, const std::filesystem::path& tessdata) {
    if (!state.open) return {};
    std::vector<AuditEvent> events = take_events(state, tessdata);

    Requests req;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    ImGui::SetNextWindowSize(ImVec2(720, 540), ImGuiCond_FirstUseEver);
    // The pivot of 0.5, 0.5 centres the window on the display each time it appears.
    ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    bool open = true;
    if (ImGui::Begin("Manage language packs", &open, ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings))
        draw_body(ui, state, req);
    ImGui::End();
    // Closing from the title bar is treated the same as the Close button.
    if (!open) req.close = true;
    act(ui, state, tessdata, req);
    // Progress moves without the pointer: frames at up to 60 a second
    // while anything downloads.
    if (!state.downloads.empty()) ui.request_repaint_after(std::chrono::milliseconds(17));
    return events;
}

}  // namespace language_modal
