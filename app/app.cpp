#include "app/app.hpp"

#include <GLFW/glfw3.h>
#include <fmt/format.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <system_error>
#include <thread>

#include "ui/components.hpp"
#include "base/config_dir.hpp"
#include "base/dbg_log.hpp"
#include "app/footer.hpp"
#include "base/installation.hpp"
#include "app/rail.hpp"
#include "app/core/tesseract_bundle.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "base/text_util.hpp"

// ---------------------------------------------------------------------------
// Mode

namespace mode {

std::string_view label(Mode m) {
    switch (m) {
        case Mode::Home: return "Home";
        case Mode::Document: return "Document";
        case Mode::Batch: return "Batch";
        case Mode::Export: return "Export";
    }
    return "Home";
}

std::uint8_t to_byte(std::optional<Mode> m) { return m ? static_cast<std::uint8_t>(*m) : 4; }

std::optional<Mode> from_byte(std::uint8_t b) {
    if (b > 3) return std::nullopt;
    return static_cast<Mode>(b);
}

}  // namespace mode

// ---------------------------------------------------------------------------
// Dropped files of the frame

namespace {

ImGuiID drops_id() { return ImHashStr("##torvanel.frame_drops"); }

constexpr const char* kGlyphOpenFile = "\xee\x88\xb6";    // U+E236
constexpr const char* kGlyphOpenFolder = "\xee\x89\x96";  // U+E256

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
    const std::uint64_t s = std::uint64_t(a) + b;
    return s > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : std::uint32_t(s);
}

}  // namespace

void set_frame_drops(toolkit::Ui& ui, std::vector<DroppedFile> drops) {
    ui.memory_insert(drops_id(), std::move(drops));
}

std::vector<DroppedFile> take_frame_drops(toolkit::Ui& ui) {
    std::vector<DroppedFile> out;
    if (auto* v = ui.memory_get<std::vector<DroppedFile>>(drops_id())) out = std::move(*v);
    ui.memory_remove(drops_id());
    return out;
}

// ---------------------------------------------------------------------------
// Start-up

namespace {

// What no save may replace besides the evidence (kept as it is read) and the
// audit log's files (kept by the logger): the session's names, the debug
// log, the settings and diagnostics files, the models and their record.
void keep_program_files(App& app) {
    kept_files::Registry& kept = kept_files::session();
    app.kept_names = kept.add_source([a = &app] { return session_protected_paths(*a); });
    kept.keep_name(dbg_log_path());
    kept.keep_name(torvanel_config_dir() / "settings.ini");
    kept.keep_name(torvanel_config_dir() / "diagnostics.log");
    std::vector<std::filesystem::path> models{language_pack_folder(app)};
    if (auto folder = engine_model_folder(app)) models.push_back(*folder);
    for (const auto& folder : models) {
        if (folder == ".") continue;  // no model folder in this run
        kept.keep_names(folder, "", ".traineddata");
        kept.keep_name(folder / ".torvanel-installed.json");
    }
}

}  // namespace

std::unique_ptr<App> App::create(toolkit::Ui& ui, const toolkit::Storage* storage) {
    auto app = std::make_unique<App>();
    app->light_theme = theme::load(storage);
    theme::install_start_fonts(ui);
    theme::apply(ui, app->light_theme);
    // The font atlas is baked while the engine is searched for: nothing
    // below touches the GUI context until the thread is joined.
    std::jthread fonts;
    if (ui.fonts_dirty()) fonts = std::jthread([&ui] { ui.build_fonts(); });
    app->about = AboutState::make_default();
    app->status = "Ready.";
    app->engine_status = "OCR engine: searching...";
    app->single = SingleState::make_default();
    app->batch = BatchState::make_default();
    app->export_ = ExportState{};
    app->language_modal = LanguageModalState::make();
    if (storage) {
        const auto pinned = storage->get_string(kRailPinnedKey);
        app->rail_pinned = pinned && (*pinned == "1" || *pinned == "true");
    }
    app->dialogs = std::make_shared<dialogs::GtkDialogs>();

    const installation::Settings settings = installation::load();
    app->engine_install_page = settings.engine_install_page;

    app->engine = tesseract_subprocess::discover();
    // Models this user cannot write beside the engine: the run reads and
    // installs them in the engine copy's folder instead.
    if (app->engine) tesseract_subprocess::settle_model_folder(*app->engine);
    // Once discovery is over the note names what was found.
    if (app->engine) app->engine_status = fmt::format("OCR engine: {}", app->engine->name);

    if (auto pdfium = pdf_render::init_pdfium()) {
        app->pdfium = std::move(*pdfium);
    } else {
        app->engine_status = fmt::format("pdfium init failed: {}", pdfium.error().outermost());
    }

    if (auto logger = audit_log::Logger::open()) {
        audit_log::install_signing_key(*logger, settings);
        AuditEvent start = audit_log::session_start(app->engine);
        if (auto* s = std::get_if<AuditEvent::SessionStart>(&start.value)) {
            s->product_id = kProductId;
            s->version = kVersion;
        }
        if (auto r = logger->log(std::move(start)); !r) dbg_logf("session_start write failed: {}", r.error().full());
        app->audit = std::move(*logger);
    } else {
        app->audit_error = fmt::format("audit log unavailable: {}", logger.error().full());
        dbg_logf("audit log open failed: {}", logger.error().full());
    }
    keep_program_files(*app);
    if (fonts.joinable()) fonts.join();
    return app;
}

