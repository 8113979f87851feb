/*
 * Draws the export page: a source card, a grid of format cards each with its own Export button,
 * and the outcome of the last export. draw runs every frame. It first decides whether there is
 * anything to export and which source is selected, then lays out a scrollable column at most 900
 * wide. A pressed Export button is only recorded during layout; handle_export runs after the
 * scroll region is closed and the layout stack restored. reveal_outcome, set by the export
 * handling, makes the next frame scroll the last outcome into view and is cleared on each drawn
 * frame.
 */
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/export/view_export.hpp"
#include "base/text_util.hpp"
#include "ui/components.hpp"

namespace view_export {

namespace {

using toolkit::RichText;

struct CardText {
    const char* glyph;
    const char* description;
};

// Icon and description of each format, in card order.
constexpr CardText kCards[] = {
    {"\xEE\x88\xB0", "Concatenated plain text per source file. Pages separated by form-feed."},
    {"\xEE\x88\xB0", "One row per page: path, index, language, confidence, lines, ms."},
    {"\xEE\x88\xB0", "Structured per-page output with per-line bounding boxes and confidence."},
    {"\xEE\x88\xB0", "Standard hOCR HTML with ocr_page divs and ocr_line spans carrying bboxes."},
    {"\xEE\xAB\xB0", "EDRM v1.2 XML for ingestion into Relativity, Nuix, Axiom, FTK."},
    {"\xEE\x88\xA0", "Selectable text PDF derived from the OCR result."},
    {"\xEE\x90\x8A", "Multi-page report with source digests, per-page summary, and chain head."},
};

// Fixed height of every format card; the grid also advances each row by this plus the row spacing.
constexpr float kCardHeight = 168;

// Adds without wrapping and stops at the 32-bit maximum: a = 4294967294 with b = 5 gives
// 4294967295.
std::uint32_t sat_add(std::uint32_t a, std::uint64_t b) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t(a) + b, std::numeric_limits<std::uint32_t>::max()));
}

// Lines of `text` no wider than `width`, broken at spaces (a word wider than
// the line stands alone).
std::vector<std::string> wrap(toolkit::Ui& ui, const RichText& style, std::string_view text, float width) {
    std::vector<std::string> lines;
    std::string line;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t j = text.find(' ', i);
        if (j == std::string_view::npos) j = text.size();
        const std::string_view word = text.substr(i, j - i);
        std::string candidate = line.empty() ? std::string(word) : line + " " + std::string(word);
        RichText probe = style;
        probe.text = candidate;
        // Only a non-empty line is measured, so a first word is placed whole even when wider than
        // width. A word that overflows starts the next line.
        if (!line.empty() && toolkit::layout_text(ui, probe).size.x > width) {
            lines.push_back(std::move(line));
            line = std::string(word);
        } else {
            line = std::move(candidate);
        }
        // Steps past the one space found; two spaces in a row give an empty word, which adds a
        // trailing space to the line.
        i = j + 1;
    }
    if (!line.empty()) lines.push_back(std::move(line));
    return lines;
}

// Runs `body` top-down from `pos`, outside any enclosing row.
template <class Body>
void top_down_at(toolkit::Ui& ui, ImVec2 pos, Body body) {
    // Saves and clears the layout stack so body is laid out top-down instead of joining the
    // enclosing row, then restores it. The ImGui group keeps body's items together.
    auto saved = std::move(ui.layouts());
    ui.layouts().clear();
    ImGui::SetCursorScreenPos(pos);
    ImGui::BeginGroup();
    body();
    ImGui::EndGroup();
    ui.layouts() = std::move(saved);
}

