// The export from the application: the sources of the document and the
// batch, the save dialog answered by the test, the written file's digest in
// the audit log, refusals and failures; the export panel on a headless
// context and in screenshots under Xvfb.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define GL_DRIVER_ALLOCATIONS_IGNORED __lsan::ScopedDisabler lsan_disabler
#else
#define GL_DRIVER_ALLOCATIONS_IGNORED
#endif

#include "app/app.hpp"
#include "export_fixtures.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using namespace view_export;
using export_fixtures::recognised;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// Answers the save dialog from the test and records what it was asked.
class SaveDialogs : public dialogs::Dialogs {
public:
    std::optional<fs::path> answer;
    bool can_show = true;
    int asked = 0;
    std::string title = "unset";
    dialogs::FileFilter filter;
    std::string suggested;

    std::optional<fs::path> pick_file(const std::string&, const std::vector<dialogs::FileFilter>&) override {
        return std::nullopt;
    }
    std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
    bool available() override { return can_show; }
    std::optional<fs::path> save_file(const std::string& t, const dialogs::FileFilter& f,
                                      const std::string& name) override {
        ++asked;
        title = t;
        filter = f;
        suggested = name;
        return answer;
    }
};

std::string sha256sum(const fs::path& p) {
    const auto r = test_support::run_command({"sha256sum", p.string()});
    EXPECT_EQ(r.exit_code, 0);
    return r.out.substr(0, 64);
}

// Private folders for the program's files; the App with the real engine,
// PDFium and audit log; the document loaded and its pages recognised.
class ExportApp : public ::testing::Test {
protected:
    TempDir root;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::unique_ptr<ui_test::HeadlessUi> hu;
    std::shared_ptr<SaveDialogs> dialogs = std::make_shared<SaveDialogs>();
    std::unique_ptr<App> app;

    void SetUp() override {
        recognised();  // its files live outside this test's folders
        for (const char* d : {"home", "config", "data", "tmp", "programdata", "out"}) fs::create_directories(root / d);
        for (auto [name, dir] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                                 {"TMPDIR", "tmp"}, {"PROGRAMDATA", "programdata"}})
            env.push_back(std::make_unique<ScopedEnv>(name, (root / dir).string()));
        env.push_back(std::make_unique<ScopedEnv>("TORVANEL_INSTALLATION", (root / "none.ini").string()));
        hu = std::make_unique<ui_test::HeadlessUi>(ImVec2(1180, 780));
        app = App::create(hu->ui(), nullptr);
        app->dialogs = dialogs;
        ASSERT_TRUE(app->audit);
    }
    void TearDown() override { app.reset(); }

    fs::path log_path() const { return app->audit->path(); }
    std::vector<AuditEntry> entries() const { return read_audit_entries(log_path()); }

    // The fixture's PDF opened in the workspace with its recognised pages.
    void open_document() {
        const auto& r = recognised();
        ASSERT_TRUE(view_single::load_file(*app, r.pdf));
        ASSERT_EQ(app->single.pages.size(), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            app->single.pages[i].status = PageStatus::done();
            app->single.pages[i].result = r.document.pages[i];
            app->single.pages[i].tables = tables::detect_from_lines(uint32_t(i), r.document.pages[i].lines);
        }
    }
    // Batch files as the batch view holds them.
    void set_batch(const std::vector<std::pair<fs::path, std::vector<OcrPageResult>>>& files) {
        app->batch.folder = recognised().dir.path;
        for (const auto& [p, pages] : files) {
            BatchFile f;
            f.path = p;
            f.pages = pages;
            f.pages_total = uint32_t(pages.size()) + 1;
            f.size_bytes = fs::file_size(p);
            f.sha256 = sha256sum(p);
            f.status = pages.empty() ? FileStatus::Failed : FileStatus::Done;
            app->batch.files.push_back(f);
        }
    }
    const AuditEvent::ExportWritten* last_export() {
        kept_ = entries();
        if (kept_.empty()) return nullptr;
        return std::get_if<AuditEvent::ExportWritten>(&kept_.back().event.value);
    }

private:
    std::vector<AuditEntry> kept_;
};

}  // namespace

