// State records of the document and batch views: status texts, the folder
// scan's file rules and order, the progress table model.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "app/app.hpp"
#include "test_support.hpp"

using test_support::TempDir;
namespace fs = std::filesystem;

namespace {

// Creates the parent folders first, so names with folder parts such as "deep/er/b.BMP" are written
// inside their subfolders.
void write_file(const fs::path& p, std::string_view content) {
    fs::create_directories(p.parent_path());
    test_support::write_file(p, content);
}

}  // namespace

namespace {

// Only the elapsed time and mean confidence are set; every other field keeps its default.
OcrPageResult result_with(uint64_t elapsed_ms, float mean_conf) {
    OcrPageResult r;
    r.elapsed_ms = elapsed_ms;
    r.mean_confidence = mean_conf;
    return r;
}

// Builds the state as it is right after a document loads: evidence present, one default page per
// page count and the load message as status.
SingleState loaded(uint32_t pages) {
    SingleState s;
    s.evidence = VerifiedEvidence{};
    s.pages.resize(pages);
    s.page_count = pages;
    s.status = "Loaded; click Run OCR to begin.";
    return s;
}

}  // namespace

// Each case builds its state through its own factory, so no case sees another's changes; the name
// labels a failing expectation.
TEST(SingleStateStatus, Table) {
    struct Case {
        const char* name;
        std::function<SingleState()> make;
        std::string want;
    };
    // The failure message is cut at 80 characters: msg100 is longer and is cut, while msg80 sits
    // exactly on the limit and is kept whole.
    const std::string msg100(100, 'x');
    const std::string msg80(80, 'y');
    const std::vector<Case> cases = {
        {"no document", [] { return SingleState::make_default(); }, "Ready"},
        {"after load", [] { return loaded(3); }, "Loaded; click Run OCR to begin."},
        {"queued, empty status",
         [] {
             auto s = loaded(3);
             // With the stored status empty, the text comes from the current page, which is page 0
             // and still queued, shown 1-based as "Page 1 of 3".
             s.status.clear();
             return s;
         },
         "Page 1 of 3 (queued)"},
        {"run all in flight, whichever page is current",
         [] {
             // While run-all is active the line counts done pages (0 and 3, so 2 of 5), whatever
             // the current page or the running page 4.
             auto s = loaded(5);
             s.pages[0].status = PageStatus::done();
             s.pages[3].status = PageStatus::done();
             s.pages[4].status = PageStatus::running();
             s.in_flight = 1;
             s.run_all_active = true;
             s.current_page = 2;
             return s;
         },
         "OCR running: 2 / 5 pages complete"},
        {"jobs in flight: first running page",
         [] {
             auto s = loaded(4);
             // With jobs in flight the first running page wins: index 2 is reported as page 3, and
             // page 4 running too changes nothing.
             s.pages[2].status = PageStatus::running();
             s.pages[3].status = PageStatus::running();
             s.in_flight = 2;
             return s;
         },
         "OCR'ing page 3 of 4"},
        {"jobs in flight, none running: current page",
         [] {
             auto s = loaded(4);
             // In flight but no page marked running: the current page, index 1, is reported as
             // page 2.
             s.in_flight = 1;
             s.current_page = 1;
             return s;
         },
         "OCR'ing page 2 of 4"},
        {"current page beyond the pages",
         [] {
             auto s = loaded(2);
             // Index 2 is past the two pages, so the line falls back to "Ready" even though a
             // status text is stored.
             s.current_page = 2;
             return s;
         },
         "Ready"},
        {"current page running",
         [] {
             auto s = loaded(2);
             s.current_page = 1;
             // A running current page is reported even with nothing counted in flight.
             s.pages[1].status = PageStatus::running();
             return s;
         },
         "OCR'ing page 2 of 2"},
        {"done with result",
         [] {
             auto s = loaded(2);
             s.pages[0].status = PageStatus::done();
             // With a result the elapsed milliseconds are appended; the confidence value does not
             // appear in the line.
             s.pages[0].result = result_with(1234, 90);
             return s;
         },
         "Page 1 done in 1234 ms"},
        {"done without result",
         [] {
             auto s = loaded(2);
             s.pages[0].status = PageStatus::done();
             return s;
         },
         "Page 1 done"},
        {"failed, long message cut",
         [&] {
             auto s = loaded(1);
             // 100 characters become the first 80 plus "...".
             s.pages[0].status = PageStatus::failed(msg100);
             return s;
         },
         "Page 1 failed: " + std::string(80, 'x') + "..."},
        {"failed, 80 characters whole",
         [&] {
             auto s = loaded(1);
             s.pages[0].status = PageStatus::failed(msg80);
             return s;
         },
         "Page 1 failed: " + msg80},
    };
    for (const auto& c : cases) EXPECT_EQ(c.make().status_line(), c.want) << c.name;
}