void App::save(toolkit::Storage& storage) const {
    theme::save(storage, light_theme);
    storage.set_string(kRailPinnedKey, rail_pinned ? "true" : "false");
}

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

void App::update(toolkit::Ui& ui) {
    // 1. The theme of this frame.
    theme::apply(ui, light_theme);
    const Tokens t = theme::tokens(light_theme);

    // 2. Worker results.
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
    if (language_modal.open) {
        const std::filesystem::path folder = language_pack_folder(*this);
        std::vector<AuditEvent> events = language_modal::show(ui, language_modal, folder);
        if (audit) {
            for (auto& e : events) (void)audit->log(std::move(e));
        }
    }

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

namespace {

// A label centred horizontally in [left, right] at the cursor's height.
toolkit::Response centered_label(toolkit::Ui& ui, const toolkit::RichText& text, float left, float right) {
    const toolkit::Galley g = toolkit::layout_text(ui, text);
    const float x = left + std::max(0.0f, (right - left - g.size.x) * 0.5f);
    ImGui::SetCursorScreenPos(ImVec2(x, ImGui::GetCursorScreenPos().y));
    return toolkit::label(ui, text);
}

}  // namespace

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
        ImGui::SetCursorScreenPos(ImVec2(left, ImGui::GetCursorScreenPos().y));
        const float avail = right - left;
        toolkit::Layout row = toolkit::Layout::left_to_right(ui, 0.0f, true);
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
    if (app.audit_error) {
        ui.add_space(4);
        toolkit::RichText err(*app.audit_error);
        err.with_size(t.font_body).with_color(t.warning);
        centered_label(ui, err, left, right);
    }

    if (open_file) handle_open_file(app, ui);
    if (open_dir) handle_open_folder(app, ui);
}

void draw_engine_window(const std::optional<EngineDescriptor>& engine, const Tokens& t, toolkit::Ui& ui,
                        const std::string& install_page) {
    auto text = [&](std::string s, float size, Color32 c, bool bold = false) {
        toolkit::RichText rt(std::move(s));
        rt.with_size(size).with_color(c);
        if (bold) rt.make_bold();
        toolkit::label(ui, rt);
    };
    if (engine) {
        text("ENGINE DETECTED", 11, t.accent, true);
        ui.add_space(6);
        // The name already ends in the version.
        text(engine->name, 13, t.text, true);
        text(fmt::format("Path: {}", text_util::display(engine->exe_path)), 11, t.text_muted);
        ui.add_space(4);
        text(fmt::format("{} language pack(s) available", engine->languages.size()), 11, t.text_muted);
        return;
    }
    text("ENGINE NOT FOUND", 11, t.warning, true);
    ui.add_space(6);
    for (const char* line : {"Text recognition needs the Tesseract 5 command-line engine.",
                             "Install it with the system's package manager (tesseract-ocr and a",
                             "language model such as tesseract-ocr-eng), or point TESSERACT_PATH",
                             "at a tesseract executable."})
        text(line, 12, t.text);
    ui.add_space(10);
    toolkit::RichText label("Open install page");
    label.with_size(t.font_button).make_bold().with_color(Color32::black());
    toolkit::ButtonLook look;
    look.fill = t.accent;
    look.rounding = 6;
    look.min_size = ImVec2(180, 32);
    if (toolkit::button(ui, label, look).clicked) ui.platform().open_url(install_page);
    ui.add_space(6);
    text("After installing, restart Torvanel OCR Reader so the engine is re-discovered.", 11, t.text_muted);
}

void handle_dropped_files(App& app, toolkit::Ui& ui) {
    std::optional<std::filesystem::path> first;
    {
        std::vector<DroppedFile> drops = take_frame_drops(ui);
        for (auto& d : drops) {
            if (d.path) {
                first = std::move(d.path);
                break;
            }
        }
    }
    if (first) open_path(app, ui, std::move(*first));
}