TEST_F(ExportApp, EveryFormatWrittenHashedAndLogged) {
    open_document();
    const auto& r = recognised();
    for (ExportFormat f : kFormats) {
        SCOPED_TRACE(std::string(id(f)));
        const fs::path target = root / "out" / default_file_name(std::span(&r.document, 1), f);
        dialogs->answer = target;
        const std::size_t before = entries().size();
        handle_export(*app, f);
        EXPECT_EQ(dialogs->title, "");
        EXPECT_EQ(dialogs->filter.name, label(f));
        EXPECT_EQ(dialogs->filter.extensions, std::vector<std::string>{std::string(extension(f))});
        EXPECT_EQ(dialogs->suggested, std::string("case-17 scan") + std::string(name_suffix(f)) + "." +
                                          std::string(extension(f)));
        ASSERT_FALSE(app->export_.last_error) << *app->export_.last_error;
        ASSERT_TRUE(fs::exists(target));
        const std::string digest = sha256sum(target);
        const uint64_t size = fs::file_size(target);
        EXPECT_EQ(*app->export_.last_result, fmt::format("{} -> {} ({} KB, sha256 {})", label(f), target.string(),
                                                         size_kb(size), short_sha(digest)));
        ASSERT_EQ(entries().size(), before + 1);
        const auto* ev = last_export();
        ASSERT_TRUE(ev);
        EXPECT_EQ(ev->format, id(f));
        EXPECT_EQ(ev->target_path, target.string());
        EXPECT_EQ(ev->target_sha256_hex, digest);
        EXPECT_EQ(ev->target_size_bytes, size);
        EXPECT_EQ(ev->page_count, 2u);
        EXPECT_EQ(ev->source_path, r.pdf.string());
        EXPECT_EQ(ev->source_sha256_hex, r.document.sha256);
    }
    // The report of this run names the open log and the entries so far.
    const std::string report = test_support::run_command({"pdftotext", (root / "out" / "case-17 scan-report.pdf").string(), "-"}).out;
    EXPECT_NE(report.find(log_path().string()), std::string::npos);
    EXPECT_NE(report.find(app->engine->name), std::string::npos);
    // The JSON carries the embedded objects the load found and the tables.
    const auto j = nlohmann::json::parse(test_support::read_file(root / "out" / "case-17 scan.json"));
    const auto& src = j.at("sources").at(0);
    EXPECT_EQ(src.contains("embedded") ? src.at("embedded").size() : 0u, app->single.embedded.size()) << src.dump();
    EXPECT_EQ(src.contains("tables"), !r.document.tables.empty());
}

TEST_F(ExportApp, NoticesWithoutResultsAndCancelledDialog) {
    const auto& r = recognised();
    // Nothing open.
    handle_export(*app, ExportFormat::Json);
    EXPECT_EQ(app->export_.last_error, std::string(kNoSource));
    // Open, pages queued and failed; an embedded image with a result still gives no source.
    ASSERT_TRUE(view_single::load_file(*app, r.pdf));
    app->single.pages[1].status = PageStatus::failed("engine failed");
    app->single.embedded.push_back({r.document.embedded[0].object, PageStatus::done(), r.image.pages[0]});
    handle_export(*app, ExportFormat::PlainText);
    EXPECT_EQ(app->export_.last_error, std::string(kNoSource));
    // The batch side with a file that has no pages.
    app->export_.source = ExportSource::FolderBatch;
    set_batch({{r.png, {}}});
    handle_export(*app, ExportFormat::Hocr);
    EXPECT_EQ(app->export_.last_error, std::string(kNoSource));
    EXPECT_EQ(dialogs->asked, 0);

    // A success, then a cancelled dialog: the error line goes, the result stays.
    app->batch.files[0].pages = r.image.pages;
    dialogs->answer = root / "out" / "b.txt";
    handle_export(*app, ExportFormat::PlainText);
    ASSERT_TRUE(app->export_.last_result);
    const std::string ok = *app->export_.last_result;
    app->export_.last_error = "earlier failure";
    dialogs->answer.reset();
    const std::size_t logged = entries().size();
    handle_export(*app, ExportFormat::Json);
    EXPECT_FALSE(app->export_.last_error);
    EXPECT_EQ(app->export_.last_result, ok);
    EXPECT_EQ(entries().size(), logged);
    EXPECT_FALSE(fs::exists(root / "out" / "b.json"));
}