// Locks in the defaults that make_default gives to a fresh document state.
TEST(SingleState, DefaultValues) {
    const SingleState s = SingleState::make_default();
    EXPECT_FALSE(s.evidence);
    EXPECT_EQ(s.languages, std::vector<std::string>{"eng"});
    EXPECT_EQ(s.status, "Ready");
    EXPECT_EQ(s.dpi, 300u);
    EXPECT_EQ(s.zoom, 1.0f);
    EXPECT_EQ(s.low_conf_threshold, 80.0f);
    EXPECT_EQ(s.line_drop_threshold, 0.0f);
    EXPECT_EQ(s.psm, 3u);
    EXPECT_EQ(s.oem, 1u);
    EXPECT_EQ(s.preprocess.upscale_factor, 2.0f);
    EXPECT_FALSE(s.preprocess.upscale);
    EXPECT_TRUE(s.fit_width);
    EXPECT_TRUE(s.use_text_layer);
    EXPECT_FALSE(s.multi_pass || s.show_boxes || s.roi_mode || s.auto_ocr_embedded || s.run_all_active);
    EXPECT_EQ(s.preset, Preset::Document);
}

// truncate counts UTF-8 characters, not bytes: two "é" (4 bytes) are kept from three, and a 4-byte
// emoji counts as one. A limit of 0 on non-empty input gives only "...", while empty input stays
// empty.
TEST(Truncate, CountsCharactersNotBytes) {
    struct Case {
        std::string in;
        size_t n;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"", 0, ""},
        {"abc", 3, "abc"},
        {"abcd", 3, "abc..."},
        {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9..."},        // é é é
        {"\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9"},
        {"\xf0\x9f\x98\x80x", 1, "\xf0\x9f\x98\x80..."},               // emoji, 4 bytes
        {"ab", 0, "..."},
    };
    for (const auto& c : cases) EXPECT_EQ(view_single::truncate(c.in, c.n), c.want) << c.in << " " << c.n;
}

TEST(EmbeddedEntry, FromObjectKeepsOrderQueuedWithoutResult) {
    std::vector<EmbeddedObject> objs(3);
    // Sequence numbers 7, 8 and 9 tell the entries apart, so the check shows the input order is
    // kept.
    for (uint32_t i = 0; i < 3; ++i) objs[i].sequence_in_parent = i + 7;
    const auto entries = EmbeddedEntry::from_object(objs);
    ASSERT_EQ(entries.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].object.sequence_in_parent, i + 7);
        EXPECT_EQ(entries[i].status, PageStatus::queued());
        EXPECT_FALSE(entries[i].result);
    }
}

// Below one second the value is in milliseconds; above it, seconds are truncated (59999 gives
// "59s"). Minutes and seconds are padded to two digits, and hours keep counting past 24.
TEST(FormatElapsed, Table) {
    const std::vector<std::pair<uint64_t, std::string>> cases = {
        {0, "0 ms"},           {999, "999 ms"},         {1000, "1s"},
        {59999, "59s"},        {60000, "1m 00s"},        {75000, "1m 15s"},
        {3599999, "59m 59s"},  {3600000, "1h 00m 00s"},  {(25 * 3600 + 61) * 1000ull, "25h 01m 01s"},
    };
    for (const auto& [ms, want] : cases) EXPECT_EQ(view_batch::format_elapsed(ms), want) << ms;
}

namespace {

// Gives a default batch holding n default file records.
BatchState with_files(size_t n) {
    BatchState s = BatchState::make_default();
    s.files.resize(n);
    return s;
}

}  // namespace

