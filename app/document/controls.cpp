// The right column's recognition controls: run buttons, languages,
// resolution, the flag threshold, presets and the engine section.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "app/app.hpp"
#include "app/document/document_view.hpp"
#include "app/document/widgets.hpp"

namespace view_single {

using toolkit::RichText;
using widgets::text;

// The menu text of each preset; "?" for a value outside the enum.
std::string_view preset_label(Preset p) {
    switch (p) {
        case Preset::Document: return "Document (scanned page)";
        case Preset::Photo: return "Photo / poster / comic";
        case Preset::Receipt: return "Receipt / invoice";
        case Preset::Paragraph: return "Single paragraph / sign";
        case Preset::BestQuality: return "Best quality (slow)";
        case Preset::Custom: return "Custom (set by hand)";
    }
    return "?";
}

// Shown as each item's tooltip and in italics under the preset combo.
std::string_view preset_description(Preset p) {
    switch (p) {
        case Preset::Document:
            return "Whole-page scans of contracts, reports, books. PSM 3 (Auto), no preprocessing. Fast.";
        case Preset::Photo:
            return "Scattered text on backgrounds: posters, infographics, comics, screenshots. PSM 11 + 3x upscale + "
                   "binarize.";
        case Preset::Receipt: return "Single-column receipt, invoice, ID card. PSM 4 + binarize.";
        case Preset::Paragraph: return "Photo of one paragraph or sign. PSM 6 + upscale.";
        case Preset::BestQuality:
            return "Multi-pass voting across PSM 3/6/11/12 + 2x upscale + auto-rotate. Slow but the most thorough.";
        case Preset::Custom: return "All knobs are operator-controlled. Use Advanced section.";
    }
    return "";
}

// Records the preset, then for every preset except Custom overwrites PSM, OEM (always 1), the
// preprocessing switches and factor, multi-pass, the line-drop threshold and the garbage filter.
// Custom changes only s.preset. Languages, dpi, the flag threshold, the text-layer switch, the
// whitelist and the user-words path are never touched.
void preset_apply(Preset p, SingleState& s) {
    s.preset = p;
    struct Values {
        std::uint32_t psm;
        bool upscale;
        float factor;
        bool binarize, deskew, auto_rotate, multi_pass;
        float line_drop;
        bool garbage;
    };
    Values v{};
    switch (p) {
        // Field order: psm, upscale, factor, binarize, deskew, auto_rotate, multi_pass, line_drop,
        // garbage. The factor is written even where upscale is off, so turning upscale on by hand
        // starts from it.
        case Preset::Document: v = {3, false, 2.0f, false, false, false, false, 0.0f, false}; break;
        case Preset::Photo: v = {11, true, 3.0f, true, false, false, false, 55.0f, true}; break;
        case Preset::Receipt: v = {4, false, 2.0f, true, true, false, false, 40.0f, true}; break;
        case Preset::Paragraph: v = {6, true, 2.0f, false, false, false, false, 40.0f, true}; break;
        case Preset::BestQuality: v = {3, true, 2.0f, false, true, true, true, 30.0f, true}; break;
        case Preset::Custom: return;
    }
    s.psm = v.psm;
    s.oem = 1;
    s.preprocess.upscale = v.upscale;
    s.preprocess.upscale_factor = v.factor;
    s.preprocess.binarize = v.binarize;
    s.preprocess.deskew = v.deskew;
    s.preprocess.auto_rotate = v.auto_rotate;
    s.multi_pass = v.multi_pass;
    s.line_drop_threshold = v.line_drop;
    s.drop_garbage = v.garbage;
}

namespace {

// A stored value and its menu text.
struct Choice {
    std::uint32_t value;
    const char* label;
};
constexpr Choice kPsmChoices[] = {{3, "3 - Auto (scanned pages)"},         {1, "1 - Auto + OSD (rotated scans)"},
                                  {4, "4 - Single column (receipts)"},     {6, "6 - Single block (one paragraph)"},
                                  {11, "11 - Sparse text (posters, comics)"}, {12, "12 - Sparse + OSD (phone photos)"}};
constexpr Choice kOemChoices[] = {
    {1, "1 - LSTM (default)"}, {0, "0 - Legacy"}, {2, "2 - Combined"}, {3, "3 - Tesseract default"}};

// The closed combo's text for the current value; "?" when the value is none of the choices.
std::string closed_label(std::span<const Choice> choices, std::uint32_t value) {
    for (const auto& c : choices)
        if (c.value == value) return c.label;
    return "?";
}

// A selectable item of a drop-down's popup; returns whether it was chosen.
bool item(toolkit::Ui& ui, const Tokens& t, std::string_view label, bool selected, float width,
          std::string_view hover = {}) {
    const toolkit::Galley g = toolkit::layout_text(ui, text(label, t.font_body, t.text));
    // The row is at least the given width, wider when the label needs it; its id is derived from
    // the label text.
    const toolkit::Response r = toolkit::allocate(ui, ImVec2(std::max(width, g.size.x + 12), g.size.y + 8), true,
                                                  std::string("##item.") + std::string(label));
    const toolkit::Painter p;
    // The selected item is filled even when not hovered, so the current choice stands out in the
    // open list.
    if (selected || r.hovered) p.rect_filled(r.min, r.max, t.radius_sm, selected ? t.accent_soft : t.bg_alt);
    p.text_left_center(ImVec2(r.min.x + 6, r.center().y), g);
    if (!hover.empty()) toolkit::tooltip(ui, r, hover);
    return r.clicked;
}

void choice_combo(toolkit::Ui& ui, const Tokens& t, const char* id, float width, std::span<const Choice> choices,
                  std::uint32_t& value) {
    // value is written only when an item is clicked, and the popup closes on that click.
    widgets::combo(ui, t, id, width, closed_label(choices, value), [&] {
        for (const auto& c : choices)
            if (item(ui, t, c.label, c.value == value, width)) {
                value = c.value;
                ImGui::CloseCurrentPopup();
            }
    });
}

void caption(toolkit::Ui& ui, const Tokens& t, std::string_view s) {
    toolkit::label(ui, text(s, t.font_caption, t.text_muted));
}

std::vector<std::uint32_t> region_pages(const std::vector<RoiRect>& rois) {
    // The set gives the distinct pages holding a region in ascending order; e.g. regions on pages
    // 2, 0 and 2 give {0, 2}.
    std::set<std::uint32_t> pages;
    for (const auto& r : rois) pages.insert(r.page);
    return {pages.begin(), pages.end()};
}

void run_row(const Tokens& t, App& app, toolkit::Ui& ui) {
    SingleState& s = app.single;
    const char* hover = app.engine ? "Run OCR on this page" : "OCR engine not detected";
    auto row = toolkit::Layout::left_to_right(ui, 32, true, 8);
    toolkit::Response run;
    {
        // Run OCR is disabled without an engine or while any recognition is in flight; Run All
        // Pages is disabled only while a run-all is active.
        toolkit::DisabledScope off(ui, !(app.engine && s.in_flight == 0));
        run = components::primary_button(ui, t, "Run OCR");
    }
    toolkit::tooltip(ui, run, hover);
    // The same text is shown whether the button is enabled or disabled.
    toolkit::tooltip_when_disabled(ui, run, hover);
    toolkit::Response all;
    {
        toolkit::DisabledScope off(ui, !(app.engine && !s.run_all_active));
        all = components::secondary_button(ui, t, "Run All Pages");
    }
    toolkit::tooltip(ui, all, hover);
    toolkit::tooltip_when_disabled(ui, all, hover);
    {
        // The copy button sits at the right end of the row.
        auto rtl = toolkit::Layout::right_to_left(ui);
        draw_copy_button(ui, t, s);
    }
    // Clicks are acted on after the whole row is laid out.
    if (run.clicked) spawn_ocr(app, ui, {s.current_page}, {});
    if (all.clicked) {
        std::vector<std::uint32_t> pages;
        // Every page from 0 to page_count - 1, plus the indices of embedded image objects that
        // hold bytes.
        for (std::uint32_t i = 0; i < s.page_count; ++i) pages.push_back(i);
        std::vector<std::uint32_t> embedded;
        for (std::size_t i = 0; i < s.embedded.size(); ++i) {
            const auto& o = s.embedded[i].object;
            if (o.kind == EmbeddedKind::Image && o.bytes.size() != 0) embedded.push_back(std::uint32_t(i));
        }
        // Set before the spawn, keeping Run All Pages disabled while it stays set.
        s.run_all_active = true;
        spawn_ocr(app, ui, std::move(pages), std::move(embedded));
    }
}

void language_row(const Tokens& t, App& app, toolkit::Ui& ui) {
    SingleState& s = app.single;
    auto row = toolkit::Layout::left_to_right(ui, 24, true, 6);
    caption(ui, t, "Lang");
    std::string closed;
    // The codes joined by "+", e.g. eng and deu give "eng+deu"; an empty list shows "eng".
    for (const auto& code : s.languages) closed += (closed.empty() ? "" : "+") + code;
    if (closed.empty()) closed = "eng";
    widgets::combo(ui, t, "##lang", 110, one_line(closed), [&] {
        // The models of the run's folder as they are now (installs and removals included).
        std::vector<std::string> codes = app.engine ? language_modal::recognition_languages(language_pack_folder(app))
                                                    : std::vector<std::string>{"eng"};
        for (const auto& code : codes) {
            bool ticked = std::find(s.languages.begin(), s.languages.end(), code) != s.languages.end();
            // Ticking adds the code only if it is absent; unticking erases every occurrence.
            if (widgets::checkbox(ui, t, one_line(code), ticked)) {
                if (ticked) {
                    if (std::find(s.languages.begin(), s.languages.end(), code) == s.languages.end())
                        s.languages.push_back(code);
                } else {
                    std::erase(s.languages, code);
                }
            }
        }
        ImGui::Spacing();
        ImGui::Separator();
        ImGui::Spacing();
        if (components::tiny_button(ui, t, "Manage languages...").clicked) {
            open_language_modal(app);
            ImGui::CloseCurrentPopup();
        }
    });
    ui.add_space(8);
    caption(ui, t, "DPI");
    // Only 200, 300 and 400 are offered, but the closed combo shows whatever value s.dpi holds.
    widgets::combo(ui, t, "##dpi", 70, std::to_string(s.dpi), [&] {
        for (std::uint32_t d : {200u, 300u, 400u})
            if (item(ui, t, std::to_string(d), d == s.dpi, 70)) {
                s.dpi = d;
                ImGui::CloseCurrentPopup();
            }
    });
}

void flag_row(const Tokens& t, SingleState& s, toolkit::Ui& ui) {
    auto row = toolkit::Layout::left_to_right(ui, 24, true, 6);
    caption(ui, t, "Flag <");
    // 0 to 100 in steps of 1.
    widgets::slider(ui, t, "##flag", 150, s.low_conf_threshold, 0, 100, 1, "%.0f%%");
    ui.add_space(6);
    widgets::checkbox(ui, t, "Low-conf only", s.low_conf_only, "Hide lines whose words all clear the threshold.");
}

void preset_row(const Tokens& t, SingleState& s, toolkit::Ui& ui) {
    {
        auto row = toolkit::Layout::left_to_right(ui, 24, true, 6);
        caption(ui, t, "Preset");
        // Choosing a preset applies its values at once, including one that is already selected.
        widgets::combo(ui, t, "##preset", 220, std::string(preset_label(s.preset)), [&] {
            for (Preset p : kPresets)
                if (item(ui, t, preset_label(p), p == s.preset, 220, preset_description(p))) {
                    preset_apply(p, s);
                    ImGui::CloseCurrentPopup();
                }
        });
    }
    ui.add_space(2);
    RichText d = text(preset_description(s.preset), t.font_caption, t.text_faint);
    d.make_italic();
    toolkit::wrapped_label(ui, d, ImGui::GetContentRegionAvail().x);
}

void region_row(const Tokens& t, App& app, toolkit::Ui& ui) {
    SingleState& s = app.single;
    auto row = toolkit::Layout::left_to_right(ui, 22, true, 6);
    widgets::checkbox(ui, t, "ROI select mode", s.roi_mode,
                      "Drag rectangles on the page to define operator-curated OCR regions.");
    // The region buttons appear only while at least one region exists.
    if (s.rois.empty()) return;
    if (components::tiny_button(ui, t, fmt::format("Run {} region(s)", s.rois.size())).clicked)
        spawn_ocr(app, ui, region_pages(s.rois), {});
    if (components::tiny_button(ui, t, "Clear ROIs").clicked) s.rois.clear();
}

void advanced(const Tokens& t, App& app, toolkit::Ui& ui) {
    SingleState& s = app.single;
    // A snapshot of the knobs compared after the widgets below to detect a change made by hand.
    const std::uint32_t psm = s.psm, oem = s.oem;
    const PreprocessOptions pre = s.preprocess;
    const bool multi = s.multi_pass;
    auto gap = [&] { ui.add_space(2); };
    // PSM and OEM side by side when the column holds both, else one below the other.
    {
        const float psm_w = toolkit::layout_text(ui, text("PSM", t.font_caption, t.text_muted)).size.x;
        const float oem_w = toolkit::layout_text(ui, text("OEM", t.font_caption, t.text_muted)).size.x;
        const float caption_w = std::max(psm_w, oem_w);
        // One row needs both captions, the 230 and 150 combos, two 6-pixel gaps and the 8-pixel
        // spacer. Otherwise each caption is padded to the wider one so the two combos line up.
        const bool one_row = psm_w + 6 + 230 + 8 + oem_w + 6 + 150 <= ImGui::GetContentRegionAvail().x;
        // Held in an optional so the PSM row can be ended and a new one started for OEM.
        auto row = std::make_optional(toolkit::Layout::left_to_right(ui, 24, true, 6));
        caption(ui, t, "PSM");
        if (!one_row) ui.add_space(caption_w - psm_w);
        choice_combo(ui, t, "##psm", 230, kPsmChoices, s.psm);
        if (one_row) {
            ui.add_space(8);
        } else {
            row.reset();
            gap();
            row.emplace(toolkit::Layout::left_to_right(ui, 24, true, 6));
        }
        caption(ui, t, "OEM");
        if (!one_row) ui.add_space(caption_w - oem_w);
        choice_combo(ui, t, "##oem", 150, kOemChoices, s.oem);
    }
    gap();
    widgets::checkbox(ui, t, "Multi-pass voting (slow, recovers difficult layouts)", s.multi_pass);
    gap();
    {
        auto row = toolkit::Layout::left_to_right(ui, 24, true, 6);
        widgets::checkbox(ui, t, "Upscale", s.preprocess.upscale,
                          "Bicubic resize. Captures text Tesseract drops below ~30 px/character.");
        if (s.preprocess.upscale)
            widgets::slider(ui, t, "##factor", 110, s.preprocess.upscale_factor, 1.5f, 4.0f, 0.5f, "x%.1f");
        ui.add_space(8);
        widgets::checkbox(ui, t, "Binarize", s.preprocess.binarize, "Otsu black-and-white. Removes colored backgrounds.");
    }
    gap();
    {
        auto row = toolkit::Layout::left_to_right(ui, 24, true, 6);
        widgets::checkbox(ui, t, "Deskew", s.preprocess.deskew, "Rotate to align text horizontally.");
        ui.add_space(8);
        widgets::checkbox(ui, t, "Auto-rotate", s.preprocess.auto_rotate,
                          "Detect 90/180/270 rotation via Tesseract OSD.");
    }
    gap();
    {
        auto row = toolkit::Layout::left_to_right(ui, 24, true, 6);
        caption(ui, t, "Drop lines <");
        widgets::slider(ui, t, "##drop", 150, s.line_drop_threshold, 0, 100, 1, "%.0f%%");
        // The slider takes no tooltip, so a Response marked as hovered is built to reuse
        // toolkit::tooltip.
        if (ImGui::IsItemHovered()) {
            toolkit::Response hovered;
            hovered.hovered = true;
            toolkit::tooltip(ui, hovered, "Drop OCR lines whose mean confidence falls below this. 0 = keep everything.");
        }
    }
    gap();
    widgets::checkbox(ui, t, "Garbage-character filter", s.drop_garbage,
                      "Drop lines that look like OCR-of-cartoon-art noise: mostly punctuation/symbols with no real "
                      "words.\nRule: keep only if alphanumeric run >= 3, OR 2+ digits, OR length >= 8 with >=50% "
                      "alphanumeric.");
    gap();
    region_row(t, app, ui);
    gap();
    widgets::checkbox(ui, t, "Use PDF text layer when present (skip OCR on born-digital pages)", s.use_text_layer,
                      "When a PDF page already has authored text, pull it directly via pdfium. Confidence is 100 and "
                      "it's logged to the audit chain as TextLayerExtracted, not PageOcrComplete.");
    gap();
    caption(ui, t, "Tesseract bias");
    {
        auto row = toolkit::Layout::left_to_right(ui, 24, true, 6);
        widgets::text_field(ui, t, "##whitelist", "Char whitelist (e.g. 0123456789)", 180, s.char_whitelist);
        widgets::text_field(ui, t, "##userwords", "--user-words path", 180, s.user_words_path);
    }
    // Only PSM, OEM, the preprocessing switches, the factor (within 0.001) and multi-pass switch
    // the preset to Custom; the line-drop threshold and the garbage filter do not.
    const bool changed = s.psm != psm || s.oem != oem || s.preprocess.upscale != pre.upscale ||
                         std::fabs(s.preprocess.upscale_factor - pre.upscale_factor) > 0.001f ||
                         s.preprocess.binarize != pre.binarize || s.preprocess.deskew != pre.deskew ||
                         s.preprocess.auto_rotate != pre.auto_rotate || s.multi_pass != multi;
    if (changed) s.preset = Preset::Custom;
}

// Declared here so draw_right_panel can call it; the definition follows that function.
void draw_controls(const Tokens& t, App& app, toolkit::Ui& ui);

}  // namespace

void draw_right_panel(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui) {
    (void)area;
    SingleState& s = app.single;
    ui.add_space(8);
    run_row(t, app, ui);
    ui.add_space(4);
    // The controls scroll when the column cannot hold them above the
    // results' smallest frame and the chip row (with the spacing between
    // their items, so that the chips stay whole above the footer).
    constexpr float kResultsReserve = 6 + 1 + 4 + 16 + 120 + 6 + 26 + 8 + 10;
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImGuiID natural_id = ImGui::GetID("##controls.height");
    // The controls' full height as measured at the end of the previous frame, kept in ui memory.
    // It starts at 10000, so the first frame takes all the room allowed and then measures itself.
    float& natural = ui.memory_get_or<float>(natural_id, 10000.0f);
    // Even in a short window the controls keep at least 60 pixels.
    const float room = std::max(avail.y - kResultsReserve, 60.0f);
    // The smaller of the natural height and the room, so the child shrinks to its content when it
    // fits.
    const float height = std::min(natural, room);
    // The 8-pixel scrollbar applies only to the controls child and is popped right after it.
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 8.0f);
    widgets::child(ui, "controls", ImVec2(avail.x, height), ImVec2(0, 0),
                   natural > room ? ImGuiWindowFlags_AlwaysVerticalScrollbar : ImGuiWindowFlags_NoScrollbar, [&] {
                       draw_controls(t, app, ui);
                       // Rounded up plus 2, and used only from the next frame on, so a height
                       // change such as opening Advanced takes effect one frame later.
                       natural = std::ceil(ImGui::GetCursorPosY()) + 2;
                   });
    ImGui::PopStyleVar();
    // The results take the space left below the controls.
    draw_results(ui, t, s, app.engine.has_value());
}

namespace {

void draw_controls(const Tokens& t, App& app, toolkit::Ui& ui) {
    SingleState& s = app.single;
    // Drawn top to bottom: languages and dpi, flag threshold, preset, then the collapsible
    // advanced knobs.
    language_row(t, app, ui);
    ui.add_space(4);
    flag_row(t, s, ui);
    ui.add_space(4);
    preset_row(t, s, ui);
    ui.add_space(4);
    {
        // A down arrow while open and a right arrow while closed; clicking the label toggles the
        // section.
        RichText arrow = text(fmt::format("{}  Advanced engine knobs", s.advanced_open ? "\u25BC" : "\u25B6"),
                              t.font_caption, t.text_muted);
        if (toolkit::label(ui, arrow, true).clicked) s.advanced_open = !s.advanced_open;
    }
    if (s.advanced_open) {
        ui.add_space(2);
        advanced(t, app, ui);
    }
}

}  // namespace

}  // namespace view_single
