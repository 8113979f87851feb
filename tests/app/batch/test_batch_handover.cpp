// Opening a file of a finished batch in the document workspace: the file
// read off the UI thread, the batch's page and embedded results carried over
// with no new recognition, files that changed or vanished since the run, and
// files the run never reached.

#include "app_settle.hpp"
#include "batch_fixture.hpp"

using namespace batch_test;

namespace {

EmbeddedBatchRow row(std::optional<std::string> text, std::optional<std::string> error) {
    EmbeddedBatchRow r;
    r.object.kind = EmbeddedKind::Image;
    r.object.label = "img";
    if (text) {
        r.ocr = OcrPageResult{};
        r.ocr->plain_text = *text;
    }
    r.error = std::move(error);
    return r;
}

}  // namespace

TEST(EmbeddedFromBatchRow, ResultBeatsErrorAndNeitherIsQueued) {
    const auto entries = EmbeddedEntry::from_batch_row({row("seen", "dropped"), row(std::nullopt, "decode: bad"),
                                                        row(std::nullopt, std::nullopt)});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].status, PageStatus::done());
    EXPECT_EQ(entries[0].result->plain_text, "seen");
    EXPECT_EQ(entries[1].status, PageStatus::failed("decode: bad"));
    EXPECT_FALSE(entries[1].result);
    EXPECT_EQ(entries[2].status, PageStatus::queued());
    EXPECT_EQ(entries[2].object.label, "img");
}

TEST_F(BatchFixture, FinishedFilesOpenWithTheBatchResultsAndChangedOnesWarn) {
    const fs::path text = text_pdf("a.pdf", 2);
    const fs::path scan = image_pdf("b.pdf");
    const fs::path never = png("c.png");
    open_folder(*app, hu.ui(), files());
    BatchState& b = app->batch;
    b.dpi = 100;
    view_batch::start_batch(*app, hu.ui());
    view_batch::skip_queued_file(b, 2);
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(b.files[0].status, FileStatus::Done);
    ASSERT_EQ(b.files[1].status, FileStatus::Done);
    const size_t logged = entries().size();
    app->status = "before";

    view_batch::open_batch_file_in_document(*app, hu.ui(), 0);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_EQ(app->return_to, Mode::Batch);
    EXPECT_EQ(app->status, "before");  // same bytes: no warning
    const SingleState& s = app->single;
    ASSERT_EQ(s.pages.size(), 2u);
    for (size_t p = 0; p < 2; ++p) {
        EXPECT_EQ(s.pages[p].status, PageStatus::done());
        ASSERT_TRUE(s.pages[p].result);
        EXPECT_EQ(s.pages[p].result->plain_text, b.files[0].pages[p].plain_text);
        EXPECT_EQ(s.pages[p].tables.size(),
                  tables::detect_from_lines(uint32_t(p), b.files[0].pages[p].lines).size());
    }
    EXPECT_EQ(s.in_flight, 0u);
    EXPECT_EQ(s.status, "Loaded from batch (2 pages already OCR'd)");
    // No recognition was started and no evidence_verified or file_opened written.
    for (int i = 0; i < 3; ++i) hu.frame([&] { app->update(hu.ui()); }, true);
    EXPECT_EQ(app->single.in_flight, 0u);
    for (size_t i = logged; i < entries().size(); ++i)
        EXPECT_EQ(entries()[i].event.kind_name(), "embedded_object_extracted");

    // Embedded results come over and are not recognised again.
    view_batch::open_batch_file_in_document(*app, hu.ui(), 1);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    ASSERT_EQ(app->single.embedded.size(), 1u);
    EXPECT_EQ(app->single.embedded[0].status, PageStatus::done());
    EXPECT_FALSE(app->single.auto_ocr_embedded);
    EXPECT_EQ(app->single.status, "Loaded from batch (1 pages already OCR'd)");

    // A file the run never opened: nothing to compare, nothing done.
    view_batch::open_batch_file_in_document(*app, hu.ui(), 2);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_EQ(app->single.status, "Loaded from batch (0 pages already OCR'd)");
    EXPECT_EQ(app->single.pages[0].status, PageStatus::queued());

    // The bytes on disk changed after the run: warned, results still carried.
    test_support::write_file(text, test_support::read_file(text) + "\n% appended\n");
    view_batch::open_batch_file_in_document(*app, hu.ui(), 0);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_EQ(app->status, "WARNING: " + text.string() + " changed on disk since batch run (batch sha256 != current).");
    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_EQ(app->single.pages[1].status, PageStatus::done());

    // A file deleted since the run: the batch view stays.
    app->mode = Mode::Batch;
    fs::remove(scan);
    view_batch::open_batch_file_in_document(*app, hu.ui(), 1);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_EQ(app->mode, Mode::Batch);
    EXPECT_EQ(app->status.rfind("Could not open " + scan.string() + ": open evidence file read-only at", 0), 0u)
        << app->status;
    ASSERT_TRUE(b.notice);
    EXPECT_EQ(b.notice->text, app->status);
    EXPECT_EQ(b.files[1].status, FileStatus::Done);  // the batch record is untouched
    view_batch::open_batch_file_in_document(*app, hu.ui(), 3);  // beyond the list
    EXPECT_FALSE(app->opening);
    EXPECT_EQ(app->mode, Mode::Batch);
    (void)never;
}

