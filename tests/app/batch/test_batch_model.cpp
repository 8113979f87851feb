// The progress table's order and filter, header clicks, the per-file skip
// and cancel actions, the estimate of the time left, and the intake of
// messages that name nothing or carry edge values.

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// name_lower is set to the file name only, without the folder, so sorting and filtering never see
// folder names.
BatchFile file(const std::string& path, FileStatus status, uint32_t total, uint32_t done, uint64_t size,
               uint64_t elapsed) {
    BatchFile f;
    f.path = path;
    f.name_lower = fs::path(path).filename().string();
    f.status = status;
    f.pages_total = total;
    f.pages_done = done;
    f.size_bytes = size;
    f.elapsed_ms = elapsed;
    return f;
}

// Five files, each key with ties and a prefix name.
BatchState table() {
    BatchState s = BatchState::make_default();
    s.files = {
        file("x/report", FileStatus::Queued, 4, 0, 300, 0),            // 0
        file("y/report", FileStatus::Running, 4, 2, 100, 0),           // 1, same name in another folder
        file("z/report-b", FileStatus::Cancelled, 0, 0, 100, 900),     // 2, "report" is a prefix of it
        file("z/alpha", FileStatus::Failed, 2, 1, 500, 0),             // 3
        file("z/beta", FileStatus::Skipped, 8, 2, 200, 0),             // 4
    };
    // One skip flag per file, at the file's index; the row actions index into it.
    for (size_t i = 0; i < s.files.size(); ++i) s.skip_flags->push_back(std::make_unique<std::atomic<bool>>(false));
    s.generation = 1;
    s.refresh_filter_cache();
    return s;
}

// A file row yields its index. The divider yields 1000 plus its count, so 1002 is a divider over
// two finished files.
std::vector<size_t> order(const BatchState& s) {
    std::vector<size_t> out;
    for (const auto& r : s.display_rows) {
        if (auto* f = std::get_if<DisplayRow::File>(&r.value))
            out.push_back(f->index);
        else
            out.push_back(1000 + std::get<DisplayRow::DoneDivider>(r.value).count);
    }
    return out;
}

}  // namespace

TEST(ProgressTable, SortOrdersByColumnAndDirection) {
    struct Case {
        SortColumn column;
        bool descending;
        std::vector<size_t> want;
    };
    // Ties keep ascending index order in both directions. For size, files 1 and 2 both have 100
    // bytes and come as 1, 2 either way.
    const Case cases[] = {
        {SortColumn::Filename, false, {3, 4, 0, 1, 2}},   // ties keep path order
        {SortColumn::Filename, true, {2, 0, 1, 4, 3}},
        {SortColumn::Pages, false, {2, 3, 0, 1, 4}},
        {SortColumn::Pages, true, {4, 0, 1, 3, 2}},
        {SortColumn::Size, false, {1, 2, 4, 0, 3}},
        {SortColumn::Size, true, {3, 0, 4, 1, 2}},
        {SortColumn::Progress, false, {0, 2, 4, 1, 3}},   // 0 pages in total sorts as 0
        {SortColumn::Elapsed, false, {0, 1, 3, 4, 2}},
        {SortColumn::Elapsed, true, {2, 0, 1, 3, 4}},
        {SortColumn::Status, false, {1, 0, 3, 2, 4}},
        {SortColumn::Status, true, {4, 2, 3, 0, 1}},
    };
    for (const auto& c : cases) {
        BatchState s = table();
        s.sort_column = c.column;
        s.sort_descending = c.descending;
        s.rebuild_display();
        EXPECT_EQ(order(s), c.want) << int(c.column) << (c.descending ? " desc" : " asc");
    }
}

TEST(ProgressTable, FinishedFilesGoBelowTheDividerAndFiltersKeepIt) {
    BatchState s = table();
    s.files[1].status = FileStatus::Done;
    s.files[3].status = FileStatus::Done;
    s.rebuild_display();
    // Files 1 and 3 are done and go below a divider counting 2; the cancelled file 2 stays above
    // it.
    EXPECT_EQ(order(s), (std::vector<size_t>{4, 0, 2, 1002, 3, 1}));
    s.filter = "REPORT";
    s.refresh_filter_cache();
    // Matching ignores case, and the divider counts only the finished files that pass the filter:
    // 1.
    EXPECT_EQ(order(s), (std::vector<size_t>{0, 2, 1001, 1}));
    s.filter = "z/";  // folders are never matched
    s.refresh_filter_cache();
    EXPECT_TRUE(s.display_rows.empty());
    s.filter.clear();
    s.refresh_filter_cache();
    for (auto& f : s.files) f.status = FileStatus::Done;
    s.rebuild_display();
    // With all five finished, the divider comes first with count 5.
    EXPECT_EQ(order(s).front(), 1005u);
}

TEST(ProgressTable, HeaderClicksFlipTheSameColumnAndResetForAnother) {
    BatchState s = table();
    s.click_header(SortColumn::Size);
    EXPECT_EQ(s.sort_column, SortColumn::Size);
    EXPECT_FALSE(s.sort_descending);
    s.click_header(SortColumn::Size);
    EXPECT_TRUE(s.sort_descending);
    // The second click on Size gives the descending size order without an explicit rebuild.
    EXPECT_EQ(order(s), (std::vector<size_t>{3, 0, 4, 1, 2}));  // rebuilt by the click
    s.click_header(SortColumn::Pages);
    EXPECT_EQ(s.sort_column, SortColumn::Pages);
    EXPECT_FALSE(s.sort_descending);
    EXPECT_EQ(order(s), (std::vector<size_t>{2, 3, 0, 1, 4}));
}

