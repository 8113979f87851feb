// Every file a batch read is on the record: its digest on its row and an
// evidence_verified entry before its failure, whatever then fails.

#include "batch_fixture.hpp"
#include "base/sha256.hpp"

using namespace batch_test;

TEST_F(BatchFixture, FilesThatFailAfterTheirReadKeepTheirDigestAndEntry) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const std::vector<Case> failing = {
        {"damaged.pdf", "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\ntrailer garbage"},
        {"empty.pdf", ""},
        {"empty.png", ""},
    };
    for (const Case& c : failing) write(c.name, c.bytes);
    png("scan.png", "Good scan of the ledger");
    open_folder(*app, hu.ui(), files());
    BatchState& b = app->batch;
    ASSERT_EQ(b.files.size(), 4u);
    EXPECT_EQ(app->status, fmt::format("Queued 4 files from {}", files().string()));
    view_batch::start_batch(*app, hu.ui());
    // The shell's line gives way to the run's own, at its start and its end.
    EXPECT_EQ(app->status, "Running: 0 active, 0 of 4 files");
    ASSERT_TRUE(run_to_end());
    EXPECT_EQ(app->status, b.status_line());
    EXPECT_TRUE(app->status.starts_with("Done - 1 files in ")) << app->status;

    const auto events = run_events();
    auto position = [&](const std::string& path, std::string_view kind) -> std::ptrdiff_t {
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].kind_name() != kind) continue;
            if (auto* v = std::get_if<AuditEvent::EvidenceVerified>(&events[i].value); v && v->path == path)
                return std::ptrdiff_t(i);
        }
        return -1;
    };
    for (const Case& c : failing) {
        SCOPED_TRACE(c.name);
        const auto found = std::find_if(b.files.begin(), b.files.end(),
                                        [&](const BatchFile& x) { return x.path.filename() == c.name; });
        ASSERT_NE(found, b.files.end());
        const BatchFile& f = *found;
        EXPECT_EQ(f.status, FileStatus::Failed);
        EXPECT_TRUE(f.note && !f.note->empty());
        EXPECT_EQ(f.sha256, sha256_hex(std::string_view(c.bytes)));
        EXPECT_EQ(f.size_bytes, c.bytes.size());
        const std::string path = (files() / c.name).string();
        const auto at = position(path, "evidence_verified");
        ASSERT_GE(at, 1) << "no evidence_verified entry";
        const auto& v = std::get<AuditEvent::EvidenceVerified>(events[std::size_t(at)].value);
        EXPECT_EQ(v.sha256_hex, *f.sha256);
        EXPECT_EQ(v.size_bytes, c.bytes.size());
    }
    // The totals stay the workers': one done, three failed; batch_started
    // opens the run and batch_completed closes it.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind_name(), std::string_view("batch_started"));
    const auto* done = std::get_if<AuditEvent::BatchCompleted>(&events.back().value);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->files_done, 1u);
    EXPECT_EQ(done->files_failed, 3u);
    EXPECT_EQ(done->total_pages, 1u);
    ASSERT_TRUE(b.summary);
    EXPECT_EQ(b.summary->failed, 3u);
}

// A file's running time and estimate count from the instants its worker
// carried, not from when the window got round to the messages.
TEST_F(BatchFixture, RunningTimesCountFromTheWorkersClock) {
    BatchState& b = app->batch;
    b.folder = "/evidence/late";
    BatchFile f;
    f.path = "/evidence/late/long.pdf";
    b.files.push_back(std::move(f));
    auto [tx, rx] = make_channel<BatchMsg>();
    app->batch_rx = std::move(rx);
    const auto now = Clock::now();
    using std::chrono::seconds;
    tx.send(BatchMsg{BatchMsg::Started{0, 10, now - seconds(328)}});
    for (std::uint32_t p = 0; p < 4; ++p)
        tx.send(BatchMsg{BatchMsg::PageDone{OcrPageResult{}, 0, p, now - seconds(300) + seconds(20 * p)}});
    drain_all();
    const BatchFile& got = b.files[0];
    ASSERT_EQ(got.status, FileStatus::Running);
    // 5 min 28 s since the worker took it; 6 pages left at 20 s each.
    EXPECT_EQ(view_batch::running_time_text(got, now), "5m 28s  \u2192  2m 00s");
}
