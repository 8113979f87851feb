// The built program in a real window under a private Xvfb: start-up,
// screenshots of the start screen, a PDF opened through the GTK file
// dialog driven by xdotool, the audit entries, and a clean close.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "app/audit/audit_log.hpp"
#include "app/core/evidence.hpp"
#include "hostile_pdf.hpp"
#include "pdf_builder.hpp"
#include "program_window.hpp"
#include "test_support.hpp"
#include "ui/theme.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::TempDir;

namespace {

fs::path artifacts_dir() {
    const fs::path d = test_support::bin_dir().parent_path() / "artifacts";
    fs::create_directories(d);
    return d;
}

using program_window::find_window;
using program_window::Program;
using program_window::read_log;
using program_window::request_close;
using program_window::Shot;

void xdotool(const std::vector<std::string>& args) {
    const auto err = program_window::xdotool(args);
    ASSERT_FALSE(err) << *err;
}

// Types `path` into the file dialog's location field and accepts it. The
// dialog may still be mapping or already closing (focusing it then fails
// with BadMatch): the callers repeat the entry until the opening is logged,
// so a failed step only ends this attempt.
void type_into_dialog(const std::string& dialog, const fs::path& path) {
    const std::vector<std::vector<std::string>> steps = {
        {"windowfocus", "--sync", dialog}, {"key", "ctrl+l"}, {"key", "ctrl+a"},
        {"type", "--delay", "10", path.string()}, {"key", "Return"}};
    for (const auto& step : steps)
        if (program_window::xdotool(step)) return;
}

// Screenshots kept as artefacts.
template <class Pred>
Shot wait_for_shot(const std::string& name, Pred ready, std::chrono::seconds limit) {
    return program_window::wait_for_shot(artifacts_dir() / name, ready, limit);
}

Shot wait_for_pixel(const std::string& name, int x, int y, Color32 c, std::chrono::seconds limit) {
    return wait_for_shot(name, [&](const Shot& s) { return s.width > x && s.height > y && s.at(x, y) == c; }, limit);
}

class WindowTest : public ::testing::Test {
protected:
    ui_test::Xvfb xvfb;
    TempDir root;
    std::map<std::string, std::string> env;

    void SetUp() override {
        if (auto err = ui_test::Xvfb::start(xvfb)) GTEST_SKIP() << "no Xvfb: " << *err;
        env = program_window::private_env(root.path, xvfb.display());
    }
    fs::path log_path() const { return program_window::audit_log_path(root.path); }
};

}  // namespace

