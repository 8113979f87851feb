// The application shell on a headless GUI context with the real engine,
// PDFium and audit log in private folders: start-up, opening files and
// folders, dropped files, the rail, the footer and the start screen.

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "app/footer.hpp"
#include "pdf_builder.hpp"
#include "pdf_fixtures.hpp"
#include "app/rail.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"
#include "app_settle.hpp"

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// kSun and kMoon are the theme toggle's two glyphs, with kSun painted in the dark theme; the
// others mark rail buttons. Tests find a button by locating its glyph among the painted text.
constexpr const char* kSun = "\xee\x91\xb2";
constexpr const char* kMoon = "\xee\x8c\xb0";
constexpr const char* kGlyphDocument = "\xee\x88\xa0";
constexpr const char* kGlyphBatch = "\xee\x99\xbc";
constexpr const char* kGlyphExport = "\xee\xab\xb0";
constexpr const char* kGlyphOpenFile = "\xee\x88\xb6";
constexpr const char* kGlyphExpand = "\xee\x84\xba";
constexpr const char* kGlyphCollapse = "\xee\x84\xb8";
// The start screen's warning when no engine was found, painted in the warning colour.
const std::string kNoEngineLine = "Tesseract was not detected. Click the engine indicator in the footer to install.";

// Answers the dialogs from the test and records what was asked.
class ScriptedDialogs : public dialogs::Dialogs {
public:
    // The answers that pick_file and pick_folder give; an empty answer means the user cancelled.
    std::optional<fs::path> file_answer;
    std::optional<fs::path> folder_answer;
    // Titles of every dialog asked, in order, across all three kinds.
    std::vector<std::string> titles;
    // Filters of the most recent file dialog only.
    std::vector<dialogs::FileFilter> last_filters;

    std::optional<fs::path> pick_file(const std::string& title, const std::vector<dialogs::FileFilter>& f) override {
        titles.push_back(title);
        last_filters = f;
        return file_answer;
    }
    std::optional<fs::path> pick_folder(const std::string& title) override {
        titles.push_back(title);
        return folder_answer;
    }
    // Saving is never answered: this dialog always cancels.
    std::optional<fs::path> save_file(const std::string& title, const dialogs::FileFilter&, const std::string&) override {
        titles.push_back(title);
        return std::nullopt;
    }
};

// Throws when the text was not painted, so a missing button fails the test with an exception
// instead of a click at a null record.
ImVec2 center(const toolkit::PaintRecord* r) {
    if (!r) throw std::runtime_error("not painted");
    return ImVec2((r->min.x + r->max.x) * 0.5f, (r->min.y + r->max.y) * 0.5f);
}

// Private HOME, XDG folders, TMPDIR and PROGRAMDATA for one test.
class Shell : public ::testing::Test {
protected:
    TempDir root;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    // The headless UI with a 1180 by 780 window, the size every Shell test lays out.
    ui_test::HeadlessUi hu{ImVec2(1180, 780)};
    // Handed to the app by start(), so tests set answers here and read what the app asked.
    std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();
    std::unique_ptr<App> app;

    // The private environment is held in env, so every variable is put back when the fixture ends.
    void SetUp() override {
        fs::create_directories(root / "files");
        env = test_support::private_app_env(root.path);
    }
    // Closes the app before the fixture's members go, while the private folders and environment
    // still exist.
    void TearDown() override { app.reset(); }

    // Adds a variable on top of the private environment for the rest of the test. Tests call it
    // before start(), so the app sees the value when it starts.
    void set(const char* name, const fs::path& value) {
        env.push_back(std::make_unique<ScopedEnv>(name, value.string()));
    }
    // Creates the app without stored settings, so it starts with its defaults, then hands it the
    // scripted dialogs.
    void start() {
        app = App::create(hu.ui(), nullptr);
        app->dialogs = dialogs;
    }
    // The audit log lies under the private PROGRAMDATA folder.
    fs::path log_path() const { return root / "programdata" / "Torvanel" / "ocr" / "audit.jsonl"; }
    std::vector<AuditEntry> entries() const { return test_support::read_audit_entries(log_path()); }
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& e : entries()) out.emplace_back(e.event.kind_name());
        return out;
    }
    // One frame's work: the app draws and handles input on the headless UI.
    auto body() {
        return [this] { app->update(hu.ui()); };
    }
    void frame() { hu.frame(body(), true); }
    void settle() { hu.settle(body(), true); }
    void click(ImVec2 p) { hu.click(p, body(), true); }

    // A scanned PDF with the given page count, written under root/files, where the folder tests
    // also look.
    fs::path make_pdf(const std::string& name, uint32_t pages) {
        const fs::path p = root / "files" / name;
        test_support::write_file(p, pdf_fixtures::scanned_document(pages));
        return p;
    }
    fs::path make_png(const std::string& name) {
        const fs::path p = root / "files" / name;
        test_support::write_png(test_support::render_text(200, 80, {{"Hello", 10, 50, 30}}), p);
        return p;
    }
};

}  // namespace

TEST_F(Shell, StartUpFindsEngineAndPdfiumAndLogsSessionStartFirst) {
    start();
    ASSERT_TRUE(app->engine) << "the real Tesseract is expected on PATH";
    EXPECT_TRUE(app->pdfium);
    ASSERT_TRUE(app->audit);
    EXPECT_FALSE(app->audit_error);
    EXPECT_EQ(app->status, "Ready.");
    EXPECT_EQ(app->engine_status, "OCR engine: " + app->engine->name);
    // A fresh start shows no state yet: the start screen, the dark theme, a rail neither pinned
    // nor hovered, and no windows or receivers open.
    EXPECT_EQ(app->mode, Mode::Home);
    EXPECT_FALSE(app->return_to);
    EXPECT_FALSE(app->light_theme);
    EXPECT_FALSE(app->rail_pinned);
    EXPECT_FALSE(app->rail_hover);
    EXPECT_FALSE(app->engine_window_open);
    EXPECT_FALSE(app->language_modal.open);
    EXPECT_FALSE(app->ocr_rx);
    EXPECT_FALSE(app->batch_rx);
    // Export starts on the single file, with no result or error yet.
    EXPECT_EQ(app->export_.source, ExportSource::SingleFile);
    EXPECT_FALSE(app->export_.last_result || app->export_.last_error);

    const auto log = entries();
    // Session start is the only entry before anything else happens, and it names the engine with a
    // 64-character digest of its executable.
    ASSERT_EQ(log.size(), 1u);
    const auto* s = std::get_if<AuditEvent::SessionStart>(&log[0].event.value);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->product_id, "torvanel-ocr");
    EXPECT_EQ(s->version, "0.1.0");
    ASSERT_TRUE(s->engine);
    EXPECT_EQ(s->engine->exe_sha256_hex.size(), 64u);

    settle();
    EXPECT_TRUE(hu.painted.find_text("Torvanel OCR Reader"));
    EXPECT_TRUE(hu.painted.find_text("Extract text from PDFs and scanned images."));
    EXPECT_TRUE(hu.painted.find_text("Open file"));
    EXPECT_TRUE(hu.painted.find_text("Open folder"));
    EXPECT_TRUE(hu.painted.find_text("OCR engine ready"));
    // Footer texts start with two spaces, a middle dot and two spaces. With an engine found, the
    // engine line shows as a second text beside the status.
    EXPECT_TRUE(hu.painted.find_text("  \u00B7  Ready."));
    EXPECT_TRUE(hu.painted.find_text("  \u00B7  OCR engine: " + app->engine->name));
    EXPECT_FALSE(hu.painted.find_text(kNoEngineLine));
}

