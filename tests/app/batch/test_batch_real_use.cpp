// Faults seen in real batches: thousands of results waiting at once, a new
// folder opened during a run, a cancel that takes a while, a language that
// is not installed, a changed or vanished file handed to the document view,
// names with control characters, and the table's columns and labels.

#include "app/export/view_export.hpp"
#include "batch_view_fixture.hpp"

using namespace batch_view_test;
using batch_test::BatchFixture;
using Clock = std::chrono::steady_clock;

namespace {

// A loaded batch of `n` files that a run is pretended to be working on:
// nothing on disk, only the records the messages name.
void pretend_running(App& app, std::size_t n, Sender<BatchMsg>& tx) {
    BatchState& b = app.batch;
    b.folder = "/evidence/pretend";
    for (std::size_t i = 0; i < n; ++i) {
        BatchFile f;
        f.path = fmt::format("/evidence/pretend/scan_{:05}.png", i);
        b.files.push_back(std::move(f));
    }
    b.running = true;
    b.started_at = Clock::now();
    auto [s, r] = make_channel<BatchMsg>();
    tx = std::move(s);
    app.batch_rx = std::move(r);
}

OcrPageResult page(const std::string& text) {
    OcrPageResult r;
    r.engine = "tesseract";
    r.plain_text = text;
    r.mean_confidence = 90.0f;
    r.lines.push_back(TextLine{text, {0, 0, 10, 10}, 90.0f, 1, {}});
    return r;
}

bool painted_containing(const toolkit::PaintRecorder& painted, const std::string& text) {
    for (const auto& r : painted.records)
        if (r.kind == toolkit::PaintRecord::Kind::Text && r.text.find(text) != std::string::npos) return true;
    return false;
}

std::size_t count_kind(const std::vector<AuditEntry>& entries, std::size_t from, std::string_view kind) {
    std::size_t n = 0;
    for (std::size_t i = from; i < entries.size(); ++i)
        if (entries[i].event.kind_name() == kind) ++n;
    return n;
}

}  // namespace

// Garbage named *.png fails fast: each file leaves an evidence_verified entry
// and a failure. One frame takes only a share of them and asks for the next
// frame at once; the entries come in the order of the messages.
TEST_F(BatchFixture, ThousandsOfWaitingResultsAreTakenInOverSeveralFramesInOrder) {
    constexpr std::size_t kFiles = 30000;
    Sender<BatchMsg> tx;
    pretend_running(*app, kFiles, tx);
    for (std::size_t i = 0; i < kFiles; ++i) {
        tx.send(BatchMsg{BatchMsg::Opened{std::string(64, 'a'), FileMetadata{}, i, 10, 1}});
        tx.send(BatchMsg{BatchMsg::Started{i, 1}});
        tx.send(BatchMsg{BatchMsg::FileFailed{"decode: not an image", i}});
    }
    tx.send(BatchMsg{BatchMsg::BatchFinished{5, 0, std::uint32_t(kFiles), 0}});
    tx.reset();
    const std::size_t before = entries().size();
    const int repaints = hu.platform().repaints();

    drain();
    const BatchState& b = app->batch;
    ASSERT_LT(b.failed, kFiles) << "one frame took every waiting result";
    EXPECT_TRUE(b.running);
    EXPECT_TRUE(app->batch_rx) << "what is left must wait for the next frame";
    EXPECT_GT(hu.platform().repaints(), repaints) << "the next frame must be asked for at once";
    // What was taken is logged, no more and no less.
    const std::size_t opened = b.failed + (b.files[b.failed].sha256 ? 1 : 0);
    EXPECT_GE(opened, 1u);
    EXPECT_EQ(count_kind(entries(), before, "evidence_verified"), opened);

    int frames = 1;
    while (app->batch_rx && frames < 100000) {
        drain();
        ++frames;
    }
    EXPECT_GT(frames, 2);
    EXPECT_FALSE(b.running);
    EXPECT_EQ(b.failed, kFiles);
    const auto all = entries();
    ASSERT_EQ(all.size(), before + kFiles + 1);
    for (std::size_t i = 0; i < kFiles; ++i) {
        const auto* v = std::get_if<AuditEvent::EvidenceVerified>(&all[before + i].event.value);
        ASSERT_TRUE(v) << i;
        EXPECT_EQ(v->path, fmt::format("/evidence/pretend/scan_{:05}.png", i));
    }
    EXPECT_EQ(all.back().event.kind_name(), "batch_completed");
}