TEST_F(WindowTest, StartsDarkOpensPdfThroughTheFileDialogAndClosesCleanly) {
    const fs::path pdf = root / "home" / "evidence.pdf";
    test_support::write_file(pdf, pdf_builder::build({pdf_builder::us_letter({{"Evidence page", 72, 700, 24}})}));

    Program prog(test_support::bin_dir() / "torvanel_ocr", env);
    ASSERT_GT(prog.pid(), 0);
    const auto win = find_window("Torvanel OCR Reader", 120s);
    ASSERT_TRUE(win) << "no window";

    const Tokens t = theme::tokens(false);
    Shot s = wait_for_pixel("window-start.png", 700, 500, t.bg, 120s);
    ASSERT_GE(s.width, 1180);
    // The window is 1180 x 780 at the top left (no window manager).
    EXPECT_EQ(s.at(700, 500), t.bg);
    EXPECT_EQ(s.at(20, 400), t.bg_alt);  // collapsed rail
    EXPECT_EQ(s.at(700, 770), t.bg_alt);  // footer
    EXPECT_NE(s.at(1185, 500), t.bg);    // outside the window
    // The footer's top edge and the rail's inner edge: one crisp line in `border`.
    for (int x : {20, 300, 700, 1100}) {
        EXPECT_EQ(s.at(x, 756), t.border) << x;
        EXPECT_EQ(s.at(x, 757), t.bg_alt) << x;
    }
    EXPECT_EQ(s.at(700, 755), t.bg);
    for (int y : {10, 400, 755}) {
        EXPECT_EQ(s.at(51, y), t.border) << y;
        EXPECT_EQ(s.at(50, y), t.bg_alt) << y;
        EXPECT_EQ(s.at(52, y), t.bg) << y;
    }
    // The start screen's two buttons: accent fills left and right of the middle.
    const int mid = 52 + (1180 - 52) / 2;
    const int left_accent = s.count(t.accent, 52, 100, mid, 220);
    const int right_accent = s.count(t.accent, mid, 100, 1180, 220);
    EXPECT_GT(left_accent, 5000);
    EXPECT_GT(right_accent, 5000);
    EXPECT_GT(s.count_near(t.success, 40, 0, 756, 30, 780), 10);  // the filled engine dot
    // No warning line: the engine was found.
    EXPECT_EQ(s.count_near(t.warning, 40, 52, 180, 1180, 260), 0);

    // Click "Open file": the middle of the left button's accent area.
    int sx = 0, sy = 0, n = 0;
    for (int y = 100; y < 220; ++y)
        for (int x = 52; x < mid; ++x)
            if (s.at(x, y) == t.accent) sx += x, sy += y, ++n;
    ASSERT_GT(n, 0);
    xdotool({"mousemove", std::to_string(sx / n), std::to_string(sy / n)});
    xdotool({"click", "1"});
    const auto dialog = find_window("Open file for OCR", 120s);
    ASSERT_TRUE(dialog) << "no file dialog";
    wait_for_shot("window-file-dialog.png", [](const Shot&) { return true; }, 60s);

    // The path goes into the dialog's location field. Keys sent while GTK
    // is still building the dialog can be lost, so the entry is repeated
    // (replacing what the field holds) until the program logs the opening.
    std::vector<AuditEntry> log;
    const auto end = std::chrono::steady_clock::now() + 180s;
    while (log.size() < 3 && std::chrono::steady_clock::now() < end) {
        if (find_window("Open file for OCR", 0ms)) type_into_dialog(*dialog, pdf);
        const auto attempt_end = std::min(end, std::chrono::steady_clock::now() + 15s);
        while (std::chrono::steady_clock::now() < attempt_end) {
            log = read_log(log_path());
            if (log.size() >= 3) break;
            std::this_thread::sleep_for(100ms);
        }
    }
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].event.kind_name(), "session_start");
    EXPECT_EQ(log[1].event.kind_name(), "evidence_verified");
    EXPECT_EQ(log[2].event.kind_name(), "file_opened");
    const auto& v = std::get<AuditEvent::EvidenceVerified>(log[1].event.value);
    EXPECT_EQ(v.path, pdf.string());
    EXPECT_EQ(v.evidence_kind, "pdf");
    EXPECT_EQ(v.sha256_hex, sha256_hex(test_support::read_file(pdf)));

    // The document view: the buttons are gone and DOCUMENT is the selected rail item.
    s = wait_for_shot(
        "window-document.png",
        [&](const Shot& x) {
            return x.count(t.accent, 220, 100, 740, 220) == 0 && x.count(t.accent, 6, 100, 8, 200) > 60 &&
                   !find_window("Open file for OCR", 0ms);
        },
        120s);
    EXPECT_EQ(s.count(t.accent, 220, 100, 740, 220), 0);
    EXPECT_GT(s.count(t.accent, 6, 100, 8, 200), 60);  // the selected item's accent bar

    ASSERT_TRUE(request_close(std::stoul(*win)));
    const auto status = prog.wait_exit(120s);
    ASSERT_TRUE(status) << "the window did not close";
    EXPECT_EQ(*status, 0);
    EXPECT_EQ(read_log(log_path()).size(), 3u);  // nothing logged at exit
}

TEST_F(WindowTest, WhatAnotherWindowCoveredIsDrawnAgain) {
    Program prog(test_support::bin_dir() / "torvanel_ocr", env);
    ASSERT_GT(prog.pid(), 0);
    const auto win = find_window("Torvanel OCR Reader", 120s);
    ASSERT_TRUE(win);
    const Tokens t = theme::tokens(false);
    const Shot before = wait_for_pixel("window-uncover-before.png", 700, 500, t.bg, 120s);
    ASSERT_GE(before.width, 1180);
    const int x0 = 100, y0 = 60, x1 = 900, y1 = 700;  // the title, both buttons and the rail's lower half
    {
        program_window::Cover cover(x0, y0, x1 - x0, y1 - y0);
        ASSERT_TRUE(cover.shown());
        const Shot covered = wait_for_pixel("window-uncover-covered.png", 500, 400, Color32::white(), 60s);
        ASSERT_EQ(covered.at(500, 400), Color32::white());
    }
    // Nothing in the program changed: only the system's request to redraw
    // can bring the picture back.
    const Shot after = wait_for_shot(
        "window-uncover-after.png", [&](const Shot& s) { return s.width > 500 && s.at(500, 400) == t.bg; }, 60s);
    ASSERT_EQ(after.width, before.width);
    int differ = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            if (after.at(x, y) != before.at(x, y)) ++differ;
    EXPECT_EQ(differ, 0);
    ASSERT_TRUE(request_close(std::stoul(*win)));
    EXPECT_EQ(prog.wait_exit(120s), 0);
}