// The start-up atlas is smaller than the full one: the first frame must
// still be drawn exactly as the frames after the full bake.
TEST_F(Shell, FirstFrameDrawsAsLaterFrames) {
    // Turns each text record into one line with its rectangle, size, font and weight, so any
    // difference in layout or font shows up in the comparison.
    auto snapshot = [this] {
        std::vector<std::string> out;
        for (const auto& r : hu.painted.records) {
            if (r.kind != toolkit::PaintRecord::Kind::Text) continue;
            out.push_back(fmt::format("{} @{},{}-{},{} size {} {}{}", r.text, r.min.x, r.min.y, r.max.x, r.max.y,
                                      r.font_size, r.family.name, r.bold ? " bold" : ""));
        }
        return out;
    };
    // All four mixes of pinned rail and theme, each from a fresh app reading those values from
    // storage.
    for (const char* pinned : {"0", "1"}) {
        for (const char* theme : {"dark", "light"}) {
            toolkit::MemoryStorage storage;
            storage.set_string("torvanel_theme", theme);
            storage.set_string("rail_pinned", pinned);
            app = App::create(hu.ui(), &storage);
            app->engine_status = "OCR engine: fixed";  // discovery may differ between runs
            frame();
            const auto first = snapshot();
            EXPECT_FALSE(first.empty());
            // The frame after settling, once the full atlas is in place, must paint the same text
            // records as the very first frame did.
            settle();
            frame();
            EXPECT_EQ(first, snapshot()) << theme << " pinned " << pinned;
            app.reset();
        }
    }
}

TEST_F(Shell, StorageValuesForThemeAndPinnedRail) {
    struct Case {
        std::optional<std::string> theme, pinned;
        bool light, pin;
    };
    // Only the exact words count: "light", and "true" or "1". "Light", "True", an empty string and
    // "yes" fall back to dark and unpinned.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, false, false}, {"light", "true", true, true}, {"dark", "1", false, true},
        {"Light", "True", false, false},            {"", "yes", false, false},
    };
    for (const auto& c : cases) {
        toolkit::MemoryStorage storage;
        if (c.theme) storage.set_string("torvanel_theme", *c.theme);
        if (c.pinned) storage.set_string("rail_pinned", *c.pinned);
        app = App::create(hu.ui(), &storage);
        EXPECT_EQ(app->light_theme, c.light) << c.theme.value_or("-");
        EXPECT_EQ(app->rail_pinned, c.pin) << c.pinned.value_or("-");
        toolkit::MemoryStorage saved;
        // Saving writes the canonical words whatever was read, so a stored "1" comes back as
        // "true".
        app->save(saved);
        EXPECT_EQ(saved.get_string("torvanel_theme"), c.light ? "light" : "dark");
        EXPECT_EQ(saved.get_string("rail_pinned"), c.pin ? "true" : "false");
        app.reset();
    }
}

TEST_F(Shell, OpenPdfLoadsPagesAndLogsEmbeddedThenEvidenceThenFileOpened) {
    start();
    const fs::path pdf = make_pdf("scan.pdf", 2);
    // Starting from Batch shows that opening a file switches the view to Document.
    app->mode = Mode::Batch;
    // The open must ask the platform for a repaint, so the count is taken before it.
    const int repaints = hu.platform().repaints();
    open_path(*app, hu.ui(), pdf);
    // open_settled must succeed before any of the app's state below is checked.
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));

    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_EQ(app->status, "Opened " + pdf.string());
    EXPECT_GT(hu.platform().repaints(), repaints);
    EXPECT_EQ(app->single.page_count, 2u);
    ASSERT_EQ(app->single.pages.size(), 2u);
    for (const auto& p : app->single.pages) EXPECT_EQ(p.status, PageStatus::queued());
    EXPECT_EQ(app->single.status, "Loaded; click Run OCR to begin.");
    EXPECT_EQ(app->single.status_line(), "Loaded; click Run OCR to begin.");
    ASSERT_EQ(app->single.embedded.size(), 3u);  // two page images, one attachment
    EXPECT_TRUE(app->single.auto_ocr_embedded);
    EXPECT_TRUE(app->ocr_rx);
    ASSERT_TRUE(app->single.evidence);
    EXPECT_EQ(app->single.metadata->kind(), "pdf");

    // Embedded objects are logged first, one per object, then evidence_verified and file_opened;
    // the order is checked whole.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"session_start", "embedded_object_extracted",
                                                 "embedded_object_extracted", "embedded_object_extracted",
                                                 "evidence_verified", "file_opened"}));
    const auto log = entries();
    // Entry i + 1 describes embedded object i, tying that object's digest, size, page and sequence
    // to the parent's path and digest.
    for (size_t i = 0; i < 3; ++i) {
        const auto& e = std::get<AuditEvent::EmbeddedObjectExtracted>(log[1 + i].event.value);
        const auto& obj = app->single.embedded[i].object;
        EXPECT_EQ(e.parent_path, pdf.string());
        EXPECT_EQ(e.parent_sha256_hex, app->single.evidence->sha256_hex);
        EXPECT_EQ(e.child_kind, embedded::kind_as_str(obj.kind));
        EXPECT_EQ(e.child_sha256_hex, obj.sha256);
        EXPECT_EQ(e.child_size_bytes, obj.size_bytes);
        EXPECT_EQ(e.page_index, obj.page_index);
        EXPECT_EQ(e.sequence_in_parent, obj.sequence_in_parent);
    }
    const auto& v = std::get<AuditEvent::EvidenceVerified>(log[4].event.value);
    EXPECT_EQ(v.path, pdf.string());
    // The digest is computed again here from the file's bytes, not taken from the app.
    EXPECT_EQ(v.sha256_hex, sha256_hex(test_support::read_file(pdf)));
    EXPECT_EQ(v.size_bytes, fs::file_size(pdf));
    EXPECT_EQ(v.evidence_kind, "pdf");
    const auto& o = std::get<AuditEvent::FileOpened>(log[5].event.value);
    EXPECT_EQ(o.path, pdf.string());
    EXPECT_EQ(o.sha256_hex, v.sha256_hex);

    // The footer of the document view shows its status line, no second
    // text; the view's first frame starts the recognition of the two page images.
    settle();
    // Only the two page images are recognised, not the attachment, so the count is 2 of the 3
    // embedded objects.
    EXPECT_EQ(app->single.status, "Auto-OCR'ing 2 embedded image(s)...");
    EXPECT_TRUE(hu.painted.find_text("  \u00B7  " + app->single.status_line()));
    EXPECT_FALSE(hu.painted.find_text("  \u00B7  OCR engine: " + app->engine->name));
}

