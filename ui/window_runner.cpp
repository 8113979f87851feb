// The window runner's GLFW loop and the files dropped on the window.
#include "ui/window_runner.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <fmt/format.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>

namespace toolkit {

// ---------------------------------------------------------------------------
// Dropped files of the frame

namespace {

// Fixed key under which the frame's drops are kept in the Ui's memory; set_frame_drops and
// take_frame_drops both use it.
ImGuiID drops_id() { return ImHashStr("##torvanel.frame_drops"); }

}  // namespace

void set_frame_drops(Ui& ui, std::vector<DroppedFile> drops) {
    ui.memory_insert(drops_id(), std::move(drops));
}

// Moves the drops out and removes the entry, so a second call in the same frame returns an empty
// list.
std::vector<DroppedFile> take_frame_drops(Ui& ui) {
    std::vector<DroppedFile> out;
    if (auto* v = ui.memory_get<std::vector<DroppedFile>>(drops_id())) out = std::move(*v);
    ui.memory_remove(drops_id());
    return out;
}

// ---------------------------------------------------------------------------
// Window runner

namespace {

// State shared between the GLFW callbacks and the loop through g_input. input asks for a frame,
// damaged forces the next frame to be reported as damaged to PresentCheck, and drops collects
// paths until the next frame takes them.
struct RunnerInput {
    std::atomic<bool> input{false};
    std::atomic<bool> damaged{false};  // the window's picture must be drawn again
    std::vector<DroppedFile> drops;
};
// Points at run_window's local RunnerInput while the window exists; the callbacks do nothing when
// it is null.
RunnerInput* g_input = nullptr;

void mark_input() {
    if (g_input) g_input->input = true;
}

void on_cursor(GLFWwindow*, double, double) { mark_input(); }
void on_button(GLFWwindow*, int, int, int) { mark_input(); }
void on_scroll(GLFWwindow*, double, double) { mark_input(); }
void on_key(GLFWwindow*, int, int, int, int) { mark_input(); }
void on_char(GLFWwindow*, unsigned int) { mark_input(); }
void on_enter(GLFWwindow*, int) { mark_input(); }
void on_focus(GLFWwindow*, int) { mark_input(); }
void mark_damaged() {
    if (!g_input) return;
    g_input->damaged = true;
    // A damaged window also counts as input, so a frame is drawn to repaint it.
    g_input->input = true;
}

void on_size(GLFWwindow*, int, int) { mark_damaged(); }
void on_refresh(GLFWwindow*) { mark_damaged(); }
// Adds one DroppedFile per path in GLFW's order; a null or empty path still takes a slot, but with
// no path set.
void on_drop(GLFWwindow*, int count, const char** paths) {
    if (!g_input) return;
    for (int i = 0; i < count; ++i) {
        DroppedFile d;
        if (paths[i] && *paths[i]) d.path = std::filesystem::path(paths[i]);
        g_input->drops.push_back(std::move(d));
    }
    g_input->input = true;
}

std::string glfw_error_text() {
    const char* desc = nullptr;
    const int code = glfwGetError(&desc);
    // glfwGetError also clears the error it returns; a missing description shows as "unknown
    // error".
    return fmt::format("{} (GLFW error {:#x})", desc ? desc : "unknown error", code);
}

}  // namespace

Result<void> run_window(const std::string& app_name, const WindowOptions& options,
                        const std::function<std::unique_ptr<FrameSource>(Ui&, const Storage*)>& create) {
    // Nothing needs cleaning up if initialisation fails; every later failure must call
    // glfwTerminate.
    if (!glfwInit()) return fail(fmt::format("GLFW initialisation failed: {}", glfw_error_text()));
    glfwDefaultWindowHints();
    // OpenGL 3.3 core, which matches the "#version 330 core" passed to ImGui's OpenGL backend
    // below.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    // Sets the X11 class and instance names of the window to app_name.
    glfwWindowHintString(GLFW_X11_CLASS_NAME, app_name.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, app_name.c_str());
    GLFWwindow* window = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!window) {
        Error e(fmt::format("could not create the window: {}", glfw_error_text()));
        glfwTerminate();
        return std::unexpected(std::move(e));
    }
    // Only a minimum size is enforced; GLFW_DONT_CARE leaves the size unbounded above.
    glfwSetWindowSizeLimits(window, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (options.icon && !options.icon->rgba.empty()) {
        GLFWimage img;
        img.width = int(options.icon->width);
        img.height = int(options.icon->height);
        // GLFW takes a non-const pointer but copies the pixels during the call.
        img.pixels = const_cast<unsigned char*>(options.icon->rgba.data());
        glfwSetWindowIcon(window, 1, &img);
    }
    glfwMakeContextCurrent(window);
    // A swap interval of 1 makes each buffer swap wait for vertical sync.
    glfwSwapInterval(1);

    RunnerInput input;
    g_input = &input;
    // Installed before ImGui's, which chains to them.
    glfwSetCursorPosCallback(window, on_cursor);
    glfwSetMouseButtonCallback(window, on_button);
    glfwSetScrollCallback(window, on_scroll);
    glfwSetKeyCallback(window, on_key);
    glfwSetCharCallback(window, on_char);
    glfwSetCursorEnterCallback(window, on_enter);
    glfwSetWindowFocusCallback(window, on_focus);
    glfwSetFramebufferSizeCallback(window, on_size);
    glfwSetWindowRefreshCallback(window, on_refresh);
    glfwSetDropCallback(window, on_drop);

    ImGuiContext* ctx = ImGui::CreateContext();
    ImGui::SetCurrentContext(ctx);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // no persistent storage
    io.LogFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");

    Result<void> outcome;
    {
        GlfwPlatform platform(window);
        Ui ui(platform);
        // The runner offers no storage: every run starts from the defaults.
        std::unique_ptr<FrameSource> source = create(ui, nullptr);
        // Set only now: the creator may bake the atlas off the UI thread,
        // and the renderer uploads it at its first frame.
        ui.set_atlas_uploader(upload_atlas_opengl3);
        // Fonts added by the creator are built before the first frame.
        if (ui.fonts_dirty()) ui.build_fonts();

        // After input, frames keep being drawn until this reaches 0; only then may the loop block
        // in wait_events.
        int settle = 3;  // frames still to draw after input
        bool first = true;
        PresentCheck present;
        FramePacer pacer;
        while (!glfwWindowShouldClose(window)) {
            // Blocks for events only when nothing is pending: not on the first pass, not with
            // settle frames left and not with fonts to build. Otherwise it polls and returns at
            // once.
            if (!first && settle == 0 && !ui.fonts_dirty()) platform.wait_events();
            else glfwPollEvents();
            first = false;
            if (glfwWindowShouldClose(window)) break;
            // Frames come at 60 a second at most; input meanwhile is queued.
            for (auto w = pacer.wait(FramePacer::Clock::now());
                 w > FramePacer::Clock::duration::zero() && !glfwWindowShouldClose(window);
                 w = pacer.wait(FramePacer::Clock::now()))
                glfwWaitEventsTimeout(std::chrono::duration<double>(w).count());
            if (glfwWindowShouldClose(window)) break;

            const auto now = Repaint::Clock::now();
            const bool due = platform.repaint().take_due(now);
            // exchange clears the flag while reading it, so input arriving during this frame asks
            // for another frame.
            const bool had_input = input.input.exchange(false);
            if (had_input) settle = 3;
            // With no input, no repaint due, no settle frames and no fonts to rebuild, the frame
            // is skipped and the loop goes back to waiting.
            if (!had_input && !due && settle == 0 && !ui.fonts_dirty()) continue;
            if (settle > 0) --settle;
            pacer.started(FramePacer::Clock::now());

            // Hands this frame's drops to the Ui; clear leaves the moved-from vector empty for the
            // next callbacks.
            set_frame_drops(ui, std::move(input.drops));
            input.drops.clear();

            if (ui.fonts_dirty()) ui.build_fonts();
            ImGui_ImplOpenGL3_NewFrame();
            ImGui_ImplGlfw_NewFrame();
            ui.begin_frame();
            source->update(ui);
            ui.end_frame();
            (void)take_frame_drops(ui);

            const Color32 clear = source->clear_colour();
            // Damage is passed to PresentCheck before it judges the new draw data, so a resized or
            // exposed window is reported first.
            if (input.damaged.exchange(false)) present.damage();
            const ImDrawData* drawn = ImGui::GetDrawData();
            // When PresentCheck finds nothing to present, the buffers are not cleared or swapped.
            if (drawn && !present.needs_present(*drawn, clear)) continue;
            int fw = 0, fh = 0;
            glfwGetFramebufferSize(window, &fw, &fh);
            glViewport(0, 0, fw, fh);
            const ImVec4 c = clear.to_vec4();
            // Alpha is forced to 1, so the window stays opaque whatever the clear colour's alpha.
            glClearColor(c.x, c.y, c.z, 1.0f);
            glClear(GL_COLOR_BUFFER_BIT);
            ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
            glfwSwapBuffers(window);
        }
        // A close is answered at once: the window goes before the frame
        // source ends what it holds (workers, renderers, a document's
        // memory), which may take a while; what it drew on the GPU goes
        // with the window's context.
        ImGui_ImplOpenGL3_Shutdown();
        ImGui_ImplGlfw_Shutdown();
        glfwDestroyWindow(window);
        // Cleared once the window, whose callbacks read it, is gone and before the local
        // RunnerInput goes out of scope.
        g_input = nullptr;
        source.reset();
    }
    // The ImGui context outlives the Ui and the frame source, whose scope has already ended.
    ImGui::DestroyContext(ctx);
    glfwTerminate();
    return outcome;
}

}  // namespace toolkit