TEST_F(WindowTest, WithoutTesseractTheStartScreenWarns) {
    fs::create_directories(root / "empty-path");
    env["PATH"] = (root / "empty-path").string();
    Program prog(test_support::bin_dir() / "torvanel_ocr", env);
    ASSERT_GT(prog.pid(), 0);
    const auto win = find_window("Torvanel OCR Reader", 120s);
    ASSERT_TRUE(win);
    const Tokens t = theme::tokens(false);
    const Shot s = wait_for_pixel("window-no-engine.png", 700, 500, t.bg, 120s);
    EXPECT_GT(s.count_near(t.warning, 40, 52, 180, 1180, 260), 100);  // the warning line
    EXPECT_GT(s.count_near(t.warning, 60, 0, 756, 30, 780), 0);       // the hollow engine dot
    EXPECT_EQ(s.count_near(t.success, 40, 0, 756, 30, 780), 0);
    ASSERT_TRUE(request_close(std::stoul(*win)));
    EXPECT_EQ(prog.wait_exit(120s), 0);
    const auto log = read_log(log_path());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_FALSE(std::get<AuditEvent::SessionStart>(log[0].event.value).engine);
}

TEST(WindowRunner, NoDisplayPrintsErrorAndExitsWithOne) {
    TempDir root;
    const auto r = test_support::run_command(
        {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + root.path.string(),
         "PROGRAMDATA=" + root.path.string(), "TMPDIR=" + root.path.string(),
         (test_support::bin_dir() / "torvanel_ocr").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(root.path / "Torvanel"));  // the runner failed before start-up
}

namespace {

// Process ids of the renderers the program `parent` runs now.
std::vector<pid_t> renderers_of(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat;
        try {
            stat = test_support::read_file(e.path() / "stat");
        } catch (...) {
            continue;
        }
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (stat.substr(open + 1, close - open - 1) != "torvanel_pdfium") continue;
        // After ") S ": the parent's id.
        if (std::atoi(stat.c_str() + close + 4) == parent) out.push_back(std::stoi(name));
    }
    return out;
}

bool process_gone(pid_t pid) {
    const fs::path stat = fs::path("/proc") / std::to_string(pid) / "stat";
    if (!fs::exists(stat)) return true;
    try {
        const std::string s = test_support::read_file(stat);
        const auto close = s.rfind(')');
        return close != std::string::npos && s.size() > close + 2 && s[close + 2] == 'Z';
    } catch (...) {
        return true;
    }
}

// How often the program's debug log holds `what`.
std::size_t debug_log_count(const fs::path& root, const std::string& what) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied)) {
        if (e.path().filename() != "torvanel-ocr-debug.log") continue;
        const std::string log = test_support::read_file(e.path());
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    }
    return n;
}

}  // namespace

