// Opening a file of the batch in the document workspace with the batch's results.

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/batch/view_batch.hpp"
#include "app/core/tables.hpp"
#include "app/document/view_single.hpp"
#include "app/document/workers.hpp"
#include "base/dbg_log.hpp"
#include "base/text_util.hpp"

// Carries a batch file's results into the single-document view. open_batch_file_in_document starts
// an open through the document workers and parks the file's pages, digest, embedded rows and run
// resolution in app.opening under the ticket the open returns. finish_handover later gets the
// open's answer together with that carried data, installs the document, copies each batch page
// into the matching page entry, and switches the app to document mode with batch as the mode to
// return to. from_batch_row turns embedded rows into document entries: a row with a result becomes
// done, one with an error becomes failed, and one with neither becomes queued.
std::vector<EmbeddedEntry> EmbeddedEntry::from_batch_row(std::vector<EmbeddedBatchRow> rows) {
    std::vector<EmbeddedEntry> out;
    out.reserve(rows.size());
    for (EmbeddedBatchRow& row : rows) {
        EmbeddedEntry e;
        e.object = std::move(row.object);
        if (row.ocr) {
            e.status = PageStatus::done();
            e.result = std::move(row.ocr);
        } else if (row.error) {
            e.status = PageStatus::failed(std::move(*row.error));
        } else {
            e.status = PageStatus::queued();
        }
        out.push_back(std::move(e));
    }
    return out;
}

namespace view_batch {

void open_batch_file_in_document(App& app, toolkit::Ui& ui, std::size_t index) {
    // An index past the end of the file list opens nothing.
    if (index >= app.batch.files.size()) return;
    const BatchFile& file = app.batch.files[index];
    std::filesystem::path path = file.path;
    // The file's data is copied, not moved, so the batch keeps its own results; an absent digest
    // becomes an empty string, which finish_handover treats as no digest to check.
    Handover carried{file.pages, file.sha256.value_or(std::string()), file.embedded, app.batch.run_dpi};
    const std::string shown = text_util::display(path);
    const std::uint64_t ticket = view_single::workers(app, ui).open(path);
    // The ticket pairs the later answer with this open; a second call overwrites any open still
    // pending here.
    app.opening = App::Opening{ticket, std::move(path), std::move(carried)};
    // The batch view shows the open under way; the document view too.
    app.batch.notice.reset();
    app.open_notice = fmt::format("Opening {}...", shown);
    ui.request_repaint();
}

void finish_handover(App& app, toolkit::Ui& ui, view_single::OpenAnswer answer, Handover carried) {
    const std::string shown = text_util::display(answer.path);
    if (!answer.loaded) {
        app.status = fmt::format("Could not open {}: {}", shown, answer.loaded.error().shown());
        dbg_logf("open_batch_file_in_document failed: {}: {}", shown, answer.loaded.error().full());
        // The batch view stays: the reason is shown there.
        app.batch.notice = BatchNotice{app.status, false};
        app.open_notice = app.status;
        ui.request_repaint();
        return;
    }
    view_single::install_document(app, std::move(*answer.loaded));
    app.batch.notice.reset();
    app.open_notice.reset();
    SingleState& s = app.single;
    const std::string& batch_digest = carried.batch_digest;
    std::vector<OcrPageResult>& pages = carried.pages;
    // The warning needs a batch digest, and it fires when the loaded document has no evidence or
    // its SHA-256 differs, for example when the file was edited after the run.
    if (!batch_digest.empty() && (!s.evidence || s.evidence->sha256_hex != batch_digest)) {
        app.status = fmt::format("WARNING: {} changed on disk since batch run (batch sha256 != current).", shown);
        s.batch_warning = app.status;
        // The batch digest is recorded only when batch results are actually carried into the
        // document.
        if (!pages.empty() || !carried.rows.empty()) s.carried_batch_sha256 = batch_digest;
    }

    for (std::size_t p = 0; p < pages.size(); ++p) {
        std::vector<DetectedTable> tables = tables::detect_from_lines(std::uint32_t(p), pages[p].lines);
        // A batch page whose index is past the loaded document's page count is dropped.
        if (p >= s.pages.size()) continue;
        PageEntry& page = s.pages[p];
        page.status = PageStatus::done();
        page.result = std::move(pages[p]);
        page.tables = std::move(tables);
        page.result_dpi = carried.run_dpi;
    }
    if (!carried.rows.empty()) {
        s.embedded = EmbeddedEntry::from_batch_row(std::move(carried.rows));
        s.auto_ocr_embedded = false;
    }
    // The count covers every page entry in Done state after the copy; for example, three carried
    // pages of a five-page document give "3 pages".
    s.in_flight = 0;
    std::size_t done = 0;
    for (const PageEntry& page : s.pages)
        if (page.status.kind == PageStatus::Kind::Done) ++done;
    s.status = fmt::format("Loaded from batch ({} pages already OCR'd)", done);
    app.mode = Mode::Document;
    app.return_to = Mode::Batch;
    ui.request_repaint();
}

}  // namespace view_batch