TEST_F(ExportApp, BatchSourcesNamesAndAuditFields) {
    const auto& r = recognised();
    app->export_.source = ExportSource::FolderBatch;
    set_batch({{r.pdf, {}}, {r.png, r.image.pages}});
    // One file with results: named and logged like a single file.
    dialogs->answer = root / "out" / "one.csv";
    handle_export(*app, ExportFormat::CsvSummary);
    EXPECT_EQ(dialogs->suggested, "receipt.csv");
    const auto* ev = last_export();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->source_path, r.png.string());
    EXPECT_EQ(ev->source_sha256_hex, r.image.sha256);
    EXPECT_EQ(ev->page_count, 1u);

    // Two files, the first failed after its pages: both exported.
    app->batch.files[0].pages = r.document.pages;
    app->batch.files[0].pages_total = 3;
    app->batch.files[0].status = FileStatus::Failed;
    app->batch.files[1].sha256.reset();
    dialogs->answer = root / "out" / "two.pdf";
    handle_export(*app, ExportFormat::SignedReport);
    EXPECT_EQ(dialogs->suggested, "torvanel-ocr-batch-report.pdf");
    ev = last_export();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->source_path, "2 files (batch)");
    EXPECT_FALSE(ev->source_sha256_hex);
    EXPECT_EQ(ev->page_count, 3u);
    EXPECT_EQ(ev->target_sha256_hex, sha256sum(root / "out" / "two.pdf"));
    const std::string text = test_support::run_command({"pdftotext", (root / "out" / "two.pdf").string(), "-"}).out;
    EXPECT_NE(text.find("(unhashed)"), std::string::npos);
    EXPECT_NE(text.find("2 OCR'd of 3"), std::string::npos);

    const auto sources = batch_sources(*app);
    ASSERT_EQ(sources.size(), 2u);
    EXPECT_TRUE(sources[1].sha256.empty());
    EXPECT_EQ(sources[0].page_count, 3u);
    EXPECT_TRUE(sources[0].embedded.empty() && sources[0].tables.empty());
}

TEST_F(ExportApp, RefusesEvidenceOfTheSessionAndTheLogWhateverTheSource) {
    open_document();
    const auto& r = recognised();
    // A batch beside the document: one file with results, one still queued.
    const fs::path queued = root / "out" / "queued.png";
    fs::copy_file(r.png, queued);
    set_batch({{r.png, r.image.pages}, {queued, {}}});
    app->batch.files[1].status = FileStatus::Queued;
    fs::create_hard_link(r.pdf, root / "out" / "alias.pdf");
    struct Case {
        const char* name;
        ExportSource source;
        fs::path target, same_as;
        ExportFormat format;
    };
    const std::vector<Case> refused = {
        {"the exported document", ExportSource::SingleFile, r.pdf, r.pdf, ExportFormat::SearchablePdf},
        {"the document under another name", ExportSource::SingleFile, root / "out" / "alias.pdf", r.pdf,
         ExportFormat::SignedReport},
        {"a batch file, exporting the document", ExportSource::SingleFile, r.png, r.png, ExportFormat::PlainText},
        {"the open document, exporting the batch", ExportSource::FolderBatch, r.pdf, r.pdf, ExportFormat::SearchablePdf},
        {"a queued batch file without results", ExportSource::FolderBatch, queued, queued, ExportFormat::Hocr},
        {"the audit log", ExportSource::FolderBatch, log_path(), log_path(), ExportFormat::Json},
    };
    const std::string pdf_before = test_support::read_file(r.pdf), png_before = test_support::read_file(r.png),
                      queued_before = test_support::read_file(queued);
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        const std::string log_before = test_support::read_file(log_path());
        app->export_.source = c.source;
        dialogs->answer = c.target;
        handle_export(*app, c.format);
        const std::string line = fmt::format("{} failed: refusing to overwrite {}: it is the same file as {}",
                                             label(c.format), c.target.string(), c.same_as.string());
        EXPECT_EQ(app->export_.last_error, line);
        EXPECT_EQ(app->status, line);  // also in the footer
        EXPECT_EQ(test_support::read_file(r.pdf), pdf_before);
        EXPECT_EQ(test_support::read_file(r.png), png_before);
        EXPECT_EQ(test_support::read_file(queued), queued_before);
        EXPECT_EQ(test_support::read_file(log_path()), log_before);
    }
}