// A page whose content expands to 64 GiB, opened in the real window: the
// window keeps answering while its renderer works, the page shows its
// failure once, and a close while a renderer is stuck ends the program
// and every renderer at once.
TEST_F(WindowTest, AContentBombNeverStopsTheWindowAndClosingEndsItsRenderers) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the renderer has no memory ceiling under the address sanitizer";
#endif
    const fs::path bomb = root / "home" / "bomb.pdf";
    test_support::write_file(bomb, hostile_pdf::nested_content_stream());
    const Tokens t = theme::tokens(false);
    const std::string failed = "ensure_rendered_full: render error";

    // The program started on a fresh log, the bomb opened through the start
    // screen's "Open file" and its dialog.
    auto start_and_open = [&](std::unique_ptr<Program>& prog, std::string& win) {
        fs::remove(log_path());
        prog = std::make_unique<Program>(test_support::bin_dir() / "torvanel_ocr", env);
        ASSERT_GT(prog->pid(), 0);
        const auto found = find_window("Torvanel OCR Reader", 120s);
        ASSERT_TRUE(found) << "no window";
        win = *found;
        const Shot s = wait_for_pixel("bomb-start.png", 700, 500, t.bg, 120s);
        const auto c = s.centre_of(t.accent, 52, 100, 52 + (1180 - 52) / 2, 220);
        ASSERT_TRUE(c);
        xdotool({"mousemove", std::to_string(c->first), std::to_string(c->second)});
        xdotool({"click", "1"});
        const auto dialog = find_window("Open file for OCR", 120s);
        ASSERT_TRUE(dialog) << "no file dialog";
        const auto end = std::chrono::steady_clock::now() + 180s;
        while (read_log(log_path()).size() < 3 && std::chrono::steady_clock::now() < end) {
            if (find_window("Open file for OCR", 0ms)) type_into_dialog(*dialog, bomb);
            const auto attempt_end = std::min(end, std::chrono::steady_clock::now() + 15s);
            while (read_log(log_path()).size() < 3 && std::chrono::steady_clock::now() < attempt_end)
                std::this_thread::sleep_for(100ms);
        }
        ASSERT_EQ(read_log(log_path()).size(), 3u);
    };
    // Closes as a window manager would: the program has ended with 0 within
    // 5 s, and so has every renderer it ran at the close.
    auto close_cleanly = [&](Program& prog, const std::string& win, bool busy) {
        std::vector<pid_t> running = renderers_of(prog.pid());
        if (busy) {
            const auto seen_end = std::chrono::steady_clock::now() + 60s;
            while ((running = renderers_of(prog.pid())).empty() && std::chrono::steady_clock::now() < seen_end)
                std::this_thread::sleep_for(50ms);
            ASSERT_FALSE(running.empty()) << "no renderer at work";
            ASSERT_EQ(debug_log_count(root.path, failed), 0u) << "the request ended before the close";
        }
        ASSERT_TRUE(request_close(std::stoul(win)));
        const auto status = prog.wait_exit(5s);
        ASSERT_TRUE(status) << "still running 5 s after the close";
        EXPECT_EQ(*status, 0);
        for (const pid_t pid : running) EXPECT_TRUE(process_gone(pid)) << "renderer " << pid << " outlived the program";
    };

    std::unique_ptr<Program> prog;
    std::string win;
    start_and_open(prog, win);
    if (HasFatalFailure()) return;

    // The pointer goes onto the rail and off it again: each move widens or
    // narrows the rail in a drawn frame, while the page renders.
    int answered = 0, moves = 0;
    bool on_rail = false;
    auto hover = [&] {
        const Shot before = program_window::screenshot(artifacts_dir() / "bomb-hover.png");
        on_rail = !on_rail;
        xdotool({"mousemove", on_rail ? "20" : "700", on_rail ? "420" : "500"});
        ++moves;
        const auto limit = std::chrono::steady_clock::now() + 2s;
        while (std::chrono::steady_clock::now() < limit) {
            const Shot now = program_window::screenshot(artifacts_dir() / "bomb-hover.png");
            if (now.width == before.width &&
                now.count(t.bg_alt, 60, 300, 160, 500) != before.count(t.bg_alt, 60, 300, 160, 500)) {
                ++answered;
                return;
            }
        }
    };
    const auto watch_end = std::chrono::steady_clock::now() + 40s;
    while (std::chrono::steady_clock::now() < watch_end) hover();
    EXPECT_EQ(answered, moves) << "hovers not drawn while the page renders";

    // The failure arrives once and is not asked again, frame after frame.
    const auto fail_end = std::chrono::steady_clock::now() + 240s;
    while (debug_log_count(root.path, failed) == 0 && std::chrono::steady_clock::now() < fail_end) hover();
    ASSERT_EQ(debug_log_count(root.path, failed), 1u) << "the page never failed";
    for (int i = 0; i < 6; ++i) hover();
    EXPECT_EQ(debug_log_count(root.path, failed), 1u);
    EXPECT_EQ(answered, moves);
    close_cleanly(*prog, win, false);
    if (HasFatalFailure()) return;

    // Again, closed while the renderer is deep in the page.
    std::vector<fs::path> logs;
    for (const auto& e : fs::recursive_directory_iterator(root.path, fs::directory_options::skip_permission_denied))
        if (e.path().filename() == "torvanel-ocr-debug.log") logs.push_back(e.path());
    for (const auto& l : logs) fs::remove(l);
    start_and_open(prog, win);
    if (HasFatalFailure()) return;
    close_cleanly(*prog, win, true);
}

