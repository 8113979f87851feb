#pragma once
// Frames of the application until what it asked off the UI thread (an open,
// page images) has been answered and taken in.

#include <chrono>
#include <functional>
#include <thread>

#include "app/app.hpp"

namespace test_support {

inline bool work_answered(const App& app) { return !app.opening && view_single::workers_idle(app); }

// Runs `frame` until an open under way and every page image asked for has
// been answered and a frame after the last answer asked nothing new; false
// when `limit` passed first.
inline bool frames_until_settled(App& app, const std::function<void()>& frame,
                                 std::chrono::seconds limit = std::chrono::seconds(240)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        frame();
        if (work_answered(app)) {
            frame();
            if (work_answered(app)) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Waits for the open under way without drawing, taking its answer in.
inline bool open_settled(App& app, toolkit::Ui& ui, std::chrono::seconds limit = std::chrono::seconds(240)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (app.opening && std::chrono::steady_clock::now() < end) {
        take_opened(app, ui);
        if (app.opening) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return !app.opening;
}

}  // namespace test_support
