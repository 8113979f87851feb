/*
 * Tests the UI toolkit's building blocks: the Repaint scheduler and its wake callback, the checks
 * on web addresses before they reach the opener, per-identifier memory, panel and layout geometry,
 * tooltips, text colours, elision and wrapping, floating windows after the display shrinks, and a
 * Waker that outlives its Ui. Most tests run headless through ui_test::HeadlessUi: they draw
 * frames, then read painted records or ImGui's window state. Two use real processes: one puts a
 * recording xdg-open first on PATH, and the other starts Xvfb and an offscreen GLFW window so a
 * blocked event loop can be woken.
 */
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <imgui_internal.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "base/installation.hpp"
#include "base/text_util.hpp"
#include "ui/components.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"

using namespace std::chrono_literals;
using toolkit::Repaint;

// Several delayed requests keep one deadline, the earliest: after 500, 100 and 300 ms it is at or
// after t0 + 100 and before t0 + 300. take_due returns false before the deadline and keeps it; at
// the deadline it returns true and clears it, so a second take finds nothing.
TEST(Repaint, EarliestDeadlineWinsAndIsTakenOnce) {
    Repaint r;
    EXPECT_FALSE(r.deadline());
    EXPECT_FALSE(r.wait_seconds(Repaint::Clock::now()));
    const auto t0 = Repaint::Clock::now();
    r.request_after(500ms);
    r.request_after(100ms);
    r.request_after(300ms);
    ASSERT_TRUE(r.deadline());
    EXPECT_GE(*r.deadline(), t0 + 100ms);
    EXPECT_LT(*r.deadline(), t0 + 300ms);
    EXPECT_FALSE(r.take_due(t0));
    EXPECT_TRUE(r.take_due(*r.deadline()));
    EXPECT_FALSE(r.deadline());
    // request() without a delay is due at once, so the reported wait is zero.
    r.request();
    EXPECT_EQ(*r.wait_seconds(Repaint::Clock::now()), 0.0);
    EXPECT_TRUE(r.take_due(Repaint::Clock::now()));
    EXPECT_FALSE(r.take_due(Repaint::Clock::now()));
}

