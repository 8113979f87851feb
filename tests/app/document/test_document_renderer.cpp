// The document workspace over renderer processes: a PDF that kills PDFium
// fails its load alone, one whose objects stop the object reader opens
// without them and says why, a renderer killed during "Run All Pages"
// fails only its page, and the pool renders beside the view's own renderer.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/app.hpp"
#include "app/document/jobs.hpp"
#include "hostile_pdf.hpp"
#include "pdf_builder.hpp"
#include "pdf_fixtures.hpp"
#include "private_folders.hpp"
#include "test_support.hpp"
#include "base/temp_files.hpp"
#include "ui_test_support.hpp"
#include "app_settle.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Renderer processes of this test process other than `except`.
std::vector<pid_t> renderers(pid_t except) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const auto open = text.find('('), close = text.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= text.size()) continue;
        const std::string comm = text.substr(open + 1, close - open - 1);
        const char state = text[close + 2];
        const pid_t ppid = static_cast<pid_t>(std::strtol(text.c_str() + close + 4, nullptr, 10));
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (comm == "torvanel_pdfium" && ppid == ::getpid() && state != 'Z' && pid != except) out.push_back(pid);
    }
    return out;
}

class DocumentRenderer : public ::testing::Test {
protected:
    test_support::PrivateFolders folders;
    ui_test::HeadlessUi hu{ImVec2(1180, 780)};
    std::unique_ptr<App> app;
    pdf_render::detail::Limits saved = pdf_render::detail::limits();

    void SetUp() override {
        // A ceiling of 1 GiB: a hostile file dies before it takes much of the machine.
        pdf_render::detail::Limits l;
        l.memory_bytes = uint64_t{1} << 30;
        pdf_render::detail::set_limits(l);
        app = App::create(hu.ui(), nullptr);
        ASSERT_TRUE(app->engine) << "the real Tesseract is expected on PATH";
        ASSERT_TRUE(app->pdfium);
    }
    void TearDown() override {
        if (app) app->ocr_rx.reset();
        app.reset();
        pdf_render::detail::set_limits(saved);
    }
    fs::path write(const std::string& name, const std::string& bytes) {
        const fs::path p = folders.files() / name;
        test_support::write_file(p, bytes);
        return p;
    }
};

}  // namespace

TEST_F(DocumentRenderer, HostilePdfFailsItsLoadAndTheNextOpens) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the renderer has no memory ceiling under the address sanitizer";
#endif
    const fs::path hostile = write("hostile.pdf", hostile_pdf::nested_object_stream());
    const fs::path good = write("good.pdf", pdf_builder::build({pdf_builder::us_letter({{"After the storm", 72, 700, 20}})}));
    open_path(*app, hu.ui(), hostile);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    EXPECT_NE(app->mode, Mode::Document);
    EXPECT_TRUE(app->status.starts_with("Could not open " + hostile.string() + ": PDF renderer stopped: signal: "))
        << app->status;
    EXPECT_FALSE(app->single.evidence);

    open_path(*app, hu.ui(), good);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    ASSERT_EQ(app->mode, Mode::Document) << app->status;
    EXPECT_EQ(app->single.page_count, 1u);
    // The page and its thumbnail render through the view's new renderer.
    ASSERT_TRUE(test_support::frames_until_settled(*app, [&] { hu.frame([&] { app->update(hu.ui()); }, true); }));
    hu.settle([&] { app->update(hu.ui()); }, true);
    ASSERT_FALSE(app->single.pages.empty());
    EXPECT_TRUE(app->single.pages[0].texture) << app->single.pages[0].status.message;
    EXPECT_TRUE(app->single.pages[0].thumbnail);
}

