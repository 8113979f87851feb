// The application run by the window runner under a private Xvfb and closed
// as a window manager would while a large file is being opened.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "program_window.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// What this process has read through read(2) and its kin so far.
std::uint64_t bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:") return value;
    return 0;
}

struct CloseRun {
    bool closed = false;          // the close was asked while the file was being read
    bool answered_first = false;  // the program ended on that close alone
    Clock::duration exit_after_close{};
};

// Runs the application in its window, opens `file` from its first frame
// and, once 256 MiB of it have been read, asks the window to close. A close
// not answered within `patience` is asked again until the program ends.
CloseRun close_during_read(const fs::path& file, Clock::duration patience) {
    CloseRun out;
    std::atomic<bool> ended{false};
    Clock::time_point asked{};
    std::thread closer([&] {
        const auto win = program_window::find_window(kAppName, 60s);
        if (!win) return;
        const std::uint64_t before = bytes_read();
        const auto limit = Clock::now() + 60s;
        while (!ended && bytes_read() < before + (std::uint64_t{256} << 20) && Clock::now() < limit)
            std::this_thread::sleep_for(2ms);
        if (ended) return;
        out.closed = bytes_read() >= before + (std::uint64_t{256} << 20);
        asked = Clock::now();
        program_window::request_close(std::stoul(*win));
        while (!ended && Clock::now() < asked + patience) std::this_thread::sleep_for(5ms);
        out.answered_first = ended;
        while (!ended) {
            program_window::request_close(std::stoul(*win));
            std::this_thread::sleep_for(1s);
        }
    });
    toolkit::WindowOptions options;
    options.title = kAppName;
    options.width = 1180;
    options.height = 780;
    const auto ran = run_native(kAppName, options, [&](toolkit::Ui& ui, const toolkit::Storage* storage) {
        auto app = App::create(ui, storage);
        open_path(*app, ui, file);
        return app;
    });
    const auto end = Clock::now();
    ended = true;
    closer.join();
    EXPECT_TRUE(ran) << ran.error().full();
    out.exit_after_close = end - asked;
    return out;
}

}  // namespace

// A close while a file of several GiB is read and hashed ends the program
// within a second, each time: the read stops between blocks.
TEST(WindowClose, ACloseDuringTheOpenOfALargeSparseFileEndsWithinASecond) {
    [[maybe_unused]] const ui_test::DriverAllocations driver;
    ui_test::Xvfb xvfb;
    if (auto err = ui_test::Xvfb::start(xvfb)) GTEST_SKIP() << "no Xvfb: " << *err;
    test_support::TempDir root;
    const auto env = test_support::private_app_env(root.path);
    // 4 GiB that take no room on the disk; read whole, they take 7 s here.
    const fs::path large = root / "large.pdf";
    {
        const int fd = ::open(large.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
        ::close(fd);
    }
    for (int i = 0; i < 5; ++i) {
        const CloseRun run = close_during_read(large, 20s);
        ASSERT_TRUE(run.closed) << "try " << i << ": the read was not seen under way";
        EXPECT_TRUE(run.answered_first) << "try " << i << ": the first close was not answered";
        EXPECT_LT(run.exit_after_close, 1s) << "try " << i;
    }
}