// Each case builds a fresh batch and checks the one-line status text it produces.
TEST(BatchStateStatus, Table) {
    struct Case {
        const char* name;
        std::function<BatchState()> make;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no files", [] { return BatchState::make_default(); }, "Idle."},
        {"loaded", [] { return with_files(4); }, "Loaded - 4 files queued"},
        {"paused",
         [] {
             auto s = with_files(5);
             s.running = true;
             s.done = 2;
             s.failed = 1;
             // Pause outranks running, and its position is done plus failed: 2 + 1 gives "3/5".
             s.pause->store(true);
             return s;
         },
         "Paused at 3/5"},
        {"running",
         [] {
             auto s = with_files(5);
             s.running = true;
             // Active workers are counted from files marked Running (two here), separately from
             // the done count of 1.
             s.files[0].status = FileStatus::Running;
             s.files[3].status = FileStatus::Running;
             s.done = 1;
             return s;
         },
         "Running: 2 active, 1 of 5 files"},
        {"done",
         [] {
             auto s = with_files(12);
             // 75000 ms is formatted as "1m 15s", and the second field, 12, is the file count
             // shown.
             s.summary = BatchSummary{75000, 12, 0, 30, false};
             return s;
         },
         "Done - 12 files in 1m 15s"},
        {"cancelled counts only done files",
         [] {
             auto s = with_files(6);
             // Only the second field, 2, appears in the text; the third field, 1, is not added to
             // it.
             s.summary = BatchSummary{5000, 2, 1, 4, true};
             return s;
         },
         "Cancelled - 2 of 6 done"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.make().status_line(), c.want) << c.name;
}

// hint_line gives no text while nothing has been recognised and nothing has failed.
TEST(BatchStateHint, Table) {
    struct Case {
        const char* name;
        std::function<BatchState()> make;
        std::optional<std::string> want;
    };
    const std::vector<Case> cases = {
        {"no files", [] { return BatchState::make_default(); }, std::nullopt},
        {"nothing recognised, nothing failed", [] { return with_files(3); }, std::nullopt},
        {"mean of page means, rounded",
         [] {
             auto s = with_files(2);
             // The average is taken over pages, not over files: (80 + 90 + 95) / 3 = 88.3, rounded
             // to 88, whereas averaging the two file means would give 90.
             s.files[0].pages = {result_with(0, 80), result_with(0, 90)};
             s.files[1].pages = {result_with(0, 95)};
             s.pages_ocrd = 3;
             return s;
         },
         "3 pages OCR'd, 0 failed, avg conf 88%"},
        {"failures without stored pages: no suffix",
         [] {
             auto s = with_files(2);
             // Failed files with no stored pages give no confidence to average, so the suffix is
             // left off.
             s.failed = 2;
             return s;
         },
         "0 pages OCR'd, 2 failed"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.make().hint_line(), c.want) << c.name;
}

namespace {

// Paths of the batch relative to `root`, in order.
std::vector<std::string> relative_files(const App& app, const fs::path& root) {
    std::vector<std::string> out;
    // Relative paths keep the expected list independent of where the temporary folder lives.
    for (const auto& f : app.batch.files) out.push_back(fs::relative(f.path, root).string());
    return out;
}

}  // namespace

// The names cover what the scan must keep and must drop. It keeps pdf, tiff, jpeg, bmp and png in
// any letter case. It drops hidden and "~$" names, other or missing extensions, partial-download
// suffixes and names that are not valid UTF-8.
TEST(LoadFolder, FileRulesAndPathOrder) {
    TempDir dir;
    const fs::path root = dir / "scan-root";
    for (const char* name : {"REPORT.PDF", "scan.TiFf", ".hidden.pdf", "~$report.pdf", "notes.txt",
                             "archive.pdf.part", "draft.pdf.tmp", "x.crdownload", "noext", "photo.jpeg",
                             "scan/z.pdf", "scan-2/a.pdf", "deep/er/b.BMP", "other/REPORT.PDF", ".git/c.png",
                             "bad\xff.pdf", "bad.p\xff"})
        write_file(root / name, "x");
    // A symlinked file is not listed, even with a ".pdf" name.
    fs::create_symlink(root / "REPORT.PDF", root / "link.pdf");
    fs::create_directories(dir / "outside");
    write_file(dir / "outside" / "o.pdf", "x");
    // The directory symlink is not followed either, so "outside/o.pdf" never appears.
    fs::create_directory_symlink(dir / "outside", root / "linked-dir");

    App app;
    // Values that differ from the checked ones, so the expectations below show that load_folder
    // resets each of them.
    app.batch.workers = 8;
    app.batch.dpi = 600;
    app.batch.languages = {"eng", "fra"};
    app.batch.extract_embedded = false;
    app.batch.filter = "zzz";
    app.batch.sort_column = SortColumn::Size;
    app.batch.sort_descending = true;

    const uint32_t n = view_batch::load_folder(app, root);
    // ".git/c.png": the folder name starts with "." but the rule is on file
    // names. Paths compare by components: "scan" < "scan-2" < "scan.TiFf".
    const std::vector<std::string> want = {".git/c.png", "REPORT.PDF",  "deep/er/b.BMP", "other/REPORT.PDF",
                                           "photo.jpeg", "scan/z.pdf",  "scan-2/a.pdf",  "scan.TiFf"};
    EXPECT_EQ(relative_files(app, root), want);
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(app.batch.folder, root);
    EXPECT_EQ(app.batch.workers, 2u);
    EXPECT_EQ(app.batch.dpi, 300u);
    EXPECT_EQ(app.batch.languages, std::vector<std::string>{"eng"});
    EXPECT_TRUE(app.batch.extract_embedded);
    EXPECT_EQ(app.batch.filter, "");
    EXPECT_EQ(app.batch.sort_column, SortColumn::Filename);
    EXPECT_FALSE(app.batch.sort_descending);
    EXPECT_EQ(app.batch.generation, 1u);
    // One skip flag per loaded file.
    EXPECT_EQ(app.batch.skip_flags->size(), want.size());
    // Rows sorted by lower-cased file name; equal names keep path order.
    std::vector<size_t> rows;
    // The lower-cased names give a.pdf (6), b.bmp (2), c.png (0), photo.jpeg (4), report.pdf (1
    // and 3, kept in path order), scan.tiff (7) and z.pdf (5).
    for (const auto& r : app.batch.display_rows) rows.push_back(std::get<DisplayRow::File>(r.value).index);
    EXPECT_EQ(rows, (std::vector<size_t>{6, 2, 0, 4, 1, 3, 7, 5}));
    EXPECT_EQ(app.batch.files[1].name_lower, "report.pdf");
    EXPECT_EQ(app.batch.files[1].size_bytes, 1u);
    EXPECT_EQ(app.batch.files[1].status, FileStatus::Queued);
}

TEST(LoadFolder, SymlinkGivenAsFolderIsWalkedMissingFolderGivesNone) {
    TempDir dir;
    write_file(dir / "real" / "a.png", "x");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    App app;
    // A symlink passed as the root is itself walked, and the listed paths keep the alias rather
    // than the target.
    EXPECT_EQ(view_batch::load_folder(app, dir / "alias"), 1u);
    EXPECT_EQ(app.batch.files[0].path, dir / "alias" / "a.png");

    // A missing folder gives an empty list but is still recorded as the folder; generation reads 1
    // after both loads.
    EXPECT_EQ(view_batch::load_folder(app, dir / "missing"), 0u);
    EXPECT_TRUE(app.batch.files.empty());
    EXPECT_EQ(app.batch.generation, 1u);
    EXPECT_EQ(app.batch.folder, dir / "missing");
}

TEST(LoadFolder, UnreadableSubfolderIsSkipped) {
    // Permission bits do not stop root, so the skip could not be observed.
    if (geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    TempDir dir;
    write_file(dir / "ok" / "a.pdf", "x");
    write_file(dir / "locked" / "b.pdf", "x");
    fs::permissions(dir / "locked", fs::perms::none);
    App app;
    const uint32_t n = view_batch::load_folder(app, dir.path);
    // Access is restored before the check so the temporary folder can still be removed.
    fs::permissions(dir / "locked", fs::perms::owner_all);
    EXPECT_EQ(n, 1u);
}

TEST(FilterCache, MatchesNamesCaseInsensitivelyAndSplitsFinished) {
    TempDir dir;
    for (const char* name : {"inv/Invoice_2.PDF", "Receipt.png", "invoice-1.pdf", "zeta.pdf"}) write_file(dir / name, "x");
    App app;
    view_batch::load_folder(app, dir.path);
    BatchState& b = app.batch;
    // Files: Receipt.png, inv/Invoice_2.PDF, invoice-1.pdf, zeta.pdf (path order; the folder "inv" matches nothing).
    ASSERT_EQ(b.files.size(), 4u);
    // Matching ignores case and looks only at file names: indices 1 and 2 match, while
    // "Receipt.png" and the folder name "inv" do not.
    for (const char* f : {"inv", "INV", "Inv"}) {
        b.filter = f;
        b.refresh_filter_cache();
        EXPECT_EQ(b.filter_cache, (std::vector<size_t>{1, 2})) << f;
    }
    b.filter = "receipt";
    b.refresh_filter_cache();
    EXPECT_EQ(b.filter_cache, std::vector<size_t>{0});

    b.filter = "nothing-matches";
    b.refresh_filter_cache();
    // A filter with no match leaves no display rows, so refreshing the cache also rebuilds the
    // display.
    EXPECT_TRUE(b.display_rows.empty());

    b.filter.clear();
    b.refresh_filter_cache();
    b.files[0].status = FileStatus::Done;
    b.files[2].status = FileStatus::Done;
    // Unfinished files 1 (invoice_2.pdf) and 3 (zeta.pdf) sort by name, then the divider, then the
    // finished 2 (invoice-1.pdf) and 0 (receipt.png).
    b.rebuild_display();
    // Unfinished first, then the divider and the finished ones, each by name.
    const std::vector<DisplayRow> want = {DisplayRow{DisplayRow::File{1}}, DisplayRow{DisplayRow::File{3}},
                                          DisplayRow{DisplayRow::DoneDivider{2}}, DisplayRow{DisplayRow::File{2}},
                                          DisplayRow{DisplayRow::File{0}}};
    EXPECT_EQ(b.display_rows, want);

    // A status change alone does not rebuild the cache: same key, same generation.
    b.filter_cache = {3};
    b.refresh_filter_cache();
    EXPECT_EQ(b.filter_cache, std::vector<size_t>{3});
    b.generation += 1;
    b.refresh_filter_cache();
    EXPECT_EQ(b.filter_cache.size(), 4u);
}

TEST(CompareFiles, StatusRanksAndDirections) {
    BatchState s = with_files(7);
    const FileStatus order[] = {FileStatus::Skipped, FileStatus::Queued, FileStatus::Running, FileStatus::Failed,
                                FileStatus::Cancelled, FileStatus::Cancelling, FileStatus::Skipped};
    for (size_t i = 0; i < 7; ++i) s.files[i].status = order[i];
    // No folder is loaded, so the cache is filled by hand for rebuild_display to read.
    for (size_t i = 0; i < 7; ++i) s.filter_cache.push_back(i);
    s.sort_column = SortColumn::Status;
    s.rebuild_display();
    std::vector<size_t> got;
    for (const auto& r : s.display_rows) got.push_back(std::get<DisplayRow::File>(r.value).index);
    // Ascending rank by status: Running, Cancelling, Queued, Failed, Cancelled, Skipped.
    EXPECT_EQ(got, (std::vector<size_t>{2, 5, 1, 3, 4, 0, 6}));
    s.sort_descending = true;
    s.rebuild_display();
    got.clear();
    for (const auto& r : s.display_rows) got.push_back(std::get<DisplayRow::File>(r.value).index);
    // Equal keys keep index order in both directions.
    EXPECT_EQ(got, (std::vector<size_t>{0, 6, 4, 3, 1, 5, 2}));

    // Zero total pages counts as progress 0 rather than dividing by zero. compare_files is a
    // strict less-than: 0 < 1/4 is true, and equal progress is false both ways.
    s.files[0].pages_total = 0;  // progress 0
    s.files[1].pages_total = 4;
    s.files[1].pages_done = 1;
    EXPECT_TRUE(view_batch::compare_files(s, SortColumn::Progress, false, 0, 1));
    EXPECT_FALSE(view_batch::compare_files(s, SortColumn::Progress, false, 0, 2));  // 0 == 0
    EXPECT_FALSE(view_batch::compare_files(s, SortColumn::Progress, false, 2, 0));
}