TEST(Repaint, RequestsFromManyThreadsEachWake) {
    std::atomic<int> wakes{0};
    Repaint r([&] { ++wakes; });
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([&, i] {
            // Odd-numbered threads ask for immediate repaints and even ones for delayed repaints,
            // 100 each. The total of 400 shows that delayed requests call the wake callback too,
            // and a deadline remains because nothing takes it.
            for (int k = 0; k < 100; ++k) (i % 2) ? r.request() : r.request_after(50ms);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wakes.load(), 400);
    EXPECT_TRUE(r.deadline());
}

TEST(WebAddress, OnlyHttpAndHttpsAreOpened) {
    struct Case {
        const char* url;
        bool ok;
    };
    const Case cases[] = {
        {"https://example.invalid/pages/tools.html", true},
        {"http://127.0.0.1:8080/x?a=b", true},
        {"HTTPS://EXAMPLE.INVALID/", true},
        {"https://", false},
        {"file:///etc/passwd", false},
        {"-h", false},
        {"--version", false},
        {"javascript:alert(1)", false},
        {"https://a b", false},
        {"https://a\nb", false},
        {"", false},
    };
    // Only http and https with a host and no spaces or control characters pass, in either letter
    // case. Text that starts with a dash is refused, since an opener would read it as an option,
    // and open_url_detached refuses the same inputs before starting anything.
    for (const auto& c : cases) EXPECT_EQ(toolkit::is_web_address(c.url), c.ok) << c.url;
    EXPECT_FALSE(toolkit::open_url_detached("file:///etc/passwd"));
    EXPECT_FALSE(toolkit::open_url_detached("--help"));
}

// The browser opener is handed the address and nothing else, for every
// page the program opens: About's download page, the engine's install
// page as built in and as an installation names it.
TEST(WebAddress, TheOpenerSeesTheAddressAsItsOnlyArgument) {
    test_support::TempDir tmp;
    const auto bin = tmp / "bin";
    const auto calls = tmp / "calls";
    std::filesystem::create_directories(bin);
    // The stub below writes to a .part file named by the shell's process id and then renames it,
    // so a reader never sees half a file and concurrent runs never share one.
    std::filesystem::create_directories(calls);
    // Writes its argument count and arguments, one a line, to a file of its own.
    test_support::write_file(bin / "xdg-open",
                             "#!/bin/sh\n"
                             "printf '%s\\n' \"$#\" \"$@\" > \"" + calls.string() + "/$$.part\"\n"
                             "mv \"" + calls.string() + "/$$.part\" \"" + calls.string() + "/$$\"\n",
                             0755);
    const char* path = std::getenv("PATH");
    // The stub's folder goes first so it is found before any real opener; if PATH is unset, the
    // usual system folders are used instead.
    test_support::ScopedEnv on_path("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

    // The third address holds ? and &, which a shell treats specially. The stub's leading "1" line
    // shows each address arrives as one unchanged argument.
    const std::vector<std::string> urls = {"https://maker.example/pages/tools.html",
                                           installation::Settings{}.engine_install_page,
                                           "https://intranet.example/tesseract?os=debian&v=5"};
    for (const auto& url : urls) ASSERT_TRUE(toolkit::open_url_detached(url)) << url;

    // The opener runs detached, so its files appear later; the loop polls every 20 ms for up to 10
    // s and skips .part files still being written.
    const auto end = std::chrono::steady_clock::now() + 10s;
    auto finished = [&] {
        std::vector<std::string> seen;
        for (const auto& e : std::filesystem::directory_iterator(calls))
            if (e.path().extension() != ".part") seen.push_back(test_support::read_file(e.path()));
        return seen;
    };
    std::vector<std::string> seen = finished();
    while (seen.size() < urls.size() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        seen = finished();
    }
    std::vector<std::string> want;
    for (const auto& url : urls) want.push_back("1\n" + url + "\n");
    // Both lists are sorted because the openers finish in any order and directory order is
    // unspecified.
    std::sort(seen.begin(), seen.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);
}

TEST(Memory, PerIdentifierValuesOfAnyType) {
    ui_test::HeadlessUi h;
    toolkit::Ui& ui = h.ui();
    const ImGuiID a = 11, b = 12;
    // Each identifier holds one value of any type. Asking for a different type returns null and
    // keeps the value, while memory_get_or with a new type replaces it with the given default.
    EXPECT_EQ(ui.memory_get<int>(a), nullptr);
    ui.memory_insert(a, 5);
    ui.memory_insert(b, std::string("text"));
    ASSERT_NE(ui.memory_get<int>(a), nullptr);
    EXPECT_EQ(*ui.memory_get<int>(a), 5);
    EXPECT_EQ(ui.memory_get<int>(b), nullptr);  // another type under that id
    EXPECT_EQ(*ui.memory_get<std::string>(b), "text");
    ui.memory_get_or<int>(a, 0) += 2;
    EXPECT_EQ(*ui.memory_get<int>(a), 7);
    EXPECT_EQ(ui.memory_get_or<float>(b, 1.5f), 1.5f);  // replaced by the new type
    ui.memory_remove(a);
    EXPECT_EQ(ui.memory_get<int>(a), nullptr);
    // Identifiers made inside a window depend on the enclosing ID stack.
    ImGuiID in_x = 0, in_y = 0;
    h.frame([&] {
        ImGui::PushID("x");
        in_x = ui.make_id("state");
        ImGui::PopID();
        ImGui::PushID("y");
        in_y = ui.make_id("state");
        ImGui::PopID();
    });
    EXPECT_NE(in_x, in_y);
}

TEST(Panels, ExactSizesFromTheRemainingArea) {
    ui_test::HeadlessUi h(ImVec2(900, 600));
    toolkit::Rect footer, rail, centre;
    ImVec2 rail_content;
    h.frame(
        [&] {
            toolkit::Frame f;
            f.inner_margin = toolkit::Margin{12, 12, 2, 0};
            toolkit::bottom_panel(h.ui(), "##footer", 24, f, [] {});
            footer = toolkit::last_panel_rect(h.ui());
            f.inner_margin = toolkit::Margin{6, 6, 8, 8};
            toolkit::left_panel(h.ui(), "##rail", 52, f, [&] { rail_content = ImGui::GetCursorScreenPos(); });
            rail = toolkit::last_panel_rect(h.ui());
            toolkit::central_panel(h.ui(), toolkit::Frame{}, [] {});
            centre = toolkit::last_panel_rect(h.ui());
        },
        true);
    // Panels take from what is left, in call order. The 24-high footer takes y 576 to 600 of the
    // 600-high display. The 52-wide rail takes x 0 to 52 of the remaining 576 rows, and the centre
    // gets x 52 to 900. The rail's content starts at its inner margin, 6 in and 8 down.
    EXPECT_EQ(footer.min.x, 0);
    EXPECT_EQ(footer.min.y, 576);
    EXPECT_EQ(footer.max.x, 900);
    EXPECT_EQ(footer.max.y, 600);
    EXPECT_EQ(rail.min.y, 0);
    EXPECT_EQ(rail.max.x, 52);
    EXPECT_EQ(rail.max.y, 576);
    EXPECT_EQ(rail_content.x, 6);
    EXPECT_EQ(rail_content.y, 8);
    EXPECT_EQ(centre.min.x, 52);
    EXPECT_EQ(centre.max.x, 900);
    EXPECT_EQ(centre.max.y, 576);
    // The separator on the panels' inner edges.
    bool top_line = false, right_line = false;
    const Color32 border = h.tokens().border;
    for (const auto& r : h.painted.records) {
        if (r.kind != toolkit::PaintRecord::Kind::Line || r.stroke.color != border) continue;
        // The separators sit on half-pixel coordinates, 576.5 and 51.5, which are the centres of
        // the pixel row and column at the panels' shared edges.
        if (r.min.y == 576.5f && r.max.y == 576.5f && r.max.x - r.min.x == 900) top_line = true;
        if (r.min.x == 51.5f && r.max.x == 51.5f && r.max.y - r.min.y == 576) right_line = true;
    }
    EXPECT_TRUE(top_line);
    EXPECT_TRUE(right_line);
}

TEST(Pointer, PositionOnlyWhileInsideTheWindow) {
    ui_test::HeadlessUi h;
    std::optional<ImVec2> p;
    // Once the pointer has left the window, pointer_pos reports nothing rather than a stale
    // position.
    h.pointer_gone();
    h.frame([&] { p = toolkit::pointer_pos(); });
    EXPECT_FALSE(p);
    h.move_to(ImVec2(30, 40));
    h.frame([&] { p = toolkit::pointer_pos(); });
    ASSERT_TRUE(p);
    EXPECT_EQ(p->x, 30);
    EXPECT_EQ(p->y, 40);
}

TEST(Layouts, RowsRightToLeftAndBottomUp) {
    ui_test::HeadlessUi h(ImVec2(500, 300));
    toolkit::Response a, b, right, up1, up2;
    float content_right = 0, content_bottom = 0;
    h.settle([&] {
        content_right = ImGui::GetWindowPos().x + ImGui::GetWindowContentRegionMax().x;
        content_bottom = ImGui::GetWindowPos().y + ImGui::GetWindowContentRegionMax().y;
        {
            // This row is 40 high with 10 between items. The nested right-to-left layout puts its
            // item against the content's right edge, on the row's centre line. Both layouts are
            // objects that end with this block, so bottom_up below starts after the row.
            auto row = toolkit::Layout::left_to_right(h.ui(), 40, true, 10);
            a = toolkit::allocate(h.ui(), ImVec2(20, 12), false);
            b = toolkit::allocate(h.ui(), ImVec2(30, 30), false);
            auto rtl = toolkit::Layout::right_to_left(h.ui());
            right = toolkit::allocate(h.ui(), ImVec2(28, 28), false);
        }
        // Bottom-up with a gap of 6: the first item ends at the content's bottom edge, and the
        // next ends 6 above it, both on the same left edge.
        auto bu = toolkit::Layout::bottom_up(h.ui(), 6);
        up1 = toolkit::allocate(h.ui(), ImVec2(40, 40), false);
        up2 = toolkit::allocate(h.ui(), ImVec2(40, 40), false);
    });
    EXPECT_EQ(b.min.x, a.max.x + 10);
    EXPECT_EQ(a.center().y, b.center().y);  // centred across the 40-high row
    EXPECT_EQ(a.min.y - b.min.y, 9);  // (30 - 12) / 2
    EXPECT_EQ(right.max.x, content_right);
    EXPECT_EQ(right.center().y, a.center().y);
    EXPECT_EQ(up1.max.y, content_bottom);
    EXPECT_EQ(up2.max.y, up1.min.y - 6);
    EXPECT_EQ(up1.min.x, up2.min.x);
}

TEST(Tooltips, EnabledAndDisabledTextsAndStacking) {
    ui_test::HeadlessUi h;
    toolkit::Response r;
    bool disabled = false;
    auto body = [&] {
        toolkit::DisabledScope s(h.ui(), disabled);
        r = toolkit::allocate(h.ui(), ImVec2(40, 40), true, "item");
        toolkit::tooltip(h.ui(), r, "first");
        toolkit::tooltip(h.ui(), r, "second");
        toolkit::tooltip_when_disabled(h.ui(), r, "why not");
    };
    // One frame places the item, the pointer then moves onto it, and two more frames run before
    // the checks. Both ordinary tooltips show together; the text meant for the disabled state does
    // not.
    h.frame(body);
    h.move_to(r.center());
    h.frame(body);
    h.frame(body);
    EXPECT_NE(h.painted.find_tooltip("first"), nullptr);
    EXPECT_NE(h.painted.find_tooltip("second"), nullptr);
    EXPECT_EQ(h.painted.find_tooltip("why not"), nullptr);
    // When disabled, the ordinary tooltips disappear and the disabled text shows; the response
    // reports hovered_disabled instead of hovered.
    disabled = true;
    h.frame(body);
    h.frame(body);
    EXPECT_EQ(h.painted.find_tooltip("first"), nullptr);
    EXPECT_NE(h.painted.find_tooltip("why not"), nullptr);
    EXPECT_FALSE(r.hovered);
    EXPECT_TRUE(r.hovered_disabled);
}

TEST(RichTextColours, StrongWeakAndExplicit) {
    // Checked for both themes: strong text uses accent, weak text blends text halfway toward
    // bg_alt, an explicit colour wins over strong, and the Title style gives a font size of 22.
    for (bool light : {false, true}) {
        ui_test::HeadlessUi h(ImVec2(400, 200), light);
        const Tokens t = h.tokens();
        h.settle([&] {
            toolkit::label(h.ui(), toolkit::RichText("strong").make_strong());
            toolkit::label(h.ui(), toolkit::RichText("weak").make_weak());
            toolkit::label(h.ui(), toolkit::RichText("own").with_color(t.info).make_strong());
            toolkit::label(h.ui(), toolkit::RichText("title").with_style(toolkit::TextStyle::named("Title")));
        });
        EXPECT_EQ(h.painted.find_text("strong")->fill, t.accent);
        EXPECT_EQ(h.painted.find_text("weak")->fill, t.text.lerp(t.bg_alt, 0.5f));
        EXPECT_EQ(h.painted.find_text("own")->fill, t.info);
        EXPECT_EQ(h.painted.find_text("title")->font_size, 22);
    }
}

namespace {
// Whether thread `tid` of this process is blocked waiting on descriptors,
// as the event loop waits for the display's events.
bool waiting_on_descriptors(pid_t tid) {
    // The file's first field is the number of the system call a blocked thread is in; for a
    // running thread it is a word, so reading a number fails.
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    if (!(in >> nr)) return false;  // "running"
    // poll and select do not exist on some architectures, hence the guards; ppoll and pselect6 are
    // used without guards.
    for (long wait : {
#ifdef SYS_poll
             long{SYS_poll},
#endif
#ifdef SYS_select
             long{SYS_select},
#endif
             long{SYS_ppoll}, long{SYS_pselect6}})
        if (nr == wait) return true;
    return false;
}
}  // namespace

// The window's platform: a repaint asked for on another thread wakes a
// loop waiting for events, and a delayed one ends the wait by itself.
TEST(GlfwPlatform, RepaintWakesTheWaitingLoop) {
    ui_test::Xvfb x;
    const auto err = ui_test::Xvfb::start(x);
    ASSERT_FALSE(err) << *err;
    auto win = toolkit::OffscreenWindow::create(64, 64);
    ASSERT_TRUE(win) << win.error().full();
    toolkit::GlfwPlatform platform((*win)->window());

    std::atomic<bool> watchdog_fired{false}, done{false};
    // If the test runs past 200 × 50 ms, 10 s, the watchdog posts an empty event to free a stuck
    // wait, so a missing wake-up fails the test instead of hanging it.
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(50ms);
        if (!done) {
            watchdog_fired = true;
            glfwPostEmptyEvent();
        }
    });
    // Asked for once the loop waits: nothing else here waits on descriptors.
    const pid_t loop = ::gettid();
    // The worker checks every 1 ms until the loop thread is blocked, then asks. The loop below
    // keeps calling wait_events until the repaint is due and taken, or until the watchdog has
    // fired.
    std::thread worker([&] {
        while (!waiting_on_descriptors(loop) && !watchdog_fired) std::this_thread::sleep_for(1ms);
        platform.request_repaint();
    });
    while (!platform.repaint().take_due(Repaint::Clock::now()) && !watchdog_fired) platform.wait_events();
    worker.join();
    EXPECT_FALSE(watchdog_fired);

    // No thread asks this time, so only the passing of 150 ms can end the wait; wait_events has to
    // limit its wait to the repaint deadline.
    platform.request_repaint_after(150ms);
    while (!platform.repaint().take_due(Repaint::Clock::now()) && !watchdog_fired) platform.wait_events();
    EXPECT_FALSE(watchdog_fired);
    done = true;
    watchdog.join();

    // A round trip through the platform's clipboard.
    platform.set_clipboard_text("copied text");
    EXPECT_EQ(platform.clipboard_text(), "copied text");
}

