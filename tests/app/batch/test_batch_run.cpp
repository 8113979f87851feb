// Whole batch runs over a folder of real files with the real engine and
// PDFium: statuses, counters, notes, the summary and the audit entries read
// back from the log; pause, resume, skip, cancel and a second run.

#include <fmt/format.h>

#include <map>

#include "batch_fixture.hpp"
#include "base/sha256.hpp"

using namespace batch_test;

namespace {

// Paths of the five files that make_folder writes, kept so that the checks after the run can name
// each file in notes and log entries.
struct Folder {
    fs::path text, scan, png, broken, gone;
};

// Runs the whole-folder test once per worker count given by the instantiation below, so that
// ordering that holds only with one worker can be checked apart from what holds with any count.
class BatchRun : public BatchFixture, public ::testing::WithParamInterface<unsigned> {
protected:
    // a_text.pdf (2 pages of text), b_scan.pdf (a drawn JPEG), c_scan.png,
    // d_broken.pdf (not a PDF), e_gone.png (removed after loading).
    Folder make_folder() {
        // The letter prefixes fix the files' order in the loaded list: the checks read files[0] as
        // the text PDF through files[4] as the vanished PNG, and the one-worker log order follows
        // the same path order.
        Folder f;
        f.text = text_pdf("a_text.pdf", 2);
        f.scan = image_pdf("b_scan.pdf");
        f.png = png("c_scan.png");
        f.broken = write("d_broken.pdf", "this is not a PDF at all");
        f.gone = png("e_gone.png");
        return f;
    }
};

// std::get throws if the event holds another kind, so an entry of the wrong kind fails the test
// instead of being read as the wrong struct.
template <class T>
const T& as(const AuditEvent& e) {
    return std::get<T>(e.value);
}

// The path as it appears in notes and log entries, for comparing against them.
std::string shown(const fs::path& p) { return p.string(); }

}  // namespace

