// Platform services: storage, repaint requests, web addresses and the GLFW window's
// platform and frame.
#include "ui/toolkit.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <thread>

#include "ui/base/dbg_log.hpp"
#include "ui/base/process.hpp"

namespace toolkit {

// ---------------------------------------------------------------------------
// Platform services

std::optional<std::string> MemoryStorage::get_string(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemoryStorage::set_string(const std::string& key, const std::string& value) { values_[key] = value; }

Repaint::Repaint(std::function<void()> waker) : waker_(std::move(waker)) {}

void Repaint::request() {
    {
        std::lock_guard lock(mu_);
        deadline_ = Clock::now();
    }
    if (waker_) waker_();
}

void Repaint::request_after(std::chrono::milliseconds delay) {
    const auto t = Clock::now() + delay;
    {
        std::lock_guard lock(mu_);
        if (!deadline_ || t < *deadline_) deadline_ = t;
    }
    if (waker_) waker_();
}

std::optional<Repaint::Clock::time_point> Repaint::deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
}

bool Repaint::take_due(Clock::time_point now) {
    std::lock_guard lock(mu_);
    if (deadline_ && *deadline_ <= now) {
        deadline_.reset();
        return true;
    }
    return false;
}

std::optional<double> Repaint::wait_seconds(Clock::time_point now) const {
    std::lock_guard lock(mu_);
    if (!deadline_) return std::nullopt;
    const double s = std::chrono::duration<double>(*deadline_ - now).count();
    return std::max(0.0, s);
}

bool is_web_address(std::string_view url) {
    auto starts = [&](std::string_view p) {
        if (url.size() < p.size()) return false;
        for (std::size_t i = 0; i < p.size(); ++i) {
            char c = url[i];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            if (c != p[i]) return false;
        }
        return true;
    };
    const std::size_t scheme = starts("https://") ? 8 : starts("http://") ? 7 : 0;
    if (scheme == 0 || url.size() == scheme) return false;
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

bool open_url_detached(const std::string& url) {
    if (!is_web_address(url)) {
        dbg_logf("open_url: refused (not an http(s) address): {}", url);
        return false;
    }
    std::thread([url] {
        auto r = process::run("xdg-open", {"xdg-open", url});
        if (!r) {
            dbg_logf("open_url: xdg-open failed to start: {}", r.error().full());
        } else if (!r->status.success()) {
            dbg_logf("open_url: xdg-open {}: {}", url, r->status.to_string());
        }
    }).detach();
    return true;
}

GlfwPlatform::GlfwPlatform(GLFWwindow* window)
    : window_(window), repaint_(std::make_shared<Repaint>([] { glfwPostEmptyEvent(); })) {}

void GlfwPlatform::request_repaint() { repaint_->request(); }
void GlfwPlatform::request_repaint_after(std::chrono::milliseconds delay) { repaint_->request_after(delay); }
void GlfwPlatform::open_url(const std::string& url) { open_url_detached(url); }
void GlfwPlatform::set_clipboard_text(const std::string& text) { glfwSetClipboardString(window_, text.c_str()); }
std::string GlfwPlatform::clipboard_text() {
    const char* s = glfwGetClipboardString(window_);
    return s ? std::string(s) : std::string();
}

void GlfwPlatform::wait_events() {
    const auto s = repaint_->wait_seconds(Repaint::Clock::now());
    if (!s) {
        glfwWaitEvents();
    } else if (*s > 0.0) {
        glfwWaitEventsTimeout(*s);
    } else {
        glfwPollEvents();
    }
}

void upload_atlas_opengl3() {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
    note_texture_upload();
}

}  // namespace toolkit