// Draws one fixed-size card and reports whether its Export button was clicked this frame.
bool format_card(toolkit::Ui& ui, const Tokens& t, ExportFormat f, float width) {
    const ImVec2 size(width, kCardHeight);
    const ImVec2 pos = ui.place_item(size);
    const ImVec2 max(pos.x + size.x, pos.y + size.y);
    toolkit::Painter().rect(pos, max, 8, t.surface, toolkit::Stroke{1, t.border});
    // kCards shares the enum's order, so the value indexes it just as it indexes kInfo.
    const CardText& card = kCards[static_cast<std::size_t>(f)];
    // Leaves 14 px of padding on each side of the text.
    const float inner = width - 28;
    bool clicked = false;
    // Scopes ImGui ids by format, so the Export buttons of different cards don't collide.
    ImGui::PushID(static_cast<int>(f));
    top_down_at(ui, ImVec2(pos.x + 14, pos.y + 12), [&] {
        {
            auto row = toolkit::Layout::left_to_right(ui, 0, true, 0);
            toolkit::label(ui, components::icon_rich(card.glyph, t.accent, 20));
            ui.add_space(t.space_sm);
            toolkit::label(ui, RichText(std::string(label(f))).with_size(t.font_section).with_color(t.text).make_strong());
        }
        ui.add_space(t.space_xs);
        toolkit::label(ui, RichText(fmt::format(".{}", extension(f))).with_size(t.font_caption).with_color(t.text_faint));
        ui.add_space(t.space_sm);
        RichText body;
        body.with_size(t.font_body).with_color(t.text_muted);
        for (auto& line : wrap(ui, body, card.description, inner)) {
            RichText l = body;
            l.text = std::move(line);
            toolkit::label(ui, l);
        }
    });
    // Pins the button 40 px above the card's bottom edge, however many lines the description wraps
    // to.
    top_down_at(ui, ImVec2(pos.x + 14, max.y - 12 - 28), [&] {
        clicked = components::secondary_button(ui, t, "Export").clicked;
    });
    ImGui::PopID();
    // The card is the row's item.
    ImGui::SetCursorScreenPos(pos);
    ImGui::Dummy(size);
    return clicked;
}

void status_row(toolkit::Ui& ui, const Tokens& t, Color32 dot, const std::string& text, Color32 color) {
    auto row = toolkit::Layout::left_to_right(ui, 0, true, 0);
    components::status_dot(ui, dot);
    ui.add_space(t.space_xs);
    toolkit::label(ui, RichText(text).with_size(t.font_body).with_color(color));
}

// A radio button in the toolkit's default text style; true when clicked.
bool radio(toolkit::Ui& ui, const Tokens& t, std::string_view text, bool selected) {
    // Measures the label, then allocates the 16 px circle, a 6 px gap and the text as one
    // clickable area.
    const toolkit::Galley g = toolkit::layout_text(ui, RichText(std::string(text)));
    const float d = 16, gap = 6;
    const toolkit::Response r =
        toolkit::allocate(ui, ImVec2(d + gap + g.size.x, std::max(d, g.size.y)), true, std::string("##radio.") + std::string(text));
    toolkit::Painter p;
    const ImVec2 c(r.min.x + d * 0.5f, r.center().y);
    p.circle_filled(c, d * 0.5f, r.hovered ? t.bg_alt : t.bg);
    p.circle_stroke(c, d * 0.5f - 0.5f, toolkit::Stroke{1, selected ? t.accent : t.border_strong});
    // A selected radio shows a filled inner dot of radius 4 in the accent colour.
    if (selected) p.circle_filled(c, 4, t.accent);
    p.text_left_center(ImVec2(r.min.x + d + gap, r.center().y), g);
    return r.clicked;
}

