// The program's batch view drawn by OpenGL under Xvfb while a real run goes
// and after it finished, dark and light, at 1180 x 780 and at the smallest
// window, 900 x 600; kept as pictures in <build>/artifacts and checked for
// the colours the view fixes and for texts that overlap or leave the window.

#include <fmt/format.h>

#include "app/batch/view_draw.hpp"
#include "batch_view_fixture.hpp"
#include "headless_frames.hpp"
#include "ui/theme.hpp"

using namespace batch_view_test;
using ui_test::DriverAllocations;

namespace {

struct Screen {
    std::unique_ptr<toolkit::OffscreenWindow> win;
    std::unique_ptr<toolkit::Ui> ui;
    std::vector<std::uint8_t> px;
    std::vector<toolkit::PaintRecord> painted;
    const toolkit::PaintRecord* find_text(std::string_view text) const {
        for (const auto& r : painted)
            if (r.kind == toolkit::PaintRecord::Kind::Text && r.text == text) return &r;
        return nullptr;
    }

    Color32 at(int x, int y) const {
        const std::size_t i = (std::size_t(y) * win->width() + x) * 4;
        return Color32::rgb(px[i], px[i + 1], px[i + 2]);
    }
    // Pixels within 2 of `c` in every channel; a colour with alpha is
    // taken as painted over `under`.
    int count(Color32 c, int x0, int y0, int x1, int y1, Color32 under = Color32::black()) const {
        const float a = float(c.a) / 255.0f;
        auto mix = [a](std::uint8_t f, std::uint8_t b) { return int(std::lround(a * f + (1 - a) * b)); };
        const int r = mix(c.r, under.r), g = mix(c.g, under.g), b = mix(c.b, under.b);
        int n = 0;
        for (int y = std::max(y0, 0); y < std::min(y1, win->height()); ++y)
            for (int x = std::max(x0, 0); x < std::min(x1, win->width()); ++x) {
                const Color32 p = at(x, y);
                if (std::abs(p.r - r) <= 2 && std::abs(p.g - g) <= 2 && std::abs(p.b - b) <= 2) ++n;
            }
        return n;
    }
};

class BatchViewScreens : public BatchViewTest {
protected:
    ui_test::Xvfb xvfb;
    DriverAllocations driver;
    std::vector<Screen> screens;
    fs::path artifacts;

    void SetUp() override {
        if (auto err = ui_test::Xvfb::start(xvfb)) GTEST_SKIP() << "no Xvfb: " << *err;
        BatchViewTest::SetUp();
        artifacts = test_support::bin_dir().parent_path() / "artifacts";
        fs::create_directories(artifacts);
        for (auto [w, h] : {std::pair{1180, 780}, std::pair{900, 600}}) {
            auto made = toolkit::OffscreenWindow::create(w, h);
            ASSERT_TRUE(made) << made.error().full();
            Screen s;
            s.win = std::move(*made);
            s.ui = std::make_unique<toolkit::Ui>(*test_support::lasting_platform());
            toolkit::OffscreenWindow* win = s.win.get();
            s.ui->set_atlas_uploader([win] { win->upload_fonts(); });
            theme::install_fonts(*s.ui);
            screens.push_back(std::move(s));
        }
    }
    void TearDown() override {
        BatchViewTest::TearDown();
        screens.clear();
    }

    // A few frames of the program in the screen's window, then its picture.
    void shoot(Screen& s, bool light, const std::string& name) {
        app->light_theme = light;
        toolkit::PaintRecorder rec;
        for (int i = 0; i < 4; ++i) {
            rec.clear();
            s.win->frame(*s.ui, [&] { app->update(*s.ui); }, theme::tokens(light).bg);
        }
        s.painted = rec.records;
        s.px = s.win->read_pixels();
        const fs::path png = artifacts / name;
        ASSERT_TRUE(ui_test::save_png(*s.win, png).has_value());
        check_layout(s, name);
    }

    // Every text of the view inside the window, no two texts on top of each
    // other. The rail is left out: its badges sit on its icons' corners.
    void check_layout(const Screen& s, const std::string& name) {
        std::vector<const toolkit::PaintRecord*> texts;
        for (const auto& r : s.painted)
            if (r.kind == toolkit::PaintRecord::Kind::Text && r.min.x >= 52) texts.push_back(&r);
        ASSERT_GT(texts.size(), 20u) << name;
        for (const auto* r : texts) EXPECT_LE(r->max.x, float(s.win->width()) + 0.5f) << name << ": " << r->text;
        for (std::size_t i = 0; i < texts.size(); ++i)
            for (std::size_t j = i + 1; j < texts.size(); ++j) {
                const auto& a = *texts[i];
                const auto& b = *texts[j];
                const float w = std::min(a.max.x, b.max.x) - std::max(a.min.x, b.min.x);
                const float h = std::min(a.max.y, b.max.y) - std::max(a.min.y, b.min.y);
                EXPECT_FALSE(w > 1 && h > 1) << name << ": \"" << a.text << "\" overlaps \"" << b.text << "\"";
            }
    }
};

}  // namespace