// The program's own files, and the open document renamed after it was
// opened or reached by a second name: each refused, each unchanged.
TEST_F(ExportApp, RefusesTheProgramsOwnFilesAndTheRenamedEvidence) {
    const auto& r = recognised();
    const fs::path opened = root / "out" / "case.pdf";
    fs::copy_file(r.pdf, opened);
    ASSERT_TRUE(view_single::load_file(*app, opened));
    ASSERT_EQ(app->single.pages.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        app->single.pages[i].status = PageStatus::done();
        app->single.pages[i].result = r.document.pages[i];
    }
    const fs::path renamed = root / "out" / "renamed.pdf", hard = root / "out" / "second-name.pdf";
    fs::rename(opened, renamed);
    fs::create_hard_link(renamed, hard);

    const fs::path logs = log_path().parent_path();
    const fs::path broken = logs / "audit.jsonl.broken-1700000000000", recovery = logs / "audit-recovery.log";
    test_support::write_file(broken, "{\"sequence\":1,\"timest");
    test_support::write_file(recovery, "1700000000000 corrupt-tail-quarantined original=a moved_to=b\n");
    const fs::path debug = root / "tmp" / "torvanel-ocr-debug.log";
    test_support::write_file(debug, "[00:00:00.000] [ThreadId(1)] a line\n");
    const fs::path config = root / "config" / "torvanel";
    fs::create_directories(config);
    test_support::write_file(config / "settings.ini", "timezone = UTC\n");
    test_support::write_file(config / "diagnostics.log", "a diagnostic\n");
    struct Case {
        const char* name;
        fs::path target, same_as;
        ExportFormat format;
    };
    const std::vector<Case> cases = {
        {"a quarantined log", broken, broken, ExportFormat::Json},
        {"the recovery file", recovery, recovery, ExportFormat::PlainText},
        {"the debug log", debug, debug, ExportFormat::CsvSummary},
        {"the settings", config / "settings.ini", config / "settings.ini", ExportFormat::PlainText},
        {"the diagnostics log", config / "diagnostics.log", config / "diagnostics.log", ExportFormat::Hocr},
        {"the evidence renamed after opening", renamed, opened, ExportFormat::SearchablePdf},
        {"a hard link to it", hard, opened, ExportFormat::SignedReport},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = test_support::read_file(c.target);
        const std::size_t logged = entries().size();
        dialogs->answer = c.target;
        struct stat was {};
        ASSERT_EQ(::stat(c.target.c_str(), &was), 0);
        handle_export(*app, c.format);
        EXPECT_EQ(app->export_.last_error, fmt::format("{} failed: refusing to overwrite {}: it is the same file as {}",
                                                       label(c.format), c.target.string(), c.same_as.string()));
        struct stat is {};
        ASSERT_EQ(::stat(c.target.c_str(), &is), 0);
        EXPECT_EQ(is.st_ino, was.st_ino);
        // The debug log goes on growing meanwhile.
        if (c.target == debug)
            EXPECT_TRUE(test_support::read_file(c.target).starts_with(before));
        else
            EXPECT_EQ(test_support::read_file(c.target), before);
        EXPECT_EQ(entries().size(), logged);
    }
    EXPECT_EQ(fs::hard_link_count(renamed), 2u);

    // A copy of the evidence elsewhere holds its bytes: refused as well.
    const fs::path copy = root / "out" / "copy.pdf";
    fs::copy_file(renamed, copy);
    dialogs->answer = copy;
    handle_export(*app, ExportFormat::SearchablePdf);
    ASSERT_TRUE(app->export_.last_error);
    EXPECT_TRUE(app->export_.last_error->starts_with(fmt::format(
        "Searchable PDF failed: refusing to overwrite {}: it holds the same bytes as the evidence file ", copy.string())))
        << *app->export_.last_error;
    EXPECT_EQ(test_support::read_file(copy), test_support::read_file(renamed));
}

