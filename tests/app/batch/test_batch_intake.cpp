// The intake of messages with edge values: counting of low-confidence lines,
// embedded positions, indices beyond the list, the notes of stopped files and
// the summary of a cancelled run, with the entries read back from the log.

#include "batch_fixture.hpp"

using namespace batch_test;

namespace {

// Each line has one word at confidence 10, so if words counted every line would be low. With 95,
// 79.9 and eight lines at 85 the log expects a count of 1: only the 79.9 line.
OcrPageResult result_with_confidences(std::vector<float> confidences) {
    OcrPageResult r;
    r.engine = "tesseract";
    r.elapsed_ms = 42;
    r.mean_confidence = 86.5f;
    uint32_t n = 0;
    for (float c : confidences) {
        TextLine line;
        line.text = "line";
        line.confidence = c;
        line.line_number = ++n;
        line.words = {TextWord{"low", {}, 10.0f}};  // words never count
        r.lines.push_back(line);
    }
    return r;
}

// The byte buffer is filled to the given length, and size_bytes is set to match. Only images get a
// page index, so an attachment's stays unset, as its log entry checks.
EmbeddedObject object(EmbeddedKind kind, std::string sha, size_t bytes, uint32_t seq) {
    EmbeddedObject o;
    o.kind = kind;
    o.sha256 = std::move(sha);
    o.bytes = std::vector<uint8_t>(bytes, 0x55);
    o.size_bytes = bytes;
    o.sequence_in_parent = seq;
    if (kind == EmbeddedKind::Image) o.page_index = 0;
    return o;
}

}  // namespace