TEST_F(Shell, OpenImageIsOnePageWithoutEmbeddedEntries) {
    start();
    const fs::path png = make_png("page.png");
    open_path(*app, hu.ui(), png);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_EQ(app->single.page_count, 1u);
    EXPECT_TRUE(app->single.embedded.empty());
    EXPECT_FALSE(app->single.auto_ocr_embedded);
    EXPECT_EQ(kinds(), (std::vector<std::string>{"session_start", "evidence_verified", "file_opened"}));
    // The same event for an image names the kind "image", and a PNG has no embedded objects to
    // log.
    EXPECT_EQ(std::get<AuditEvent::EvidenceVerified>(entries()[1].event.value).evidence_kind, "image");
}

// A file read and hashed that cannot be loaded is on the record with its
// digest (and nothing more); one that could not be read is not.
TEST_F(Shell, FailedOpeningsKeepDocumentModeAndRecordWhatWasRead) {
    start();
    const fs::path png = make_png("first.png");
    open_path(*app, hu.ui(), png);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    // The mode is set back to Home, so each failure below must leave the mode as it is and the
    // earlier document in place.
    app->mode = Mode::Home;
    const std::string first_sha = app->single.evidence->sha256_hex;
    const auto log_before = entries().size();

    const fs::path missing = root / "files" / "missing.pdf";
    const fs::path txt = root / "files" / "notes.txt";
    test_support::write_file(txt, "hello");
    const fs::path damaged = root / "files" / "damaged.pdf";
    test_support::write_file(damaged, "%PDF-1.7\n" + std::string(300, 'z'));
    const fs::path locked = root / "files" / "locked.pdf";
    test_support::write_file(locked, pdf_builder::build({pdf_builder::us_letter({{"Sealed", 72, 700, 24}})},
                                                        pdf_builder::WriteOptions::encrypted("user", "owner")));
    const fs::path pdf = make_pdf("doc.pdf", 1);

    struct Case {
        fs::path path;
        bool drop_pdfium;
        std::string message;  // the start of the status line's reason
        const char* kind;     // what the record names; none when nothing was read
    };
    // The missing file fails before anything is read, so it adds no entry. The others are read and
    // hashed first, even the .txt whose extension is refused, which is recorded as "other". The
    // last case drops PDFium for good, which is why it comes last.
    const std::vector<Case> cases = {
        {missing, false, "open evidence file read-only at " + missing.string() + ": No such file or directory (os error 2)",
         nullptr},
        {txt, false, "unsupported file extension (expected pdf / png / jpg / tif / bmp)", "other"},
        {damaged, false, "load pdf: ", "pdf"},
        {locked, false, "load pdf: ", "pdf"},
        {pdf, true, "pdfium unavailable; cannot open PDFs", "pdf"},
    };
    std::size_t expected = log_before;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        if (c.drop_pdfium) app->pdfium.reset();
        open_path(*app, hu.ui(), c.path);
        ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
        // Only the start of the reason is fixed, since the PDF loader's own text follows "load
        // pdf: ".
        EXPECT_TRUE(app->status.starts_with("Could not open " + c.path.string() + ": " + c.message)) << app->status;
        // The document view shows it too, over the document kept.
        EXPECT_EQ(app->open_notice, app->status);
        EXPECT_EQ(app->mode, Mode::Home);
        EXPECT_EQ(app->single.evidence->sha256_hex, first_sha);
        EXPECT_EQ(app->single.page_count, 1u);

        const auto log = entries();
        if (!c.kind) {
            EXPECT_EQ(log.size(), expected);
            continue;
        }
        // A file that was read adds exactly one entry, an evidence_verified with the digest and
        // size of its bytes, and no file_opened.
        ASSERT_EQ(log.size(), ++expected);
        const auto* v = std::get_if<AuditEvent::EvidenceVerified>(&log.back().event.value);
        ASSERT_NE(v, nullptr) << log.back().event.kind_name();
        const std::string bytes = test_support::read_file(c.path);
        EXPECT_EQ(v->path, c.path.string());
        EXPECT_EQ(v->sha256_hex, sha256_hex(bytes));
        EXPECT_EQ(v->size_bytes, bytes.size());
        EXPECT_EQ(v->evidence_kind, c.kind);
    }
}