TEST_P(BatchRun, FolderOfRealFilesEndsWithStatusesSummaryAndAuditInOrder) {
    const Folder f = make_folder();
    open_folder(*app, hu.ui(), files());
    ASSERT_EQ(app->batch.files.size(), 5u);
    // Removed after loading, so the row stays in the list but the worker's open fails: this gives
    // the case of a file that was never read and never hashed.
    fs::remove(f.gone);
    app->batch.workers = GetParam();
    app->batch.dpi = 150;
    // A stale page time seeded on purpose: start_batch must clear it, as checked just after the
    // start.
    app->batch.files[0].page_times.push_back(Clock::now());  // left from an earlier run

    view_batch::start_batch(*app, hu.ui());
    ASSERT_TRUE(app->batch.running);
    EXPECT_TRUE(app->batch.files[0].page_times.empty());
    // Settings changed during the run are the next run's, not this one's.
    app->batch.dpi = 600;
    app->batch.languages = {"eng", "deu"};

    const int repaints_before = hu.platform().repaints();
    ASSERT_TRUE(run_to_end());
    EXPECT_GT(hu.platform().repaints(), repaints_before);  // the final message repaints at once
    // The receiver is dropped only once every sender of the run has gone, so this waits for every
    // worker to let go.
    EXPECT_TRUE(run_until([&] { return !app->batch_rx; }));  // every sender goes

    const BatchState& b = app->batch;
    const auto& files = b.files;
    EXPECT_EQ(files[0].status, FileStatus::Done);
    EXPECT_EQ(files[0].pages_total, 2u);
    EXPECT_EQ(files[0].pages_done, 2u);
    ASSERT_EQ(files[0].pages.size(), 2u);
    // Page 2's text proves that both pages were rendered and recognised, not one page counted
    // twice.
    EXPECT_NE(files[0].pages[1].plain_text.find("Exhibit page 2"), std::string::npos) << files[0].pages[1].plain_text;
    EXPECT_TRUE(files[0].embedded.empty());
    EXPECT_EQ(files[1].status, FileStatus::Done);
    EXPECT_EQ(files[1].pages_total, 1u);
    ASSERT_EQ(files[1].embedded.size(), 1u);
    EXPECT_EQ(files[1].embedded_total, 1u);
    EXPECT_EQ(files[1].embedded_done, 1u);
    EXPECT_TRUE(files[1].embedded[0].ocr.has_value());
    EXPECT_EQ(files[2].status, FileStatus::Done);
    ASSERT_EQ(files[2].pages.size(), 1u);
    EXPECT_NE(files[2].pages[0].plain_text.find("Hello"), std::string::npos) << files[2].pages[0].plain_text;
    EXPECT_EQ(files[3].status, FileStatus::Failed);
    EXPECT_EQ(files[3].note, "load pdf: pdfium error 3 (file not in PDF format or corrupted)");
    // Read and hashed before the renderer refused it: on the record.
    EXPECT_EQ(files[3].sha256, sha256_hex(std::string_view("this is not a PDF at all")));
    // The open failed before any read, so no digest exists. Compare the broken PDF above, which
    // was read and hashed before PDFium refused it.
    EXPECT_FALSE(files[4].sha256);  // never read
    EXPECT_EQ(files[4].status, FileStatus::Failed);
    EXPECT_EQ(files[4].note, "open evidence file read-only at " + shown(f.gone) + ": No such file or directory (os error 2)");
    // Only the first three files succeeded. Each has no note, a 64-character hex SHA-256 and
    // metadata.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(files[i].note) << i;
        ASSERT_TRUE(files[i].sha256) << i;
        EXPECT_EQ(files[i].sha256->size(), 64u);
        EXPECT_TRUE(files[i].metadata) << i;
    }
    EXPECT_EQ(b.done, 3u);
    EXPECT_EQ(b.failed, 2u);
    // 4 = 2 pages of a_text + 1 of b_scan + 1 of c_scan. The OCR of b_scan's embedded image has
    // its own log entry but does not add to this count.
    EXPECT_EQ(b.pages_ocrd, 4u);
    ASSERT_TRUE(b.summary);
    EXPECT_EQ(b.summary->done, 3u);
    EXPECT_EQ(b.summary->failed, 2u);
    EXPECT_EQ(b.summary->pages, 4u);
    EXPECT_FALSE(b.summary->cancelled);
    EXPECT_EQ(b.elapsed_ms, b.summary->elapsed_ms);
    EXPECT_EQ(b.status_line(), "Done - 3 files in " + view_batch::format_elapsed(b.summary->elapsed_ms));
    // The hint repeats the page count and the failures: 4 pages and the 2 failed files (broken and
    // gone).
    EXPECT_EQ(b.hint_line()->rfind("4 pages OCR'd, 2 failed, avg conf ", 0), 0u) << *b.hint_line();

    // The audit entries of the run.
    const auto events = run_events();
    ASSERT_GE(events.size(), 2u);
    const auto& started = as<AuditEvent::BatchStarted>(events.front());
    EXPECT_EQ(started.path, shown(root / "files"));
    EXPECT_EQ(started.file_count, 5u);
    // The run's languages as taken at the start, not the later {"eng", "deu"}.
    EXPECT_EQ(started.languages, "eng");
    const auto& completed = as<AuditEvent::BatchCompleted>(events.back());
    EXPECT_EQ(completed.path, shown(root / "files"));
    EXPECT_EQ(completed.files_done, 3u);
    EXPECT_EQ(completed.files_failed, 2u);
    EXPECT_EQ(completed.total_pages, 4u);
    EXPECT_EQ(completed.elapsed_ms, b.summary->elapsed_ms);

    // Per file, in message order; with several workers files interleave.
    std::map<std::string, std::vector<AuditEvent>> per_file;
    // Skips the first and last entries (batch_started, batch_completed) and groups the rest by
    // file. Embedded-object entries go under their parent's path. Any middle entry of another kind
    // leaves the key empty and fails the test.
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        const auto& e = events[i];
        std::string key;
        if (auto* v = std::get_if<AuditEvent::EvidenceVerified>(&e.value)) key = v->path;
        if (auto* v = std::get_if<AuditEvent::PageOcrComplete>(&e.value)) key = v->path;
        if (auto* v = std::get_if<AuditEvent::EmbeddedObjectExtracted>(&e.value)) key = v->parent_path;
        ASSERT_FALSE(key.empty()) << e.kind_name();
        per_file[key].push_back(e);
    }
    // The file that was never read has no entry; the broken PDF only its evidence_verified.
    EXPECT_EQ(per_file.size(), 4u);
    EXPECT_EQ(per_file.count(shown(f.gone)), 0u);
    const auto& broken = per_file[shown(f.broken)];
    ASSERT_EQ(kinds(broken), std::vector<std::string>{"evidence_verified"});
    EXPECT_EQ(as<AuditEvent::EvidenceVerified>(broken[0]).sha256_hex, *files[3].sha256);
    EXPECT_EQ(as<AuditEvent::EvidenceVerified>(broken[0]).evidence_kind, "pdf");
    const auto& text = per_file[shown(f.text)];
    // For the text PDF: its evidence entry, then one OCR entry per page, in page order.
    ASSERT_EQ(kinds(text), (std::vector<std::string>{"evidence_verified", "page_ocr_complete", "page_ocr_complete"}));
    const auto& verified = as<AuditEvent::EvidenceVerified>(text[0]);
    EXPECT_EQ(verified.sha256_hex, *files[0].sha256);
    EXPECT_EQ(verified.size_bytes, fs::file_size(f.text));
    EXPECT_EQ(verified.evidence_kind, "pdf");
    for (uint32_t p = 0; p < 2; ++p) {
        const auto& page = as<AuditEvent::PageOcrComplete>(text[1 + p]);
        EXPECT_EQ(page.page_index, p);
        EXPECT_EQ(page.source_sha256_hex, *files[0].sha256);
        EXPECT_EQ(page.line_count, files[0].pages[p].lines.size());
        EXPECT_EQ(page.elapsed_ms, files[0].pages[p].elapsed_ms);
        EXPECT_EQ(page.preproc.languages, "eng");  // the run's, not the later change
        EXPECT_EQ(page.preproc.dpi, 150u);
        EXPECT_EQ(page.preproc.psm, 3u);
        EXPECT_EQ(page.preproc.oem, 1u);
        EXPECT_FLOAT_EQ(page.preproc.low_conf_threshold, 80.0f);
        EXPECT_FALSE(page.preproc.binarize);
    }
    const auto& scan = per_file[shown(f.scan)];
    // For the scanned PDF: its page, then the extracted image, then that image's own OCR entry,
    // whose source digest is the child's and not the parent's.
    ASSERT_EQ(kinds(scan), (std::vector<std::string>{"evidence_verified", "page_ocr_complete",
                                                     "embedded_object_extracted", "page_ocr_complete"}));
    const auto& object = as<AuditEvent::EmbeddedObjectExtracted>(scan[2]);
    EXPECT_EQ(object.parent_sha256_hex, *files[1].sha256);
    EXPECT_EQ(object.child_kind, "image");
    EXPECT_EQ(object.child_sha256_hex, files[1].embedded[0].object.sha256);
    EXPECT_EQ(object.page_index, std::optional<uint32_t>(0));
    const auto& image_page = as<AuditEvent::PageOcrComplete>(scan[3]);
    EXPECT_EQ(image_page.page_index, 0u);
    EXPECT_EQ(image_page.source_sha256_hex, files[1].embedded[0].object.sha256);
    const auto& png_events = per_file[shown(f.png)];
    ASSERT_EQ(kinds(png_events), (std::vector<std::string>{"evidence_verified", "page_ocr_complete"}));
    EXPECT_EQ(as<AuditEvent::EvidenceVerified>(png_events[0]).evidence_kind, "image");

    // With one worker, no two files' entries interleave, so the whole log must equal the per-file
    // lists joined in path order. The vanished file adds nothing.
    if (GetParam() == 1) {
        // One worker: the files' entries follow each other in path order.
        std::vector<std::string> want = {"batch_started"};
        for (const auto* list : {&text, &scan, &png_events, &broken})
            for (const auto& e : *list) want.emplace_back(e.kind_name());
        want.emplace_back("batch_completed");
        EXPECT_EQ(kinds(events), want);
    }
}