// Windows where the display shrinks past them: each comes back inside it
// whole, title bar and close control included.
TEST(FloatingWindows, StayInsideTheDisplayWhenItShrinks) {
    ui_test::HeadlessUi h(ImVec2(1180, 780));
    struct Case {
        const char* title;
        ImVec2 pos, size;
        ImGuiWindowFlags flags;
        ImVec2 want_size;  // after the shrink to 900 x 600
    };
    const Case cases[] = {
        // Centred at 1180 x 780, as the language-pack window opens.
        {"Movable", ImVec2(230, 120), ImVec2(720, 540), 0, ImVec2(720, 540)},
        {"At the corner", ImVec2(1000, 700), ImVec2(160, 60), 0, ImVec2(160, 60)},
        // Larger than the smaller display: shrinks to it.
        {"Large", ImVec2(100, 50), ImVec2(1000, 700), 0, ImVec2(900, 600)},
        // Sized by its content (ImGui keeps that within the display).
        {"Fixed", ImVec2(100, 400), ImVec2(0, 0), ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoResize,
         ImVec2(-1, -1)},
    };
    auto body = [&] {
        for (const Case& c : cases) {
            // FirstUseEver applies position and size only on a window's first frame, so any later
            // move comes from the toolkit, not from these calls.
            ImGui::SetNextWindowPos(c.pos, ImGuiCond_FirstUseEver);
            if (c.size.x > 0) ImGui::SetNextWindowSize(c.size, ImGuiCond_FirstUseEver);
            bool open = true;
            ImGui::Begin(c.title, &open, c.flags | ImGuiWindowFlags_NoSavedSettings);
            if (c.size.x == 0) ImGui::Dummy(ImVec2(950, 300));
            ImGui::End();
        }
    };
    // Three frames let positions and auto-sizing settle before the checks.
    for (int i = 0; i < 3; ++i) h.frame(body, true);
    for (const Case& c : cases) {
        const ImGuiWindow* w = ImGui::FindWindowByName(c.title);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->Pos.x, c.pos.x) << c.title << ": moved while it fitted";
        EXPECT_EQ(w->Pos.y, c.pos.y) << c.title;
    }
    // Shrinks the display between frames, as a window resize would.
    ImGui::GetIO().DisplaySize = ImVec2(900, 600);
    for (int i = 0; i < 3; ++i) h.frame(body, true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const ImGuiWindow* w = ImGui::FindWindowByName(c.title);
        ASSERT_NE(w, nullptr);
        EXPECT_GE(w->Pos.x, 0);
        EXPECT_GE(w->Pos.y, 0);
        // Windows that fitted keep their size, and the oversized one shrinks to 900 x 600; the
        // auto-sized one is only checked to fit.
        if (c.want_size.x > 0) {
            EXPECT_EQ(w->Size.x, c.want_size.x);
            EXPECT_EQ(w->Size.y, c.want_size.y);
            EXPECT_LE(w->Pos.x + w->Size.x, 900);
            EXPECT_LE(w->Pos.y + w->Size.y, 600);
        } else {
            EXPECT_LE(w->Pos.x + w->Size.x, 900);
            EXPECT_LE(w->Pos.y + w->Size.y, 600);
        }
    }
    // The title bar's close control, drawn inside the display.
    const ImGuiWindow* movable = ImGui::FindWindowByName("Movable");
    EXPECT_LE(movable->TitleBarRect().Max.x, 900);
}