// A file opened while a file of gigabytes is still being read takes over at
// once: the earlier read stops between blocks and leaves no record.
TEST_F(Shell, AnOpenSupersedesTheReadOfALargeFileAtOnce) {
    start();
    const fs::path large = root / "files" / "large.pdf";
    {
        const int fd = ::open(large.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        // 4 << 30 is 4 GiB; reading it whole takes seconds, long enough to open another file
        // midway.
        ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);  // sparse: no room on the disk
        ::close(fd);
    }
    const fs::path png = make_png("after.png");
    // rchar in /proc/self/io counts the bytes this process has read through read calls, including
    // the app's reading in the background.
    const auto read_so_far = [] {
        std::ifstream io("/proc/self/io");
        std::string key;
        std::uint64_t value = 0;
        while (io >> key >> value)
            if (key == "rchar:") return value;
        return std::uint64_t{0};
    };
    const std::uint64_t before = read_so_far();
    open_path(*app, hu.ui(), large);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Waits, for at most 60 s, until 256 MiB (256 << 20) more have been read, so the next open
    // lands while the large read is surely under way.
    while (read_so_far() < before + (std::uint64_t{256} << 20) && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(read_so_far(), before + (std::uint64_t{256} << 20)) << "the read was not seen under way";

    const auto asked = std::chrono::steady_clock::now();
    open_path(*app, hu.ui(), png);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    // Read whole, the large file takes 7 s here.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_EQ(app->single.evidence->path, png);
    // Only the image's two entries follow session start.
    EXPECT_EQ(kinds(), (std::vector<std::string>{"session_start", "evidence_verified", "file_opened"}));
    EXPECT_EQ(std::get<AuditEvent::EvidenceVerified>(entries()[1].event.value).path, png.string());
}

TEST_F(Shell, FoldersOpenAsBatchEvenWhenEmpty) {
    start();
    make_pdf("a.pdf", 1);
    make_png("b.png");
    test_support::write_file(root / "files" / "c.txt", "x");
    fs::create_directories(root / "empty");

    open_path(*app, hu.ui(), root / "files");
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_EQ(app->mode, Mode::Batch);
    // Only the PDF and the PNG count; the .txt is skipped.
    EXPECT_EQ(app->status, "Queued 2 files from " + (root / "files").string());
    // open_folder changes the status at once, with no settling, and an empty folder still switches
    // to Batch.
    open_folder(*app, hu.ui(), root / "empty");
    EXPECT_EQ(app->status, "Queued 0 files from " + (root / "empty").string());
    EXPECT_EQ(app->mode, Mode::Batch);

    const auto log = entries();
    // Each folder open logs one folder_opened with its file count, 2 and then 0.
    ASSERT_EQ(log.size(), 3u);
    const auto& f1 = std::get<AuditEvent::FolderOpened>(log[1].event.value);
    EXPECT_EQ(f1.path, (root / "files").string());
    EXPECT_EQ(f1.file_count, 2u);
    EXPECT_EQ(std::get<AuditEvent::FolderOpened>(log[2].event.value).file_count, 0u);

    settle();  // the batch view's footer
    EXPECT_TRUE(hu.painted.find_text("  \u00B7  Idle."));
}

TEST_F(Shell, NewFolderStopsARunningBatchAndDropsItsMessages) {
    start();
    make_png("a.png");
    open_folder(*app, hu.ui(), root / "files");
    // A channel and flags set by hand stand for a batch running on one queued file.
    auto [tx, rx] = make_channel<BatchMsg>();
    app->batch_rx = std::move(rx);
    app->batch.running = true;
    app->batch.queue->indices = {0};
    const auto old_cancel = app->batch.cancel;
    const auto old_queue = app->batch.queue;

    fs::create_directories(root / "other");
    open_folder(*app, hu.ui(), root / "other");
    // The old batch is told to stop through its cancel flag, its queue is emptied and its receiver
    // is dropped, so a late message from its worker cannot be sent.
    EXPECT_TRUE(old_cancel->load());
    EXPECT_TRUE(old_queue->indices.empty());
    EXPECT_FALSE(app->batch_rx);
    EXPECT_FALSE(tx.send(BatchMsg{BatchMsg::FileDone{0, 5, 1}}));  // nobody listens any more
    EXPECT_FALSE(app->batch.running);
    // The new batch has its own cancel flag, not the one already set on the old batch.
    EXPECT_FALSE(app->batch.cancel->load());  // the new batch has fresh flags
    EXPECT_EQ(app->status, "Queued 0 files from " + (root / "other").string());
}

TEST_F(Shell, DialogsCarryTitlesAndFiltersAndCancelChangesNothing) {
    start();
    handle_open_file(*app, hu.ui());
    handle_open_folder(*app, hu.ui());
    // No answer is set, so both dialogs cancel, and status, mode and log stay as they were.
    EXPECT_EQ(dialogs->titles, (std::vector<std::string>{"Open file for OCR", "Open folder for batch OCR"}));
    // The file dialog offers three filters in this order, with every extension in lowercase.
    ASSERT_EQ(dialogs->last_filters.size(), 3u);
    EXPECT_EQ(dialogs->last_filters[0].name, "PDF + images");
    EXPECT_EQ(dialogs->last_filters[0].extensions,
              (std::vector<std::string>{"pdf", "png", "jpg", "jpeg", "tif", "tiff", "bmp"}));
    EXPECT_EQ(dialogs->last_filters[1].name, "PDF");
    EXPECT_EQ(dialogs->last_filters[1].extensions, std::vector<std::string>{"pdf"});
    EXPECT_EQ(dialogs->last_filters[2].name, "Image");
    EXPECT_EQ(dialogs->last_filters[2].extensions, (std::vector<std::string>{"png", "jpg", "jpeg", "tif", "tiff", "bmp"}));
    EXPECT_EQ(app->status, "Ready.");
    EXPECT_EQ(app->mode, Mode::Home);
    EXPECT_EQ(entries().size(), 1u);

    // The start screen's "Open file" button goes through the dialog.
    dialogs->file_answer = make_png("chosen.png");
    // The start screen must be painted first, so the button's position is known.
    settle();
    click(center(hu.painted.find_text("Open file")));
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_EQ(app->status, "Opened " + dialogs->file_answer->string());
}

TEST_F(Shell, OnlyTheFirstDroppedPathOpensAndOnlyOnTheStartScreen) {
    start();
    const fs::path a = make_png("a.png"), b = make_png("b.png");
    settle();
    // The empty drop is skipped, a opens as the first real path, and b in the same frame is
    // ignored.
    set_frame_drops(hu.ui(), {DroppedFile{}, DroppedFile{a}, DroppedFile{b}});
    frame();
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_EQ(app->single.evidence->path, a);
    // session_start, evidence_verified and file_opened: exactly one file was opened.
    EXPECT_EQ(kinds().size(), 3u);

    app->mode = Mode::Batch;
    // Outside the start screen, a drop changes nothing.
    set_frame_drops(hu.ui(), {DroppedFile{b}});
    frame();
    EXPECT_EQ(app->mode, Mode::Batch);
    EXPECT_EQ(app->single.evidence->path, a);

    // A dropped folder opens as a batch; a dropped unsupported file only reports.
    app->mode = Mode::Home;
    const fs::path odd = root / "files" / "odd.docx";
    test_support::write_file(odd, "x");
    set_frame_drops(hu.ui(), {DroppedFile{odd}});
    frame();
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_EQ(app->mode, Mode::Home);
    EXPECT_EQ(app->status, "Could not open " + odd.string() +
                               ": unsupported file extension (expected pdf / png / jpg / tif / bmp)");
    set_frame_drops(hu.ui(), {DroppedFile{root / "files"}});
    frame();
    EXPECT_EQ(app->mode, Mode::Batch);
}

TEST_F(Shell, BackLinkAndRailPickClearReturnTo) {
    start();
    open_path(*app, hu.ui(), make_png("a.png"));
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    // Set by hand, as if the document had been reached from the batch view.
    app->return_to = Mode::Batch;
    // A second file keeps the way back.
    open_path(*app, hu.ui(), make_png("b.png"));
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_EQ(app->return_to, Mode::Batch);
    settle();
    // The back link is painted only while return_to is set.
    const auto* link = hu.painted.find_text("\u2190  Back to Batch");
    ASSERT_NE(link, nullptr);
    click(center(link));
    EXPECT_EQ(app->mode, Mode::Batch);
    EXPECT_FALSE(app->return_to);

    app->mode = Mode::Document;
    app->return_to = Mode::Batch;
    settle();
    // Picking the rail's document button clears the way back, even though the view is already
    // Document.
    click(center(hu.painted.find_text(kGlyphDocument)));
    EXPECT_EQ(app->mode, Mode::Document);
    EXPECT_FALSE(app->return_to);
    settle();
    EXPECT_FALSE(hu.painted.find_text("\u2190  Back to Batch"));
}

TEST_F(Shell, ThemeToggleShowsFromTheNextFrame) {
    start();
    settle();
    const Tokens dark = theme::tokens(false), light = theme::tokens(true);
    const auto* status = hu.painted.find_text("  \u00B7  Ready.");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->fill, dark.text_muted);
    // The dark theme shows kSun, so clicking it switches to the light theme.
    click(center(hu.painted.find_text(kSun)));
    EXPECT_TRUE(app->light_theme);
    // The click frame was drawn in the old theme.
    EXPECT_EQ(hu.painted.find_text("  \u00B7  Ready.")->fill, dark.text_muted);
    // From the next frame on, the status uses the light theme's muted colour and the toggle shows
    // kMoon.
    frame();
    EXPECT_EQ(hu.painted.find_text("  \u00B7  Ready.")->fill, light.text_muted);
    EXPECT_TRUE(hu.painted.find_text(kMoon));
    EXPECT_FALSE(hu.painted.find_text(kSun));
}