// The program beside a renderer that starts and never greets, as one hung
// while it loads PDFium would (a hung disk, a damaged installation): the
// window draws from the start, answers while the renderer is silent, and a
// close then ends the program at once, the renderer with it.
TEST_F(WindowTest, ARendererThatNeverGreetsHoldsUpNeitherTheWindowNorItsClose) {
    const fs::path folder = root / "install";
    fs::create_directories(folder);
    fs::copy_file(test_support::bin_dir() / "torvanel_ocr", folder / "torvanel_ocr");
    fs::permissions(folder / "torvanel_ocr", fs::perms::owner_all);
    // Dies with the thread that started it, as the renderer does; says when it started.
    const fs::path started = root / "renderer-started";
    test_support::write_file(folder / "torvanel_pdfium",
                             "#!/usr/bin/env python3\n"
                             "import ctypes, os, time\n"
                             "ctypes.CDLL(None).prctl(1, 9)\n"
                             "open('" + started.string() + "', 'w').write(str(os.getpid()))\n"
                             "time.sleep(600)\n");
    fs::permissions(folder / "torvanel_pdfium", fs::perms::owner_all);

    Program prog(folder / "torvanel_ocr", env);
    ASSERT_GT(prog.pid(), 0);
    const auto win = find_window("Torvanel OCR Reader", 120s);
    ASSERT_TRUE(win) << "no window";
    const Tokens t = theme::tokens(false);
    const auto seen_start = std::chrono::steady_clock::now() + 120s;
    while (!fs::exists(started) && std::chrono::steady_clock::now() < seen_start) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::exists(started)) << "the renderer was never started";
    const auto renderer_started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(100ms);  // its pid written whole
    const pid_t renderer = std::stoi(test_support::read_file(started));
    auto silent = [&] { return !process_gone(renderer); };

    // The start screen is drawn while the renderer is silent.
    Shot s = program_window::screenshot(artifacts_dir() / "silent-renderer.png");
    while (!(s.width > 700 && s.at(700, 500) == t.bg) && silent())
        s = program_window::screenshot(artifacts_dir() / "silent-renderer.png");
    ASSERT_TRUE(silent()) << "the program gave up on the renderer before its window was drawn";
    const double first_frame_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - renderer_started).count();

    // The pointer onto the rail and off it again, each move drawn as the rail
    // widens or narrows, for two seconds.
    int answered = 0, moves = 0;
    bool on_rail = false;
    const auto hover_end = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < hover_end && silent()) {
        const Shot before = program_window::screenshot(artifacts_dir() / "silent-renderer.png");
        on_rail = !on_rail;
        xdotool({"mousemove", on_rail ? "20" : "700", on_rail ? "420" : "500"});
        ++moves;
        const auto limit = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < limit) {
            const Shot now = program_window::screenshot(artifacts_dir() / "silent-renderer.png");
            if (now.width == before.width &&
                now.count(t.bg_alt, 60, 300, 160, 500) != before.count(t.bg_alt, 60, 300, 160, 500)) {
                ++answered;
                break;
            }
        }
    }
    ASSERT_TRUE(silent()) << "the program gave up on the renderer before the close";
    EXPECT_GE(moves, 2);
    EXPECT_EQ(answered, moves) << "moves not drawn while the renderer is silent";

    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(request_close(std::stoul(*win)));
    const auto status = prog.wait_exit(5s);
    const double exit_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - closed).count();
    ASSERT_TRUE(status) << "still running 5 s after the close";
    EXPECT_EQ(*status, 0);
    const auto gone_by = std::chrono::steady_clock::now() + 5s;
    while (!process_gone(renderer) && std::chrono::steady_clock::now() < gone_by) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(process_gone(renderer)) << "the renderer outlived the program";
    std::printf("silent renderer: first frame %.2f s after its start, %d of %d moves drawn, exit %.2f s after the "
                "close\n",
                first_frame_s, answered, moves, exit_s);
}
