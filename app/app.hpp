#pragma once
// The root state of the program, its start-up and run in the window
// (app/startup.cpp), its per-frame update (app/app.cpp), the start screen
// (app/home_window.cpp), the "OCR engine" window (app/engine_window.cpp),
// and opening files and folders (app/opening.cpp).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ui/about.hpp"
#include "app/audit/audit_log.hpp"
#include "base/channel.hpp"
#include "base/kept_files.hpp"
#include "app/dialogs.hpp"
#include "app/core/engine.hpp"
#include "app/packs/language_modal.hpp"
#include "app/mode.hpp"
#include "app/core/pdf_render.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit.hpp"
#include "ui/window_runner.hpp"
#include "app/batch/view_batch.hpp"
#include "app/export/view_export.hpp"
#include "app/document/view_single.hpp"

inline constexpr const char* kAppName = "Torvanel OCR Reader";
inline constexpr const char* kProductId = "torvanel-ocr";
inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kRailPinnedKey = "rail_pinned";

struct App {
    // Fields owning resources, released in this order.
    AboutState about;
    std::string status;
    std::string engine_status;
    std::optional<EngineDescriptor> engine;
    std::shared_ptr<PdfiumHandle> pdfium;
    // Why the first PDF renderer did not start, when it did not: it starts
    // off the UI thread (take_renderer_start).
    std::optional<Receiver<std::string>> pdfium_start_rx;
    std::optional<audit_log::Logger> audit;
    std::optional<std::string> audit_error;
    // "Audit log unsigned: {}" when the installation names a signing key
    // that cannot be used; kept for the session.
    std::optional<std::string> audit_unsigned;
    SingleState single;
    BatchState batch;
    ExportState export_;  // "export"
    std::optional<Receiver<OcrMsg>> ocr_rx;
    std::optional<Receiver<BatchMsg>> batch_rx;
    LanguageModalState language_modal;
    // Flags and modes.
    bool light_theme = false;
    bool rail_pinned = false;
    bool rail_hover = false;
    bool engine_window_open = false;
    // The start-up atlas holds only the first frame's sizes.
    bool fonts_complete = false;
    Mode mode = Mode::Home;
    std::optional<Mode> return_to;

    // The file being opened off the UI thread: its ticket and path, and
    // what a batch hand-over carries to it.
    struct Opening {
        std::uint64_t ticket = 0;
        std::filesystem::path path;
        std::optional<view_batch::Handover> handover;
    };
    std::optional<Opening> opening;
    // What the document view shows of an open under way or failed.
    std::optional<std::string> open_notice;

    // Native dialogs (GTK in the window; tests put their own here).
    std::shared_ptr<dialogs::Dialogs> dialogs;
    // Address opened by the engine window's "Open install page".
    std::string engine_install_page;
    // The session's evidence and the audit log as the state names them at
    // the moment of a save; released first.
    kept_files::Registry::Source kept_names;

    // The document view's workers (opening files, page images); last, so
    // that they end first: what runs is stopped and their threads joined.
    std::unique_ptr<view_single::DocumentWorkers> doc_workers;

    // The whole start-up: theme, fonts, view states, engine discovery,
    // PDFium, the audit log and session_start. Never fails. The font atlas
    // (only what the first frame draws; the next frame bakes the rest)
    // is baked on a helper thread meanwhile, so a context's atlas uploader
    // (which needs the renderer's thread) is to be set after this returns.
    static std::unique_ptr<App> create(toolkit::Ui& ui, const toolkit::Storage* storage);
    // Takes in the language packs' last events (app/app.cpp).
    ~App();
    // Writes the theme and the rail's pinned flag.
    void save(toolkit::Storage& storage) const;
    // One frame.
    void update(toolkit::Ui& ui);
};

// Takes in the first PDF renderer's failure to start, when it has come:
// "pdfium init failed: {}" in the engine note.
void take_renderer_start(App& app);

// Files dropped on the window during this frame (toolkit::set_frame_drops).
using toolkit::DroppedFile;

// Files no save of this session may replace, by the names the state holds
// now: the open document, every file of the batch, and the audit log.
std::vector<std::filesystem::path> session_protected_paths(const App& app);

// Opens a folder as a batch, or starts opening a file as the open document
// off the UI thread (`take_opened` finishes it when the answer arrives).
void open_path(App& app, toolkit::Ui& ui, std::filesystem::path path);
// Finishes the open whose answer has arrived: the document, the mode, the
// status text and the audit entries, or "Could not open {}: {}".
void take_opened(App& app, toolkit::Ui& ui);
// Scans a folder into the batch view.
void open_folder(App& app, toolkit::Ui& ui, std::filesystem::path folder);
// The "Open file for OCR" dialog; a chosen file goes to open_path.
void handle_open_file(App& app, toolkit::Ui& ui);
// The "Open folder for batch OCR" dialog; a chosen folder goes to open_folder.
void handle_open_folder(App& app, toolkit::Ui& ui);
// The file dialog's filters, in order.
std::vector<dialogs::FileFilter> open_file_filters();

void draw_central(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui);
void draw_home(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui);
void draw_engine_window(const std::optional<EngineDescriptor>& engine, const Tokens& t, toolkit::Ui& ui,
                        const std::string& install_page);
void handle_dropped_files(App& app, toolkit::Ui& ui);

// The tessdata folder handed to the language-pack window: the engine's
// model folder of this run, else the engine copy's, else ".".
std::filesystem::path language_pack_folder(const App& app);
// The model folder of the engine found at start, if any.
std::optional<std::filesystem::path> engine_model_folder(const App& app);
// What the "Manage languages..." buttons call: opens the language-pack
// window, re-reading the record of the engine's model folder.
void open_language_modal(App& app);

// Opens the window, creates the application with `create` once before the
// first frame and runs its frames until the window is closed
// (toolkit::run_window).
Result<void> run_native(const std::string& app_name, const toolkit::WindowOptions& options,
                        const std::function<std::unique_ptr<App>(toolkit::Ui&, const toolkit::Storage*)>& create);
