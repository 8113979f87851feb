// Headless ImGui contexts and invisible GLFW windows drawing into a framebuffer.
#include "ui/toolkit.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <map>

namespace toolkit {

// ---------------------------------------------------------------------------
// Headless and offscreen contexts

HeadlessContext::HeadlessContext(ImVec2 display, ImFontAtlas* shared_atlas)
    : ctx_(ImGui::CreateContext(shared_atlas)) {
    // Made current here so that GetIO sets up this context.
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display;
    // A fixed 60 Hz step, since no clock drives headless frames.
    io.DeltaTime = 1.0f / 60.0f;
    // Null file names keep the context from writing settings or log files.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
}

HeadlessContext::~HeadlessContext() { ImGui::DestroyContext(ctx_); }

namespace {

struct GlFns {
    PFNGLGENFRAMEBUFFERSPROC GenFramebuffers = nullptr;
    PFNGLBINDFRAMEBUFFERPROC BindFramebuffer = nullptr;
    PFNGLFRAMEBUFFERTEXTURE2DPROC FramebufferTexture2D = nullptr;
    PFNGLCHECKFRAMEBUFFERSTATUSPROC CheckFramebufferStatus = nullptr;
    PFNGLDELETEFRAMEBUFFERSPROC DeleteFramebuffers = nullptr;
};

// The lookups need this window's GL context current; any function not found stays null.
GlFns load_gl() {
    GlFns f;
    f.GenFramebuffers = reinterpret_cast<PFNGLGENFRAMEBUFFERSPROC>(glfwGetProcAddress("glGenFramebuffers"));
    f.BindFramebuffer = reinterpret_cast<PFNGLBINDFRAMEBUFFERPROC>(glfwGetProcAddress("glBindFramebuffer"));
    f.FramebufferTexture2D =
        reinterpret_cast<PFNGLFRAMEBUFFERTEXTURE2DPROC>(glfwGetProcAddress("glFramebufferTexture2D"));
    f.CheckFramebufferStatus =
        reinterpret_cast<PFNGLCHECKFRAMEBUFFERSTATUSPROC>(glfwGetProcAddress("glCheckFramebufferStatus"));
    f.DeleteFramebuffers = reinterpret_cast<PFNGLDELETEFRAMEBUFFERSPROC>(glfwGetProcAddress("glDeleteFramebuffers"));
    return f;
}

struct Offscreen {
    GlFns gl;
    GLuint fbo = 0;
    GLuint tex = 0;
};

// GL objects of each OffscreenWindow, keyed by its address; the destructor deletes them and erases
// the entry.
std::map<const void*, Offscreen>& offscreens() {
    static std::map<const void*, Offscreen> m;
    return m;
}

// Count of live windows: the first initialises GLFW and the last terminates it.
int g_glfw_users = 0;

}  // namespace

Result<std::unique_ptr<OffscreenWindow>> OffscreenWindow::create(int width, int height) {
    if (g_glfw_users == 0 && !glfwInit()) {
        const char* desc = nullptr;
        glfwGetError(&desc);
        return fail(fmt::format("GLFW initialisation failed: {}", desc ? desc : "unknown error"));
    }
    ++g_glfw_users;
    std::unique_ptr<OffscreenWindow> w(new OffscreenWindow());
    w->width_ = width;
    w->height_ = height;
    glfwDefaultWindowHints();
    // The window is never shown; only its OpenGL 3.3 core context is used.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    w->window_ = glfwCreateWindow(width, height, "offscreen", nullptr, nullptr);
    if (!w->window_) {
        const char* desc = nullptr;
        glfwGetError(&desc);
        if (--g_glfw_users == 0) glfwTerminate();
        return fail(fmt::format("could not create an OpenGL 3.3 window: {}", desc ? desc : "unknown error"));
    }
    glfwMakeContextCurrent(w->window_);

    Offscreen& o = offscreens()[w.get()];
    o.gl = load_gl();
    if (!o.gl.GenFramebuffers || !o.gl.BindFramebuffer || !o.gl.FramebufferTexture2D) {
        return fail("OpenGL framebuffer functions unavailable");
    }
    glGenTextures(1, &o.tex);
    glBindTexture(GL_TEXTURE_2D, o.tex);
    // Null data allocates storage of the window's size without filling it; the first frame clears
    // it.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    o.gl.GenFramebuffers(1, &o.fbo);
    o.gl.BindFramebuffer(GL_FRAMEBUFFER, o.fbo);
    o.gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, o.tex, 0);
    if (o.gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        return fail("offscreen framebuffer incomplete");
    }

    // A context of its own with its own font atlas, made current before the renderer starts on it.
    w->ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(w->ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(float(width), float(height));
    io.DeltaTime = 1.0f / 60.0f;
    // The shader version matches the 3.3 core context asked for above.
    if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return fail("ImGui OpenGL 3 renderer failed to start");
    return w;
}

OffscreenWindow::~OffscreenWindow() {
    // The renderer's and framebuffer's GL objects belong to this window's context, so it is made
    // current before they are released.
    if (window_) glfwMakeContextCurrent(window_);
    if (ctx_) {
        ImGui::SetCurrentContext(ctx_);
        ImGui_ImplOpenGL3_Shutdown();
        ImGui::DestroyContext(ctx_);
    }
    auto it = offscreens().find(this);
    if (it != offscreens().end()) {
        if (it->second.fbo && it->second.gl.DeleteFramebuffers) it->second.gl.DeleteFramebuffers(1, &it->second.fbo);
        if (it->second.tex) glDeleteTextures(1, &it->second.tex);
        offscreens().erase(it);
    }
    if (window_) {
        glfwDestroyWindow(window_);
        // GLFW is terminated only when the last window is gone.
        if (--g_glfw_users == 0) glfwTerminate();
    }
}

void OffscreenWindow::upload_fonts() {
    glfwMakeContextCurrent(window_);
    upload_atlas_opengl3();
}

void OffscreenWindow::frame(Ui& ui, const std::function<void()>& draw, Color32 clear) {
    glfwMakeContextCurrent(window_);
    ImGui::SetCurrentContext(ctx_);
    // Fonts are rebuilt before the renderer's NewFrame and before the frame begins, so the frame
    // draws with the new atlas.
    if (ui.fonts_dirty()) ui.build_fonts();
    ImGui_ImplOpenGL3_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(width_), float(height_));
    io.DeltaTime = 1.0f / 60.0f;
    ui.begin_frame();
    draw();
    ui.end_frame();
    const Offscreen& o = offscreens()[this];
    // Draw data goes into the framebuffer's texture instead of the invisible window.
    o.gl.BindFramebuffer(GL_FRAMEBUFFER, o.fbo);
    glViewport(0, 0, width_, height_);
    const ImVec4 c = clear.to_vec4();
    glClearColor(c.x, c.y, c.z, c.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // Waits for the GPU so that read_pixels reads a finished image.
    glFinish();
}

std::vector<std::uint8_t> OffscreenWindow::read_pixels() const {
    const Offscreen& o = offscreens()[this];
    o.gl.BindFramebuffer(GL_FRAMEBUFFER, o.fbo);
    std::vector<std::uint8_t> flipped(std::size_t(width_) * height_ * 4);
    // Rows are packed with no padding, each width * 4 bytes.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
    std::vector<std::uint8_t> out(flipped.size());
    const std::size_t row = std::size_t(width_) * 4;
    for (int y = 0; y < height_; ++y)
        std::copy_n(&flipped[std::size_t(height_ - 1 - y) * row], row, &out[std::size_t(y) * row]);
    return out;
}

}  // namespace toolkit