// ---------------------------------------------------------------------------
// Opening files and folders

std::vector<dialogs::FileFilter> open_file_filters() {
    return {
        {"PDF + images", {"pdf", "png", "jpg", "jpeg", "tif", "tiff", "bmp"}},
        {"PDF", {"pdf"}},
        {"Image", {"png", "jpg", "jpeg", "tif", "tiff", "bmp"}},
    };
}

void open_path(App& app, toolkit::Ui& ui, std::filesystem::path path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        open_folder(app, ui, std::move(path));
        return;
    }
    const std::string shown = text_util::display(path);
    const std::uint64_t ticket = view_single::workers(app, ui).open(path);
    app.opening = App::Opening{ticket, std::move(path), std::nullopt};
    app.status = fmt::format("Opening {}...", shown);
    app.open_notice = app.status;
    ui.request_repaint();
}

void take_opened(App& app, toolkit::Ui& ui) {
    if (!app.doc_workers) return;
    while (auto answer = app.doc_workers->take_open()) {
        // A later open superseded this one.
        if (!app.opening || app.opening->ticket != answer->ticket) continue;
        std::optional<view_batch::Handover> handover = std::move(app.opening->handover);
        app.opening.reset();
        if (handover) {
            view_batch::finish_handover(app, ui, std::move(*answer), std::move(*handover));
            continue;
        }
        const std::string shown = text_util::display(answer->path);
        if (!answer->loaded) {
            app.status = fmt::format("Could not open {}: {}", shown, answer->loaded.error().shown());
            app.open_notice = app.status;
            dbg_logf("open_path failed: {}: {}", shown, answer->loaded.error().full());
            ui.request_repaint();
            continue;
        }
        view_single::install_document(app, std::move(*answer->loaded));
        app.open_notice.reset();
        app.mode = Mode::Document;
        app.status = fmt::format("Opened {}", shown);
        if (app.single.evidence && app.audit) {
            const VerifiedEvidence& ev = *app.single.evidence;
            AuditEvent::EvidenceVerified verified{shown, ev.sha256_hex, ev.size_bytes,
                                                 std::string(evidence::kind_as_str(ev.kind))};
            (void)app.audit->log(std::move(verified));
            AuditEvent::FileOpened opened{shown, ev.sha256_hex};
            (void)app.audit->log(std::move(opened));
        }
        ui.request_repaint();
    }
}

void open_folder(App& app, toolkit::Ui& ui, std::filesystem::path folder) {
    const std::string shown = text_util::display(folder);
    // Workers of a running batch name files by index: the run is closed in
    // the log, with what it had sent, before the new folder's entries.
    if (app.batch.running) {
        view_batch::abandon_run(app);
        dbg_log("open_folder: batch in progress cancelled for the new folder");
    }
    const std::uint32_t n = view_batch::load_folder(app, folder);
    app.mode = Mode::Batch;
    app.status = fmt::format("Queued {} files from {}", n, shown);
    if (app.audit) (void)app.audit->log(AuditEvent::FolderOpened{shown, n});
    ui.request_repaint();
}

void handle_open_file(App& app, toolkit::Ui& ui) {
    if (!app.dialogs) return;
    auto chosen = app.dialogs->pick_file("Open file for OCR", open_file_filters());
    if (chosen) open_path(app, ui, std::move(*chosen));
}

void handle_open_folder(App& app, toolkit::Ui& ui) {
    if (!app.dialogs) return;
    auto chosen = app.dialogs->pick_folder("Open folder for batch OCR");
    if (chosen) open_folder(app, ui, std::move(*chosen));
}

// ---------------------------------------------------------------------------
// Window runner

namespace {

struct RunnerInput {
    std::atomic<bool> input{false};
    std::atomic<bool> damaged{false};  // the window's picture must be drawn again
    std::vector<DroppedFile> drops;
};
RunnerInput* g_input = nullptr;

void mark_input() {
    if (g_input) g_input->input = true;
}

void on_cursor(GLFWwindow*, double, double) { mark_input(); }
void on_button(GLFWwindow*, int, int, int) { mark_input(); }
void on_scroll(GLFWwindow*, double, double) { mark_input(); }
void on_key(GLFWwindow*, int, int, int, int) { mark_input(); }
void on_char(GLFWwindow*, unsigned int) { mark_input(); }
void on_enter(GLFWwindow*, int) { mark_input(); }
void on_focus(GLFWwindow*, int) { mark_input(); }
void mark_damaged() {
    if (!g_input) return;
    g_input->damaged = true;
    g_input->input = true;
}

void on_size(GLFWwindow*, int, int) { mark_damaged(); }
void on_refresh(GLFWwindow*) { mark_damaged(); }
void on_drop(GLFWwindow*, int count, const char** paths) {
    if (!g_input) return;
    for (int i = 0; i < count; ++i) {
        DroppedFile d;
        if (paths[i] && *paths[i]) d.path = std::filesystem::path(paths[i]);
        g_input->drops.push_back(std::move(d));
    }
    g_input->input = true;
}

std::string glfw_error_text() {
    const char* desc = nullptr;
    const int code = glfwGetError(&desc);
    return fmt::format("{} (GLFW error {:#x})", desc ? desc : "unknown error", code);
}

}  // namespace

