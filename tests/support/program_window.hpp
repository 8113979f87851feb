#pragma once
// The built program in a real window under Xvfb, driven from outside: the
// process with a private environment, its windows found and clicked with
// xdotool, screenshots of the screen, a close asked for as a window manager
// would, its audit log read and its CPU time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "ui/theme.hpp"

namespace program_window {

// The program started with the environment changed by `overrides`;
// TESSERACT_PATH is removed so that it finds the engine as a user's would.
class Program {
public:
    Program(const std::filesystem::path& exe, const std::map<std::string, std::string>& overrides);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    pid_t pid() const { return pid_; }
    // The exit status, or nullopt when it has not ended within `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// The environment of a program run kept inside `root` (home, configuration,
// data, temporary files, audit log), on `display`, with a leak-report
// suppression file for a sanitizer build.
std::map<std::string, std::string> private_env(const std::filesystem::path& root, const std::string& display);
// Where the program run with private_env(root, ...) keeps its audit log.
std::filesystem::path audit_log_path(const std::filesystem::path& root);

// The first window whose name is `name`, as xdotool's id, waiting up to `limit`.
std::optional<std::string> find_window(const std::string& name, std::chrono::milliseconds limit);
// xdotool with `args`; its error text when it failed.
std::optional<std::string> xdotool(const std::vector<std::string>& args);
// A click of the first button at (x, y) on the screen.
std::optional<std::string> click_at(int x, int y);

struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;
    Color32 at(int x, int y) const {
        const std::size_t i = (std::size_t(y) * width + x) * 3;
        return Color32::rgb(rgb[i], rgb[i + 1], rgb[i + 2]);
    }
    // Pixels of exactly `c` inside [x0, x1) x [y0, y1).
    int count(Color32 c, int x0, int y0, int x1, int y1) const;
    // Pixels within `tol` of `c` in every channel (anti-aliased text).
    int count_near(Color32 c, int tol, int x0, int y0, int x1, int y1) const;
    // The mean position of the pixels of exactly `c` in the box; nullopt when there are none.
    std::optional<std::pair<int, int>> centre_of(Color32 c, int x0, int y0, int x1, int y1) const;
};

// The whole screen, written to `png` and read back; width 0 when it could
// not be taken.
Shot screenshot(const std::filesystem::path& png);

// Screenshots until `ready` holds and the picture no longer changes (the
// first frames come after start-up, and ImGui settles over two frames).
template <class Pred>
Shot wait_for_shot(const std::filesystem::path& png, Pred ready, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    Shot last = screenshot(png);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        Shot s = screenshot(png);
        if (s.width > 0 && ready(s) && s.rgb == last.rgb) return s;
        last = std::move(s);
    }
    return last;
}

// Asks the window to close as a window manager would (WM_DELETE_WINDOW).
bool request_close(unsigned long window);

// A plain white window of another client over part of the screen while it
// lives; what it covered is exposed again when it goes.
class Cover {
public:
    Cover(int x, int y, int width, int height);
    ~Cover();
    Cover(const Cover&) = delete;
    Cover& operator=(const Cover&) = delete;
    bool shown() const { return display_ != nullptr; }

private:
    void* display_ = nullptr;
};

// The complete lines of an audit log that parse, in file order; a line
// still being written is left out.
std::vector<AuditEntry> read_log(const std::filesystem::path& p);

// CPU seconds (user + system) of a process itself, and of its children
// that it has waited for.
double cpu_seconds(pid_t pid);
double children_cpu_seconds(pid_t pid);
// CPU seconds of the threads that draw the window: the main thread and
// Mesa's software renderer's threads ("llvmpipe-N") where there is no GPU.
double drawing_cpu_seconds(pid_t pid);

}  // namespace program_window