TEST_F(ExportApp, FailureLinesCarryTheReasonAndKeepTheEarlierResult) {
    open_document();
    // A success first: its line stays through every failure below.
    dialogs->answer = root / "out" / "keep.txt";
    handle_export(*app, ExportFormat::PlainText);
    ASSERT_TRUE(app->export_.last_result);
    const std::string ok = *app->export_.last_result;
    EXPECT_EQ(app->status, ok);
    const std::size_t logged = entries().size();

    const fs::path missing = root / "missing" / "x.txt";
    dialogs->answer = missing;
    handle_export(*app, ExportFormat::PlainText);
    EXPECT_EQ(app->export_.last_error,
              "Plain text failed: create " + missing.string() + ": No such file or directory (os error 2)");

    // A FIFO at the target: refused, never opened (nobody reads it).
    const fs::path fifo = root / "out" / "pipe.csv";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    dialogs->answer = fifo;
    handle_export(*app, ExportFormat::CsvSummary);
    EXPECT_EQ(app->export_.last_error,
              "CSV summary failed: refusing to overwrite " + fifo.string() + ": it is not a regular file");
    EXPECT_TRUE(fs::is_fifo(fifo));

    // A write that fails part-way leaves the earlier file as it was.
    const fs::path keep = root / "out" / "keep.json";
    test_support::write_file(keep, "previous export\n");
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 1024;
    dialogs->answer = keep;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    handle_export(*app, ExportFormat::Json);
    setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_EQ(app->export_.last_error, "JSON failed: write " + keep.string() + ": File too large (os error 27)");
    EXPECT_EQ(app->status, *app->export_.last_error);
    EXPECT_EQ(test_support::read_file(keep), "previous export\n");

    // No save dialog can start: said in the panel, nothing asked.
    dialogs->can_show = false;
    const int asked = dialogs->asked;
    handle_export(*app, ExportFormat::Hocr);
    EXPECT_EQ(app->export_.last_error, "hOCR failed: no save dialog could be opened (GTK could not start)");
    EXPECT_EQ(dialogs->asked, asked);
    app->dialogs.reset();
    handle_export(*app, ExportFormat::Hocr);
    EXPECT_EQ(app->export_.last_error, "hOCR failed: no save dialog could be opened (GTK could not start)");

    EXPECT_EQ(app->export_.last_result, ok);
    EXPECT_EQ(entries().size(), logged);
}

TEST_F(ExportApp, WithoutAnAuditLogTheExportStillSucceeds) {
    open_document();
    const std::size_t logged = entries().size();
    app->audit.reset();
    dialogs->answer = root / "out" / "nolog.txt";
    handle_export(*app, ExportFormat::PlainText);
    EXPECT_FALSE(app->export_.last_error);
    EXPECT_TRUE(app->export_.last_result->starts_with("Plain text -> " + (root / "out" / "nolog.txt").string()));
    EXPECT_EQ(read_audit_entries(root / "programdata" / "Torvanel" / "ocr" / "audit.jsonl").size(), logged);
}

// ---------------------------------------------------------------------------
// The panel

namespace {

class Panel : public ExportApp {
protected:
    void frame() {
        hu->settle([&] { app->update(hu->ui()); }, true);
    }
    bool shown(std::string_view text) const { return hu->painted.find_text(text) != nullptr; }
    // Drawn whole inside its clip rectangle and the window.
    static bool visible(const toolkit::PaintRecord& r) {
        return r.min.y >= r.clip_min.y - 0.5f && r.max.y <= r.clip_max.y + 0.5f && r.min.y >= 0 && r.max.y <= 780;
    }
};

}  // namespace

TEST_F(Panel, EmptyStateAndAutomaticSource) {
    app->mode = Mode::Export;
    frame();
    EXPECT_TRUE(shown("Nothing to export yet"));
    EXPECT_TRUE(shown("Run OCR on a file or folder first."));
    EXPECT_FALSE(shown("EXPORT"));
    EXPECT_FALSE(shown("Export"));

    // Only the batch has results: the source follows it, no radio buttons.
    const auto& r = recognised();
    set_batch({{r.png, r.image.pages}});
    app->batch.files[0].status = FileStatus::Failed;  // results still count
    frame();
    EXPECT_EQ(app->export_.source, ExportSource::FolderBatch);
    EXPECT_TRUE(shown(fmt::format("Batch: {}, 0/1 files done, 1 pages total", r.dir.path.string())));
    EXPECT_FALSE(shown("Single file"));
    EXPECT_TRUE(shown("Save OCR results in a chosen format"));
    for (ExportFormat f : kFormats) EXPECT_TRUE(shown(label(f))) << label(f);
    EXPECT_TRUE(shown(".xml"));
    EXPECT_FALSE(shown("LAST EXPORT"));

    // Both sides: radio buttons; the batch choice stands until it loses its results.
    open_document();
    frame();
    EXPECT_EQ(app->export_.source, ExportSource::FolderBatch);
    EXPECT_TRUE(shown("Single file"));
    EXPECT_TRUE(shown("Folder batch"));
    app->batch.files.clear();
    frame();
    EXPECT_EQ(app->export_.source, ExportSource::SingleFile);
    EXPECT_TRUE(shown(fmt::format("Single file: {}, 2/2 pages OCR'd", r.pdf.string())));
    EXPECT_TRUE(shown("sha256: " + r.document.sha256));
    app->single.evidence->sha256_hex.clear();
    frame();
    EXPECT_FALSE(hu->painted.find_text("sha256: "));
}

