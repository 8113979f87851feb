// The window runner under a private Xvfb: a window closed as a window
// manager would is gone at once, while its frame source still ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "program_window.hpp"
#include "ui/window_runner.hpp"
#include "ui_test_support.hpp"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kTitle = "Runner close test";

// A frame source whose end takes `ending` (as one that stops workers and
// returns gigabytes of memory may).
class SlowToEnd final : public toolkit::FrameSource {
public:
    SlowToEnd(std::chrono::milliseconds ending, std::atomic<bool>& ended) : ending_(ending), ended_(ended) {}
    ~SlowToEnd() override {
        std::this_thread::sleep_for(ending_);
        ended_ = true;
    }
    void update(toolkit::Ui&) override {}
    Color32 clear_colour() const override { return Color32::rgb(10, 20, 30); }

private:
    std::chrono::milliseconds ending_;
    std::atomic<bool>& ended_;
};

}  // namespace

// Nothing on the display answers to the window's name once it was asked to
// close, though its frame source takes 3 s more to end: a later close meant
// for another window of that name cannot land on it.
TEST(WindowRunner, AClosedWindowIsGoneBeforeItsFrameSourceHasEnded) {
    [[maybe_unused]] const ui_test::DriverAllocations driver;
    ui_test::Xvfb xvfb;
    if (auto err = ui_test::Xvfb::start(xvfb)) GTEST_SKIP() << "no Xvfb: " << *err;
    std::atomic<bool> ended{false};
    std::atomic<bool> gone_before_end{false};
    Clock::duration gone_after{};
    std::thread closer([&] {
        const auto win = program_window::find_window(kTitle, 60s);
        ASSERT_TRUE(win) << "no window";
        const auto asked = Clock::now();
        ASSERT_TRUE(program_window::request_close(std::stoul(*win)));
        while (program_window::find_window(kTitle, 0ms) && Clock::now() < asked + 30s)
            std::this_thread::sleep_for(10ms);
        gone_after = Clock::now() - asked;
        gone_before_end = !ended;
    });
    toolkit::WindowOptions options;
    options.title = kTitle;
    options.width = 400;
    options.height = 300;
    const auto ran = toolkit::run_window(kTitle, options, [&](toolkit::Ui&, const toolkit::Storage*) {
        return std::make_unique<SlowToEnd>(3000ms, ended);
    });
    closer.join();
    ASSERT_TRUE(ran) << ran.error().full();
    EXPECT_TRUE(ended);
    EXPECT_TRUE(gone_before_end);
    EXPECT_LT(gone_after, 1s);
}