// A PDF with 2,000 attachments: its rows and their entries also spread
// over frames, in list order, before any later message of the run.
TEST_F(BatchFixture, AThousandsLongEmbeddedListIsTakenInOverSeveralFrames) {
    constexpr std::uint32_t kObjects = 2000;
    Sender<BatchMsg> tx;
    pretend_running(*app, 1, tx);
    std::vector<EmbeddedObject> objects(kObjects);
    for (std::uint32_t j = 0; j < kObjects; ++j) {
        objects[j].kind = EmbeddedKind::Attachment;
        objects[j].sha256 = fmt::format("{:064x}", j);
        objects[j].size_bytes = 10;
        objects[j].sequence_in_parent = j;
    }
    tx.send(BatchMsg{BatchMsg::Opened{std::string(64, 'd'), FileMetadata{}, 0, 10, 1}});
    tx.send(BatchMsg{BatchMsg::EmbeddedList{objects, 0}});
    tx.send(BatchMsg{BatchMsg::EmbeddedFailed{"decode: last", 0, kObjects - 1}});
    tx.send(BatchMsg{BatchMsg::FileDone{0, 5, 0}});
    tx.send(BatchMsg{BatchMsg::BatchFinished{5, 1, 0, 0}});
    tx.reset();
    const std::size_t before = entries().size();

    drain();
    drain();
    const BatchFile& f = app->batch.files[0];
    EXPECT_LT(f.embedded.size(), kObjects) << "one frame took every object of the list";
    EXPECT_EQ(count_kind(entries(), before, "embedded_object_extracted"), f.embedded.size());
    int frames = 2;
    while (app->batch_rx && frames < 100000) {
        drain();
        ++frames;
    }
    ASSERT_EQ(f.embedded.size(), kObjects);
    EXPECT_EQ(f.embedded.back().error, "decode: last");
    EXPECT_EQ(f.status, FileStatus::Done);
    const auto all = entries();
    ASSERT_EQ(all.size(), before + 1 + kObjects + 1);
    for (std::uint32_t j = 0; j < kObjects; ++j) {
        const auto* e = std::get_if<AuditEvent::EmbeddedObjectExtracted>(&all[before + 1 + j].event.value);
        ASSERT_TRUE(e) << j;
        EXPECT_EQ(e->sequence_in_parent, j);
        EXPECT_EQ(e->parent_sha256_hex, std::string(64, 'd'));
    }
    EXPECT_EQ(all.back().event.kind_name(), "batch_completed");
}

// A new folder opened while a run goes: what the workers had sent is taken
// in and logged, the run's batch_completed closes it (cancelled, with what it
// had done), and only then comes the new folder.
TEST_F(BatchFixture, ANewFolderClosesTheRunningBatchInTheLogFirst) {
    Sender<BatchMsg> tx;
    pretend_running(*app, 3, tx);
    const std::size_t before = entries().size();
    tx.send(BatchMsg{BatchMsg::Opened{std::string(64, 'b'), FileMetadata{}, 0, 10, 1}});
    tx.send(BatchMsg{BatchMsg::Started{0, 1}});
    tx.send(BatchMsg{BatchMsg::PageDone{page("first"), 0, 0}});
    tx.send(BatchMsg{BatchMsg::FileDone{0, 40, 1}});
    tx.send(BatchMsg{BatchMsg::Opened{std::string(64, 'c'), FileMetadata{}, 1, 10, 2}});
    tx.send(BatchMsg{BatchMsg::Started{1, 2}});
    tx.send(BatchMsg{BatchMsg::PageDone{page("second"), 1, 0}});  // recognised, not yet taken in

    png("next/a.png");
    open_folder(*app, hu.ui(), files() / "next");
    const auto all = entries();
    std::vector<std::string> kinds;
    for (std::size_t i = before; i < all.size(); ++i) kinds.emplace_back(all[i].event.kind_name());
    EXPECT_EQ(kinds, (std::vector<std::string>{"evidence_verified", "page_ocr_complete", "evidence_verified",
                                               "page_ocr_complete", "batch_completed", "folder_opened"}));
    const auto* done = std::get_if<AuditEvent::BatchCompleted>(&all[all.size() - 2].event.value);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->path, "/evidence/pretend");
    EXPECT_EQ(done->files_done, 1u);
    EXPECT_EQ(done->files_failed, 0u);
    EXPECT_EQ(done->total_pages, 2u);  // the stopped file's page counts, as the workers count it

    // The old run's later messages reach nobody.
    EXPECT_FALSE(tx.send(BatchMsg{BatchMsg::FileDone{0, 1, 1}}));
    EXPECT_EQ(app->batch.files.size(), 1u);
    EXPECT_FALSE(app->batch.running);
    EXPECT_EQ(app->batch.files[0].status, FileStatus::Queued);
}