INSTANTIATE_TEST_SUITE_P(Workers, BatchRun, ::testing::Values(1u, 3u));

// One worker, so files are taken strictly in list order. Embedded extraction is off, so only page
// entries appear.
TEST_F(BatchFixture, PauseResumeSkipAndCancelOfOneFile) {
    text_pdf("a.pdf", 3);
    text_pdf("b.pdf", 4);
    png("c.png");
    png("d.png");
    open_folder(*app, hu.ui(), files());
    BatchState& b = app->batch;
    b.workers = 1;
    b.dpi = 100;
    b.extract_embedded = false;
    view_batch::start_batch(*app, hu.ui());
    const uint64_t generation = b.generation;

    // Skipping a queued file marks it Skipped at once and raises the generation by exactly one.
    view_batch::skip_queued_file(b, 3);
    EXPECT_EQ(b.files[3].status, FileStatus::Skipped);
    EXPECT_EQ(b.generation, generation + 1);
    // cancel_running_file acts only on a running file. A queued file keeps its status.
    view_batch::cancel_running_file(b, 2);  // not running: no effect
    EXPECT_EQ(b.files[2].status, FileStatus::Queued);

    // Pause after the first page: the page in hand finishes, then nothing moves.
    ASSERT_TRUE(run_until([&] { return b.files[0].pages_done >= 1; }));
    // The pause flag is shared with the workers through the pointer. "Paused at 0/4" means no file
    // is done yet out of four.
    b.pause->store(true);
    EXPECT_EQ(b.status_line(), "Paused at 0/4");
    const uint32_t at_pause = b.files[0].pages_done;
    // For 1.5 s the page already in hand may still finish, so at most one more page lands, and the
    // 3-page file cannot complete.
    const auto quiet_until = Clock::now() + std::chrono::milliseconds(1500);
    run_until([&] { return Clock::now() > quiet_until; });
    EXPECT_LE(b.files[0].pages_done, at_pause + 1);
    EXPECT_LT(b.files[0].pages_done, 3u);
    EXPECT_EQ(b.files[0].status, FileStatus::Running);
    b.pause->store(false);

    // The second file is cancelled from its row while it runs.
    ASSERT_TRUE(run_until([&] { return b.files[1].status == FileStatus::Running; }));
    // With one worker, the second file can only be running after the first has finished.
    EXPECT_EQ(b.files[0].status, FileStatus::Done);
    view_batch::cancel_running_file(b, 1);
    // The row reads Cancelling until the worker stops; it turns Cancelled when the run ends.
    EXPECT_EQ(b.files[1].status, FileStatus::Cancelling);
    ASSERT_TRUE(run_to_end());

    EXPECT_EQ(b.files[0].pages.size(), 3u);
    EXPECT_EQ(b.files[1].status, FileStatus::Cancelled);
    EXPECT_LT(b.files[1].pages_done, 4u);
    // The note depends on how many pages were done before the stop, so both forms are accepted.
    const std::string note1 = b.files[1].pages_done == 0
                                  ? "cancelled before any pages were OCR'd"
                                  : fmt::format("cancelled after {} page(s) -- partial OCR results captured",
                                                b.files[1].pages_done);
    EXPECT_EQ(b.files[1].note, note1);
    EXPECT_EQ(b.files[2].status, FileStatus::Done);
    // The file skipped earlier ends as Cancelled with the no-pages note, and without a digest
    // because it was never opened.
    EXPECT_EQ(b.files[3].status, FileStatus::Cancelled);
    EXPECT_EQ(b.files[3].note, "cancelled before any pages were OCR'd");
    EXPECT_FALSE(b.files[3].sha256);  // never opened
    ASSERT_TRUE(b.summary);
    // Only single files were stopped, so the run itself is not marked cancelled.
    EXPECT_FALSE(b.summary->cancelled);
    EXPECT_EQ(b.summary->done, 2u);
    EXPECT_EQ(b.summary->failed, 0u);
    // 4 = the 3 pages of a.pdf + the 1 page of c.png, plus whatever b.pdf finished before its
    // cancel.
    EXPECT_EQ(b.summary->pages, 4u + b.files[1].pages_done);  // stopped files' pages count
    // The skipped file must have no evidence entry, since it was never read.
    for (const auto& e : run_events()) {
        if (auto* v = std::get_if<AuditEvent::EvidenceVerified>(&e.value)) {
            EXPECT_NE(v->path, b.files[3].path.string());
        }
    }
}

