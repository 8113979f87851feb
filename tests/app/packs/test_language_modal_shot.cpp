// The language-pack window over the application, drawn by OpenGL under
// Xvfb with a download running, at the usual and the smallest window size;
// the pictures stay in <build>/artifacts.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <thread>

#include "app/app.hpp"
#include "headless_frames.hpp"
#include "pack_server.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;
using ui_test::DriverAllocations;

namespace {

// Counts the pixels inside r whose red, green and blue each lie within tol of c; alpha is ignored.
// Rows run from int(Min.y) up to but not including int(Max.y), and likewise for columns. With tol
// 40, the pixel (100, 200, 140) counts as near (74, 222, 128), since its differences are 26, 22
// and 12.
int count_near(const std::vector<std::uint8_t>& px, int w, const ImRect& r, Color32 c, int tol = 40) {
    int n = 0;
    for (int y = int(r.Min.y); y < int(r.Max.y); ++y)
        for (int x = int(r.Min.x); x < int(r.Max.x); ++x) {
            // px holds RGBA rows of width w, four bytes per pixel. The index is widened to size_t
            // before multiplying, so large frames do not overflow int.
            const std::uint8_t* p = &px[(size_t(y) * w + x) * 4];
            // Each comparison is a bool, so a pixel that matches in all three channels adds
            // exactly 1.
            n += std::abs(p[0] - c.r) <= tol && std::abs(p[1] - c.g) <= tol && std::abs(p[2] - c.b) <= tol;
        }
    return n;
}

// For each size, builds a fresh app, opens the window with a search, a status line and a long
// error, and starts a real download worker. It draws frames until bytes arrive, saves a PNG, and
// then checks that the window fits the viewport, that both colours show and that the error wraps.
TEST(LanguageWindowShot, DownloadRunningAtBothSizes) {
    // The local German model is served as the body of the download, so it must exist before the
    // host can answer.
    ASSERT_TRUE(fs::exists(pack_test::deu_model())) << "run scripts/setup";
    pack_test::Host host;
    // A download that stays in flight while the pictures are taken.
    host.server.set_routes({{pack_test::model_path("aze", false),
                             {{"status", 200}, {"file", pack_test::deu_model().string()}, {"trickle", {4096, 0.2}}}}});
    TempDir tmp;
    // Each ScopedEnv is held by pointer so that it stays put and restores its variable when the
    // vector is destroyed at the end of the test. The variables move home, configuration and
    // temporary files under tmp.
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const char* d : {"home", "config", "tmp", "programdata"}) fs::create_directories(tmp / d);
    for (auto [k, v] : std::vector<std::pair<const char*, fs::path>>{{"HOME", tmp / "home"},
                                                                   {"XDG_CONFIG_HOME", tmp / "config"},
                                                                   {"TMPDIR", tmp / "tmp"},
                                                                   {"PROGRAMDATA", tmp / "programdata"},
                                                                   {"TORVANEL_INSTALLATION", tmp / "ocr.ini"}})
        env.push_back(std::make_unique<ScopedEnv>(k, v.string()));
    // Writes the installation file at the path that TORVANEL_INSTALLATION now names.
    host.write_installation(tmp / "ocr.ini");
    const fs::path folder = tmp / "models";
    fs::create_directories(folder);
    // Records deu fast as installed in the model folder, so the window lists it as installed
    // ("installed 1.5 MB" below).
    InstalledSidecar rec;
    rec.entries["deu"] = {"fast", std::string(*pack_test::row("deu").fast_sha256), pack_test::kDeuFastSize, 1};
    ASSERT_TRUE(rec.save(folder));

    ui_test::Xvfb x;
    if (auto err = ui_test::Xvfb::start(x)) FAIL() << *err;
    // Only the object's lifetime matters, so it is never read, hence the attribute.
    [[maybe_unused]] const DriverAllocations driver;
    const fs::path artifacts = test_support::bin_dir().parent_path() / "artifacts";
    fs::create_directories(artifacts);