TEST_F(Shell, EngineWindowOpensFromFooterAndShowsTheEngine) {
    start();
    settle();
    click(center(hu.painted.find_text("OCR engine ready")));
    EXPECT_TRUE(app->engine_window_open);
    settle();
    // The engine window shows the name, path and language count of the engine found at start-up.
    EXPECT_TRUE(hu.painted.find_text("ENGINE DETECTED"));
    // The version once: the name already ends in it.
    ASSERT_TRUE(app->engine->name.ends_with(" " + app->engine->version));
    EXPECT_TRUE(hu.painted.find_text(app->engine->name));
    EXPECT_FALSE(hu.painted.find_text(app->engine->name + " " + app->engine->version));
    EXPECT_TRUE(hu.painted.find_text("Path: " + app->engine->exe_path.string()));
    // The count is the size of the engine's own language list.
    EXPECT_TRUE(hu.painted.find_text(fmt::format("{} language pack(s) available", app->engine->languages.size())));
}

TEST_F(Shell, WithoutTesseractTheStartScreenWarnsAndTheFooterSaysMissing) {
    // An empty folder on PATH leaves discovery nothing to find.
    fs::create_directories(root / "empty-path");
    set("PATH", root / "empty-path");
    start();
    EXPECT_FALSE(app->engine);
    // With nothing found, the status line stays at its searching text.
    EXPECT_EQ(app->engine_status, "OCR engine: searching...");
    const auto log = entries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(std::get<AuditEvent::SessionStart>(log[0].event.value).engine);

    settle();
    const Tokens t = theme::tokens(false);
    const auto* warn = hu.painted.find_text(kNoEngineLine);
    ASSERT_NE(warn, nullptr);
    EXPECT_EQ(warn->fill, t.warning);
    // The footer's dot is the hollow circle, in the warning colour.
    const auto* dot = hu.painted.find_text("\u25CB");
    ASSERT_NE(dot, nullptr);
    EXPECT_EQ(dot->fill, t.warning);
    EXPECT_TRUE(hu.painted.find_text("OCR engine missing"));
    // Without an engine the footer's second text is not shown.
    EXPECT_FALSE(hu.painted.find_text("  \u00B7  OCR engine: searching..."));

    hu.move_to(center(hu.painted.find_text("OCR engine missing")));
    frame();
    // Hovering the footer's engine text explains the click before it is made.
    EXPECT_TRUE(hu.painted.find_tooltip("Tesseract was not found. Click for install instructions."));
    click(center(hu.painted.find_text("OCR engine missing")));
    settle();
    frame();  // the window takes its place once its size is known
    EXPECT_TRUE(hu.painted.find_text("ENGINE NOT FOUND"));
    EXPECT_TRUE(hu.painted.find_text("After installing, restart Torvanel OCR Reader so the engine is re-discovered."));
    click(center(hu.painted.find_text("Open install page")));
    // The button asks the platform to open the engine's install page, once.
    EXPECT_EQ(hu.platform().urls(), std::vector<std::string>{app->engine_install_page});
    // Without an engine, the language pack folder is the current folder.
    EXPECT_EQ(language_pack_folder(*app), fs::path("."));
}

// Run OCR is off without an engine: the document's prompts say why instead
// of asking for it.
TEST_F(Shell, WithoutTesseractAnOpenedFileSaysNoEngineWasFound) {
    fs::create_directories(root / "empty-path");
    set("PATH", root / "empty-path");
    start();
    ASSERT_FALSE(app->engine);
    open_path(*app, hu.ui(), make_png("page.png"));
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    ASSERT_EQ(app->mode, Mode::Document);
    // Both the view's status and the footer line say no engine was found, and the prompt to run
    // OCR is not painted.
    EXPECT_EQ(app->single.status, "Loaded; no OCR engine found.");
    EXPECT_EQ(app->single.status_line(), "Loaded; no OCR engine found.");
    settle();
    EXPECT_TRUE(hu.painted.find_text("No OCR engine found."));
    EXPECT_TRUE(hu.painted.find_text("  \u00B7  Loaded; no OCR engine found."));
    EXPECT_FALSE(hu.painted.find_text("Click Run OCR to begin."));
    EXPECT_FALSE(hu.painted.find_text("  \u00B7  Loaded; click Run OCR to begin."));
}

