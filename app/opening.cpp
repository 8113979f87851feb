// Opening files and folders: the dialogs, the open off the UI thread and its
// answer taken in, and the audit entries.
#include "app/app.hpp"

#include <fmt/format.h>

#include <system_error>

#include "base/dbg_log.hpp"
#include "base/text_util.hpp"

// The first filter combines the other two.
std::vector<dialogs::FileFilter> open_file_filters() {
    return {
        {"PDF + images", {"pdf", "png", "jpg", "jpeg", "tif", "tiff", "bmp"}},
        {"PDF", {"pdf"}},
        {"Image", {"png", "jpg", "jpeg", "tif", "tiff", "bmp"}},
    };
}

// A folder goes to open_folder. A file starts an open on a worker, whose answer is taken in later
// by take_opened.
void open_path(App& app, toolkit::Ui& ui, std::filesystem::path path) {
    std::error_code ec;
    // An error here counts as not a folder, so the file open reports it.
    if (std::filesystem::is_directory(path, ec)) {
        open_folder(app, ui, std::move(path));
        return;
    }
    const std::string shown = text_util::display(path);
    // The ticket ties the answer to this open. A later open overwrites app.opening, and the older
    // answer is then dropped.
    const std::uint64_t ticket = view_single::workers(app, ui).open(path);
    app.opening = App::Opening{ticket, std::move(path), std::nullopt};
    app.status = fmt::format("Opening {}...", shown);
    // The notice keeps this text until a success resets it.
    app.open_notice = app.status;
    ui.request_repaint();
}

// Drains every waiting answer on each call.
void take_opened(App& app, toolkit::Ui& ui) {
    if (!app.doc_workers) return;
    while (auto answer = app.doc_workers->take_open()) {
        // A later open superseded this one.
        if (!app.opening || app.opening->ticket != answer->ticket) continue;
        // The handover is taken out before the reset, since the reset would destroy it.
        std::optional<view_batch::Handover> handover = std::move(app.opening->handover);
        app.opening.reset();
        if (handover) {
            // An answer for a batch handover goes to the batch view and skips the single-document
            // steps.
            view_batch::finish_handover(app, ui, std::move(*answer), std::move(*handover));
            continue;
        }
        const std::string shown = text_util::display(answer->path);
        if (!answer->loaded) {
            // What was read is on the record, whatever became of it.
            if (answer->read_unloaded && app.audit) {
                const view_single::ReadDigest& d = *answer->read_unloaded;
                (void)app.audit->log(AuditEvent::EvidenceVerified{shown, d.sha256_hex, d.size_bytes,
                                                                  std::string(evidence::kind_as_str(d.kind))});
            }
            // The status shows the short error text, and the debug log gets the full one.
            app.status = fmt::format("Could not open {}: {}", shown, answer->loaded.error().shown());
            app.open_notice = app.status;
            dbg_logf("open_path failed: {}: {}", shown, answer->loaded.error().full());
            ui.request_repaint();
            continue;
        }
        // On success the document is installed, the notice cleared and the view switched to
        // Document.
        view_single::install_document(app, std::move(*answer->loaded));
        app.open_notice.reset();
        app.mode = Mode::Document;
        app.status = fmt::format("Opened {}", shown);
        // Logged only with both evidence and an audit log, with the verification entry before the
        // open entry.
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
    // n is the number of files queued from the folder, used in the status and the audit entry.
    const std::uint32_t n = view_batch::load_folder(app, folder);
    app.mode = Mode::Batch;
    app.status = fmt::format("Queued {} files from {}", n, shown);
    if (app.audit) (void)app.audit->log(AuditEvent::FolderOpened{shown, n});
    ui.request_repaint();
}

void handle_open_file(App& app, toolkit::Ui& ui) {
    // Without dialogs nothing opens.
    if (!app.dialogs) return;
    auto chosen = app.dialogs->pick_file("Open file for OCR", open_file_filters());
    // A cancelled dialog returns nothing and nothing happens.
    if (chosen) open_path(app, ui, std::move(*chosen));
}

void handle_open_folder(App& app, toolkit::Ui& ui) {
    if (!app.dialogs) return;
    auto chosen = app.dialogs->pick_folder("Open folder for batch OCR");
    if (chosen) open_folder(app, ui, std::move(*chosen));
}