    // The downloads are cancelled and joined when the test ends: a transfer
    // still running while the process exits races its clean-up.
    struct Workers {
        // Workers is declared after tmp, env and the display, so it is destroyed first: threads
        // are cancelled and joined while the folder and variables still exist.
        std::vector<std::pair<std::thread, DownloadHandle>> running;
        void add(std::thread t, DownloadHandle h) { running.emplace_back(std::move(t), std::move(h)); }
        ~Workers() {
            for (auto& [t, h] : running) {
                h.cancel->store(true);
                if (t.joinable()) t.join();
            }
        }
    } workers;
    // SCOPED_TRACE tags every failure with the width, so the two passes can be told apart.
    for (const auto& [w, h] : {std::pair{1180, 780}, std::pair{900, 600}}) {
        SCOPED_TRACE(w);
        auto made = toolkit::OffscreenWindow::create(w, h);
        ASSERT_TRUE(made) << made.error().full();
        toolkit::OffscreenWindow& win = **made;
        toolkit::Ui ui(*test_support::lasting_platform());
        auto app = App::create(ui, nullptr);
        // Font atlases are uploaded into this window's GL context whenever the Ui rebuilds them.
        ui.set_atlas_uploader([&win] { win.upload_fonts(); });
        ASSERT_TRUE(app->engine);
        app->engine->tessdata = folder;
        open_language_modal(*app);
        LanguageModalState& s = app->language_modal;
        // The search "er" keeps both Azerbaijani and "Chinese (Traditional, Vertical)" in the
        // list, which the checks below rely on.
        s.search = "er";
        InstalledPack p;
        p.code = "deu";
        p.size_bytes = pack_test::kDeuFastSize;
        p.sha256_hex = std::string(*pack_test::row("deu").fast_sha256);
        s.status = language_modal::installed_line(p);
        // Longer than the window is wide: wrapped, the cause in view.
        s.error = "afr (fast): network error: GET https://models.invalid/tesseract-ocr/tessdata_fast/raw/4.1.0/"
                  "afr.traineddata: Dns Failed: Couldn't resolve host name: Could not resolve host: models.invalid";

        toolkit::PaintRecorder paint;
        // The recorder is cleared each frame, so find_text sees only the text of the latest frame.
        const auto frame = [&] {
            paint.clear();
            win.frame(ui, [&] { app->update(ui); }, theme::tokens(false).bg);
        };
        // Several frames are drawn before looking, so the window has been laid out and its text
        // recorded.
        for (int i = 0; i < 4; ++i) frame();
        const auto* install = paint.find_text("Install fast 3.4 MB");
        ASSERT_NE(install, nullptr) << "Azerbaijani offered";
        EXPECT_NE(paint.find_text("Chinese (Traditional, Vertical)"), nullptr);
        // Started as the window's install button starts it.
        const DownloadHandle handle = DownloadHandle::make(pack_test::row("aze").fast_size);
        // insert_or_assign replaces any entry left from the previous size pass.
        s.downloads.insert_or_assign("aze", ActiveDownload{handle});
        workers.add(std::thread(language_modal::download_worker, s.bus.tx, folder, pack_test::row("aze"), handle,
                                false),
                    handle);
        ASSERT_TRUE(s.downloads.contains("aze"));
        // Draws frames while waiting, up to 20 s, for more than 8192 bytes. The drawing lets the
        // app take in the worker's messages as they come.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (s.downloads.at("aze").handle.downloaded->load() < 8192 && std::chrono::steady_clock::now() < end) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (int i = 0; i < 3; ++i) frame();
        EXPECT_GT(s.downloads.at("aze").handle.downloaded->load(), 0u);

        // The name carries the size, for example language_packs_900x600.png, so the two pictures
        // do not overwrite each other.
        const fs::path png = artifacts / fmt::format("language_packs_{}x{}.png", w, h);
        ASSERT_TRUE(ui_test::save_png(win, png).has_value());
        // The lookup uses the current ImGui context, so the title must match the window's name
        // exactly.
        ImGuiWindow* lw = ImGui::FindWindowByName("Manage language packs");
        ASSERT_NE(lw, nullptr);
        const ImRect r = lw->Rect();
        EXPECT_GE(r.Min.x, 0);
        EXPECT_GE(r.Min.y, 0);
        EXPECT_LE(r.Max.x, float(w));
        EXPECT_LE(r.Max.y, float(h));
        const auto px = win.read_pixels();
        // More than 60 pixels near each colour inside the window show that both lines were drawn
        // in their colours.
        EXPECT_GT(count_near(px, w, r, Color32::rgb(74, 222, 128)), 60) << "green status line";
        EXPECT_GT(count_near(px, w, r, Color32::rgb(239, 75, 75)), 60) << "red error line";
        const auto* err = paint.find_text(*s.error);
        ASSERT_NE(err, nullptr);
        // The recorded text ends inside the window's right edge only if the long error was
        // wrapped.
        EXPECT_LE(err->max.x, r.Max.x) << "the error line ends inside the window";
        EXPECT_NE(paint.find_text("Cancel"), nullptr);
        EXPECT_NE(paint.find_text("installed 1.5 MB"), nullptr);
        EXPECT_NE(paint.find_text("Close"), nullptr);
        // Stops this size's transfer now; Workers still joins the thread at the end of the test.
        handle.cancel->store(true);
    }
}

}  // namespace