TEST_F(Shell, AuditLogUnavailableStillOpensFiles) {
    // PROGRAMDATA will name a plain file, so no log folder can be made under it.
    test_support::write_file(root / "blocker", "not a folder");
    set("PROGRAMDATA", root / "blocker");
    start();
    EXPECT_FALSE(app->audit);
    ASSERT_TRUE(app->audit_error);
    // The reason starts with a fixed prefix, and the start screen paints it in the warning colour.
    EXPECT_EQ(app->audit_error->rfind("audit log unavailable: ", 0), 0u) << *app->audit_error;
    settle();
    const auto* line = hu.painted.find_text(*app->audit_error);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->fill, theme::tokens(false).warning);
    const fs::path png = make_png("a.png");
    open_path(*app, hu.ui(), png);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    // Files still open, and the status reads as usual.
    EXPECT_EQ(app->status, "Opened " + png.string());
}

// A signing key that the installation names but that cannot be used: the
// session's entries are unsigned, and the footer's line and the start
// screen say why, never with the key's bytes. The start screen keeps it
// after later status lines have replaced the footer's.
TEST_F(Shell, AnUnusableSigningKeyIsShownInTheFooterAndOnTheStartScreen) {
    const std::string seed_hex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
    std::string raw_seed;
    // raw_seed holds the same seed as 32 raw bytes, each pair of hex digits parsed in base 16.
    for (size_t i = 0; i < seed_hex.size(); i += 2)
        raw_seed.push_back(static_cast<char>(std::stoi(seed_hex.substr(i, 2), nullptr, 16)));
    // Returns a maker that writes content to the given path with the given mode.
    const auto file = [](std::string content, mode_t mode) {
        return [content, mode](const fs::path& p) { test_support::write_file(p, content, mode); };
    };
    // Every key file except "usable" is refused: missing, empty, not a regular file, the wrong
    // number of hex digits, raw bytes instead of hex, or readable by others.
    const struct {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* reason;  // null: the key is used
    } cases[] = {
        {"usable", file(seed_hex + "\n", 0600), nullptr},
        {"missing", [](const fs::path&) {}, "No such file or directory (os error 2)"},
        {"empty", file("", 0600), "does not hold 64 hexadecimal characters"},
        {"folder", [](const fs::path& p) { fs::create_directories(p); }, "is not a regular file"},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
        {"31 bytes", file(raw_seed.substr(0, 31), 0600), "does not hold 64 hexadecimal characters"},
        {"62 hex digits", file(seed_hex.substr(0, 62), 0600), "does not hold 64 hexadecimal characters"},
        {"raw seed", file(raw_seed, 0600), "does not hold 64 hexadecimal characters"},
        {"world-readable", file(seed_hex + "\n", 0644), "permissions 0644"},
    };
    const Tokens t = theme::tokens(false);
    fs::create_directories(root / "keys");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts a new app, so it begins a new session under its own installation file.
        app.reset();
        const fs::path key = root / "keys" / c.name;
        c.make(key);
        test_support::write_file(root / fmt::format("{}.ini", c.name), "AUDIT_SIGNING_KEY_FILE = " + key.string() + "\n");
        set("TORVANEL_INSTALLATION", root / fmt::format("{}.ini", c.name));
        set("PROGRAMDATA", root / "logs" / c.name);
        start();
        ASSERT_TRUE(app->audit);
        // Each case has its own log folder, so its log holds only this session's first entry.
        const auto log = test_support::read_audit_entries(app->audit->path());
        ASSERT_EQ(log.size(), 1u);
        settle();
        if (!c.reason) {
            // A usable key signs the entry with a 128-character signature.
            EXPECT_EQ(log[0].signature.size(), 128u);
            EXPECT_EQ(app->status, "Ready.");
            EXPECT_FALSE(app->audit_unsigned);
            EXPECT_TRUE(hu.painted.find_text("  \u00B7  Ready."));
            continue;
        }
        EXPECT_EQ(log[0].signature, "");
        // Unsigned entries carry an empty signature, and the log offers no public key.
        EXPECT_FALSE(app->audit->public_key_hex());
        const std::string line = app->status;
        EXPECT_EQ(line.rfind("Audit log unsigned: ", 0), 0u) << line;
        EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_NE(line.find(key.string()), std::string::npos) << line;
        EXPECT_EQ(app->audit_unsigned, line);
        // The line names the key's path and the reason, but holds neither the start of the hex
        // seed nor the start of the raw bytes.
        EXPECT_EQ(line.find(seed_hex.substr(0, 12)), std::string::npos) << line;
        EXPECT_EQ(line.find(raw_seed.substr(0, 6)), std::string::npos) << line;
        const auto* footer_line = hu.painted.find_text("  \u00B7  " + line);
        ASSERT_NE(footer_line, nullptr);
        EXPECT_EQ(footer_line->fill, t.text_muted);
        // While it is still the status, the footer shows the full line in the muted colour, not
        // the short mark.
        EXPECT_FALSE(hu.painted.find_text("  \u00B7  Audit log unsigned"));
        const auto* home_line = hu.painted.find_text(line);
        ASSERT_NE(home_line, nullptr);
        EXPECT_EQ(home_line->fill, t.warning);
    }

    // Later entries of the session are unsigned too; the footer's status
    // moves on to the next action's line and a mark in the warning colour
    // stays, with the whole line on hover; the start screen keeps the reason.
    const std::string line = *app->audit_unsigned;
    const fs::path png = make_png("a.png");
    open_path(*app, hu.ui(), png);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_EQ(app->status, "Opened " + png.string());
    const auto log = test_support::read_audit_entries(app->audit->path());
    ASSERT_GT(log.size(), 1u);
    // Every entry of the session is unsigned, session start included.
    for (const auto& e : log) EXPECT_EQ(e.signature, "") << e.event.kind_name();
    app->mode = Mode::Home;
    settle();
    EXPECT_TRUE(hu.painted.find_text("  \u00B7  Opened " + png.string()));
    // The footer's status is now the open's line.
    EXPECT_FALSE(hu.painted.find_text("  \u00B7  " + line));
    for (const Mode m : {Mode::Home, Mode::Document}) {
        app->mode = m;
        // The pointer leaves before each settle, so no hover carries over from the last pass and
        // the tooltip must come only after the move.
        hu.pointer_gone();
        settle();
        const auto* mark = hu.painted.find_text("  \u00B7  Audit log unsigned");
        ASSERT_NE(mark, nullptr) << mode::label(m);
        EXPECT_EQ(mark->fill, t.warning);
        EXPECT_FALSE(hu.painted.find_tooltip(line));
        hu.move_to(ImVec2((mark->min.x + mark->max.x) / 2, (mark->min.y + mark->max.y) / 2));
        settle();
        EXPECT_TRUE(hu.painted.find_tooltip(line)) << mode::label(m);
    }
    hu.pointer_gone();
    app->mode = Mode::Home;
    settle();
    const auto* home_line = hu.painted.find_text(line);
    ASSERT_NE(home_line, nullptr);
    // The start screen still shows the whole reason in the warning colour.
    EXPECT_EQ(home_line->fill, t.warning);
}

