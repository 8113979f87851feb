#pragma once
// Frames of the shared UI drawn on a headless ImGui context: themed style,
// the program's fonts, pointer and key input, and the painted records.

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/theme.hpp"
#include "ui/toolkit.hpp"
#include "ui_test_support.hpp"

namespace test_support {

using RecordingPlatform = ui_test::RecordingPlatform;

// A platform that is never freed, since detached workers may still wake it
// after a test has ended; kept reachable from a global list.
inline RecordingPlatform* lasting_platform() {
    static auto* kept = new std::vector<RecordingPlatform*>();
    static std::mutex mu;
    std::lock_guard lock(mu);
    kept->push_back(new RecordingPlatform());
    return kept->back();
}

// Escape's index in io.KeysDown.
inline constexpr int kEscapeKey = 256;

class HeadlessFrames {
public:
    explicit HeadlessFrames(ImVec2 display = ImVec2(1180, 780), bool light = false)
        : ctx_(display), platform_(lasting_platform()), ui_(*platform_), light_(light) {
        ImGui::GetIO().KeyMap[ImGuiKey_Escape] = kEscapeKey;
        theme::install_fonts(ui_);
        theme::apply(ui_, light_);
        ui_.build_fonts();
    }

    toolkit::Ui& ui() { return ui_; }
    // Workers may still call the platform after a test ends: it is never freed.
    RecordingPlatform& platform() { return *platform_; }
    const toolkit::PaintRecorder& painted() const { return recorder_; }

    // One frame: input as set, then `draw` between the themed frame bracket.
    void frame(const std::function<void()>& draw) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = mouse_;
        io.MouseDown[0] = down_;
        io.KeysDown[kEscapeKey] = escape_;
        recorder_.clear();
        ui_.begin_frame();
        theme::apply(ui_, light_);
        draw();
        ui_.end_frame();
    }
    void frames(int n, const std::function<void()>& draw) {
        for (int i = 0; i < n; ++i) frame(draw);
    }
    void move_to(ImVec2 p) { mouse_ = p; }
    // Pointer to `p`, pressed for one frame, released for one, then a
    // frame to settle.
    void click(ImVec2 p, const std::function<void()>& draw) {
        mouse_ = p;
        frame(draw);
        down_ = true;
        frame(draw);
        down_ = false;
        frame(draw);
        frame(draw);
    }
    void press_escape(const std::function<void()>& draw) {
        escape_ = true;
        frame(draw);
        escape_ = false;
        frame(draw);
    }

    const toolkit::PaintRecord* text(std::string_view s) const { return recorder_.find_text(s); }
    // The centre of the text painted as `s`; fails the test when absent.
    ImVec2 center_of(std::string_view s) const {
        const auto* r = recorder_.find_text(s);
        if (!r) throw std::runtime_error("not painted: " + std::string(s));
        return ImVec2((r->min.x + r->max.x) * 0.5f, (r->min.y + r->max.y) * 0.5f);
    }

private:
    toolkit::HeadlessContext ctx_;
    RecordingPlatform* platform_;
    toolkit::Ui ui_;
    toolkit::PaintRecorder recorder_;
    bool light_;
    ImVec2 mouse_{-1000, -1000};
    bool down_ = false;
    bool escape_ = false;
};

}  // namespace test_support