TEST_F(BatchFixture, CancelOfTheRunThenASecondRunOnTheSameFiles) {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"}) text_pdf(name, 3);
    open_folder(*app, hu.ui(), files());
    BatchState& b = app->batch;
    b.workers = 2;
    b.dpi = 100;
    view_batch::start_batch(*app, hu.ui());
    // Waits for a first page, so that at least one file is in a worker's hands when the cancel
    // comes.
    ASSERT_TRUE(run_until([&] { return b.pages_ocrd >= 1; }));
    view_batch::request_cancel(*app);
    EXPECT_TRUE(b.cancel->load());
    // request_cancel sets the shared flag and empties the queue at once.
    EXPECT_TRUE(b.queue->indices.empty());
    // After the cancel, every row is Skipped (still queued), Cancelling (in hand) or Done
    // (finished before it).
    size_t skipped = 0, cancelling = 0;
    for (const auto& f : b.files) {
        EXPECT_TRUE(f.status == FileStatus::Skipped || f.status == FileStatus::Cancelling ||
                    f.status == FileStatus::Done)
            << view_batch::label(f.status);
        skipped += f.status == FileStatus::Skipped;
        cancelling += f.status == FileStatus::Cancelling;
    }
    EXPECT_GE(skipped, 2u);
    EXPECT_GE(cancelling, 1u);
    ASSERT_TRUE(run_to_end());
    for (const auto& f : b.files) {
        EXPECT_TRUE(f.status == FileStatus::Skipped || f.status == FileStatus::Cancelled ||
                    f.status == FileStatus::Done)
            << view_batch::label(f.status);
        if (f.status == FileStatus::Cancelled) {
            // A cancelled file keeps every page it had finished, and its note says so.
            EXPECT_EQ(f.pages.size(), f.pages_done);
            EXPECT_TRUE(f.note);
        }
    }
    ASSERT_TRUE(b.summary);
    EXPECT_TRUE(b.summary->cancelled);
    EXPECT_FALSE(b.running);
    EXPECT_EQ(b.status_line(), fmt::format("Cancelled - {} of 5 done", b.summary->done));
    EXPECT_EQ(kinds(run_events()).back(), "batch_completed");

    // A new run takes every file again from the start.
    view_batch::start_batch(*app, hu.ui());
    EXPECT_FALSE(b.cancel->load());
    EXPECT_FALSE(b.summary);
    for (const auto& f : b.files) {
        EXPECT_EQ(f.status, FileStatus::Queued);
        EXPECT_TRUE(f.pages.empty());
        EXPECT_TRUE(f.page_times.empty());
        EXPECT_FALSE(f.note);
    }
    ASSERT_TRUE(run_to_end());
    for (const auto& f : b.files) {
        EXPECT_EQ(f.status, FileStatus::Done);
        EXPECT_EQ(f.pages.size(), 3u);
    }
    EXPECT_EQ(b.summary->done, 5u);
    // 15 = 5 files × 3 pages. The exact count shows that run_events holds only this second run's
    // entries.
    EXPECT_EQ(b.summary->pages, 15u);
    EXPECT_FALSE(b.summary->cancelled);
    const auto names = kinds(run_events());
    EXPECT_EQ(names.front(), "batch_started");
    EXPECT_EQ(std::count(names.begin(), names.end(), std::string("page_ocr_complete")), 15);
}