Result<void> run_native(const std::string& app_name, const WindowOptions& options,
                        const std::function<std::unique_ptr<App>(toolkit::Ui&, const toolkit::Storage*)>& create) {
    if (!glfwInit()) return fail(fmt::format("GLFW initialisation failed: {}", glfw_error_text()));
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, app_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_name.c_str());
    GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!window) {
        Error e(fmt::format("could not create the window: {}", glfw_error_text()));
        glfwTerminate();
        return std::unexpected(std::move(e));
    }
    glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (options.icon && !options.icon->rgba.empty()) {
        GLFWimage img;
        img.width = int(options.icon->width);
        img.height = int(options.icon->height);
        img.pixels = const_cast<unsigned char*>(options.icon->rgba.data());
        glfwSetWindowIcon(window, 1, &img);
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);

    RunnerInput input;
    g_input = &input;
    // Installed before ImGui's, which chains to them.
    glfwSetCursorPosCallback(window, on_cursor);
    glfwSetMouseButtonCallback(window, on_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetCursorEnterCallback(window, on_enter);
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetFramebufferSizeCallback(window, on_size);
    glfwSetWindowRefreshCallback(window, on_refresh);
    glfwSetDropCallback(window, on_drop);

    ImGuiContext* ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no persistent storage
    io.LogFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");

    Result<void> outcome;
    {
        toolkit::GlfwPlatform platform(window);
        toolkit::Ui ui(platform);
        // The runner offers no storage: every run starts dark and unpinned.
        std::unique_ptr<App> app = create(ui, nullptr);
        // Set only now: the creator may bake the atlas off the UI thread,
        // and the renderer uploads it at its first frame.
        ui.set_atlas_uploader(toolkit::upload_atlas_opengl3);
        if (ui.fonts_dirty()) ui.build_fonts();

        int settle = 3;  // frames still to draw after input
        bool first = true;
        toolkit::PresentCheck present;
        toolkit::FramePacer pacer;
        while (!glfwWindowShouldClose(window)) {
            if (!first && settle == 0 && !ui.fonts_dirty()) platform.wait_events();
            else glfwPollEvents();
            first = false;
            if (glfwWindowShouldClose(window)) break;
            // Frames come at 60 a second at most; input meanwhile is queued.
            for (auto w = pacer.wait(toolkit::FramePacer::Clock::now());
                 w > toolkit::FramePacer::Clock::duration::zero() && !glfwWindowShouldClose(window);
                 w = pacer.wait(toolkit::FramePacer::Clock::now()))
                glfwWaitEventsTimeout(std::chrono::duration<double>(w).count());
            if (glfwWindowShouldClose(window)) break;

            const auto now = toolkit::Repaint::Clock::now();
            const bool due = platform.repaint().take_due(now);
            const bool had_input = input.input.exchange(false);
            if (had_input) settle = 3;
            if (!had_input && !due && settle == 0 && !ui.fonts_dirty()) continue;
            if (settle > 0) --settle;
            pacer.started(toolkit::FramePacer::Clock::now());

            set_frame_drops(ui, std::move(input.drops));
            input.drops.clear();

            if (ui.fonts_dirty()) ui.build_fonts();
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ui.begin_frame();
            app->update(ui);
            ui.end_frame();
            (void)take_frame_drops(ui);

            const Tokens t = theme::tokens(app->light_theme);
            if (input.damaged.exchange(false)) present.damage();
            const ImDrawData* drawn = ImGui::GetDrawData();
            if (drawn && !present.needs_present(*drawn, t.bg)) continue;
            int fw = 0, fh = 0;
            glfwGetFramebufferSize(window, &fw, &fh);
            glViewport(0, 0, fw, fh);
            const ImVec4 c = t.bg.to_vec4();
            glClearColor(c.x, c.y, c.z, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);
        }
        // App fields go in declaration order; detached workers are not awaited.
        app.reset();
    }
    g_input = nullptr;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(ctx);
    glfwDestroyWindow(window);
    glfwTerminate();
    return outcome;
}
