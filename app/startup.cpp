// The application's start-up, its saved settings, and its run in the window.
#include "app/app.hpp"

#include <fmt/format.h>

#include <thread>

#include "base/config_dir.hpp"
#include "base/dbg_log.hpp"
#include "base/installation.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "ui/window_runner.hpp"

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

    // The first renderer greets on a thread of its own, so that one that
    // hangs while it loads PDFium never holds up the window; PDFs wait for
    // it meanwhile, and its failure comes to the engine note when it is known.
    auto [start_tx, start_rx] = make_channel<std::string>();
    auto pdfium = pdf_render::start_pdfium(
        [tx = std::move(start_tx), waker = ui.waker()](const Result<void>& started) {
            if (started) return;
            dbg_logf("PDF renderer did not start: {}", started.error().full());
            tx.send(started.error().full());
            waker->request_repaint();
        });
    if (pdfium) {
        app->pdfium = std::move(*pdfium);
        app->pdfium_start_rx = std::move(start_rx);
    } else {
        app->engine_status = fmt::format("pdfium init failed: {}", pdfium.error().outermost());
    }

    if (auto logger = audit_log::Logger::open()) {
        // A key the installation names but that cannot be used leaves the
        // log unsigned: the examiner sees why, on the start screen and in
        // the footer for the whole session.
        if (auto key = audit_log::install_signing_key(*logger, settings); !key) {
            app->audit_unsigned = fmt::format("Audit log unsigned: {}", key.error().full());
            app->status = *app->audit_unsigned;
        }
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

void take_renderer_start(App& app) {
    if (!app.pdfium_start_rx) return;
    if (auto why = app.pdfium_start_rx->try_recv()) {
        app.engine_status = fmt::format("pdfium init failed: {}", *why);
        app.pdfium_start_rx.reset();
    } else if (app.pdfium_start_rx->disconnected()) {
        app.pdfium_start_rx.reset();  // it greeted
    }
}

void App::save(toolkit::Storage& storage) const {
    theme::save(storage, light_theme);
    storage.set_string(kRailPinnedKey, rail_pinned ? "true" : "false");
}

// ---------------------------------------------------------------------------
// Window

namespace {

// The application as the window runner's frame source.
class AppFrames final : public toolkit::FrameSource {
public:
    explicit AppFrames(std::unique_ptr<App> app) : app_(std::move(app)) {}
    void update(toolkit::Ui& ui) override { app_->update(ui); }
    Color32 clear_colour() const override { return theme::tokens(app_->light_theme).bg; }

private:
    // App fields go in declaration order; detached workers are not awaited.
    std::unique_ptr<App> app_;
};

}  // namespace

Result<void> run_native(const std::string& app_name, const toolkit::WindowOptions& options,
                        const std::function<std::unique_ptr<App>(toolkit::Ui&, const toolkit::Storage*)>& create) {
    return toolkit::run_window(app_name, options,
                               [&](toolkit::Ui& ui, const toolkit::Storage* storage)
                                   -> std::unique_ptr<toolkit::FrameSource> {
                                   return std::make_unique<AppFrames>(create(ui, storage));
                               });
}