TEST_F(BatchFixture, HandOverReturnsAtOnceAndTakesTheFileInWhenItsAnswerArrives) {
    const fs::path text = text_pdf("a.pdf", 2);
    const fs::path other = png("b.png");
    open_folder(*app, hu.ui(), files());
    BatchState& b = app->batch;
    b.dpi = 100;
    view_batch::start_batch(*app, hu.ui());
    ASSERT_TRUE(run_to_end());
    ASSERT_EQ(b.files[0].status, FileStatus::Done);
    ASSERT_EQ(b.files[0].pages.size(), 2u);
    const size_t logged = entries().size();
    const auto update = [&] { app->update(hu.ui()); };

    // The call only asks: nothing is read, installed or logged before the
    // window draws again, and the batch view says what is being opened.
    app->mode = Mode::Batch;
    view_batch::open_batch_file_in_document(*app, hu.ui(), 0);
    ASSERT_TRUE(app->opening);
    EXPECT_EQ(app->mode, Mode::Batch);
    EXPECT_FALSE(app->single.evidence);
    EXPECT_EQ(entries().size(), logged);
    const toolkit::Rect area{ImVec2(0, 0), ImVec2(1180, 780)};
    hu.settle([&] { view_batch::draw(area, hu.tokens(), *app, hu.ui()); });
    EXPECT_TRUE(hu.painted.find_text("Opening " + text.string() + "..."));
    EXPECT_EQ(app->mode, Mode::Batch);

    // The answer taken in by the frames: the document with the batch's
    // results, and no entry of an ordinary open.
    ASSERT_TRUE(test_support::frames_until_settled(*app, [&] { hu.frame(update, true); }));
    ASSERT_EQ(app->mode, Mode::Document) << app->status;
    EXPECT_EQ(app->return_to, Mode::Batch);
    ASSERT_TRUE(app->single.evidence);
    EXPECT_EQ(app->single.evidence->path, text);
    EXPECT_EQ(app->single.evidence->sha256_hex, *b.files[0].sha256);
    ASSERT_EQ(app->single.pages.size(), 2u);
    for (size_t p = 0; p < 2; ++p) {
        EXPECT_EQ(app->single.pages[p].status, PageStatus::done());
        ASSERT_TRUE(app->single.pages[p].result);
        EXPECT_EQ(app->single.pages[p].result->plain_text, b.files[0].pages[p].plain_text);
    }
    EXPECT_EQ(app->single.status, "Loaded from batch (2 pages already OCR'd)");
    EXPECT_EQ(app->single.in_flight, 0u);
    EXPECT_FALSE(app->open_notice);
    EXPECT_EQ(entries().size(), logged);

    // An open asked for before the answer supersedes the hand-over: the
    // later file opens as usual, without the batch's results.
    app->mode = Mode::Batch;
    app->return_to.reset();
    view_batch::open_batch_file_in_document(*app, hu.ui(), 0);
    open_path(*app, hu.ui(), other);
    ASSERT_TRUE(test_support::frames_until_settled(*app, [&] { hu.frame(update, true); }));
    ASSERT_EQ(app->mode, Mode::Document) << app->status;
    EXPECT_EQ(app->single.evidence->path, other);
    EXPECT_EQ(app->status, "Opened " + other.string());
    EXPECT_EQ(app->single.status, "Loaded; click Run OCR to begin.");
    EXPECT_EQ(app->single.pages[0].status, PageStatus::queued());
    EXPECT_FALSE(app->return_to);
    const auto log = entries();
    ASSERT_EQ(log.size(), logged + 2);
    EXPECT_EQ(log[logged].event.kind_name(), "evidence_verified");
    EXPECT_EQ(log[logged + 1].event.kind_name(), "file_opened");

    // A file gone since the run: the batch view stays with the reason, and
    // the document shown before is kept.
    app->mode = Mode::Batch;
    fs::remove(text);
    view_batch::open_batch_file_in_document(*app, hu.ui(), 0);
    ASSERT_TRUE(test_support::frames_until_settled(*app, [&] { hu.frame(update, true); }));
    EXPECT_EQ(app->mode, Mode::Batch);
    EXPECT_EQ(app->status.rfind("Could not open " + text.string() + ": open evidence file read-only at", 0), 0u)
        << app->status;
    ASSERT_TRUE(b.notice);
    EXPECT_EQ(b.notice->text, app->status);
    bool shown = false;
    for (const auto& r : hu.painted.records)
        shown = shown || (r.kind == toolkit::PaintRecord::Kind::Text && r.text.starts_with("Could not open " + text.string()));
    EXPECT_TRUE(shown) << "the reason is not in the batch view";
    EXPECT_EQ(app->single.evidence->path, other);
}
