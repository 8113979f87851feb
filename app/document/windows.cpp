// The bodies of the "Document metadata", "Embedded objects" and "Detected
// tables" windows.

#include <fmt/format.h>
#include <imgui_internal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>

#include "app/app.hpp"
#include "app/core/tables.hpp"
#include "app/document/document_view.hpp"
#include "app/document/widgets.hpp"
#include "app/export/writers.hpp"
#include "base/dbg_log.hpp"
#include "base/text_util.hpp"

namespace view_single {

using toolkit::RichText;
using toolkit::Stroke;
using widgets::text;

namespace {

// Caption-size muted text wrapped at the full available width.
void muted(toolkit::Ui& ui, const Tokens& t, std::string_view s, bool mono = false) {
    widgets::wrapped_text(ui, s, t.font_caption, t.text_muted, ImGui::GetContentRegionAvail().x, mono);
}

// A single caption label in the faint colour that never wraps. Every caller here passes a fixed
// string.
void faint(toolkit::Ui& ui, const Tokens& t, std::string_view s, bool italic = false) {
    RichText rt = text(s, t.font_caption, t.text_faint);
    if (italic) rt.make_italic();
    toolkit::label(ui, rt);
}

// The rest of the window as a vertical scroll area.
void fill_scroll(toolkit::Ui& ui, const char* id, const std::function<void()>& body) {
    // Takes all of the remaining width and height, with no padding and never less than one pixel
    // on either axis.
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    widgets::child(ui, id, ImVec2(std::max(avail.x, 1.0f), std::max(avail.y, 1.0f)), ImVec2(0, 0),
                   ImGuiWindowFlags_None, body);
}

// The bold "key:" label is followed by the value, which wraps in the room to its right. That room
// is the content region's right edge in screen coordinates minus the key's right edge minus the
// 6-pixel gap, never less than 40.
void field_row(toolkit::Ui& ui, const Tokens& t, const MetadataField& f) {
    auto row = toolkit::Layout::left_to_right(ui, 0, false, 6);
    RichText key = text(one_line(f.key) + ":", t.font_body, t.text);
    key.make_bold();
    const toolkit::Response k = toolkit::label(ui, key);
    const float left = ImGui::GetContentRegionMax().x + ImGui::GetWindowPos().x - k.max.x - 6;
    widgets::wrapped_text(ui, one_line(f.value), t.font_body, t.text_muted, std::max(left, 40.0f), false);
}

void xmp_box(toolkit::Ui& ui, const Tokens& t, const std::string& packet) {
    // The box height comes from the line count, with room for at least 10 lines. Each line takes
    // the monospace font size plus 1, and 10 is added. With 3 lines at size 14, the height is
    // 10*15+10 = 160.
    const std::string shown = multi_line(packet);
    const float line_h = ui.font(toolkit::FontId{t.font_body, toolkit::FontFamily::monospace()})->FontSize;
    const auto lines = float(std::count(shown.begin(), shown.end(), '\n') + 1);
    const float h = std::max(10.0f, lines) * (line_h + 1) + 10;
    widgets::copy_box(ui, t, "##xmp", shown, ImVec2(ImGui::GetContentRegionAvail().x, h));
}

}  // namespace

// ---------------------------------------------------------------------------
// Metadata

void draw_metadata_window(toolkit::Ui& ui, const Tokens& t, const SingleState& s) {
    // The evidence block is drawn above the scroll area only when evidence is set.
    if (s.evidence) {
        const VerifiedEvidence& ev = *s.evidence;
        components::section_title(ui, t, "EVIDENCE");
        widgets::wrapped_text(ui, text_util::display(ev.path), t.font_body, t.text, ImGui::GetContentRegionAvail().x,
                              false);
        muted(ui, t, fmt::format("SHA-256: {}", ev.sha256_hex), true);
        muted(ui, t, fmt::format("Size: {} bytes  \u00B7  Verified at unix-ms {}", ev.size_bytes, ev.opened_at_unix_ms));
        ui.add_space(t.space_md);
    }
    // Everything below the evidence block scrolls.
    fill_scroll(ui, "metadata-scroll", [&] {
        const FileMetadata* m = s.metadata ? &*s.metadata : nullptr;
        // Image metadata is checked first. PDF metadata is used only when there is no image
        // metadata.
        if (const ImageMetadata* img = m ? m->image() : nullptr) {
            components::section_title(ui, t, "IMAGE");
            ui.add_space(2 - t.space_xs);
            // Dimensions are shown only when both width and height are present.
            const std::string dims = img->width && img->height ? fmt::format("{} x {} px", *img->width, *img->height)
                                                               : std::string("unknown dimensions");
            muted(ui, t, fmt::format("Dimensions: {}  \u00B7  Colour: {}", dims,
                                     img->color_type ? one_line(*img->color_type) : std::string("?")));
            if (!img->exif.empty()) {
                ui.add_space(12);
                components::section_title(ui, t, "EXIF");
                for (const auto& f : img->exif) field_row(ui, t, f);
            } else {
                ui.add_space(t.space_sm);
                faint(ui, t, "No EXIF block present.");
            }
        } else if (const PdfMetadata* pdf = m ? m->pdf() : nullptr) {
            components::section_title(ui, t, "PDF DOCUMENT");
            ui.add_space(2 - t.space_xs);
            // Shows "?" when the version is missing or empty.
            const std::string version =
                pdf->pdf_version && !pdf->pdf_version->empty() ? one_line(*pdf->pdf_version) : std::string("?");
            muted(ui, t, fmt::format("PDF version: {}  \u00B7  Pages: {}  \u00B7  Encrypted: {}  \u00B7  Linearized: {}",
                                     version, pdf->page_count, pdf->encrypted, pdf->linearized));
            // The trailer ID section appears when either ID is present.
            if (pdf->id_original || pdf->id_modified) {
                ui.add_space(8);
                components::section_title(ui, t, "TRAILER ID");
                if (pdf->id_original) muted(ui, t, fmt::format("Original:  {}", one_line(*pdf->id_original)), true);
                if (pdf->id_modified) muted(ui, t, fmt::format("Modified:  {}", one_line(*pdf->id_modified)), true);
            }
            if (!pdf->info.empty()) {
                ui.add_space(12);
                components::section_title(ui, t, "INFO DICTIONARY");
                for (const auto& f : pdf->info) field_row(ui, t, f);
            }
            if (pdf->xmp_raw) {
                ui.add_space(12);
                components::section_title(ui, t, "XMP METADATA");
                xmp_box(ui, t, *pdf->xmp_raw);
            }
        } else {
            faint(ui, t, "No metadata available for this file.");
        }
    });
}

// ---------------------------------------------------------------------------
// Embedded objects

namespace {

// One card; returns whether its button was clicked.
bool embedded_card(toolkit::Ui& ui, const Tokens& t, const EmbeddedEntry& e, std::size_t index, float width) {
    const EmbeddedObject& o = e.object;
    bool clicked = false;
    toolkit::Frame f;
    f.fill = t.bg_alt;
    f.stroke = Stroke{1, t.border};
    f.rounding = 4;
    f.inner_margin = toolkit::Margin{10, 10, 8, 8};
    // The card's content width is its width minus the 10+10 horizontal margin, never less than 40.
    const float inner = std::max(width - 20, 40.0f);
    toolkit::frame(ui, f, [&] {
        const char* badge = "???";
        Color32 badge_color = t.warning;
        if (o.kind == EmbeddedKind::Image) badge = "IMG", badge_color = t.info;
        if (o.kind == EmbeddedKind::Attachment) badge = "ATT", badge_color = t.accent;
        {
            const float left = ImGui::GetCursorScreenPos().x;
            auto row = toolkit::Layout::left_to_right(ui, 18, true, 0);
            RichText b = text(badge, t.font_caption, badge_color);
            b.monospace().make_bold();
            toolkit::label(ui, b);
            ui.add_space(8);
            // The label is clipped to inner-80, which leaves room for the badge and the status
            // glyph.
            widgets::clipped_label(ui, o.label, t.font_body, t.text, inner - 80, false, true);
            // The status glyph at the right end of the row.
            const float glyph_w = toolkit::layout_text(ui, text("\u25CF", 11, t.text)).size.x;
            // Moves the glyph to the right end of the row. The space is the row's left plus inner,
            // minus the glyph width, minus the last item's right edge, never negative.
            ui.add_space(std::max(0.0f, left + inner - glyph_w - ImGui::GetItemRectMax().x));
            draw_status_icon(ui, t, e.status);
        }
        // page_index counts from 0 but is shown from 1. It is widened to 64 bits before adding 1.
        const std::string where = o.page_index ? fmt::format("page {}", std::uint64_t(*o.page_index) + 1)
                                               : std::string("document-level");
        muted(ui, t, fmt::format("{}  \u00B7  {} bytes  \u00B7  {}", where, o.size_bytes, one_line(o.media_type)));
        if (!o.sha256.empty()) {
            RichText sha = text(fmt::format("sha256: {}", one_line(o.sha256)), t.font_caption, t.text_faint);
            sha.monospace();
            toolkit::label(ui, sha);
        }
        if (o.kind == EmbeddedKind::Image && o.bytes.size() != 0) {
            // "Re-OCR" once there is a result, "OCR'ing..." while running, and "OCR this"
            // otherwise. A click counts with any of these labels.
            const char* label = e.result ? "Re-OCR"
                                : e.status.kind == PageStatus::Kind::Running ? "OCR'ing..."
                                                                              : "OCR this";
            if (components::tiny_button(ui, t, label).clicked) {
                dbg_logf("embedded OCR-this clicked idx={} label={} bytes={}", index, label, o.bytes.size());
                clicked = true;
            }
        }
        if (e.result) {
            ui.add_space(4);
            muted(ui, t, fmt::format("{} lines  \u00B7  mean conf {:.0f}%", e.result->lines.size(),
                                     double(e.result->mean_confidence)));
            const std::string body = multi_line(text_util::trim(e.result->plain_text));
            if (!body.empty()) {
                ui.add_space(4);
                toolkit::Frame box;
                box.fill = t.bg;
                box.stroke = Stroke{1, t.border};
                box.rounding = 3;
                box.inner_margin = toolkit::Margin{8, 8, 6, 6};
                toolkit::frame(ui, box, [&] {
                    // The wrap is the card width minus the box's 8+8 margins. The child is as tall
                    // as the wrapped text, up to 160. When the text is taller, 14 pixels are left
                    // for the scroll bar. With h = 300, the child is 160 high and the text wraps
                    // at wrap-14.
                    const float wrap = inner - 16;
                    ImFont* font = ui.font(toolkit::FontId{t.font_caption, toolkit::FontFamily::monospace()});
                    const float h = font->CalcTextSizeA(t.font_caption, FLT_MAX, wrap, body.data(),
                                                        body.data() + body.size()).y;
                    widgets::child(ui, fmt::format("emb-text-{}", index).c_str(), ImVec2(wrap, std::min(h + 2, 160.0f)),
                                   ImVec2(0, 0), ImGuiWindowFlags_None, [&] {
                                       widgets::wrapped_text(ui, body, t.font_caption, t.text,
                                                             wrap - (h + 2 > 160 ? 14 : 0), true);
                                   });
                });
            } else {
                ui.add_space(2);
                faint(ui, t, "(no text recognized)", true);
            }
        }
        // Holds the frame at the full inner width, so every card has the same width whatever its
        // content.
        ImGui::Dummy(ImVec2(inner, 0));
    });
    return clicked;
}

}  // namespace

void draw_embedded_window(toolkit::Ui& ui, const Tokens& t, App& app) {
    SingleState& s = app.single;
    if (s.embedded.empty()) {
        faint(ui, t, "No embedded objects found in this document.");
        return;
    }
    components::section_title(ui, t, "PARENT SHA-256");
    // Shows an empty line when no evidence is set.
    muted(ui, t, s.evidence ? s.evidence->sha256_hex : std::string(), true);
    ui.add_space(12);
    RichText count = text(fmt::format("{} CHILD OBJECTS", s.embedded.size()), t.font_caption, t.accent);
    count.make_bold();
    toolkit::label(ui, count);
    ui.add_space(4);
    // Clicks are collected while the cards are drawn, and OCR starts only after the scroll area
    // has closed. If several cards are clicked in one frame, the last one wins.
    std::optional<std::uint32_t> request;
    fill_scroll(ui, "embedded-scroll", [&] {
        const float width = ImGui::GetContentRegionAvail().x - 2;
        for (std::size_t i = 0; i < s.embedded.size(); ++i) {
            // Each card gets its own ID scope, so cards with identical button labels do not clash.
            ImGui::PushID(int(i));
            if (embedded_card(ui, t, s.embedded[i], i, width)) request = std::uint32_t(i);
            ImGui::PopID();
            ui.add_space(4);
        }
    });
    if (request) spawn_ocr(app, ui, {}, {*request});
}

// ---------------------------------------------------------------------------
// Detected tables

void save_table_csv(App& app, const std::filesystem::path& target, std::string_view csv) {
    // Never the session's evidence or a file the program keeps.
    const auto failed = [&](std::string line) {
        // On every failure the success line is cleared, and the same message goes to both the
        // status and the error.
        app.single.table_save_result.reset();
        app.status = line;
        app.single.table_save_error = std::move(line);
    };
    Result<void> written = view_export::replace_file(target, csv);
    if (!written) {
        dbg_logf("save table csv failed: {}", written.error().full());
        failed(fmt::format("CSV failed: {}", written.error().shown()));
        return;
    }
    // The file is hashed only after a successful write. A hashing failure is reported even though
    // the CSV is already on disk.
    auto artifact = OutputArtifact::hash_now(target, "csv");
    if (!artifact) {
        failed(fmt::format("CSV wrote, but post-write hashing failed: {}", artifact.error().outermost()));
        return;
    }
    // Success clears the error, so at most one of result and error is set after this function.
    app.single.table_save_error.reset();
    app.single.table_save_result = fmt::format("CSV -> {} ({} KB, sha256 {})", text_util::display(target),
                                               view_export::size_kb(artifact->size_bytes),
                                               view_export::short_sha(artifact->sha256_hex));
    app.status = *app.single.table_save_result;
}

void draw_tables_window(toolkit::Ui& ui, const std::vector<PageEntry>& pages, const Tokens& t, App& app) {
    // With no tables at all, only a hint is drawn and nothing else.
    const std::size_t total = table_count(pages);
    if (total == 0) {
        widgets::wrapped_text(ui,
                              "No tables detected. Run OCR (or load a PDF with a text layer) and we'll try to find "
                              "aligned-column regions.",
                              t.font_caption, t.text_faint, ImGui::GetContentRegionAvail().x, false);
        return;
    }
    toolkit::label(ui, text(fmt::format("{} table(s) detected across this document", total), t.font_caption, t.text));
    if (app.single.table_save_result)
        widgets::wrapped_text(ui, *app.single.table_save_result, t.font_caption, t.success,
                              ImGui::GetContentRegionAvail().x, false);
    if (app.single.table_save_error)
        widgets::wrapped_text(ui, *app.single.table_save_error, t.font_caption, t.danger,
                              ImGui::GetContentRegionAvail().x, false);
    ui.add_space(t.space_md);
    // Copy and save requests are collected during drawing and carried out after the scroll area
    // has closed.
    std::optional<std::string> copy;
    std::optional<std::pair<std::string, std::string>> save;
    fill_scroll(ui, "tables-scroll", [&] {
        const float width = ImGui::GetContentRegionAvail().x - 2;
        for (std::size_t p = 0; p < pages.size(); ++p) {
            for (std::size_t k = 0; k < pages[p].tables.size(); ++k) {
                const DetectedTable& table = pages[p].tables[k];
                std::size_t cols = 0;
                // Rows can differ in length, so the column count is taken from the longest row.
                for (const auto& row : table.cells) cols = std::max(cols, row.size());
                ImGui::PushID(int(p));
                ImGui::PushID(int(k));
                RichText head = text(fmt::format("PAGE {}  \u00B7  TABLE {}  \u00B7  {} \u00D7 {}", p + 1, k + 1,
                                                 table.cells.size(), cols),
                                     t.font_caption, t.accent);
                head.make_strong().make_bold();
                toolkit::label(ui, head);
                RichText sha = text(fmt::format("sha256: {}", table.sha256_hex), t.font_caption, t.text_faint);
                sha.monospace();
                toolkit::label(ui, sha);
                ui.add_space(t.space_xs);
                toolkit::Frame grid;
                grid.fill = t.bg_alt;
                grid.stroke = Stroke{1, t.border};
                grid.rounding = 0;
                grid.inner_margin = toolkit::Margin::same(6);
                toolkit::frame(ui, grid, [&] {
                    // The frame's 6-pixel margin on each side is subtracted.
                    const float inner = width - 12;
                    for (const auto& row : table.cells) {
                        const float left = ImGui::GetCursorScreenPos().x;
                        auto line = toolkit::Layout::left_to_right(ui, 0, false, 0);
                        for (const auto& cell : row) {
                            // Each cell is clipped to the room left on its row. Once less than 8
                            // pixels remain, the row's remaining cells are not shown.
                            const float room = left + inner - ImGui::GetCursorScreenPos().x;
                            if (room < 8) break;
                            widgets::clipped_label(ui, cell, t.font_caption, t.text, room);
                            ui.add_space(t.space_md);
                        }
                    }
                    ImGui::Dummy(ImVec2(inner, 0));
                });
                ui.add_space(t.space_xs);
                // The CSV is rebuilt every frame for every table, whether or not a button is
                // clicked.
                const std::string csv = tables::to_csv(table);
                {
                    auto buttons = toolkit::Layout::left_to_right(ui, 22, true, 6);
                    if (components::tiny_button(ui, t, "Copy as CSV").clicked) copy = csv;
                    if (components::tiny_button(ui, t, "Save .csv...").clicked)
                        save = std::make_pair(csv, fmt::format("table-p{}-t{}.csv", p + 1, k + 1));
                }
                ui.add_space(t.space_md);
                ImGui::PopID();
                ImGui::PopID();
            }
        }
    });
    if (copy) ui.platform().set_clipboard_text(*copy);
    if (save) {
        // Without a usable dialog, the request ends with an error message and nothing is written.
        if (!app.dialogs || !app.dialogs->available()) {
            app.single.table_save_result.reset();
            app.single.table_save_error = fmt::format("CSV failed: {}", view_export::kNoDialog);
            app.status = *app.single.table_save_error;
            return;
        }
        const auto path = app.dialogs->save_file("Save table as CSV", dialogs::FileFilter{"CSV", {"csv"}}, save->second);
        // A cancelled dialog returns no path, and nothing happens.
        if (path) save_table_csv(app, *path, save->first);
    }
}

}  // namespace view_single