TEST_F(BatchFixture, MessagesAreAppliedAndLoggedInOrder) {
    png("a.png");
    png("b.png");
    open_folder(*app, hu.ui(), files());
    BatchState& b = app->batch;
    // The run is set up by hand, without start_batch. run_languages and run_dpi are what records
    // and log entries must report, whatever languages and dpi say later.
    b.running = true;
    b.started_at = Clock::now();
    b.run_languages = "eng+fra";
    b.run_dpi = 200;
    b.languages = {"deu"};  // changed after the start: not what the run used
    b.dpi = 600;
    auto [tx, rx] = make_channel<BatchMsg>();
    // The app owns the receiver from here on; drain_all reads from it.
    app->batch_rx = std::move(rx);
    const size_t before = entries().size();

    std::vector<float> conf = {95.0f, 79.9f};
    for (int i = 0; i < 8; ++i) conf.push_back(85.0f);
    const std::string sha(64, 'a');
    tx.send(BatchMsg{BatchMsg::Opened{sha, FileMetadata{}, 0, 1234, 1}});
    tx.send(BatchMsg{BatchMsg::Started{0, 1}});
    tx.send(BatchMsg{BatchMsg::PageDone{result_with_confidences(conf), 0, 0}});
    // File index 7 is beyond the two files: the message changes nothing and writes no log entry.
    tx.send(BatchMsg{BatchMsg::PageDone{result_with_confidences({}), 7, 0}});  // no such file
    // An attachment of 9 bytes, an image of 0 bytes and an image of 5 bytes: only the last counts
    // toward embedded_total.
    tx.send(BatchMsg{BatchMsg::EmbeddedList{{object(EmbeddedKind::Attachment, std::string(64, 'c'), 9, 0),
                                             object(EmbeddedKind::Image, std::string(64, 'd'), 0, 1),
                                             object(EmbeddedKind::Image, std::string(64, 'e'), 5, 2)},
                                            0}});
    tx.send(BatchMsg{BatchMsg::EmbeddedDone{result_with_confidences({50.0f}), 0, 2}});
    // Row 9 is beyond the three rows and writes no log entry.
    tx.send(BatchMsg{BatchMsg::EmbeddedDone{result_with_confidences({}), 0, 9}});  // beyond the rows
    tx.send(BatchMsg{BatchMsg::EmbeddedFailed{"decode: bad", 0, 1}});
    // The fields used are file index 0, 300 ms elapsed and 3 pages; the second stop has 0 pages
    // and gets the "before any pages" note.
    tx.send(BatchMsg{BatchMsg::FileStopped{0, 300, 3}});
    tx.send(BatchMsg{BatchMsg::FileStopped{1, 0, 0}});
    drain_all();

    const auto& f = b.files[0];
    EXPECT_EQ(f.sha256, sha);
    EXPECT_EQ(f.size_bytes, 1234u);
    // The stop message's count replaces the single page counted from PageDone.
    EXPECT_EQ(f.pages_done, 3u);  // the stop message's count
    ASSERT_EQ(f.pages.size(), 1u);
    EXPECT_EQ(f.pages[0].recognised_with, (RecognisedWith{"eng+fra", 200}));  // what the run used
    EXPECT_EQ(f.page_times.size(), 1u);
    EXPECT_EQ(b.pages_ocrd, 1u);
    EXPECT_EQ(f.embedded_total, 1u);  // images with bytes only
    EXPECT_EQ(f.embedded_done, 3u);
    ASSERT_EQ(f.embedded.size(), 3u);
    EXPECT_TRUE(f.embedded[2].ocr);
    EXPECT_EQ(f.embedded[1].error, "decode: bad");
    EXPECT_EQ(f.status, FileStatus::Cancelled);
    EXPECT_EQ(f.note, "cancelled after 3 page(s) -- partial OCR results captured");
    EXPECT_EQ(f.elapsed_ms, 300u);
    EXPECT_EQ(b.files[1].note, "cancelled before any pages were OCR'd");
    // Stopped files count as neither done nor failed.
    EXPECT_EQ(b.done + b.failed, 0u);
    ASSERT_TRUE(app->batch_rx);  // a sender is still there

    auto all = entries();
    std::vector<AuditEvent> got;
    for (size_t i = before; i < all.size(); ++i) got.push_back(all[i].event);
    // Entries follow message order: evidence_verified from Opened, then one entry per listed
    // object, then the embedded image's recognition. The failed and out-of-range messages write
    // nothing.
    ASSERT_EQ(kinds(got), (std::vector<std::string>{"evidence_verified", "page_ocr_complete",
                                                    "embedded_object_extracted", "embedded_object_extracted",
                                                    "embedded_object_extracted", "page_ocr_complete"}));
    const auto& page = std::get<AuditEvent::PageOcrComplete>(got[1].value);
    // Ten lines are two listed plus eight at 85.
    EXPECT_EQ(page.line_count, 10u);
    EXPECT_EQ(page.low_confidence_word_count, 1u);
    EXPECT_EQ(page.elapsed_ms, 42u);
    EXPECT_EQ(page.preproc.languages, "eng+fra");
    EXPECT_EQ(page.preproc.dpi, 200u);
    const auto& attachment = std::get<AuditEvent::EmbeddedObjectExtracted>(got[2].value);
    EXPECT_EQ(attachment.child_kind, "attachment");
    EXPECT_EQ(attachment.page_index, std::nullopt);
    EXPECT_EQ(attachment.parent_sha256_hex, sha);
    // The embedded image's recognition is logged as a page, with its row index 2, its own hash and
    // the parent file's path.
    const auto& image = std::get<AuditEvent::PageOcrComplete>(got[5].value);
    EXPECT_EQ(image.page_index, 2u);
    EXPECT_EQ(image.path, b.files[0].path.string());
    EXPECT_EQ(image.source_sha256_hex, std::string(64, 'e'));
    EXPECT_EQ(image.low_confidence_word_count, 1u);

    // The run's end: cancelled, summary from the message, receiver dropped.
    b.cancel->store(true);
    tx.send(BatchMsg{BatchMsg::BatchFinished{75000, 0, 0, 3}});
    // Dropping the last sender closes the channel, which lets the drain drop the receiver.
    tx = Sender<BatchMsg>();
    drain_all();
    EXPECT_FALSE(b.running);
    EXPECT_FALSE(app->batch_rx);
    ASSERT_TRUE(b.summary);
    EXPECT_TRUE(b.summary->cancelled);
    EXPECT_EQ(b.elapsed_ms, 75000u);
    EXPECT_EQ(b.status_line(), "Cancelled - 0 of 2 done");
    const auto& completed = std::get<AuditEvent::BatchCompleted>(entries().back().event.value);
    // The total of 3 comes from the BatchFinished message, not from the single PageDone taken in.
    EXPECT_EQ(completed.total_pages, 3u);
    EXPECT_EQ(completed.elapsed_ms, 75000u);
    // Nothing to take any more: no repaint either.
    const int repaints = hu.platform().repaints();
    // With no receiver left, draining takes nothing and asks for no repaint.
    drain();
    EXPECT_EQ(hu.platform().repaints(), repaints);
}