// both is true only when a document and a batch both have results; only then can the user switch
// source.
void source_card(toolkit::Ui& ui, const Tokens& t, App& app, bool both) {
    ExportState& st = app.export_;
    components::card(ui, t, [&] {
        const float top = ImGui::GetCursorScreenPos().y;
        if (both) {
            auto row = toolkit::Layout::left_to_right(ui, 0, true, 0);
            if (radio(ui, t, "Single file", st.source == ExportSource::SingleFile)) st.source = ExportSource::SingleFile;
            ui.add_space(t.space_md);
            if (radio(ui, t, "Folder batch", st.source == ExportSource::FolderBatch))
                st.source = ExportSource::FolderBatch;
        }
        if (both) ui.add_space(t.space_xs);
        if (st.source == ExportSource::FolderBatch) {
            const BatchState& b = app.batch;
            std::uint32_t done = 0, pages = 0;
            for (const BatchFile& f : b.files) {
                // Counts go through sat_add, so a very large batch can't wrap the 32-bit counters.
                if (f.status == FileStatus::Done) done = sat_add(done, 1);
                pages = sat_add(pages, f.pages.size());
            }
            const std::string folder = b.folder ? text_util::display(*b.folder) : std::string("(no folder)");
            toolkit::label(ui, RichText(fmt::format("Batch: {}, {}/{} files done, {} pages total", folder, done,
                                                    static_cast<std::uint32_t>(std::min<std::size_t>(
                                                        b.files.size(), std::numeric_limits<std::uint32_t>::max())),
                                                    pages))
                                   .with_size(t.font_body)
                                   .with_color(t.text));
        } else {
            const SingleState& s = app.single;
            std::uint32_t done = 0;
            for (const PageEntry& p : s.pages)
                if (p.status.kind == PageStatus::Kind::Done) done = sat_add(done, 1);
            const std::string file = s.evidence ? text_util::display(s.evidence->path) : std::string("(no file)");
            toolkit::label(ui, RichText(fmt::format("Single file: {}, {}/{} pages OCR'd", file, done, s.page_count))
                                   .with_size(t.font_body)
                                   .with_color(t.text));
            if (s.evidence && !s.evidence->sha256_hex.empty())
                toolkit::label(ui, RichText(fmt::format("sha256: {}", s.evidence->sha256_hex))
                                       .monospace()
                                       .with_size(t.font_caption)
                                       .with_color(t.text_faint));
        }
        const float used = ImGui::GetCursorScreenPos().y - top;
        // Pads the card to at least 48 px of content, so its height doesn't jump when the source
        // changes.
        if (used < 48) ui.add_space(48 - used);
    });
}

}  // namespace

// True only with an open evidence file, a non-zero page count and at least one page whose OCR is
// done.
bool document_has_results(const SingleState& s) {
    if (!s.evidence || s.page_count == 0) return false;
    return std::any_of(s.pages.begin(), s.pages.end(),
                       [](const PageEntry& p) { return p.status.kind == PageStatus::Kind::Done; });
}

// A batch counts as having results as soon as any file has pages, whatever that file's status.
bool batch_has_results(const BatchState& b) {
    return std::any_of(b.files.begin(), b.files.end(), [](const BatchFile& f) { return !f.pages.empty(); });
}

// Keeps st.source unless the chosen source has no results and the other one has. With no document
// results and SingleFile chosen, it switches to FolderBatch; with neither, nothing changes.
void choose_source(ExportState& st, bool document, bool batch) {
    if (!document && !batch) return;
    if (!document && st.source == ExportSource::SingleFile)
        st.source = ExportSource::FolderBatch;
    else if (st.source == ExportSource::FolderBatch && !batch)
        st.source = ExportSource::SingleFile;
}

// Two columns from 760 px of column width upward.
int grid_columns(float width) { return width >= 760 ? 2 : 1; }

// A 900-wide column with 2 columns gives (900 - 12) / 2 = 444. Cards never drop below 280, even
// when that is wider than width.
float card_width(float width, int columns) {
    return std::max((width - float(columns - 1) * 12.0f) / float(columns), 280.0f);
}

