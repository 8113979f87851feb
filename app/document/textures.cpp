// Named page textures: OpenGL textures while the OpenGL renderer runs,
// plain handles in a context without a renderer (tests).

#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <imgui_internal.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "app/document/document_view.hpp"

namespace view_single {

namespace {

// Owns a GL texture name when one was made; `id` is that name, or a counter value when there is no
// renderer.
struct Texture {
    std::string name;
    GLuint gl = 0;
    std::uint64_t id = 0;
    ~Texture() {
        // A texture outliving its GL context is gone with the context.
        if (gl != 0 && glfwGetCurrentContext() != nullptr) glDeleteTextures(1, &gl);
    }
};

// The map holds weak pointers, so the registry never keeps a texture alive; `mu` guards the map.
struct Store {
    std::mutex mu;
    std::map<std::string, std::weak_ptr<Texture>, std::less<>> by_name;
};

Store& store_of(toolkit::Ui& ui) {
    // Kept in the UI memory under a fixed hashed key and created on first use, so every upload in
    // this `Ui` shares one store.
    auto& s = ui.memory_get_or<std::shared_ptr<Store>>(ImHashStr("##view_single.textures"), std::make_shared<Store>());
    return *s;
}

// GL calls are made only when the backend's name contains "opengl" and a GLFW context is current.
bool gl_renderer() {
    const char* name = ImGui::GetIO().BackendRendererName;
    return name != nullptr && std::string_view(name).find("opengl") != std::string_view::npos &&
           glfwGetCurrentContext() != nullptr;
}

// Starts at 1 so that a plain id is never 0, the value that means "no texture".
std::atomic<std::uint64_t> g_next_plain{1};

}  // namespace

PageTexture upload_rgba_texture(toolkit::Ui& ui, std::string_view name, const RgbaImage& image) {
    auto tex = std::make_shared<Texture>();
    tex->name = std::string(name);
    // Uploads only when the buffer holds at least width × height × 4 bytes; otherwise, or without
    // GL, the texture gets a plain id and no GL name.
    if (gl_renderer() && image.width > 0 && image.height > 0 &&
        image.data.size() >= std::size_t(image.width) * image.height * 4) {
        // The previous binding is saved and restored after the upload, so the renderer's texture
        // state is left as it was.
        GLint last = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &last);
        glGenTextures(1, &tex->gl);
        glBindTexture(GL_TEXTURE_2D, tex->gl);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(image.width), GLsizei(image.height), 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, image.data.data());
        glBindTexture(GL_TEXTURE_2D, GLuint(last));
        toolkit::note_texture_upload();
        tex->id = tex->gl;
    } else {
        tex->id = g_next_plain.fetch_add(1);
    }
    Store& s = store_of(ui);
    {
        std::lock_guard lock(s.mu);
        // A later upload under the same name replaces the entry; the older texture still lives for
        // as long as copies of its `keep` do.
        s.by_name.insert_or_assign(tex->name, tex);
    }
    PageTexture out;
    out.id = tex->id;
    out.width = image.width;
    out.height = image.height;
    out.keep = std::move(tex);
    return out;
}

std::vector<std::string> live_texture_names(toolkit::Ui& ui) {
    Store& s = store_of(ui);
    std::lock_guard lock(s.mu);
    std::vector<std::string> out;
    for (auto it = s.by_name.begin(); it != s.by_name.end();) {
        // Entries whose textures are gone are erased while listing, so the map does not grow with
        // every upload.
        if (it->second.expired()) {
            it = s.by_name.erase(it);
        } else {
            out.push_back(it->first);
            ++it;
        }
    }
    return out;
}

}  // namespace view_single
