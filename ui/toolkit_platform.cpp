// Platform services: storage, repaint requests, web addresses and the GLFW window's
// platform and frame.
#include "ui/toolkit.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "base/dbg_log.hpp"
#include "base/process.hpp"

namespace toolkit {

// ---------------------------------------------------------------------------
// Platform services

std::optional<std::string> MemoryStorage::get_string(const std::string& key) const {
    auto it = values_.find(key);
    // A missing key gives nullopt, which stays distinct from a stored empty string.
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemoryStorage::set_string(const std::string& key, const std::string& value) { values_[key] = value; }

Repaint::Repaint(std::function<void()> waker) : waker_(std::move(waker)) {}

void Repaint::request() {
    {
        std::lock_guard lock(mu_);
        // Setting the deadline to now makes the next take_due report true. The waker runs outside
        // the lock.
        deadline_ = Clock::now();
    }
    if (waker_) waker_();
}

void Repaint::request_after(std::chrono::milliseconds delay) {
    const auto t = Clock::now() + delay;
    {
        std::lock_guard lock(mu_);
        // The earliest pending deadline wins: request_after(100 ms) followed by request_after(500
        // ms) leaves the 100 ms deadline.
        if (!deadline_ || t < *deadline_) deadline_ = t;
    }
    if (waker_) waker_();
}

std::optional<Repaint::Clock::time_point> Repaint::deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
}

// A due deadline is consumed, so it fires once. A deadline still in the future is left in place.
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
    // An overdue deadline clamps to 0, which makes wait_events poll instead of blocking.
    return std::max(0.0, s);
}

bool is_web_address(std::string_view url) {
    // The prefix check is case-insensitive for ASCII and expects p in lowercase.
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
    // Any space, control byte or DEL rejects the whole address. Bytes of 0x80 and above pass, so
    // UTF-8 text is allowed.
    for (unsigned char c : url)
        if (c <= 0x20 || c == 0x7F) return false;
    return true;
}

bool open_url_detached(const std::string& url) {
    if (!is_web_address(url)) {
        dbg_logf("open_url: refused (not an http(s) address): {}", url);
        return false;
    }
    // The lambda captures its own copy of url, and the thread is detached. The function returns
    // true once the launch is started, not when xdg-open succeeds; any failure is only logged.
    std::thread([url] {
        auto r = process::run("xdg-open", {url});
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
    // A null clipboard result becomes an empty string.
    return s ? std::string(s) : std::string();
}

void GlfwPlatform::wait_events() {
    // With no deadline it blocks until an event arrives. With a future deadline it waits at most
    // the remaining seconds. With a due deadline it polls without blocking.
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
    // The damage is taken on every call, so damage reported before an upload is consumed even when
    // the renderer's own path runs.
    const AtlasDamage d = take_atlas_damage();
    ImFontAtlas& a = *ImGui::GetIO().Fonts;
    if (!a.TexPixelsAlpha8) {
        // Not built by the toolkit: the renderer's own upload.
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
        note_texture_upload();
        return;
    }
    // TexID holds the OpenGL texture name as an integer.
    GLuint tex = static_cast<GLuint>(reinterpret_cast<std::intptr_t>(a.TexID));
    GLint bound = 0;
    // The current binding is saved and restored below, so the renderer's GL state is left as it
    // was.
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    // The texture made here holds one 8-bit channel shown as white with
    // that coverage: a quarter of the RGBA one the renderer makes at its
    // start. Rows are updated in it only while it has the atlas's size.
    bool own = false, same_size = false;
    if (tex != 0 && glIsTexture(tex)) {
        GLint format = 0, w = 0, h = 0;
        glBindTexture(GL_TEXTURE_2D, tex);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &w);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &h);
        // A GL_R8 format marks a texture made here. The renderer's RGBA texture fails this test,
        // so the first call replaces it.
        own = format == GL_R8;
        same_size = w == a.TexWidth && h == a.TexHeight;
    }
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // Rows hold one byte per pixel and the width need not be a multiple of 4, so the unpack
    // alignment has to be 1.
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (!own || !same_size || d.whole) {
        if (own) glDeleteTextures(1, &tex);
        else ImGui_ImplOpenGL3_DestroyFontsTexture();  // the renderer's, made at its start
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        const GLint swizzle[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
        // The swizzle reads RGB as 1 and alpha from the red channel, so the glyphs sample as white
        // with their coverage as alpha.
        glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, a.TexWidth, a.TexHeight, 0, GL_RED, GL_UNSIGNED_BYTE,
                     a.TexPixelsAlpha8);
        // Pointing the atlas at the new name makes later draw commands carry it.
        a.SetTexID(reinterpret_cast<ImTextureID>(static_cast<std::intptr_t>(tex)));
    } else if (d.y1 > d.y0) {
        // Only the rows that took new glyphs.
        glBindTexture(GL_TEXTURE_2D, tex);
        // Example: d.y0 = 64 and d.y1 = 80 upload 16 full-width rows starting at byte 64 ×
        // TexWidth.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, d.y0, a.TexWidth, d.y1 - d.y0, GL_RED, GL_UNSIGNED_BYTE,
                        a.TexPixelsAlpha8 + std::size_t(d.y0) * std::size_t(a.TexWidth));
    }
    glBindTexture(GL_TEXTURE_2D, GLuint(bound));
    // The renderer's start made an RGBA copy; the 8-bit pixels are the ones kept.
    if (a.TexPixelsRGBA32) {
        IM_FREE(a.TexPixelsRGBA32);
        a.TexPixelsRGBA32 = nullptr;
    }
    // The upload counter is part of what PresentCheck compares, so a frame is presented even when
    // only the texture changed.
    note_texture_upload();
}

}  // namespace toolkit