TEST_F(Panel, SourceFlagsAndGrid) {
    SingleState s = SingleState::make_default();
    EXPECT_FALSE(document_has_results(s));
    s.evidence = VerifiedEvidence{};
    s.page_count = 3;
    s.pages.resize(3);
    s.pages[0].status = PageStatus::running();
    s.pages[1].status = PageStatus::failed("x");
    EXPECT_FALSE(document_has_results(s));
    s.pages[2].status = PageStatus::done();
    EXPECT_TRUE(document_has_results(s));

    struct Choice {
        ExportSource from;
        bool doc, batch;
        ExportSource want;
    };
    for (const auto& c : {Choice{ExportSource::SingleFile, false, true, ExportSource::FolderBatch},
                          Choice{ExportSource::FolderBatch, true, false, ExportSource::SingleFile},
                          Choice{ExportSource::FolderBatch, true, true, ExportSource::FolderBatch},
                          Choice{ExportSource::SingleFile, true, true, ExportSource::SingleFile},
                          Choice{ExportSource::FolderBatch, false, false, ExportSource::FolderBatch}}) {
        ExportState st;
        st.source = c.from;
        choose_source(st, c.doc, c.batch);
        EXPECT_EQ(st.source, c.want);
    }
    EXPECT_EQ(grid_columns(759), 1);
    EXPECT_EQ(grid_columns(760), 2);
    EXPECT_FLOAT_EQ(card_width(760, 2), 374);
    EXPECT_FLOAT_EQ(card_width(900, 2), 444);
    EXPECT_FLOAT_EQ(card_width(200, 1), 280);
}

TEST_F(Panel, CardsInRowsAndExportButtonRunsTheExport) {
    open_document();
    app->mode = Mode::Export;
    frame();
    // 1180 wide: the column is 900 - two columns, four rows, the report alone.
    const auto* plain = hu->painted.find_text("Plain text");
    const auto* csv = hu->painted.find_text("CSV summary");
    const auto* json = hu->painted.find_text("JSON");
    const auto* report = hu->painted.find_text("Signed forensic report");
    ASSERT_TRUE(plain && csv && json && report);
    EXPECT_NEAR(plain->min.y, csv->min.y, 1);
    EXPECT_GT(csv->min.x - plain->min.x, 400);
    EXPECT_NEAR(json->min.x, plain->min.x, 1);
    EXPECT_NEAR(report->min.x, plain->min.x, 1);
    EXPECT_NEAR(json->min.y - plain->min.y, 168 + 12, 1.5);
    EXPECT_NEAR(report->min.y - plain->min.y, 3 * (168 + 12), 1.5);

    // The second card's button (the lower rows are scrolled out of view).
    std::vector<const toolkit::PaintRecord*> buttons;
    for (const auto& rec : hu->painted.records)
        if (rec.kind == toolkit::PaintRecord::Kind::Text && rec.text == "Export") buttons.push_back(&rec);
    ASSERT_EQ(buttons.size(), 7u);
    EXPECT_GT(buttons.back()->min.y, report->max.y);
    const auto* last = buttons[1];
    EXPECT_GT(last->min.x, csv->min.x - 40);
    dialogs->answer = root / "out" / "panel.csv";
    const ImVec2 at((last->min.x + last->max.x) / 2, (last->min.y + last->max.y) / 2);
    hu->click(at, [&] { app->update(hu->ui()); }, true);
    EXPECT_EQ(dialogs->asked, 1);
    EXPECT_EQ(dialogs->filter.name, "CSV summary");
    ASSERT_TRUE(app->export_.last_result);
    frame();
    frame();  // the repaint the panel asked for
    // The outcome is in sight: its card scrolled into the panel, and the footer.
    for (const std::string& text : {std::string("LAST EXPORT"), *app->export_.last_result,
                                    "  \u00B7  " + *app->export_.last_result}) {
        const auto* rec = hu->painted.find_text(text);
        ASSERT_TRUE(rec) << text;
        EXPECT_TRUE(visible(*rec)) << text << " at " << rec->min.y << ".." << rec->max.y << " clipped to "
                                   << rec->clip_min.y << ".." << rec->clip_max.y;
    }
    // A failure later is brought into view the same way.
    dialogs->can_show = false;
    // The user scrolls back up to the cards first.
    hu->move_to(ImVec2(600, 300));
    ImGui::GetIO().MouseWheel = 40;
    frame();
    ASSERT_TRUE(hu->painted.find_text("LAST EXPORT"));
    EXPECT_FALSE(visible(*hu->painted.find_text("LAST EXPORT")));
    handle_export(*app, ExportFormat::Json);
    frame();
    frame();
    const auto* failure = hu->painted.find_text("JSON failed: no save dialog could be opened (GTK could not start)");
    ASSERT_TRUE(failure);
    EXPECT_TRUE(visible(*failure));
    dialogs->can_show = true;

    // A cancelled dialog afterwards: still only the success line.
    dialogs->answer.reset();
    handle_export(*app, ExportFormat::Json);
    frame();
    EXPECT_TRUE(shown(*app->export_.last_result));
    std::size_t dots = 0;
    for (const auto& rec : hu->painted.records)
        if (rec.kind == toolkit::PaintRecord::Kind::Circle) ++dots;
    EXPECT_EQ(dots, 1u);
}

