// The per-frame update of the application, its central panel, and the
// folders of the engine's models.
#include "app/app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "app/footer.hpp"
#include "app/rail.hpp"
#include "app/core/tesseract_bundle.hpp"

namespace {

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t s = std::uint64_t(a) + b;
    return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : std::uint32_t(s);
}

}  // namespace

// ---------------------------------------------------------------------------
// Frame update

std::optional<std::filesystem::path> engine_model_folder(const App& app) {
    if (!app.engine) return std::nullopt;
    // The folder the engine reads its models from in this run; a
    // distribution install keeps it away from the executable.
    if (!app.engine->tessdata.empty()) return app.engine->tessdata;
    if (app.engine->exe_path.has_parent_path()) return app.engine->exe_path.parent_path() / "tessdata";
    return std::nullopt;
}

std::vector<std::filesystem::path> session_protected_paths(const App& app) {
    std::vector<std::filesystem::path> out;
    if (app.single.evidence) out.push_back(app.single.evidence->path);
    for (const BatchFile& f : app.batch.files) out.push_back(f.path);
    if (app.audit) out.push_back(app.audit->path());
    return out;
}

std::filesystem::path language_pack_folder(const App& app) {
    if (auto folder = engine_model_folder(app)) return *folder;
    if (auto bundled = tesseract_bundle::extracted_paths_if_present()) return bundled->tessdata;
    return ".";
}

void open_language_modal(App& app) { language_modal::open_window(app.language_modal, engine_model_folder(app)); }

namespace {

// Appends the language-pack window's audit events; without a log they go.
void log_pack_events(App& app, std::vector<AuditEvent> events) {
    if (!app.audit) return;
    for (auto& e : events) (void)app.audit->log(std::move(e));
}

}  // namespace

App::~App() {
    // Downloads still running are cancelled and every pack thread joined;
    // their last entries go into the log before it closes.
    log_pack_events(*this, language_modal::finish(language_modal, language_pack_folder(*this)));
}

void App::update(toolkit::Ui& ui) {
    // Before anything else: a downloaded model goes into place only here,
    // together with its entry, so no view of this frame or an earlier one
    // can start work with it before the entry is written. Whatever window
    // is open.
    log_pack_events(*this, language_modal::take_events(language_modal, language_pack_folder(*this)));

    // 1. The theme of this frame.
    theme::apply(ui, light_theme);
    const Tokens t = theme::tokens(light_theme);

    // 2. Worker results.
    take_renderer_start(*this);
    view_single::drain(*this, ui);
    take_opened(*this, ui);
    view_single::drain_images(*this, ui);
    view_batch::drain(*this, ui);

    // 3. About window (also collects its workers' results while closed).
    about::about_window(ui, about, t, kAppName, kProductId, kVersion);

    // 4. Engine window.
    if (engine_window_open) {
        ImGui::SetNextWindowSizeConstraints(ImVec2(520, 0), ImVec2(520, FLT_MAX));
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.4f), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
        ImGui::PushStyleColor(ImGuiCol_WindowBg, t.surface.to_vec4());
        ImGui::PushStyleColor(ImGuiCol_Border, t.border_strong.to_vec4());
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(18, 16));
        bool open = true;
        const bool visible = ImGui::Begin("OCR engine", &open,
                                          ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                              ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
        ImGui::PopStyleVar(3);
        ImGui::PopStyleColor(2);
        if (visible) draw_engine_window(engine, t, ui, engine_install_page);
        ImGui::End();
        if (!open) engine_window_open = false;
    }

    // 5. Footer.
    {
        std::string status_text;
        std::string second_text;
        FooterInfo info;
        switch (mode) {
            case Mode::Document: {
                status_text = single.status_line();
                if (single.current_page < single.pages.size()) {
                    const auto& page = single.pages[single.current_page];
                    if (page.result) {
                        second_text = fmt::format("{} lines, mean conf {:.0f}%", page.result->lines.size(),
                                                  page.result->mean_confidence);
                        info.second = second_text;
                    }
                }
                break;
            }
            case Mode::Batch: {
                status_text = batch.status_line();
                if (auto hint = batch.hint_line()) {
                    second_text = std::move(*hint);
                    info.second = second_text;
                }
                break;
            }
            case Mode::Home:
            case Mode::Export:
                status_text = status;
                if (engine) info.second = engine_status;
                break;
        }
        info.status = status_text;
        if (audit_unsigned) info.audit_unsigned = *audit_unsigned;
        info.engine_found = engine.has_value();
        info.dark = !light_theme;
        const FooterOutput out = footer::draw_footer(ui, t, info);
        if (out.open_engine_window) engine_window_open = true;
        if (out.toggle_theme) light_theme = !light_theme;
    }

    // 6. Rail.
    {
        RailInfo info;
        info.batch_files = std::uint32_t(std::min<std::size_t>(batch.files.size(), std::numeric_limits<std::uint32_t>::max()));
        std::uint32_t done = 0;
        for (const auto& p : single.pages)
            if (p.status.kind == PageStatus::Kind::Done) done = saturating_add(done, 1);
        info.exportable = saturating_add(done, batch.pages_ocrd);
        info.mode = mode;
        info.doc_loaded = single.evidence.has_value() && single.page_count != 0;
        const RailOutput out = rail::draw_rail(ui, t, rail_pinned, rail_hover, info);
        if (out.open_file) handle_open_file(*this, ui);
        if (out.open_folder) handle_open_folder(*this, ui);
        if (out.goto_) {
            mode = *out.goto_;
            return_to.reset();
        }
        if (out.open_about) about.open = true;
    }

    // 7. Central panel.
    {
        toolkit::Frame f;
        f.fill = t.bg;
        const toolkit::Rect area{ui.available_min(), ui.available_max()};
        toolkit::central_panel(ui, f, [&] { draw_central(area, t, *this, ui); });
    }

    // 8. Language-pack window.
    if (language_modal.open)
        log_pack_events(*this, language_modal::show(ui, language_modal, language_pack_folder(*this)));

    // 9. After the first frame the other sizes are baked for the next one.
    if (!fonts_complete) {
        fonts_complete = true;
        theme::install_fonts(ui);
    }
}

// ---------------------------------------------------------------------------
// Central panel

void draw_central(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui) {
    switch (app.mode) {
        case Mode::Document: view_single::draw(area, t, app, ui); break;
        case Mode::Batch: view_batch::draw(area, t, app, ui); break;
        case Mode::Export: view_export::draw(area, t, app, ui); break;
        case Mode::Home:
            ui.add_space(48);
            draw_home(area, t, app, ui);
            handle_dropped_files(app, ui);
            break;
    }
}