TEST_F(BatchFixture, NewFolderDuringALiveRunStopsItAndNothingOfItLands) {
    for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) text_pdf(name, 3);
    open_folder(*app, hu.ui(), files());
    app->batch.workers = 2;
    app->batch.dpi = 100;
    view_batch::start_batch(*app, hu.ui());
    ASSERT_TRUE(run_until([&] { return app->batch.pages_ocrd >= 1; }));
    // Keeps the old run's shared flags, to see them set and then released by the old workers.
    const auto old_cancel = app->batch.cancel;
    const auto old_pause = app->batch.pause;

    fs::create_directories(root / "other");
    // The relative path reaches root/other from the files folder.
    png("../other/x.png");
    png("../other/y.png");
    open_folder(*app, hu.ui(), root / "other");
    // Opening a folder sets the old run's cancel flag, drops its receiver and replaces the file
    // list.
    EXPECT_TRUE(old_cancel->load());
    EXPECT_FALSE(app->batch_rx);
    EXPECT_FALSE(app->batch.running);
    ASSERT_EQ(app->batch.files.size(), 2u);
    const size_t logged = entries().size();
    EXPECT_EQ(kinds({entries().back().event}).front(), "folder_opened");
    // The run is closed in the log before the new folder's entry.
    const auto events = run_events();
    ASSERT_GE(events.size(), 3u);
    // The old run's batch_completed comes just before the final entry, which is the new folder's
    // folder_opened.
    EXPECT_EQ(std::string(events[events.size() - 2].kind_name()), "batch_completed");
    const auto names = kinds(events);
    EXPECT_GE(std::count(names.begin(), names.end(), std::string("page_ocr_complete")), 1);

    // The old workers stop at their next check; wait until none holds the run's flags.
    run_until([&] { return old_pause.use_count() == 1; }, std::chrono::seconds(120));
    drain();
    // Draining after the old workers stop writes nothing: their late messages had no receiver.
    EXPECT_EQ(entries().size(), logged);  // nothing of the old run was written
    for (const auto& f : app->batch.files) {
        EXPECT_EQ(f.status, FileStatus::Queued);
        EXPECT_FALSE(f.sha256);
    }
}