// Names cut to a width: in the middle, the extension kept, so that two
// names that differ only at their end stay apart.
TEST(Elision, MiddleCutKeepsTheExtension) {
    ui_test::HeadlessUi h(ImVec2(800, 600));
    struct Case {
        std::string name;
        float width;
        std::string ends_with;  // empty: shown whole
    };
    const std::vector<Case> cases = {
        {"scan_rechnung_color3_2024-11-05_final.jpg", 150, ".jpg"},
        {"scan_rechnung_color3_2024-11-05_final.pdf", 150, ".pdf"},
        {"scan_rechnung_color3_2024-11-05_final.jpeg", 120, ".jpeg"},
        {"short.png", 150, ""},
        {"no_extension_but_a_rather_long_name_indeed", 150, "indeed"},
        {"Прага_отчёт_сканированный_документ_номер.tiff", 150, ".tiff"},
        {"archive.with.many.dots.in.the.name.tar.gz", 150, ".gz"},
        // The dot begins a long run: no extension, half of the width still for the end.
        {"report.a_very_long_suffix_that_is_no_extension_at_all", 150, "at_all"},
    };
    std::vector<toolkit::Galley> got;
    h.frame([&] {
        for (const Case& c : cases) got.push_back(toolkit::elide_middle(h.ui(), toolkit::RichText(c.name), c.width));
    });
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string& s = got[i].text;
        SCOPED_TRACE(c.name + " -> " + s);
        EXPECT_LE(got[i].size.x, c.width);
        if (c.ends_with.empty()) {
            EXPECT_EQ(s, c.name);
            continue;
        }
        // The ellipsis U+2026 takes 3 bytes in UTF-8, hence cut + 3. At least 4 bytes of the start
        // are kept, and the UTF-8 check shows the cut never splits a multibyte character.
        const std::size_t cut = s.find("\u2026");
        ASSERT_NE(cut, std::string::npos);
        EXPECT_TRUE(s.ends_with(c.ends_with));
        // A start and an end of the name on both sides of the cut, whole characters.
        EXPECT_TRUE(c.name.starts_with(s.substr(0, cut)));
        EXPECT_TRUE(c.name.ends_with(s.substr(cut + 3)));
        EXPECT_GE(cut, 4u);
        EXPECT_TRUE(text_util::is_valid_utf8(s));
        // Wide enough for more: the cut uses the room.
        EXPECT_GT(got[i].size.x, c.width - 20);
    }
    // The .jpg and .pdf names differ only in their extension and stay distinct after the cut.
    EXPECT_NE(got[0].text, got[1].text);
    // Too narrow for the ellipsis and the extension: still no wider than asked.
    h.frame([&] { got[0] = toolkit::elide_middle(h.ui(), toolkit::RichText(cases[0].name), 12); });
    EXPECT_LE(got[0].size.x, 12);
}