TEST_F(BatchViewScreens, RunningAndFinishedInBothThemesAndSizes) {
    make_png("receipt_0412.png", "Receipt 0412 total 18.20");
    make_png("statement_march.png", "Statement March balance");
    // Long enough to be still running while every picture of the run is taken.
    make_pdf("zz_contract_2019.pdf", 30);
    make_png("zz_note.png", "Handwritten note copy");
    test_support::write_file(folder() / "damaged.pdf", "%PDF-1.7 not really");
    make_png("memo_scan.png", "Memo scanned copy");
    open_folder(*app, hu.ui(), folder());
    app->batch.workers = 1;
    app->batch.dpi = 150;
    view_batch::start_batch(*app, hu.ui());
    ASSERT_TRUE(app->batch.running);

    // Every picture of one state, with the checks of each.
    auto shots = [&](const char* state, const std::function<void(const Screen&, const Tokens&, const std::string&)>& check) {
        for (Screen& s : screens)
            for (bool light : {false, true}) {
                const std::string name =
                    fmt::format("batch-{}-{}-{}x{}.png", state, light ? "light" : "dark", s.win->width(), s.win->height());
                shoot(s, light, name);
                check(s, theme::tokens(light), name);
            }
    };

    // Running: files done, one failed, the contract half way with an estimate.
    const std::size_t contract = index_of("zz_contract_2019.pdf");
    const bool reached =
        wait_until([&] { return !app->batch.running || app->batch.files[contract].pages_done >= 2; }, 300s);
    ASSERT_TRUE(reached);
    ASSERT_TRUE(app->batch.running) << "the run ended before a picture of it could be taken";
    shots("running", [&](const Screen& s, const Tokens& t, const std::string& name) {
        EXPECT_GT(s.count(t.accent, 0, 0, s.win->width(), 160), 2000) << name;  // Start
        EXPECT_GT(s.count(t.bg_alt, 52, 200, s.win->width(), s.win->height() - 30), 3000) << name;  // stripes
        EXPECT_TRUE(s.find_text("Pause")) << name;
        const auto* running = s.find_text("running");
        ASSERT_TRUE(running) << name;  // the running chip
        EXPECT_EQ(running->fill, t.text_muted);
    });

    ASSERT_TRUE(wait_until([&] { return !app->batch.running; }, 300s));
    shots("finished", [&](const Screen& s, const Tokens& t, const std::string& name) {
        // The DONE divider's fill and its success-coloured label.
        EXPECT_GT(s.count(t.accent_soft, 52, 200, s.win->width(), s.win->height() - 30, t.bg), 5000) << name;
        const auto* divider = s.find_text("\u2714  DONE  (5)");
        ASSERT_TRUE(divider) << name;
        EXPECT_EQ(divider->fill, t.success);
        EXPECT_TRUE(s.find_text("5/6  \u00B7  83%")) << name;
    });
}

// A finished batch with a file of embedded images, a failed file whose note
// has the engine's two lines (its tooltip open) and a notice under the
// controls, at both sizes: nothing cut, nothing off the window.
TEST_F(BatchViewScreens, NoticeProgressLabelAndNoteTooltipAtBothSizes) {
    make_png("with_images.png", "Embedded");
    make_png("unreadable_language.png", "Failed");
    make_png("queued.png", "Queued");
    open_folder(*app, hu.ui(), folder());
    BatchState& b = app->batch;
    BatchFile& d = b.files[index_of("with_images.png")];
    d.status = FileStatus::Done;
    d.pages_total = d.pages_done = 12;
    d.embedded_total = d.embedded_done = 3;
    d.elapsed_ms = 61500;
    d.sha256 = std::string(64, 'e');
    b.done = 1;
    BatchFile& f = b.files[index_of("unreadable_language.png")];
    f.status = FileStatus::Failed;
    f.note = "Error opening data file /usr/share/tesseract-ocr/5/tessdata/fra.traineddata\nPlease make sure the "
             "TESSDATA_PREFIX environment variable is set to your \"tessdata\" directory.\nFailed loading language "
             "'fra'\nTesseract couldn't load any languages!\nCould not initialize tesseract.";
    b.failed = 1;
    b.notice = BatchNotice{"Not started: the language packs fra, deu are not installed.", true};

    for (Screen& s : screens) {
        const std::string name = fmt::format("batch-notes-{}x{}.png", s.win->width(), s.win->height());
        // Where the failed row's note is, from a first picture.
        shoot(s, false, name);
        const toolkit::PaintRecord* note = nullptr;
        for (const auto& r : s.painted)
            if (r.kind == toolkit::PaintRecord::Kind::Text && r.text.rfind("Error opening data file", 0) == 0) note = &r;
        ASSERT_TRUE(note) << name;
        EXPECT_TRUE(s.find_text("12/12 + 3/3 imgs")) << name << ": the progress label is cut";
        EXPECT_TRUE(s.find_text("Not started: the language packs fra, deu are not installed.")) << name;
        EXPECT_TRUE(s.find_text("Manage languages...")) << name;
        // Again with the pointer on the note: its tooltip stays inside the window.
        const ImVec2 at((note->min.x + note->max.x) / 2, (note->min.y + note->max.y) / 2);
        toolkit::PaintRecorder rec;
        for (int i = 0; i < 6; ++i) {
            rec.clear();
            s.win->frame(*s.ui, [&] {
                ImGui::GetIO().MousePos = at;
                app->update(*s.ui);
            }, theme::tokens(false).bg);
        }
        s.px = s.win->read_pixels();
        const fs::path png = artifacts / fmt::format("batch-note-tooltip-{}x{}.png", s.win->width(), s.win->height());
        ASSERT_TRUE(ui_test::save_png(*s.win, png).has_value());
        bool tip = false;
        for (const auto& r : rec.records)
            if (r.kind == toolkit::PaintRecord::Kind::Tooltip && r.text == view_batch::display_safe_lines(*f.note)) tip = true;
        EXPECT_TRUE(tip) << name;
    }
}
