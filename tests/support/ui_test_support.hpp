#pragma once
// GUI test helpers: a recording platform, a headless ImGui context with the
// program's fonts and theme, pointer input, and a private Xvfb server.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ui/theme.hpp"
#include "ui/toolkit.hpp"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TORVANEL_UI_TEST_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TORVANEL_UI_TEST_LSAN 1
#endif
#ifdef TORVANEL_UI_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace ui_test {

// Leak checking paused while it lives: the OpenGL driver keeps a few
// allocations past its unloading at exit.
struct DriverAllocations {
#ifdef TORVANEL_UI_TEST_LSAN
    DriverAllocations() { __lsan_disable(); }
    ~DriverAllocations() { __lsan_enable(); }
#endif
};

// PNG of the window's last frame.
Result<void> save_png(const toolkit::OffscreenWindow& win, const std::filesystem::path& path);


// Records what views ask of the platform.
class RecordingPlatform : public toolkit::Platform {
public:
    void request_repaint() override;
    void request_repaint_after(std::chrono::milliseconds delay) override;
    void open_url(const std::string& url) override;
    void set_clipboard_text(const std::string& text) override;
    std::string clipboard_text() override;

    int repaints() const;
    std::vector<std::chrono::milliseconds> delayed_repaints() const;
    void clear_delayed_repaints();
    std::vector<std::string> urls() const;
    std::vector<std::string> clipboard_writes() const;

private:
    mutable std::mutex mu_;
    int repaints_ = 0;
    std::vector<std::chrono::milliseconds> delayed_;
    std::vector<std::string> urls_;
    std::vector<std::string> clipboard_;
};

// A headless ImGui context with the program's fonts, a Ui and the theme
// applied every frame. Each frame runs the body inside a window covering
// the display (or, with `bare`, outside any window, for panel code).
class HeadlessUi {
public:
    explicit HeadlessUi(ImVec2 display = ImVec2(800, 600), bool light = false);
    ~HeadlessUi();

    toolkit::Ui& ui() { return *ui_; }
    RecordingPlatform& platform() { return platform_; }
    Tokens tokens() const { return theme::tokens(light_); }
    void set_light(bool light) { light_ = light; }

    // One frame; records what was painted into `painted`.
    void frame(const std::function<void()>& body, bool bare = false);
    // Frames until no font is waiting to be baked (at most a few).
    void settle(const std::function<void()>& body, bool bare = false);

    // Pointer input for the next frame.
    void move_to(ImVec2 p);
    void pointer_gone();
    void press();
    void release();
    // Moves to p, runs a frame pressed and a frame released; returns what
    // `body` set during the release frame (the click frame).
    void click(ImVec2 p, const std::function<void()>& body, bool bare = false);

    toolkit::PaintRecorder painted;

private:
    toolkit::HeadlessContext ctx_;
    RecordingPlatform platform_;
    std::unique_ptr<toolkit::Ui> ui_;
    bool light_;
};

// An Xvfb server of its own on a free display number; DISPLAY points at it
// while it lives. `start` fails when the server does not come up.
class Xvfb {
public:
    static std::optional<std::string> start(Xvfb& into);
    Xvfb() = default;
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::optional<std::string> old_display_;
};

// The code points of UTF-8 `s` above the space, as the font atlas holds them.
std::vector<ImWchar> code_points(std::string_view s);

}  // namespace ui_test