// While a run goes and nothing arrives, the next frame comes when the
// running times show the next second, never sooner than a tenth of a second;
// a message is drawn at once.
TEST_F(BatchFixture, RunningFramesArePacedAndNewResultsDrawAtOnce) {
    Sender<BatchMsg> tx;
    pretend_running(*app, 2, tx);
    hu.platform().clear_delayed_repaints();
    int repaints = hu.platform().repaints();
    drain();
    EXPECT_EQ(hu.platform().repaints(), repaints);
    ASSERT_EQ(hu.platform().delayed_repaints().size(), 1u);
    EXPECT_GE(hu.platform().delayed_repaints()[0], std::chrono::milliseconds(100));
    EXPECT_LE(hu.platform().delayed_repaints()[0], std::chrono::milliseconds(1000));
    // 2.95 s into the run: the next second is 50 ms away, but frames stay a
    // tenth of a second apart; 3.2 s into it, 800 ms.
    app->batch.started_at = Clock::now() - std::chrono::milliseconds(2950);
    hu.platform().clear_delayed_repaints();
    drain();
    ASSERT_EQ(hu.platform().delayed_repaints().size(), 1u);
    EXPECT_EQ(hu.platform().delayed_repaints()[0], std::chrono::milliseconds(100));
    app->batch.started_at = Clock::now() - std::chrono::milliseconds(3200);
    hu.platform().clear_delayed_repaints();
    drain();
    ASSERT_EQ(hu.platform().delayed_repaints().size(), 1u);
    EXPECT_NEAR(double(hu.platform().delayed_repaints()[0].count()), 800.0, 30.0);

    hu.platform().clear_delayed_repaints();
    tx.send(BatchMsg{BatchMsg::Started{0, 1}});
    drain();
    EXPECT_EQ(hu.platform().repaints(), repaints + 1);
    EXPECT_TRUE(hu.platform().delayed_repaints().empty());
    EXPECT_EQ(app->batch.files[0].status, FileStatus::Running);
    tx.send(BatchMsg{BatchMsg::BatchFinished{1, 0, 0, 0}});
    drain_all();
}

// Cancel of the whole run: until the run's end has come, the footer says it
// is cancelling, not that it runs.
TEST_F(BatchFixture, ACancelledRunReadsCancellingUntilItEnds) {
    for (int i = 0; i < 3; ++i) png(fmt::format("c{}.png", i), fmt::format("Cancel me {}", i));
    open_folder(*app, hu.ui(), files());
    app->batch.workers = 1;
    view_batch::start_batch(*app, hu.ui());
    ASSERT_TRUE(run_until([&] { return app->batch.files[0].status == FileStatus::Running; }));
    EXPECT_EQ(app->batch.status_line().rfind("Running: ", 0), 0u) << app->batch.status_line();
    view_batch::request_cancel(*app);
    EXPECT_EQ(app->batch.status_line(), "Cancelling: 1 still stopping, 0 of 3 files");
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(app->batch.status_line().rfind("Cancelled - ", 0), 0u) << app->batch.status_line();
}

// Start with a language whose model is not installed: one line naming it,
// a way to the pack window, and no run at all.
TEST_F(BatchViewTest, StartWithAMissingLanguageIsRefusedWithOneLine) {
    make_png("a.png", "Bonjour");
    make_png("b.png", "Salut");
    open_folder(*app, hu.ui(), folder());
    app->batch.languages = {"eng", "fra", "zzz"};
    settle();
    const std::size_t before = entries().size();
    click_text("Start");
    EXPECT_FALSE(app->batch.running);
    EXPECT_EQ(count_kind(entries(), before, "batch_started"), 0u);
    EXPECT_TRUE(painted("Not started: the language packs fra, zzz are not installed."));
    click_text("Manage languages...");
    EXPECT_TRUE(app->language_modal.open);
    app->language_modal.open = false;

    // With the installed language the run starts and the line goes.
    app->batch.languages = {"eng"};
    frame();
    click_text("Start");
    EXPECT_TRUE(app->batch.running);
    frame();
    EXPECT_FALSE(painted("Not started: the language packs fra, zzz are not installed."));
    ASSERT_TRUE(wait_until([&] { return !app->batch.running; }, 300s));
    EXPECT_EQ(app->batch.failed, 0u);
}