// The LAST EXPORT card tells of the document open: the outcomes of an
// export of another document go when it is replaced; the batch's stay.
TEST_F(Panel, TheLastExportOfADocumentGoesWhenAnotherIsOpened) {
    const auto& r = recognised();
    auto open_png = [&] {
        ASSERT_TRUE(view_single::load_file(*app, r.png));
        app->single.pages[0].status = PageStatus::done();
        app->single.pages[0].result = r.image.pages[0];
    };
    open_document();
    app->mode = Mode::Export;
    dialogs->answer = root / "out" / "first.txt";
    handle_export(*app, ExportFormat::PlainText);
    ASSERT_TRUE(app->export_.last_result);
    const std::string result = *app->export_.last_result;
    dialogs->can_show = false;
    handle_export(*app, ExportFormat::Json);
    ASSERT_TRUE(app->export_.last_error);
    const std::string error = *app->export_.last_error;
    dialogs->can_show = true;
    frame();
    ASSERT_TRUE(shown("LAST EXPORT"));
    ASSERT_TRUE(shown(result));

    open_png();
    frame();
    EXPECT_FALSE(shown("LAST EXPORT"));
    EXPECT_FALSE(shown(result));
    EXPECT_FALSE(shown(error));
    EXPECT_FALSE(app->export_.last_result);
    EXPECT_FALSE(app->export_.last_error);

    // An export of this document's, then of the batch: opening another
    // document takes only the document's line.
    dialogs->can_show = false;
    handle_export(*app, ExportFormat::Json);
    dialogs->can_show = true;
    ASSERT_TRUE(app->export_.last_error);
    set_batch({{r.pdf, r.document.pages}});
    app->export_.source = ExportSource::FolderBatch;
    dialogs->answer = root / "out" / "batch.txt";
    handle_export(*app, ExportFormat::PlainText);
    ASSERT_TRUE(app->export_.last_result);
    const std::string batch_result = *app->export_.last_result;
    app->export_.last_error = "JSON failed: earlier";  // as an earlier document's export left it
    app->export_.error_document = app->single.serial;
    open_png();
    frame();
    EXPECT_TRUE(shown("LAST EXPORT"));
    EXPECT_TRUE(shown(batch_result));
    EXPECT_FALSE(app->export_.last_error);
}

TEST_F(Panel, SmallestWindowKeepsTwoColumns) {
    app.reset();  // one PDF library per process
    hu.reset();   // and one GUI context at a time
    hu = std::make_unique<ui_test::HeadlessUi>(ImVec2(900, 600));
    app = App::create(hu->ui(), nullptr);
    app->dialogs = dialogs;
    open_document();
    app->mode = Mode::Export;
    frame();
    const auto* plain = hu->painted.find_text("Plain text");
    const auto* csv = hu->painted.find_text("CSV summary");
    ASSERT_TRUE(plain && csv);
    // The rail leaves 848 points, the column 800: still two cards a row.
    EXPECT_NEAR(plain->min.y, csv->min.y, 1);
    // The scroll bar takes 14 of them: cards of 387 and the gap of 12.
    EXPECT_NEAR(csv->min.x - plain->min.x, 387 + 12, 1.5);
}