TEST_F(DocumentRenderer, RendererKilledDuringRunAllPagesFailsOnlyItsPage) {
    std::vector<pdf_builder::Page> pages;
    const unsigned count = 2 * std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i)
        pages.push_back(pdf_builder::us_letter({{"Exhibit page " + std::to_string(i + 1), 72, 700, 28}}));
    open_path(*app, hu.ui(), write("pages.pdf", pdf_builder::build(pages)));
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    ASSERT_EQ(app->mode, Mode::Document) << app->status;
    app->single.use_text_layer = false;
    app->single.dpi = 100;
    const pid_t ui_renderer = pdf_render::detail::renderer_pid(*app->pdfium);
    std::vector<uint32_t> all;
    for (uint32_t i = 0; i < count; ++i) all.push_back(i);
    view_single::spawn_ocr(*app, hu.ui(), all, {});

    // The first pool renderer that shows up is killed at once: its worker
    // has at least one more page to render.
    pid_t killed = -1;
    const auto deadline = std::chrono::steady_clock::now() + 8min;
    while (app->ocr_rx) {
        if (killed < 0) {
            const auto pool = renderers(ui_renderer);
            if (!pool.empty() && ::kill(pool.front(), SIGKILL) == 0) killed = pool.front();
        }
        view_single::drain(*app, hu.ui());
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_GT(killed, 0);
    unsigned failed = 0, done = 0;
    for (const auto& p : app->single.pages) {
        if (p.status.kind == PageStatus::Kind::Failed) {
            ++failed;
            // Killed during its request, or while it was starting for it.
            EXPECT_TRUE(p.status.message.starts_with("render: PDF renderer stopped: ")) << p.status.message;
            EXPECT_TRUE(p.status.message.ends_with("signal: 9 (SIGKILL)")) << p.status.message;
        }
        if (p.status.kind == PageStatus::Kind::Done) ++done;
    }
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(done, count - 1);
    // The pool's renderers end with their workers; the view's stays.
    EXPECT_TRUE(renderers(ui_renderer).empty());
    EXPECT_EQ(pdf_render::detail::renderer_pid(*app->pdfium), ui_renderer);
}

TEST_F(DocumentRenderer, PdfWhoseObjectsStopTheReaderOpensWithoutThemAndSaysWhy) {
    // A page PDFium reads, and attachments that each decode to their cap:
    // seconds of work, past the one second this view's renderer is given.
    const fs::path slow = write("slow.pdf", hostile_pdf::attachment_bombs());
    auto l = pdf_render::detail::limits();
    l.objects_request = std::chrono::seconds(1);
    pdf_render::detail::set_limits(l);
    auto pdfium = pdf_render::init_pdfium();
    ASSERT_TRUE(pdfium) << pdfium.error().full();
    app->pdfium = *pdfium;

    open_path(*app, hu.ui(), slow);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    ASSERT_EQ(app->mode, Mode::Document) << app->status;
    const std::string loaded = "Loaded; click Run OCR to begin.";
    EXPECT_EQ(app->single.status, loaded + " Embedded objects could not be read: PDF renderer stopped: no answer within 1 s");
    EXPECT_TRUE(app->single.embedded.empty());
    ASSERT_TRUE(app->single.metadata && app->single.metadata->pdf());
    EXPECT_EQ(app->single.metadata->pdf()->info, (std::vector<MetadataField>{{"Title", "Slow"}}));
    const std::string log = test_support::read_file(temp_files::temp_dir() / "torvanel-ocr-debug.log");
    EXPECT_NE(log.find("load_file embedded objects not read: PDF renderer stopped: no answer within 1 s"),
              std::string::npos);

    // The next PDF's objects arrive through the view's next renderer, which
    // starts with the usual time.
    l.objects_request = saved.objects_request;
    pdf_render::detail::set_limits(l);
    pdf_fixtures::Builder b;
    const std::string jpeg = pdf_fixtures::make_jpeg(24, 24);
    b.draw(b.add_page(), "Im0", b.image(jpeg, QPDFObjectHandle::newName("/DCTDecode"), 24, 24));
    b.info().replaceKey("/Title", QPDFObjectHandle::newString("After"));
    open_path(*app, hu.ui(), write("after.pdf", b.write()));
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    ASSERT_EQ(app->mode, Mode::Document) << app->status;
    EXPECT_EQ(app->single.status, loaded);
    ASSERT_EQ(app->single.embedded.size(), 1u);
    EXPECT_EQ(app->single.embedded[0].object.sha256, sha256_hex(jpeg));
    ASSERT_TRUE(app->single.metadata && app->single.metadata->pdf());
    EXPECT_EQ(app->single.metadata->pdf()->info, (std::vector<MetadataField>{{"Title", "After"}}));
}
