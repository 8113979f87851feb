// The start screen and the files dropped on it.
#include "app/app.hpp"

#include <algorithm>

#include "ui/components.hpp"
#include "ui/window_runner.hpp"

namespace {

constexpr const char* kGlyphOpenFile = "\xee\x88\xb6";    // U+E236
constexpr const char* kGlyphOpenFolder = "\xee\x89\x96";  // U+E256

// A label centred horizontally in [left, right] at the cursor's height.
toolkit::Response centered_label(toolkit::Ui& ui, const toolkit::RichText& text, float left, float right) {
    const toolkit::Galley g = toolkit::layout_text(ui, text);
    // Half the slack is added, clamped at 0, so a text wider than the area starts at left. An area
    // from 0 to 1000 with a 300-wide text gives x = 350.
    const float x = left + std::max(0.0f, (right - left - g.size.x) * 0.5f);
    ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
    return toolkit::label(ui, text);
}

// A warning centred in [left, right], broken into lines that fit there
// with a margin on each side: it may carry a path of any length.
void centered_lines(toolkit::Ui& ui, const toolkit::RichText& text, float left, float right) {
    constexpr float kMargin = 16.0f;
    // Clamped to at least 1 so wrap_lines never gets a zero or negative width. An area 100 wide
    // gives 68.
    const float width = std::max(1.0f, right - left - 2 * kMargin);
    // A text that fits stays one line, with no wrapping.
    if (toolkit::layout_text(ui, text).size.x <= width) {
        centered_label(ui, text, left, right);
        return;
    }
    for (std::string& line : toolkit::wrap_lines(ui, text, width)) {
        // The copy keeps size, boldness and colour; only the text changes per line.
        toolkit::RichText piece = text;
        piece.text = std::move(line);
        centered_label(ui, piece, left, right);
    }
}

}  // namespace

// Stacks the title, subtitle, button row and warnings, each centred in the area. The button clicks
// are only recorded and are handled after the whole screen is drawn.
void draw_home(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui) {
    const float left = area.min.x, right = area.max.x;

    toolkit::RichText title("Torvanel OCR Reader");
    title.with_size(24).make_bold().with_color(t.text);
    centered_label(ui, title, left, right);
    ui.add_space(6);

    toolkit::RichText sub("Extract text from PDFs and scanned images.");
    sub.with_size(13).with_color(t.text_muted);
    centered_label(ui, sub, left, right);
    ui.add_space(28);

    bool open_file = false, open_dir = false;
    {
        // Back to the area's left edge, so the row's padding is measured from there.
        ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
        const float avail = right - left;
        toolkit::Layout row = toolkit::Layout::left_to_right(ui, 0.0f, true);
        // The lead space is half the width less 220, clamped at 0: 1000 wide gives 280, and
        // anything under 440 gives none.
        ui.add_space(std::max(0.0f, avail * 0.5f - 220.0f));
        if (components::cta_button(ui, t, kGlyphOpenFile, "Open file").clicked) open_file = true;
        ui.add_space(12);
        if (components::cta_button(ui, t, kGlyphOpenFolder, "Open folder").clicked) open_dir = true;
    }
    ui.add_space(24);

    if (!app.engine) {
        toolkit::RichText warn("Tesseract was not detected. Click the engine indicator in the footer to install.");
        warn.with_size(t.font_body).with_color(t.warning);
        centered_label(ui, warn, left, right);
    }
    // Either audit line may be empty. Each present one is wrapped, since it may hold a long path.
    for (const auto* line : {&app.audit_error, &app.audit_unsigned}) {
        if (!*line) continue;
        ui.add_space(4);
        toolkit::RichText err(**line);
        err.with_size(t.font_body).with_color(t.warning);
        centered_lines(ui, err, left, right);
    }

    if (open_file) handle_open_file(app, ui);
    if (open_dir) handle_open_folder(app, ui);
}

// Only the first dropped entry that has a path is opened; the rest are ignored.
void handle_dropped_files(App& app, toolkit::Ui& ui) {
    std::optional<std::filesystem::path> first;
    {
        // The drop list lives only in this block and is freed before the open begins.
        std::vector<DroppedFile> drops = take_frame_drops(ui);
        for (auto& d : drops) {
            if (d.path) {
                first = std::move(d.path);
                break;
            }
        }
    }
    // open_path decides between file and folder.
    if (first) open_path(app, ui, std::move(*first));
}
