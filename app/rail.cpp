/*
 * Draws the left navigation rail each frame and reports what was clicked in a RailOutput. The
 * caller owns rail_pinned and rail_hover across frames: the width is chosen from them before
 * drawing, and rail_hover is refreshed only after the panel is laid out. The rail therefore widens
 * or narrows one frame after the pointer enters or leaves it. View items are disabled and their
 * clicks ignored unless RailInfo says the view has something to show.
 */
#include "app/rail.hpp"

#include "ui/components.hpp"

namespace rail {

namespace {

constexpr const char* kOpenFile = "\xee\x88\xb6";    // U+E236 file-plus
constexpr const char* kOpenFolder = "\xee\x89\x96";  // U+E256 folder-open
constexpr const char* kDocument = "\xee\x88\xa0";    // U+E220 eye
constexpr const char* kBatch = "\xee\x99\xbc";       // U+E67C tree-structure
constexpr const char* kExport = "\xee\xab\xb0";      // U+EAF0 export
constexpr const char* kCollapse = "\xee\x84\xb8";    // U+E138 caret-left
constexpr const char* kExpand = "\xee\x84\xba";      // U+E13A caret-right
constexpr const char* kAbout = "\xee\x8b\x8e";       // U+E2CE info

// A space of 4, a 6-high band with a 1-wide line across, a space of 4.
void separator(toolkit::Ui& ui, const Tokens& t) {
    ui.add_space(4);
    const float w = ImGui::GetContentRegionAvail().x;
    const toolkit::Response r = toolkit::allocate(ui, ImVec2(w, 6), false);
    // Middle of the 6-high band: a band starting at y 100 gets its line at y 103.
    const float y = r.min.y + 3.0f;
    toolkit::Painter().line_segment(ImVec2(r.min.x, y), ImVec2(r.max.x, y), toolkit::Stroke{1.0f, t.border});
    ui.add_space(4);
}

}  // namespace

RailOutput draw_rail(toolkit::Ui& ui, const Tokens& t, bool& rail_pinned, bool& rail_hover, const RailInfo& info) {
    RailOutput out;
    // rail_hover still holds the previous frame's result here, since it is recomputed only after
    // the panel is drawn.
    const bool expanded = rail_pinned || rail_hover;
    const float width = expanded ? kExpandedWidth : kCollapsedWidth;

    toolkit::Frame frame;
    frame.fill = t.bg_alt;
    frame.inner_margin = toolkit::Margin{6, 6, 8, 8};

    toolkit::left_panel(ui, "##torvanel_rail", width, frame, [&] {
        // Popped at the end of this lambda; every item drawn in between, including the bottom
        // group, uses a vertical gap of 6.
        ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 6));

        auto item = [&](const char* glyph, const char* label, bool selected, bool badge_on, std::uint32_t badge) {
            return components::rail_item(ui, t, glyph, label, selected, badge_on, badge, expanded);
        };

        toolkit::Response r = item(kOpenFile, "OPEN FILE", false, false, 0);
        toolkit::tooltip(ui, r, "Open a PDF or scanned image (PNG / JPG / TIFF / BMP).");
        if (r.clicked) out.open_file = true;

        r = item(kOpenFolder, "OPEN FOLDER", false, false, 0);
        toolkit::tooltip(ui, r, "Batch-OCR every PDF and image in a folder.");
        if (r.clicked) out.open_folder = true;

        separator(ui, t);

        {
            // The click test below repeats the scope's condition, so goto_ is set only when a
            // document is loaded.
            toolkit::DisabledScope scope(ui, !info.doc_loaded);
            r = item(kDocument, "DOCUMENT", info.mode == Mode::Document, false, 0);
            toolkit::tooltip(ui, r, "Page strip + rendered page + OCR text panel.");
            toolkit::tooltip_when_disabled(ui, r, "Open a file first.");
            if (r.clicked && info.doc_loaded) out.goto_ = Mode::Document;
        }
        {
            const bool enabled = info.batch_files > 0;
            toolkit::DisabledScope scope(ui, !enabled);
            // The badge shows the file count only when there is at least one file, which is also
            // when the item is enabled.
            r = item(kBatch, "BATCH", info.mode == Mode::Batch, info.batch_files > 0, info.batch_files);
            toolkit::tooltip(ui, r, "Folder batch: per-file progress grid + pause / resume / cancel.");
            if (r.clicked && enabled) out.goto_ = Mode::Batch;
        }

        separator(ui, t);

        {
            const bool enabled = info.exportable > 0;
            toolkit::DisabledScope scope(ui, !enabled);
            // Each view item assigns goto_ on its own click, so a later clicked item in this order
            // would replace an earlier one.
            r = item(kExport, "EXPORT", info.mode == Mode::Export, info.exportable > 0, info.exportable);
            toolkit::tooltip(ui, r, "Export OCR results: TXT, JSON, hOCR, searchable PDF, signed report.");
            toolkit::tooltip_when_disabled(ui, r, "Run OCR on at least one page first.");
            if (r.clicked && enabled) out.goto_ = Mode::Export;
        }

        {
            // Lays out the pin toggle and ABOUT from the bottom of the panel up, with a gap of 6,
            // rather than below EXPORT.
            toolkit::Layout bottom = toolkit::Layout::bottom_up(ui, 6.0f);
            // Copied so the glyph, label and tooltip all show the state before this frame's click,
            // and the toggle flips it exactly once.
            const bool pinned_now = rail_pinned;
            r = item(pinned_now ? kCollapse : kExpand, pinned_now ? "Collapse" : "Expand", false, false, 0);
            toolkit::tooltip(ui, r, pinned_now ? "Collapse sidebar (icons only)" : "Pin sidebar open (or just hover over it)");
            if (r.clicked) rail_pinned = !pinned_now;

            r = item(kAbout, "ABOUT", false, false, 0);
            toolkit::tooltip(ui, r, "About Torvanel OCR Reader and its update check.");
            if (r.clicked) out.open_about = true;
        }

        ImGui::PopStyleVar();
    });

    const toolkit::Rect rect = toolkit::last_panel_rect(ui);
    const auto pointer = toolkit::pointer_pos();
    // With no pointer position the hover is false, so an unpinned rail collapses on the next
    // frame.
    rail_hover = pointer.has_value() && rect.contains(*pointer);
    return out;
}

}  // namespace rail
