/*
 * GUI test helpers. save_png turns an offscreen window's pixels into a PNG file. RecordingPlatform
 * stores, under one mutex, every repaint, URL and clipboard request a view makes. HeadlessUi
 * drives an ImGui context built with the program's fonts and theme, and the pointer setters only
 * take effect at the next `frame`. Xvfb starts a private X server on a free display, points
 * DISPLAY at it and restores DISPLAY in its destructor.
 */
#include "ui_test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <imgui_internal.h>

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "app/core/image_io.hpp"

// The process environment is passed on unchanged to the spawned Xvfb.
extern char** environ;

namespace ui_test {

// The window's pixels are read and encoded as four-channel PNG. Encoder, open, write and close
// errors each come back as a failed Result.
Result<void> save_png(const toolkit::OffscreenWindow& win, const std::filesystem::path& path) {
    auto px = win.read_pixels();
    auto png = image_io::encode_png(std::uint32_t(win.width()), std::uint32_t(win.height()), 4, px, 6);
    if (!png) return std::unexpected(png.error());
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return fail_errno(errno, fmt::format("create {}", path.string()));
    const bool ok = std::fwrite(png->data(), 1, png->size(), f) == png->size();
    // fclose is checked on its own because buffered bytes may only reach the file when it closes.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) return fail(fmt::format("write {}", path.string()));
    return {};
}


// Every member takes `mu_`, so views calling from worker threads and tests reading the records do
// not race.
void RecordingPlatform::request_repaint() {
    std::lock_guard lock(mu_);
    ++repaints_;
}
void RecordingPlatform::request_repaint_after(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delayed_.push_back(delay);
}
void RecordingPlatform::open_url(const std::string& url) {
    std::lock_guard lock(mu_);
    urls_.push_back(url);
}
void RecordingPlatform::set_clipboard_text(const std::string& text) {
    std::lock_guard lock(mu_);
    clipboard_.push_back(text);
}
// Reading the clipboard gives the last text written, or an empty string if none was written.
std::string RecordingPlatform::clipboard_text() {
    std::lock_guard lock(mu_);
    return clipboard_.empty() ? std::string() : clipboard_.back();
}
int RecordingPlatform::repaints() const {
    std::lock_guard lock(mu_);
    return repaints_;
}
// The getters return copies, so callers can inspect them without holding the lock.
std::vector<std::chrono::milliseconds> RecordingPlatform::delayed_repaints() const {
    std::lock_guard lock(mu_);
    return delayed_;
}
void RecordingPlatform::clear_delayed_repaints() {
    std::lock_guard lock(mu_);
    delayed_.clear();
}

std::vector<std::string> RecordingPlatform::urls() const {
    std::lock_guard lock(mu_);
    return urls_;
}
std::vector<std::string> RecordingPlatform::clipboard_writes() const {
    std::lock_guard lock(mu_);
    return clipboard_;
}

namespace {
// One atlas for every headless context of a test program: built once.
ImFontAtlas* shared_atlas() {
    // The atlas is allocated once and never freed, so it outlives every context that shares it.
    static ImFontAtlas* atlas = new ImFontAtlas();
    return atlas;
}
}  // namespace

// `ctx_` is built before `ui_`, because members are initialised in declaration order. The theme is
// applied before the fonts are built.
HeadlessUi::HeadlessUi(ImVec2 display, bool light) : ctx_(display, shared_atlas()), light_(light) {
    ui_ = std::make_unique<toolkit::Ui>(platform_);
    theme::install_fonts(*ui_);
    theme::apply(*ui_, light_);
    ui_->build_fonts();
    // A position of -FLT_MAX means no mouse, so nothing is hovered in the first frame.
    ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

HeadlessUi::~HeadlessUi() = default;

void HeadlessUi::frame(const std::function<void()>& body, bool bare) {
    // ImGui keeps one global current context. Making this object's context current lets several
    // HeadlessUi instances take turns.
    ImGui::SetCurrentContext(ctx_.context());
    painted.clear();
    // The theme is applied again every frame, so a set_light call takes effect at the next frame.
    theme::apply(*ui_, light_);
    ui_->begin_frame();
    if (bare) {
        body();
    } else {
        toolkit::Frame f;
        f.fill = tokens().bg;
        f.inner_margin = toolkit::Margin::same(8);
        toolkit::central_panel(*ui_, f, body);
    }
    ui_->end_frame();
}

// The body runs at least once and at most 50 frames, stopping as soon as no font is left to bake.
void HeadlessUi::settle(const std::function<void()>& body, bool bare) {
    for (int i = 0; i < 50; ++i) {
        frame(body, bare);
        if (!ui_->fonts_dirty()) break;
    }
}

void HeadlessUi::move_to(ImVec2 p) { ImGui::GetIO().MousePos = p; }
void HeadlessUi::pointer_gone() { ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX); }
void HeadlessUi::press() { ImGui::GetIO().MouseDown[0] = true; }
void HeadlessUi::release() { ImGui::GetIO().MouseDown[0] = false; }

// Three frames are needed: hover first, then press, then release. ImGui reports a click on release
// over the item that was pressed.
void HeadlessUi::click(ImVec2 p, const std::function<void()>& body, bool bare) {
    move_to(p);
    frame(body, bare);
    press();
    frame(body, bare);
    release();
    frame(body, bare);
}

namespace {

// A display number counts as taken if either its socket or its lock file exists.
bool display_free(int n) {
    const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
    const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
    return !std::filesystem::exists(sock) && !std::filesystem::exists(lock);
}

}  // namespace

std::optional<std::string> Xvfb::start(Xvfb& x) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        // Display numbers run from 90 to 489. With pid 1234, attempt 0 gives 90 + 34 = 124 and
        // attempt 1 gives 90 + 41 = 131, so parallel test programs tend to try different numbers.
        int n = 90 + int((::getpid() + attempt * 7) % 400);
        if (!display_free(n)) continue;
        const std::string disp = ":" + std::to_string(n);
        // -noreset: by default the server resets when its last client goes,
        // and refuses connections meanwhile, so a test that closes its one
        // window and opens another could fail to connect.
        std::vector<std::string> args = {"Xvfb", disp, "-screen", "0", "1600x1200x24", "-nolisten", "tcp", "-noreset"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The server's stdout and stderr go to /dev/null.
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, "Xvfb", &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // A spawn failure ends the search at once, because the next number would fail the same
        // way.
        if (rc != 0) return std::string("cannot start Xvfb: ") + std::strerror(rc);
        const std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
        bool up = false, died = false;
        // The loop polls up to 100 times at 50 ms, about 5 s. It stops early if the server exits
        // (WNOHANG reaps it) or its socket appears.
        for (int i = 0; i < 100; ++i) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                died = true;
                break;
            }
            if (std::filesystem::exists(sock)) {
                up = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (up) {
            x.pid_ = pid;
            x.display_ = disp;
            // The previous DISPLAY is saved before it is overwritten, so the destructor can
            // restore it.
            if (const char* d = std::getenv("DISPLAY")) x.old_display_ = d;
            ::setenv("DISPLAY", disp.c_str(), 1);
            return std::nullopt;
        }
        // If the server is still running but no socket appeared in time, it is terminated and
        // reaped before the error is returned.
        if (!died) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
            return std::string("Xvfb did not come up on ") + disp;
        }
        // Lost a race for the display number: try the next one.
    }
    // All 20 tries were either taken or lost to another server.
    return std::string("no free X display number for Xvfb");
}

// The server is stopped and reaped only if `start` succeeded. DISPLAY is unset only when this
// object set it and there was no previous value to restore.
Xvfb::~Xvfb() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (old_display_) {
        ::setenv("DISPLAY", old_display_->c_str(), 1);
    } else if (!display_.empty()) {
        ::unsetenv("DISPLAY");
    }
}

// ImTextCharFromUtf8 decodes one character and returns how many bytes it used. Spaces and control
// characters are dropped, so "a b" gives {'a', 'b'}.
std::vector<ImWchar> code_points(std::string_view s) {
    std::vector<ImWchar> out;
    const char* p = s.data();
    const char* end = p + s.size();
    while (p < end) {
        unsigned int c = 0;
        p += ImTextCharFromUtf8(&c, p, end);
        if (c > ' ') out.push_back(ImWchar(c));
    }
    return out;
}

}  // namespace ui_test