TEST(PanelScreenshots, DarkAndLightAtBothSizes) {
    ui_test::Xvfb x;
    if (auto err = ui_test::Xvfb::start(x)) GTEST_SKIP() << *err;
    const auto& r = recognised();
    TempDir root;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* d : {"home", "config", "data", "tmp", "programdata"}) {
        fs::create_directories(root / d);
    }
    for (auto [name, dir] : {std::pair{"HOME", "home"}, {"XDG_CONFIG_HOME", "config"}, {"XDG_DATA_HOME", "data"},
                             {"TMPDIR", "tmp"}, {"PROGRAMDATA", "programdata"}})
        env.push_back(std::make_unique<ScopedEnv>(name, (root / dir).string()));
    const fs::path out = fs::path(TORVANEL_BIN_DIR).parent_path() / "artifacts";
    fs::create_directories(out);
    // Keeps GLFW initialised between the windows of the different sizes.
    auto keeper = toolkit::OffscreenWindow::create(64, 64);
    ASSERT_TRUE(keeper) << keeper.error().full();
    struct Shot {
        int w, h;
        bool light;
        const char* file;
        bool after_export;  // scrolled to the outcome, as an export leaves it
    };
    for (const auto& s : {Shot{1180, 780, false, "export-panel-dark.png", false},
                          Shot{1180, 780, true, "export-panel-light.png", false},
                          Shot{900, 600, false, "export-panel-dark-900.png", false},
                          Shot{900, 600, true, "export-panel-light-900.png", false},
                          Shot{1180, 780, false, "export-panel-outcome-dark.png", true},
                          Shot{1180, 780, true, "export-panel-outcome-light.png", true},
                          Shot{900, 600, false, "export-panel-outcome-dark-900.png", true},
                          Shot{900, 600, true, "export-panel-outcome-light-900.png", true}}) {
        SCOPED_TRACE(s.file);
        auto win = toolkit::OffscreenWindow::create(s.w, s.h);
        ASSERT_TRUE(win) << win.error().full();
        ui_test::RecordingPlatform platform;
        toolkit::Ui ui(platform);
        std::unique_ptr<App> app;
        {
            GL_DRIVER_ALLOCATIONS_IGNORED;
            app = App::create(ui, nullptr);
        }
        ui.set_atlas_uploader([&] { (*win)->upload_fonts(); });
        app->light_theme = s.light;
        ASSERT_TRUE(view_single::load_file(*app, r.pdf));
        for (std::size_t i = 0; i < 2; ++i) {
            app->single.pages[i].status = PageStatus::done();
            app->single.pages[i].result = r.document.pages[i];
        }
        BatchFile f;
        f.path = r.png;
        f.pages = r.image.pages;
        f.status = FileStatus::Done;
        app->batch.folder = r.dir.path;
        app->batch.files.push_back(f);
        app->mode = Mode::Export;
        app->export_.last_result = "Plain text -> /cases/out/case-17 scan.txt (1.2 KB, sha256 0123456789\u2026abcdef)";
        app->export_.last_error = "Searchable PDF failed: write /cases/out/case-17 scan-searchable.pdf: No space left "
                                  "on device (os error 28)";
        app->export_.reveal_outcome = s.after_export;
        if (s.after_export) app->status = *app->export_.last_error;
        toolkit::PaintRecorder painted;
        for (int i = 0; i < 4; ++i) {
            GL_DRIVER_ALLOCATIONS_IGNORED;
            painted.clear();
            (*win)->frame(ui, [&] { app->update(ui); });
        }
        if (s.after_export) {
            // The card and the last format card are in the window whole.
            for (const std::string& text : {std::string("LAST EXPORT"), *app->export_.last_result,
                                            *app->export_.last_error, std::string("Signed forensic report")}) {
                const auto* rec = painted.find_text(text);
                ASSERT_TRUE(rec) << text;
                EXPECT_GE(rec->min.y, rec->clip_min.y - 0.5f) << text;
                EXPECT_LE(rec->max.y, std::min(rec->clip_max.y, float(s.h)) + 0.5f) << text;
            }
        }
        EXPECT_FALSE(ui.fonts_dirty());
        ASSERT_TRUE(ui_test::save_png(**win, out / s.file));
        const auto px = (*win)->read_pixels();
        const Tokens t = theme::tokens(s.light);
        // Card fills take a good share of the panel.
        std::size_t surface = 0;
        for (std::size_t i = 0; i + 3 < px.size(); i += 4)
            if (px[i] == t.surface.r && px[i + 1] == t.surface.g && px[i + 2] == t.surface.b) ++surface;
        EXPECT_GT(surface, std::size_t(s.w) * s.h / 10);
        GL_DRIVER_ALLOCATIONS_IGNORED;
        app.reset();
    }
}
