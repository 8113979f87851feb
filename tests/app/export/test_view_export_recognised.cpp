// Exports of pages the real engine recognised with English and German
// models: the document view's pages at different settings, a batch run,
// and a batch file handed to the document view. Each export names the
// languages and the resolution its page's audit entry records.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "app/document/jobs.hpp"
#include "app_settle.hpp"
#include "pdf_builder.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using test_support::read_csv;
using namespace std::chrono_literals;
using namespace view_export;

namespace {

class SaveTo : public dialogs::Dialogs {
public:
    std::optional<fs::path> answer;
    std::optional<fs::path> pick_file(const std::string&, const std::vector<dialogs::FileFilter>&) override {
        return std::nullopt;
    }
    std::optional<fs::path> pick_folder(const std::string&) override { return std::nullopt; }
    bool available() override { return true; }
    std::optional<fs::path> save_file(const std::string&, const dialogs::FileFilter&, const std::string&) override {
        return answer;
    }
};

// A page's languages and resolution as one export or audit entry names them.
struct Named {
    nlohmann::json languages;
    nlohmann::json dpi;
    bool operator==(const Named&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Named& n) {
    return os << n.languages.dump() << " @ " << n.dpi.dump();
}

class RecognisedExports : public ::testing::Test {
protected:
    test_support::TempDir root;
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    ui_test::HeadlessUi hu{ImVec2(1180, 780)};
    std::shared_ptr<SaveTo> save = std::make_shared<SaveTo>();
    std::unique_ptr<App> app;

    void SetUp() override {
        env = test_support::private_app_env(root.path);
        env.push_back(std::make_unique<test_support::ScopedEnv>("OMP_WAIT_POLICY", "PASSIVE"));
        app = App::create(hu.ui(), nullptr);
        ASSERT_TRUE(app->engine && app->pdfium && app->audit);
        app->dialogs = save;
        // The engine reads its models from a folder holding English and German.
        const fs::path deu = test_support::source_dir() / "third_party" / "testdata" / "deu.traineddata";
        ASSERT_TRUE(fs::is_regular_file(deu)) << "run scripts/setup";
        const auto* found = dynamic_cast<const TesseractSubprocess*>(app->engine->engine.get());
        ASSERT_TRUE(found);
        const fs::path tessdata = root / "tessdata";
        fs::create_directories(tessdata);
        fs::copy_file(found->tessdata() / "eng.traineddata", tessdata / "eng.traineddata");
        fs::copy_file(deu, tessdata / "deu.traineddata");
        fs::copy(found->tessdata() / "configs", tessdata / "configs");
        app->engine->engine = std::make_shared<TesseractSubprocess>(found->with_tessdata(tessdata));
        app->engine->tessdata = tessdata;
        app->engine->languages = {"deu", "eng"};
        fs::create_directories(root / "files");
        fs::create_directories(root / "out");
    }
    void TearDown() override {
        if (app && app->batch.running) {
            view_batch::request_cancel(*app);
            frames_until([&] { return !app->batch.running; });
        }
        app.reset();
    }

    void frame() {
        hu.frame([&] { app->update(hu.ui()); }, true);
    }
    bool frames_until(const std::function<bool()>& done, std::chrono::seconds limit = 240s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            frame();
            std::this_thread::sleep_for(5ms);
        }
        frame();
        return true;
    }
    fs::path pdf(const std::string& name, int pages) {
        std::vector<pdf_builder::Page> list;
        for (int i = 0; i < pages; ++i)
            list.push_back(pdf_builder::us_letter({{"Exhibit page " + std::to_string(i + 1), 72, 700, 28},
                                                   {"Ledger of sealed records", 72, 650, 28}}));
        const fs::path p = root / "files" / name;
        test_support::write_file(p, pdf_builder::build(list));
        return p;
    }
    // Recognises one page of the open document and waits for its result.
    void recognise(std::uint32_t page) {
        view_single::spawn_ocr(*app, hu.ui(), {page}, {});
        const PageStatus& status = app->single.pages[page].status;
        ASSERT_TRUE(frames_until([&] { return status.kind == PageStatus::Kind::Done ||
                                              status.kind == PageStatus::Kind::Failed; }));
        ASSERT_EQ(status.kind, PageStatus::Kind::Done) << status.message;
    }