void draw(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui) {
    // Runs first, so a stale outcome is cleared before anything is drawn.
    forget_closed_outcome(app.export_, app.single);
    const bool doc = document_has_results(app.single);
    const bool batch = batch_has_results(app.batch);
    choose_source(app.export_, doc, batch);

    // Empty state: two lines centred horizontally in area.
    if (!doc && !batch) {
        ui.add_space(72);
        const auto centred = [&](const RichText& rt) {
            const toolkit::Galley g = toolkit::layout_text(ui, rt);
            ImGui::SetCursorScreenPos(
                ImVec2((area.min.x + area.max.x - g.size.x) * 0.5f, ImGui::GetCursorScreenPos().y));
            toolkit::label(ui, rt);
        };
        centred(RichText("Nothing to export yet").with_size(t.font_heading).with_color(t.text).make_strong());
        ui.add_space(t.space_sm);
        centred(RichText("Run OCR on a file or folder first.").with_size(t.font_body).with_color(t.text_muted));
        return;
    }

    std::optional<ExportFormat> pressed;
    // The same save-and-clear of the layout stack as top_down_at. It is restored after EndChild,
    // so the child's content is laid out without the enclosing layouts.
    auto saved = std::move(ui.layouts());
    ui.layouts().clear();
    ImGui::SetCursorScreenPos(area.min);
    ImGui::BeginChild("##export.scroll", ImVec2(area.max.x - area.min.x, area.max.y - area.min.y), false,
                      ImGuiWindowFlags_NoBackground);
    {
        const ImVec2 origin = ImGui::GetCursorScreenPos();
        const float avail = ImGui::GetContentRegionAvail().x;
        // Clamped to 0 to 900 after space_xl margins on both sides, so a very narrow area gives 0.
        const float column = std::clamp(avail - 2 * t.space_xl, 0.0f, 900.0f);
        ImGui::SetCursorScreenPos(ImVec2(origin.x + t.space_xl, origin.y + t.space_lg));
        ImGui::BeginGroup();
        ImGui::PushItemWidth(column);
        toolkit::label(ui, RichText("EXPORT").with_size(t.font_caption).with_color(t.accent).make_strong());
        ui.add_space(t.space_xs);
        toolkit::label(
            ui, RichText("Save OCR results in a chosen format").with_size(t.font_title).with_color(t.text).make_strong());
        ui.add_space(t.space_xs);
        toolkit::label(ui, RichText("Every export is recorded in the signed audit chain with format, destination, "
                                    "and source identity.")
                               .with_size(t.font_body)
                               .with_color(t.text_muted));
        ui.add_space(t.space_lg);

        components::section_title(ui, t, "SOURCE");
        source_card(ui, t, app, doc && batch);
        ui.add_space(t.space_xl);

        components::section_title(ui, t, "FORMAT");
        const int columns = grid_columns(column);
        const float w = card_width(column, columns);
        // Row r holds indexes r * columns onward, and the last row may be partly filled.
        for (std::size_t r = 0; r * columns < kFormats.size(); ++r) {
            const ImVec2 row_at = ImGui::GetCursorScreenPos();
            {
                auto row = toolkit::Layout::left_to_right(ui, kCardHeight, false, t.space_md);
                for (int c = 0; c < columns; ++c) {
                    const std::size_t i = r * columns + c;
                    if (i >= kFormats.size()) break;
                    if (format_card(ui, t, kFormats[i], w)) pressed = kFormats[i];
                }
            }
            // Moves the cursor past the row explicitly, so the next row starts kCardHeight +
            // space_md below, whatever the row layout reported.
            ImGui::SetCursorScreenPos(ImVec2(row_at.x, row_at.y + kCardHeight + t.space_md));
        }
        ui.add_space(t.space_xl);

        const ExportState& st = app.export_;
        if (st.last_result || st.last_error) {
            components::section_title(ui, t, "LAST EXPORT");
            components::card(ui, t, [&] {
                if (st.last_result) status_row(ui, t, t.success, *st.last_result, t.text);
                if (st.last_error) status_row(ui, t, t.danger, *st.last_error, t.danger);
            });
        }
        ui.add_space(t.space_xxl);
        // After an export its outcome comes into view at the bottom.
        if (app.export_.reveal_outcome && (st.last_result || st.last_error)) {
            // A ratio of 1.0 aligns this position with the bottom of the view.
            ImGui::SetScrollFromPosY(ImGui::GetCursorScreenPos().y - ImGui::GetWindowPos().y, 1.0f);
            ui.request_repaint();
        }
        // Cleared on every frame, so each request scrolls at most once.
        app.export_.reveal_outcome = false;
        ImGui::PopItemWidth();
        ImGui::EndGroup();
        // SameLine plus a space_xl-wide dummy leaves a right margin that matches the left one
        // inside the scroll region.
        ImGui::SameLine(0, 0);
        ImGui::Dummy(ImVec2(t.space_xl, 1));
    }
    ImGui::EndChild();
    ui.layouts() = std::move(saved);

    // Handled after EndChild and the layout restore, so handle_export runs with none of this
    // page's ImGui child or layouts open.
    if (pressed) {
        handle_export(app, *pressed);
        // Asks for another frame so the scroll to the outcome happens.
        if (app.export_.reveal_outcome) ui.request_repaint();
    }
}

}  // namespace view_export