// Wrapped lines within a width, and at most so many of them.
TEST(Wrapping, LinesWithinTheWidthAndTheLastCut) {
    ui_test::HeadlessUi h(ImVec2(800, 600));
    const std::string msg =
        "Render failed: render: render page bitmap: a bitmap of 60000 x 60000 pixels exceeds the limit of "
        "268435456 pixels";
    std::vector<std::string> all, two, long_word;
    float widest = 0;
    h.frame([&] {
        const toolkit::RichText rt(msg);
        all = toolkit::wrap_lines(h.ui(), rt, 200);
        two = toolkit::wrap_lines(h.ui(), rt, 200, 2);
        long_word = toolkit::wrap_lines(h.ui(), toolkit::RichText(std::string(80, 'W')), 100);
        for (const auto& l : all) widest = std::max(widest, toolkit::layout_text(h.ui(), toolkit::RichText(l)).size.x);
        for (const auto& l : two) widest = std::max(widest, toolkit::layout_text(h.ui(), toolkit::RichText(l)).size.x);
        for (const auto& l : long_word)
            widest = std::max(widest, toolkit::layout_text(h.ui(), toolkit::RichText(l)).size.x);
    });
    ASSERT_GE(all.size(), 3u);
    std::string joined;
    // Joining with single spaces gives back the message, so lines break only at spaces and each
    // break drops exactly one space.
    for (const auto& l : all) joined += (joined.empty() ? "" : " ") + l;
    EXPECT_EQ(joined, msg);
    EXPECT_TRUE(all.back().ends_with("pixels"));
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0], all[0]);
    // When limited to two lines, the last line ends in an ellipsis and starts like the second full
    // line, so the rest is cut rather than wrapped again.
    EXPECT_TRUE(two[1].ends_with("\u2026"));
    EXPECT_TRUE(all[1].starts_with(two[1].substr(0, two[1].size() - 3)));
    // A single 80-character word wider than 100 is broken within itself, over more than four
    // lines.
    EXPECT_GT(long_word.size(), 4u);
    EXPECT_LE(widest, 200);
}

TEST(Waker, ReachesThePlatformWhileTheUiLivesAndNothingAfter) {
    // A platform that is gone with the window: a worker's late wake-up must
    // not reach it.
    auto platform = std::make_unique<ui_test::RecordingPlatform>();
    std::shared_ptr<toolkit::Waker> waker;
    {
        toolkit::HeadlessContext ctx(ImVec2(200, 100));
        toolkit::Ui ui(*platform);
        waker = ui.waker();
        // A request made from another thread while the Ui lives reaches the platform once, and the
        // delayed request is recorded too.
        std::thread([waker] { waker->request_repaint(); }).join();
        waker->request_repaint_after(5ms);
        EXPECT_EQ(platform->repaints(), 1);
        EXPECT_EQ(platform->delayed_repaints().size(), 1u);
    }
    // The Ui and its context are gone, and now the platform is freed. The test has no expectations
    // after this and passes when the calls below return.
    platform.reset();
    std::thread([waker] {
        waker->request_repaint();
        waker->request_repaint_after(5ms);
    }).join();
}