    // What the CSV summary and the JSON export of the chosen source name for
    // each page, in export order.
    std::pair<std::vector<Named>, std::vector<Named>> exported(const std::string& stem) {
        save->answer = root / "out" / (stem + ".csv");
        handle_export(*app, ExportFormat::CsvSummary);
        EXPECT_FALSE(app->export_.last_error) << *app->export_.last_error;
        save->answer = root / "out" / (stem + ".json");
        handle_export(*app, ExportFormat::Json);
        EXPECT_FALSE(app->export_.last_error) << *app->export_.last_error;
        std::vector<Named> csv, json;
        const auto rows = read_csv(root / "out" / (stem + ".csv"));
        for (std::size_t i = 1; i < rows.size(); ++i) csv.push_back({rows[i].at(3), nullptr});
        const auto j = nlohmann::json::parse(test_support::read_file(root / "out" / (stem + ".json")));
        for (const auto& src : j.at("sources"))
            for (const auto& p : src.at("pages")) json.push_back({p.at("languages"), p.at("dpi")});
        return {csv, json};
    }
    // What the log records for each page of `path`, by page index: the
    // settings of a recognised page, nothing of a text-layer page.
    std::map<std::uint32_t, Named> logged(const fs::path& path) {
        std::map<std::uint32_t, Named> out;
        for (const auto& e : test_support::read_audit_entries(root / "programdata" / "Torvanel" / "ocr" / "audit.jsonl")) {
            if (const auto* p = std::get_if<AuditEvent::PageOcrComplete>(&e.event.value); p && p->path == path.string())
                out[p->page_index] = Named{p->preproc.languages, p->preproc.dpi};
            if (const auto* t = std::get_if<AuditEvent::TextLayerExtracted>(&e.event.value); t && t->path == path.string())
                out[t->page_index] = Named{nullptr, nullptr};
        }
        return out;
    }
    static std::vector<Named> csv_of(const std::vector<Named>& json) {
        std::vector<Named> out;
        for (const auto& n : json) out.push_back({n.languages.is_null() ? "" : n.languages, nullptr});
        return out;
    }
};

}  // namespace

// Three pages of one document: two languages at 200 dpi, German alone at
// 300 dpi, and the PDF's own text layer.
TEST_F(RecognisedExports, DocumentPagesNameTheirOwnLanguagesAndResolution) {
    const fs::path file = pdf("akte.pdf", 3);
    open_path(*app, hu.ui(), file);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    ASSERT_EQ(app->mode, Mode::Document) << app->status;
    SingleState& s = app->single;
    ASSERT_EQ(s.pages.size(), 3u);

    s.use_text_layer = false;
    s.languages = {"eng", "deu"};
    s.dpi = 200;
    recognise(0);
    s.languages = {"deu"};
    s.dpi = 300;
    recognise(1);
    s.use_text_layer = true;
    s.languages = {"eng"};
    s.dpi = 150;
    recognise(2);
    ASSERT_EQ(s.pages[2].result->engine, "pdf-text-layer");

    const std::vector<Named> want = {{"eng+deu", 200}, {"deu", 300}, {nullptr, nullptr}};
    const auto log = logged(file);
    ASSERT_EQ(log.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(log.at(i), want[i]) << "page " << i;

    const auto [csv, json] = exported("akte");
    EXPECT_EQ(json, want);
    EXPECT_EQ(csv, csv_of(want));
}

// A batch run with two languages at 200 dpi, its settings changed while it
// runs: the batch's exports, and those of a file handed to the document
// view, name what the run used, as its entries do.
TEST_F(RecognisedExports, BatchPagesAndHandedOverPagesNameWhatTheRunUsed) {
    test_support::write_png(test_support::render_text(700, 160, {{"Größe der Straße", 20, 100, 48}}),
                            root / "files" / "a_quittung.png");
    const fs::path two = pdf("b_akte.pdf", 2);
    open_folder(*app, hu.ui(), root / "files");
    BatchState& b = app->batch;
    ASSERT_EQ(b.files.size(), 2u);
    b.workers = 1;
    b.languages = {"eng", "deu"};
    b.dpi = 200;
    view_batch::start_batch(*app, hu.ui());
    ASSERT_TRUE(b.running);
    b.languages = {"deu"};
    b.dpi = 600;
    ASSERT_TRUE(frames_until([&] { return !b.running; }));
    ASSERT_EQ(b.files[0].status, FileStatus::Done) << b.files[0].note.value_or("");
    ASSERT_EQ(b.files[1].status, FileStatus::Done) << b.files[1].note.value_or("");
    // The German model read the sharp s.
    ASSERT_EQ(b.files[0].pages.size(), 1u);
    EXPECT_NE(b.files[0].pages[0].plain_text.find("Straße"), std::string::npos) << b.files[0].pages[0].plain_text;

    const Named used{"eng+deu", 200};
    for (const fs::path& p : {b.files[0].path, two}) {
        for (const auto& [page, named] : logged(p)) EXPECT_EQ(named, used) << p << " page " << page;
    }
    EXPECT_EQ(logged(two).size(), 2u);

    app->export_.source = ExportSource::FolderBatch;
    const auto [csv, json] = exported("batch");
    const std::vector<Named> want(3, used);
    EXPECT_EQ(json, want);
    EXPECT_EQ(csv, csv_of(want));

    // The PDF handed to the document view keeps what its pages were recognised with.
    view_batch::open_batch_file_in_document(*app, hu.ui(), 1);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    ASSERT_EQ(app->mode, Mode::Document) << app->status;
    app->export_.source = ExportSource::SingleFile;
    const auto [doc_csv, doc_json] = exported("handed");
    EXPECT_EQ(doc_json, std::vector<Named>(2, used));
    EXPECT_EQ(doc_csv, csv_of(std::vector<Named>(2, used)));
}
