#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <atomic>
#include <thread>

#include "ui/components.hpp"
#include "ui_test_support.hpp"

using namespace std::chrono_literals;
using toolkit::Repaint;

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
    for (const auto& c : cases) EXPECT_EQ(toolkit::is_web_address(c.url), c.ok) << c.url;
    EXPECT_FALSE(toolkit::open_url_detached("file:///etc/passwd"));
    EXPECT_FALSE(toolkit::open_url_detached("--help"));
}

TEST(Memory, PerIdentifierValuesOfAnyType) {
    ui_test::HeadlessUi h;
    toolkit::Ui& ui = h.ui();
    const ImGuiID a = 11, b = 12;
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
        if (r.min.y == 576.5f && r.max.y == 576.5f && r.max.x - r.min.x == 900) top_line = true;
        if (r.min.x == 51.5f && r.max.x == 51.5f && r.max.y - r.min.y == 576) right_line = true;
    }
    EXPECT_TRUE(top_line);
    EXPECT_TRUE(right_line);
}

TEST(Pointer, PositionOnlyWhileInsideTheWindow) {
    ui_test::HeadlessUi h;
    std::optional<ImVec2> p;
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
            auto row = toolkit::Layout::left_to_right(h.ui(), 40, true, 10);
            a = toolkit::allocate(h.ui(), ImVec2(20, 12), false);
            b = toolkit::allocate(h.ui(), ImVec2(30, 30), false);
            auto rtl = toolkit::Layout::right_to_left(h.ui());
            right = toolkit::allocate(h.ui(), ImVec2(28, 28), false);
        }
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
    h.frame(body);
    h.move_to(r.center());
    h.frame(body);
    h.frame(body);
    EXPECT_NE(h.painted.find_tooltip("first"), nullptr);
    EXPECT_NE(h.painted.find_tooltip("second"), nullptr);
    EXPECT_EQ(h.painted.find_tooltip("why not"), nullptr);
    disabled = true;
    h.frame(body);
    h.frame(body);
    EXPECT_EQ(h.painted.find_tooltip("first"), nullptr);
    EXPECT_NE(h.painted.find_tooltip("why not"), nullptr);
    EXPECT_FALSE(r.hovered);
    EXPECT_TRUE(r.hovered_disabled);
}

TEST(RichTextColours, StrongWeakAndExplicit) {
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
    std::thread watchdog([&] {
        for (int i = 0; i < 200 && !done; ++i) std::this_thread::sleep_for(50ms);
        if (!done) {
            watchdog_fired = true;
            glfwPostEmptyEvent();
        }
    });
    std::thread worker([&] {
        std::this_thread::sleep_for(100ms);
        platform.request_repaint();
    });
    while (!platform.repaint().take_due(Repaint::Clock::now()) && !watchdog_fired) platform.wait_events();
    worker.join();
    EXPECT_FALSE(watchdog_fired);

    platform.request_repaint_after(150ms);
    while (!platform.repaint().take_due(Repaint::Clock::now()) && !watchdog_fired) platform.wait_events();
    EXPECT_FALSE(watchdog_fired);
    done = true;
    watchdog.join();

    platform.set_clipboard_text("copied text");
    EXPECT_EQ(platform.clipboard_text(), "copied text");
}
