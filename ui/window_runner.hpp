#pragma once
// The window runner: one GLFW window with ImGui on OpenGL 3, whose loop draws
// a frame source's frames only on input, on repaint requests and at repaint
// deadlines, 60 a second at most; and the files dropped on it each frame.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "ui/app_icon.hpp"
#include "ui/toolkit.hpp"

namespace toolkit {

// Files dropped on the window during this frame, in delivery order.
struct DroppedFile {
    std::optional<std::filesystem::path> path;
};
// The runner hands each frame's drops to the context before the frame.
void set_frame_drops(Ui& ui, std::vector<DroppedFile> drops);
std::vector<DroppedFile> take_frame_drops(Ui& ui);

// Window options of the runner.
struct WindowOptions {
    std::string title;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;
    std::shared_ptr<const IconImage> icon;
};

// What the runner draws: one frame between Ui::begin_frame and
// Ui::end_frame, and the colour the window is cleared to under it.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    virtual void update(Ui& ui) = 0;
    // Asked after `update`, which may change it.
    virtual Color32 clear_colour() const = 0;
};

// Opens the window, creates the frame source with `create` once before the
// first frame and runs frames until the window is closed. Frames are drawn
// only on input, on repaint requests and at repaint deadlines.
Result<void> run_window(const std::string& app_name, const WindowOptions& options,
                        const std::function<std::unique_ptr<FrameSource>(Ui&, const Storage*)>& create);

}  // namespace toolkit
