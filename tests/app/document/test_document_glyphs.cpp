// Recognised text in many scripts drawn by the program's own frame code in
// a real OpenGL window under a private Xvfb: every character taken in by
// the document workspace has its glyph in the font atlas by the time the
// results panel shows it. Screenshots kept as artefacts.

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>

#include "app/core/tesseract_subprocess.hpp"
#include "app/document/jobs.hpp"
#include "document_fixture.hpp"
#include "ui/fonts.hpp"
#include "app_window.hpp"
#include "ui_test_support.hpp"
#include "app_settle.hpp"

namespace fs = std::filesystem;
using namespace doc_test;

namespace {

using ui_test::artifacts;

using ui_test::code_points;

// Code points of `text` the font draws with the fallback glyph.
std::string missing(ImFont* f, std::string_view text) {
    std::string out;
    for (ImWchar c : code_points(text))
        if (!f->FindGlyphNoFallback(c)) out += fmt::format(" U+{:04X}", unsigned(c));
    return out;
}

class Glyphs : public ui_test::AppWindowTest {
protected:
    std::unique_ptr<PrivateEnv> env;
    ui_test::RecordingPlatform platform;

    void SetUp() override {
        if (auto err = ui_test::Xvfb::start(xvfb)) GTEST_SKIP() << "no Xvfb: " << *err;
        env = std::make_unique<PrivateEnv>();
    }
    void open_window(int w, int h) { AppWindowTest::open_window(w, h, platform); }
    void frames(int n) {
        for (int i = 0; i < n; ++i) win->frame(*ui, [&] { app->update(*ui); });
    }
    // Frames until the atlas has taken every noted character (bounded).
    void settle() {
        frames(2);
        for (int i = 0; i < 50 && ui->fonts_dirty(); ++i) frames(1);
        EXPECT_FALSE(ui->fonts_dirty());
        frames(2);
    }
    ImFont* results_font() { return ui->font({12.0f, toolkit::FontFamily::monospace()}); }
};

// One line of each script, as an engine result with one word per line.
OcrPageResult mixed_result() {
    const std::vector<std::string> lines = {
        "Latin: Größe, Straße, façade, Łódź, Tiếng Việt",
        "Greek: Ελληνικά ἀρχή — Cyrillic: Русский, Українська",
        "Math: x ∗ y ≥ 0, ∑ aᵢ ≤ ∫ f, √2 ≠ ∞, A ⊂ ℝ",
        "Chinese: 中华人民共和国 汉字识别",
        "Japanese: ひらがな カタカナ 日本語",
        "Korean: 한국어 문자 인식",
        "Thai: ภาษาไทย",
        "Hebrew: עברית שלום",
        "Arabic: العربية",
        "No font has U+0378: [\xCD\xB8]",
    };
    OcrPageResult r;
    r.engine = "tesseract";
    r.elapsed_ms = 412;
    r.mean_confidence = 91.0f;
    std::uint32_t n = 0;
    for (const auto& l : lines) {
        r.plain_text += l + "\n";
        TextLine line;
        line.text = l;
        line.confidence = 91.0f;
        line.line_number = ++n;
        line.bbox = Bbox{10, 10 + 30 * n, 600, 24};
        line.words.push_back(TextWord{l, line.bbox, 91.0f});
        r.lines.push_back(std::move(line));
    }
    return r;
}

}  // namespace

TEST_F(Glyphs, ResultsPanelShowsEveryScriptAtBothSizes) {
    for (auto [w, h] : {std::pair{1180, 780}, std::pair{900, 600}}) {
        SCOPED_TRACE(fmt::format("{} x {}", w, h));
        open_window(w, h);
        const fs::path pdf = env->file(fmt::format("mixed-{}.pdf", w));
        test_support::write_file(pdf, two_page_pdf());
        open_path(*app, *ui, pdf);
        ASSERT_TRUE(test_support::open_settled(*app, *ui));
        ASSERT_EQ(app->mode, Mode::Document) << app->status;
        frames(3);

        // The result comes in as a worker's would: through the channel and
        // the intake.
        auto [tx, rx] = make_channel<OcrMsg>();
        app->ocr_rx = std::move(rx);
        const OcrPageResult result = mixed_result();
        ASSERT_TRUE(tx.send(OcrMsg{OcrMsg::PageDone{0, result, {}}}));
        settle();
        ASSERT_TRUE(app->single.pages[0].result);
        EXPECT_EQ(app->single.pages[0].result->plain_text, result.plain_text);

        const std::string shown = result.plain_text.substr(0, result.plain_text.rfind("No font"));
        EXPECT_EQ(missing(results_font(), shown), "");
        EXPECT_EQ(missing(ui->font({12.0f, toolkit::FontFamily::proportional()}), shown), "");
        EXPECT_EQ(results_font()->FindGlyph(0x0378), results_font()->FindGlyphNoFallback(fonts::kPlaceholder));
        EXPECT_TRUE(ui_test::save_png(*win, artifacts() / fmt::format("document-results-scripts-{}x{}.png", w, h)));
    }
}

TEST_F(Glyphs, GermanRecognitionShowsUmlautAndSharpS) {
    const fs::path model = test_support::source_dir() / "third_party" / "testdata" / "deu.traineddata";
    ASSERT_TRUE(fs::is_regular_file(model)) << "run scripts/setup";
    open_window(1180, 780);
    // The engine reads its models from a folder holding the German one.
    const fs::path tessdata = env->file("tessdata");
    fs::create_directories(tessdata);
    fs::copy_file(model, tessdata / "deu.traineddata");
    const auto* engine = dynamic_cast<const TesseractSubprocess*>(app->engine->engine.get());
    ASSERT_TRUE(engine);
    // The output configurations (hocr, txt) beside the model.
    fs::copy(engine->tessdata() / "configs", tessdata / "configs");
    app->engine->engine = std::make_shared<TesseractSubprocess>(engine->with_tessdata(tessdata));
    app->engine->tessdata = tessdata;
    app->engine->languages = {"deu"};

    const fs::path png = env->file("strasse.png");
    test_support::write_png(test_support::render_text(1400, 420, {{"Größe der Straße", 60, 150, 64},
                                                                  {"Maße und Füße", 60, 300, 64}}),
                            png);
    open_path(*app, *ui, png);
    ASSERT_TRUE(test_support::open_settled(*app, *ui));
    ASSERT_EQ(app->mode, Mode::Document) << app->status;
    app->single.languages = {"deu"};
    frames(3);
    view_single::spawn_ocr(*app, *ui, {0}, {});
    const PageStatus& status = app->single.pages[0].status;
    ASSERT_TRUE(frames_until([&] { frames(1); }, [&] {
        return status.kind == PageStatus::Kind::Done || status.kind == PageStatus::Kind::Failed;
    }));
    ASSERT_EQ(status.kind, PageStatus::Kind::Done) << status.message;
    ASSERT_TRUE(app->single.pages[0].result);
    settle();
    const std::string text = app->single.pages[0].result->plain_text;
    EXPECT_NE(text.find("Größe"), std::string::npos) << text;
    EXPECT_NE(text.find("Straße"), std::string::npos) << text;
    EXPECT_EQ(missing(results_font(), text), "") << text;
    EXPECT_TRUE(ui_test::save_png(*win, artifacts() / "document-results-german.png"));
}