// A file changed since the run: the warning is in the document view's own
// footer, and an export would record the old text against the new digest,
// so it is refused. A file gone since the run: the batch view says so.
TEST_F(BatchViewTest, HandOverWarningAndFailureAreShownWhereTheUserLooks) {
    const fs::path changed = make_png("changed.png", "Original words");
    const fs::path gone = make_png("gone.png", "Soon deleted");
    open_folder(*app, hu.ui(), folder());
    view_batch::start_batch(*app, hu.ui());
    ASSERT_TRUE(wait_until([&] { return !app->batch.running; }, 300s));
    test_support::write_png(test_support::render_text(360, 90, {{"Other words", 12, 60, 32}}), changed);
    fs::remove(gone);
    settle();

    click_text("changed.png");
    ASSERT_TRUE(wait_until([&] { return !app->opening; }, 240s));
    ASSERT_EQ(app->mode, Mode::Document);
    frame();
    const std::string warning =
        "WARNING: " + changed.string() + " changed on disk since batch run (batch sha256 != current).";
    EXPECT_TRUE(painted_containing(hu.painted, warning)) << "the document view's footer does not show the warning";
    EXPECT_EQ(app->single.pages[0].status, PageStatus::done());  // still carried over

    const std::size_t before = entries().size();
    app->export_.source = ExportSource::SingleFile;
    view_export::handle_export(*app, view_export::ExportFormat::PlainText);
    ASSERT_TRUE(app->export_.last_error);
    EXPECT_EQ(app->export_.last_error->rfind("Export refused: the results of " + changed.string() +
                                                 " come from a batch run of an earlier version of the file",
                                             0),
              0u)
        << *app->export_.last_error;
    EXPECT_EQ(count_kind(entries(), before, "export_written"), 0u);

    app->mode = Mode::Batch;
    settle();
    click_text("gone.png");
    ASSERT_TRUE(wait_until([&] { return !app->opening; }, 240s));
    EXPECT_EQ(app->mode, Mode::Batch);
    frame();
    EXPECT_TRUE(painted_containing(hu.painted, "Could not open " + gone.string() + ": open evidence file read-only at"))
        << "the failed hand-over is not shown in the batch view";
}

// A name with a control character is drawn with U+FFFD; typing what is
// shown finds it.
TEST_F(BatchViewTest, TheFilterMatchesTheNamesAsShown) {
    make_png("scan\x01" "copy.png", "Control");
    make_png("other.png", "Other");
    open_folder(*app, hu.ui(), folder());
    settle();
    EXPECT_TRUE(painted("scan\uFFFDcopy.png"));
    app->batch.filter = "SCAN\uFFFDC";
    frame();
    EXPECT_EQ(app->batch.filter_cache, std::vector<std::size_t>{index_of("scan\x01" "copy.png")});
    EXPECT_TRUE(painted("1 / 2 visible"));
}

// Each header label stands over its column; the progress label of a file
// with embedded images is whole; a failed file's note keeps its lines in
// its tooltip instead of replacement characters.
TEST_F(BatchViewTest, HeaderLabelsProgressLabelAndNoteTooltip) {
    make_png("done.png", "Done file");
    make_png("failed.png", "Failed file");
    open_folder(*app, hu.ui(), folder());
    BatchState& b = app->batch;
    BatchFile& d = b.files[index_of("done.png")];
    d.status = FileStatus::Done;
    d.pages_total = d.pages_done = 1;
    d.embedded_total = d.embedded_done = 1;
    d.elapsed_ms = 1500;
    d.sha256 = std::string(64, 'e');
    const std::string note =
        "Error opening data file /usr/share/tessdata/fra.traineddata\nPlease make sure the TESSDATA_PREFIX "
        "environment variable is set to your \"tessdata\" directory.";
    BatchFile& f = b.files[index_of("failed.png")];
    f.status = FileStatus::Failed;
    f.note = note;
    settle();

    EXPECT_TRUE(painted("1/1 + 1/1 imgs")) << "the progress label is cut";
    // The progress cell starts with its bar, 8 high.
    float bar_x = 1e9f;
    for (const auto& r : hu.painted.records)
        if (r.kind == toolkit::PaintRecord::Kind::Rect && r.max.y - r.min.y == 8.0f &&
            std::fabs(center(r).y - row_y("done.png")) < 12)
            bar_x = std::min(bar_x, r.min.x);
    // A header label starts 4 right of its cell, a row's text at its cell.
    EXPECT_NEAR(text("Filename \u25B2").min.x - 4, text("done.png").min.x, 1.5f);
    EXPECT_NEAR(text("Pages").min.x - 4, text("1 pp").min.x, 1.5f);
    EXPECT_NEAR(text("Progress").min.x - 4, bar_x, 1.5f);
    EXPECT_NEAR(text("Time / ETA").min.x - 4, text("1s").min.x, 1.5f);

    const toolkit::PaintRecord* cell = nullptr;
    for (const auto& r : hu.painted.records)
        if (r.kind == toolkit::PaintRecord::Kind::Text && r.text.rfind("Error opening data file", 0) == 0) cell = &r;
    ASSERT_TRUE(cell);
    EXPECT_EQ(cell->text.find("\uFFFD"), std::string::npos) << cell->text;
    const auto tips = tooltips_at(center(*cell));
    ASSERT_EQ(tips.size(), 1u);
    EXPECT_EQ(tips[0], note);
}