TEST(RowActions, SkipOnlyQueuedCancelOnlyRunning) {
    BatchState s = table();
    s.sort_column = SortColumn::Status;
    s.rebuild_display();
    const std::vector<size_t> before = order(s);
    const uint64_t g = s.generation;
    // File 1 is Running and 99 is out of range; neither call changes anything, not even the
    // generation.
    view_batch::skip_queued_file(s, 1);  // running: not skipped
    view_batch::skip_queued_file(s, 99);
    EXPECT_EQ(s.generation, g);
    EXPECT_FALSE((*s.skip_flags)[1]->load());
    view_batch::skip_queued_file(s, 0);
    EXPECT_EQ(s.files[0].status, FileStatus::Skipped);
    EXPECT_TRUE((*s.skip_flags)[0]->load());
    EXPECT_EQ(s.generation, g + 1);
    // The generation moved but the cache's did not, which marks the cache stale.
    EXPECT_EQ(s.filter_cache_generation, g);  // the next refresh rebuilds the cache
    // The rows stay until the view rebuilds them: neither the skip nor the
    // refresh of a cache that holds the same files moves them.
    EXPECT_EQ(order(s), before);
    s.refresh_filter_cache();
    EXPECT_EQ(s.filter_cache_generation, g + 1);
    EXPECT_EQ(order(s), before);
    s.rebuild_display();
    // Status order puts the two skipped files last, 0 before 4 by index.
    EXPECT_EQ(order(s), (std::vector<size_t>{1, 3, 2, 0, 4}));  // the skipped file moved

    view_batch::cancel_running_file(s, 0);  // skipped now, not running
    EXPECT_EQ(s.files[0].status, FileStatus::Skipped);
    // Cancelling a running file raises its skip flag but leaves the generation as it was.
    view_batch::cancel_running_file(s, 1);
    EXPECT_EQ(s.files[1].status, FileStatus::Cancelling);
    EXPECT_TRUE((*s.skip_flags)[1]->load());
    EXPECT_EQ(s.generation, g + 1);

    s.files[3].status = FileStatus::Queued;
    s.pause->store(true);
    s.queue->indices = {3, 4};
    // Clears pause, empties the queue and marks queued file 3 Skipped without raising its flag.
    // The Cancelling and Cancelled files keep their states.
    view_batch::request_cancel(s);
    EXPECT_TRUE(s.cancel->load());
    EXPECT_FALSE(s.pause->load());
    EXPECT_TRUE(s.queue->indices.empty());
    EXPECT_EQ(s.files[3].status, FileStatus::Skipped);
    EXPECT_EQ(s.files[1].status, FileStatus::Cancelling);
    EXPECT_EQ(s.files[2].status, FileStatus::Cancelled);
    EXPECT_FALSE((*s.skip_flags)[3]->load());
    EXPECT_EQ(s.generation, g + 1);
}

TEST(TimeLeft, RollingMeanOfTheLastGaps) {
    const auto t0 = Clock::now();
    auto ms = [&](int n) { return t0 + std::chrono::milliseconds(n); };
    struct Case {
        uint32_t total, done;
        std::vector<int> instants;
        std::optional<uint64_t> want;
    };
    // Mean gap times remaining pages. Gaps of 2000 with 6 pages left give 12000. Gaps 1000, 2000,
    // 3000, 4000 average 2500, giving 15000.
    const Case cases[] = {
        {10, 4, {0, 2000, 4000, 6000}, 12000},
        {10, 4, {0, 1000, 3000, 6000, 10000}, 15000},  // mean of four gaps: 2500
        {10, 9, {0, 1001, 2003}, 1001},                // truncated
        {10, 4, {6000}, std::nullopt},
        {10, 4, {3000, 3000}, std::nullopt},
        {4, 4, {0, 1000}, std::nullopt},
        {3, 5, {0, 1000}, std::nullopt},
    };
    for (const auto& c : cases) {
        BatchFile f;
        f.pages_total = c.total;
        f.pages_done = c.done;
        for (int i : c.instants) f.page_times.push_back(ms(i));
        EXPECT_EQ(view_batch::estimate_remaining_ms(f), c.want) << c.total << "/" << c.done;
    }
    BatchFile f;
    f.pages_total = 10;
    f.pages_done = 4;
    for (int i : {0, 2000, 4000, 6000}) f.page_times.push_back(ms(i));
    f.started = t0;
    // 75 s since the start shows as minutes and seconds, followed by the 12 s estimate.
    EXPECT_EQ(view_batch::running_time_text(f, ms(75000)), "1m 15s  \u2192  12s");
    f.page_times.clear();
    // With no gaps there is no estimate, and under a second shows in milliseconds; with no start
    // time the elapsed time is 0.
    EXPECT_EQ(view_batch::running_time_text(f, ms(999)), "999 ms");
    f.started.reset();
    EXPECT_EQ(view_batch::running_time_text(f, ms(5000)), "0 ms");
}