// ---------------------------------------------------------------------------
// Rail and footer drawn alone

namespace {

// Draws the rail alone for the Rail tests; width is the width of the panel just drawn.
struct RailHarness {
    ui_test::HeadlessUi& hu;
    Tokens t = theme::tokens(false);
    bool pinned = false;
    bool hover = false;
    RailInfo info;
    // goto_ keeps the last target seen, and each flag stays set once any frame set it.
    RailOutput any;  // outputs of the frames since the last reset
    float width = 0;

    void frame() {
        hu.frame(
            [&] {
                // draw_rail writes pinned and hover back through the harness's fields, which is
                // how the tests see them change.
                const RailOutput o = rail::draw_rail(hu.ui(), t, pinned, hover, info);
                const toolkit::Rect r = toolkit::last_panel_rect(hu.ui());
                width = r.max.x - r.min.x;
                any.open_file |= o.open_file;
                any.open_folder |= o.open_folder;
                any.open_about |= o.open_about;
                if (o.goto_) any.goto_ = o.goto_;
            },
            true);
    }
    // Moving, pressing and releasing take a frame each, and any is cleared first, so it holds only
    // what this click produced.
    void click(ImVec2 p) {
        any = {};
        hu.move_to(p);
        frame();
        hu.press();
        frame();
        hu.release();
        frame();
    }
};

}  // namespace

TEST(Rail, EnablingTooltipsAndBadges) {
    ui_test::HeadlessUi hu(ImVec2(1180, 780));
    RailHarness r{hu, theme::tokens(false), false, false, RailInfo{}, RailOutput{}, 0.0f};
    hu.pointer_gone();
    r.frame();
    r.frame();
    const Tokens& t = r.t;
    // With no file open, the three view buttons are in the faint colour.
    EXPECT_EQ(hu.painted.find_text(kGlyphDocument)->fill, t.text_faint);
    EXPECT_EQ(hu.painted.find_text(kGlyphBatch)->fill, t.text_faint);
    EXPECT_EQ(hu.painted.find_text(kGlyphExport)->fill, t.text_faint);

    struct Hover {
        const char* glyph;
        std::optional<std::string> tip;
    };
    // Of the disabled buttons, document and export explain themselves in a tooltip while batch
    // shows none, and none of the three goes anywhere when clicked.
    for (const Hover& h : {Hover{kGlyphDocument, "Open a file first."}, Hover{kGlyphExport, "Run OCR on at least one page first."},
                           Hover{kGlyphBatch, std::nullopt}}) {
        r.frame();
        const ImVec2 c = center(hu.painted.find_text(h.glyph));
        r.hover = false;
        hu.move_to(c);
        r.frame();
        size_t tips = 0;
        for (const auto& rec : hu.painted.records)
            if (rec.kind == toolkit::PaintRecord::Kind::Tooltip) ++tips;
        if (h.tip) {
            EXPECT_TRUE(hu.painted.find_tooltip(*h.tip)) << *h.tip;
        } else {
            EXPECT_EQ(tips, 0u);
        }
        r.click(c);
        EXPECT_FALSE(r.any.goto_);
        hu.pointer_gone();
        r.frame();
        r.frame();
    }

    // A count of 150 shows as "99+" and 3 as itself; the current view, Export, is in the accent
    // colour.
    r.info = RailInfo{150, 3, Mode::Export, true};
    r.frame();
    EXPECT_TRUE(hu.painted.find_text("99+"));
    EXPECT_TRUE(hu.painted.find_text("3"));
    EXPECT_EQ(hu.painted.find_text(kGlyphExport)->fill, t.accent);  // selected
    EXPECT_EQ(hu.painted.find_text(kGlyphDocument)->fill, t.text);
    EXPECT_EQ(hu.painted.find_text(kGlyphBatch)->fill, t.text);

    r.info = RailInfo{0, 0, Mode::Home, true};
    r.frame();
    // A zero count paints no badge.
    EXPECT_FALSE(hu.painted.find_text("0"));
    EXPECT_EQ(hu.painted.find_text(kGlyphDocument)->fill, t.text);  // Home selects nothing

    r.info.mode = Mode::Document;
    r.frame();
    r.click(center(hu.painted.find_text(kGlyphDocument)));
    EXPECT_EQ(r.any.goto_, Mode::Document);  // also when already there
    hu.pointer_gone();
    r.frame();
    r.frame();
    r.click(center(hu.painted.find_text(kGlyphOpenFile)));
    EXPECT_TRUE(r.any.open_file);
    // The open-file button sets only open_file.
    EXPECT_FALSE(r.any.open_folder || r.any.open_about || r.any.goto_);
}

TEST(Rail, HoverWidensFromTheNextFrameAndPinHolds) {
    ui_test::HeadlessUi hu(ImVec2(1180, 780));
    RailHarness r{hu, theme::tokens(false), false, false, RailInfo{}, RailOutput{}, 0.0f};
    hu.pointer_gone();
    r.frame();
    // The rail is 52 px wide with no pointer present.
    EXPECT_EQ(r.width, 52.0f);
    EXPECT_FALSE(r.hover);

    hu.move_to(ImVec2(20, 300));
    r.frame();
    EXPECT_EQ(r.width, 52.0f);
    // Hover is set in the frame the pointer arrives, but the width follows only in the next frame.
    EXPECT_TRUE(r.hover);
    r.frame();
    EXPECT_EQ(r.width, 188.0f);
    hu.move_to(ImVec2(100, 300));  // inside the wide form only
    r.frame();
    EXPECT_EQ(r.width, 188.0f);
    EXPECT_TRUE(r.hover);
    hu.move_to(ImVec2(400, 300));
    r.frame();
    EXPECT_EQ(r.width, 188.0f);
    // Leaving clears hover at once, and the rail narrows a frame later.
    EXPECT_FALSE(r.hover);
    r.frame();
    EXPECT_EQ(r.width, 52.0f);

    // Pin, then leave the window: stays wide.
    r.frame();
    r.click(center(hu.painted.find_text(kGlyphExpand)));
    EXPECT_TRUE(r.pinned);
    hu.pointer_gone();
    r.frame();
    r.frame();
    // Pinned, the rail stays wide with the pointer gone and shows Collapse.
    EXPECT_EQ(r.width, 188.0f);
    EXPECT_FALSE(r.hover);
    EXPECT_TRUE(hu.painted.find_text("Collapse"));

    // Collapse with the pointer still on the rail: open by hover until it leaves.
    r.click(center(hu.painted.find_text(kGlyphCollapse)));
    EXPECT_FALSE(r.pinned);
    r.frame();
    EXPECT_EQ(r.width, 188.0f);
    hu.move_to(ImVec2(600, 300));
    r.frame();
    r.frame();
    // Once the pointer leaves, the rail narrows again.
    EXPECT_EQ(r.width, 52.0f);
}

