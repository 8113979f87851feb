// Opening a file of a finished batch in the document workspace: the batch's
// page and embedded results carried over with no new recognition, files that
// changed or vanished since the run, and files the run never reached.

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
    ASSERT_EQ(app->single.embedded.size(), 1u);
    EXPECT_EQ(app->single.embedded[0].status, PageStatus::done());
    EXPECT_FALSE(app->single.auto_ocr_embedded);
    EXPECT_EQ(app->single.status, "Loaded from batch (1 pages already OCR'd)");

    // A file the run never opened: nothing to compare, nothing done.
    view_batch::open_batch_file_in_document(*app, hu.ui(), 2);
    EXPECT_EQ(app->single.status, "Loaded from batch (0 pages already OCR'd)");
    EXPECT_EQ(app->single.pages[0].status, PageStatus::queued());

    // The bytes on disk changed after the run: warned, results still carried.
    test_support::write_file(text, test_support::read_file(text) + "\n% appended\n");
    view_batch::open_batch_file_in_document(*app, hu.ui(), 0);
    EXPECT_EQ(app->status, "WARNING: " + text.string() + " changed on disk since batch run (batch sha256 != current).");
    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_EQ(app->single.pages[1].status, PageStatus::done());

    // A file deleted since the run: the batch view stays.
    app->mode = Mode::Batch;
    fs::remove(scan);
    view_batch::open_batch_file_in_document(*app, hu.ui(), 1);
    EXPECT_EQ(app->mode, Mode::Batch);
    EXPECT_EQ(app->status.rfind("Could not open " + scan.string() + ": open evidence file read-only at", 0), 0u)
        << app->status;
    EXPECT_EQ(b.files[1].status, FileStatus::Done);  // the batch record is untouched
    view_batch::open_batch_file_in_document(*app, hu.ui(), 3);  // beyond the list
    EXPECT_EQ(app->mode, Mode::Batch);
    (void)never;
}