TEST(Footer, TextsTooltipsAndClicks) {
    ui_test::HeadlessUi hu(ImVec2(1180, 780));
    const Tokens t = theme::tokens(false);
    struct Case {
        bool engine;
        bool dark;
        std::optional<std::string_view> second;
    };
    for (const Case& c : {Case{true, true, std::nullopt}, Case{false, false, "second text"}}) {
        // Two cases: an engine found in the dark theme with no second text, and no engine in the
        // light theme with one.
        FooterInfo info{c.second, "first text", c.engine, c.dark};
        FooterOutput any;
        float height = 0;
        auto body = [&] {
            const FooterOutput o = footer::draw_footer(hu.ui(), t, info);
            const toolkit::Rect r = toolkit::last_panel_rect(hu.ui());
            height = r.max.y - r.min.y;
            any.open_engine_window |= o.open_engine_window;
            any.toggle_theme |= o.toggle_theme;
        };
        hu.pointer_gone();
        hu.settle(body, true);
        // The footer is 24 px high in both cases.
        EXPECT_EQ(height, 24.0f);
        const auto* dot = hu.painted.find_text(c.engine ? "\u25CF" : "\u25CB");
        ASSERT_NE(dot, nullptr);
        // The dot is filled and in the success colour with an engine, and hollow and in the
        // warning colour without one.
        EXPECT_EQ(dot->fill, c.engine ? t.success : t.warning);
        const char* engine_text = c.engine ? "OCR engine ready" : "OCR engine missing";
        ASSERT_TRUE(hu.painted.find_text(engine_text));
        EXPECT_EQ(hu.painted.find_text("  \u00B7  first text")->fill, t.text_muted);
        const auto* second = hu.painted.find_text("  \u00B7  second text");
        EXPECT_EQ(second != nullptr, c.second.has_value());
        if (second) {
            // The second text is in the faint colour, after the first in the muted colour.
            EXPECT_EQ(second->fill, t.text_faint);
        }

        const char* glyph = c.dark ? kSun : kMoon;
        const ImVec2 toggle = center(hu.painted.find_text(glyph));
        const ImVec2 status = center(hu.painted.find_text("  \u00B7  first text"));
        const ImVec2 engine = center(hu.painted.find_text(engine_text));
        hu.move_to(toggle);
        hu.frame(body, true);
        EXPECT_TRUE(hu.painted.find_tooltip(c.dark ? "Switch to light theme" : "Switch to dark theme"));
        hu.move_to(engine);
        hu.frame(body, true);
        EXPECT_TRUE(hu.painted.find_tooltip(c.engine ? "Tesseract detected. Click for engine info."
                                                     : "Tesseract was not found. Click for install instructions."));

        any = {};
        hu.click(status, body, true);
        // Clicking the status text does nothing, while the toggle and the dot each set only their
        // own flag.
        EXPECT_FALSE(any.open_engine_window || any.toggle_theme);
        hu.click(toggle, body, true);
        EXPECT_TRUE(any.toggle_theme);
        EXPECT_FALSE(any.open_engine_window);
        any = {};
        hu.click(center(dot), body, true);
        EXPECT_TRUE(any.open_engine_window);
        EXPECT_FALSE(any.toggle_theme);
    }
}

TEST(Footer, LongStatusTextsAreClippedBeforeTheThemeToggle) {
    for (const float width : {900.0f, 1180.0f}) {
        SCOPED_TRACE(width);
        ui_test::HeadlessUi hu(ImVec2(width, 600));
        const Tokens t = theme::tokens(false);
        // At 160 characters each, both texts are longer than the room left at either window width.
        const std::string first(160, 'f'), second(160, 's');
        const FooterInfo info{second, first, true, true};
        hu.pointer_gone();
        hu.settle([&] { footer::draw_footer(hu.ui(), t, info); }, true);
        const auto* glyph = hu.painted.find_text(kSun);
        const auto* a = hu.painted.find_text("  \u00B7  " + first);
        const auto* b = hu.painted.find_text("  \u00B7  " + second);
        ASSERT_TRUE(glyph && a && b);
        EXPECT_GT(b->max.x, glyph->max.x);  // long enough to reach the toggle
        for (const auto* r : {a, b}) {
            EXPECT_LE(r->clip_max.x, glyph->min.x);
            EXPECT_GT(r->clip_max.x, glyph->min.x - 40);  // clipped at the toggle, not well before it
        }
        EXPECT_GE(glyph->clip_max.x, glyph->max.x);  // the toggle itself is not clipped
        // Under the pointer, the text that is cut shows whole.
        hu.move_to(ImVec2(b->clip_max.x - 20, center(b).y));
        hu.frame([&] { footer::draw_footer(hu.ui(), t, info); }, true);
        EXPECT_TRUE(hu.painted.find_tooltip(second));
    }
    // A text that fits has no tooltip.
    ui_test::HeadlessUi hu(ImVec2(1180, 600));
    const Tokens t = theme::tokens(false);
    const FooterInfo info{"pdfium init failed: no pdfium found", "Ready.", true, true};
    hu.pointer_gone();
    hu.settle([&] { footer::draw_footer(hu.ui(), t, info); }, true);
    const auto* second = hu.painted.find_text("  \u00B7  pdfium init failed: no pdfium found");
    ASSERT_TRUE(second);
    hu.move_to(center(second));
    hu.frame([&] { footer::draw_footer(hu.ui(), t, info); }, true);
    EXPECT_FALSE(hu.painted.find_tooltip("pdfium init failed: no pdfium found"));
}
