#include "ui/toolkit.hpp"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <GL/gl.h>
#include <GL/glext.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <set>
#include <thread>

#include "ui/base/dbg_log.hpp"
#include "ui/fonts.hpp"
#include "ui/base/process.hpp"

Color32 Color32::lerp(Color32 o, float t) const {
    auto mix = [t](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(std::lround(float(a) + (float(b) - float(a)) * t));
    };
    return {mix(r, o.r), mix(g, o.g), mix(b, o.b), mix(a, o.a)};
}

namespace toolkit {

namespace {

// Colour for painting: disabled scopes lower the style's alpha.
ImU32 paint_col(Color32 c) {
    const float alpha = ImGui::GetCurrentContext() ? ImGui::GetStyle().Alpha : 1.0f;
    return IM_COL32(c.r, c.g, c.b, static_cast<int>(std::lround(float(c.a) * alpha)));
}

ImVec2 add(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

const ImGuiID kLastPanelMin = ImHashStr("##toolkit.last_panel.min");
const ImGuiID kLastPanelMax = ImHashStr("##toolkit.last_panel.max");

}  // namespace

// ---------------------------------------------------------------------------
// Fonts and style defaults

FontDefinitions FontDefinitions::defaults() {
    FontDefinitions d;
    FontData builtin;
    builtin.builtin_default = true;
    d.font_data["default"] = builtin;
    FontData symbols;
    symbols.regular = fonts::symbols();
    symbols.ranges = fonts::symbol_ranges();
    d.font_data["symbols"] = symbols;
    d.families[FontFamily::proportional()] = {"default", "symbols"};
    d.families[FontFamily::monospace()] = {"default", "symbols"};
    return d;
}

Color32 Visuals::text_color() const {
    return override_text_color ? *override_text_color : widgets.noninteractive.fg_stroke.color;
}

Color32 Visuals::weak_text_color() const { return text_color().lerp(widgets.noninteractive.weak_bg_fill, 0.5f); }

Visuals Visuals::dark() {
    Visuals v;
    auto w = [](Color32 bg, Color32 stroke, Color32 fg, float r) {
        WidgetVisuals x;
        x.bg_fill = bg;
        x.weak_bg_fill = bg;
        x.bg_stroke = {1.0f, stroke};
        x.fg_stroke = {1.0f, fg};
        x.rounding = r;
        return x;
    };
    v.widgets.noninteractive = w(Color32::hex(0x1B1B1B), Color32::hex(0x3C3C3C), Color32::hex(0x8C8C8C), 2);
    v.widgets.inactive = w(Color32::hex(0x3C3C3C), Color32::transparent(), Color32::hex(0xB4B4B4), 2);
    v.widgets.hovered = w(Color32::hex(0x464646), Color32::hex(0x969696), Color32::hex(0xF0F0F0), 3);
    v.widgets.active = w(Color32::hex(0x373737), Color32::white(), Color32::white(), 2);
    v.widgets.open = w(Color32::hex(0x1B1B1B), Color32::hex(0x3C3C3C), Color32::hex(0xD2D2D2), 2);
    v.selection = {Color32::hex(0x005C80), {1.0f, Color32::hex(0xC0DEFF)}};
    return v;
}

Style Style::defaults() {
    Style s;
    s.text_styles = {
        {TextStyle::small(), FontId{9.0f, FontFamily::proportional()}},
        {TextStyle::body(), FontId{12.5f, FontFamily::proportional()}},
        {TextStyle::button(), FontId{12.5f, FontFamily::proportional()}},
        {TextStyle::heading(), FontId{18.0f, FontFamily::proportional()}},
        {TextStyle::monospace(), FontId{12.0f, FontFamily::monospace()}},
    };
    s.visuals = Visuals::dark();
    return s;
}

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
}

void glfw_frame(Ui& ui, GLFWwindow* window, const std::function<void()>& body, Color32 clear) {
    // Bake before the renderer's NewFrame, which uploads the atlas once.
    if (ui.fonts_dirty()) ui.build_fonts();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ui.begin_frame();
    body();
    ui.end_frame();
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    const ImVec4 c = clear.to_vec4();
    glClearColor(c.x, c.y, c.z, c.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
}

// ---------------------------------------------------------------------------
// Ui

Ui::Ui(Platform& platform)
    : platform_(&platform), style_(Style::defaults()), font_defs_(FontDefinitions::defaults()) {
    if (ImGui::GetCurrentContext()) set_style(style_);
}

void Ui::begin_frame() {
    if (fonts_dirty_) build_fonts();
    ImGui::NewFrame();
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    avail_min_ = ImVec2(0, 0);
    avail_max_ = d;
    layouts_.clear();
}

void Ui::end_frame() { ImGui::Render(); }

void Ui::set_style(Style s) {
    style_ = std::move(s);
    ImGuiStyle& st = ImGui::GetStyle();
    const Visuals& v = style_.visuals;
    const Spacing& sp = style_.spacing;
    const Widgets& w = v.widgets;

    st.ItemSpacing = sp.item_spacing;
    const float body = font_of(TextStyle::body()).size;
    // ImGui's own one-line widgets are font size + 2 x padding high.
    st.FramePadding = ImVec2(sp.button_padding.x, std::max(sp.button_padding.y, (sp.interact_size.y - body) * 0.5f));
    st.IndentSpacing = sp.indent;
    st.WindowPadding = sp.window_margin;
    st.WindowRounding = v.window_rounding;
    st.PopupRounding = v.menu_rounding;
    st.FrameRounding = w.inactive.rounding;
    st.GrabRounding = w.inactive.rounding;
    st.TabRounding = w.inactive.rounding;
    st.WindowBorderSize = v.window_stroke.width;
    st.PopupBorderSize = v.window_stroke.width;
    st.FrameBorderSize = w.inactive.bg_stroke.width;

    ImVec4* c = st.Colors;
    auto set = [&](ImGuiCol idx, Color32 col) { c[idx] = col.to_vec4(); };
    set(ImGuiCol_Text, v.text_color());
    set(ImGuiCol_TextDisabled, v.weak_text_color());
    set(ImGuiCol_WindowBg, v.window_fill);
    set(ImGuiCol_ChildBg, Color32::transparent());
    set(ImGuiCol_PopupBg, v.window_fill);
    set(ImGuiCol_Border, v.window_stroke.color);
    set(ImGuiCol_BorderShadow, Color32::transparent());
    set(ImGuiCol_FrameBg, v.extreme_bg_color);
    set(ImGuiCol_FrameBgHovered, v.extreme_bg_color);
    set(ImGuiCol_FrameBgActive, v.extreme_bg_color);
    set(ImGuiCol_TitleBg, v.window_fill);
    set(ImGuiCol_TitleBgActive, v.window_fill);
    set(ImGuiCol_TitleBgCollapsed, v.window_fill);
    set(ImGuiCol_MenuBarBg, v.panel_fill);
    set(ImGuiCol_ScrollbarBg, Color32::transparent());
    set(ImGuiCol_ScrollbarGrab, w.noninteractive.bg_stroke.color);
    set(ImGuiCol_ScrollbarGrabHovered, w.hovered.bg_stroke.color);
    set(ImGuiCol_ScrollbarGrabActive, w.active.bg_stroke.color);
    set(ImGuiCol_CheckMark, w.inactive.fg_stroke.color);
    set(ImGuiCol_SliderGrab, w.noninteractive.fg_stroke.color);
    set(ImGuiCol_SliderGrabActive, w.active.fg_stroke.color);
    set(ImGuiCol_Button, w.inactive.weak_bg_fill);
    set(ImGuiCol_ButtonHovered, w.hovered.weak_bg_fill);
    set(ImGuiCol_ButtonActive, w.active.weak_bg_fill);
    set(ImGuiCol_Header, v.selection.bg_fill);
    set(ImGuiCol_HeaderHovered, w.hovered.bg_fill);
    set(ImGuiCol_HeaderActive, w.active.bg_fill);
    set(ImGuiCol_Separator, w.noninteractive.bg_stroke.color);
    set(ImGuiCol_SeparatorHovered, w.hovered.bg_stroke.color);
    set(ImGuiCol_SeparatorActive, w.active.bg_stroke.color);
    set(ImGuiCol_ResizeGrip, Color32::transparent());
    set(ImGuiCol_ResizeGripHovered, w.hovered.bg_stroke.color);
    set(ImGuiCol_ResizeGripActive, w.active.bg_stroke.color);
    set(ImGuiCol_Tab, w.inactive.bg_fill);
    set(ImGuiCol_TabHovered, w.hovered.bg_fill);
    set(ImGuiCol_TabActive, v.selection.bg_fill);
    set(ImGuiCol_TabUnfocused, w.inactive.bg_fill);
    set(ImGuiCol_TabUnfocusedActive, v.selection.bg_fill);
    set(ImGuiCol_PlotLines, v.selection.stroke.color);
    set(ImGuiCol_PlotLinesHovered, v.selection.stroke.color);
    set(ImGuiCol_PlotHistogram, v.selection.stroke.color);
    set(ImGuiCol_PlotHistogramHovered, v.selection.stroke.color);
    set(ImGuiCol_TableHeaderBg, v.faint_bg_color);
    set(ImGuiCol_TableBorderStrong, w.noninteractive.bg_stroke.color);
    set(ImGuiCol_TableBorderLight, w.noninteractive.bg_stroke.color);
    set(ImGuiCol_TableRowBg, Color32::transparent());
    set(ImGuiCol_TableRowBgAlt, v.faint_bg_color);
    set(ImGuiCol_TextSelectedBg, v.selection.bg_fill);
    set(ImGuiCol_DragDropTarget, v.selection.stroke.color);
    set(ImGuiCol_NavHighlight, v.selection.stroke.color);
}

void Ui::set_fonts(FontDefinitions defs) {
    font_defs_ = std::move(defs);
    fonts_dirty_ = true;
}

void Ui::set_bake_sizes(std::vector<FontId> ids) {
    bake_ids_ = std::move(ids);
    fonts_dirty_ = true;
}

FontId Ui::font_of(const TextStyle& s) const {
    auto it = style_.text_styles.find(s);
    if (it != style_.text_styles.end()) return it->second;
    auto body = style_.text_styles.find(TextStyle::body());
    if (body != style_.text_styles.end()) return body->second;
    return FontId{12.0f, FontFamily::proportional()};
}

namespace {

// What an atlas was last built from, so that a context sharing an atlas
// that already holds the same fonts does not build it again.
struct AtlasBuild {
    std::string signature;
    std::map<FontId, ImFont*> fonts;
    int font_count = 0;
    ImFont* first = nullptr;
};

std::mutex g_atlas_mu;
std::map<const ImFontAtlas*, AtlasBuild> g_atlas_builds;

std::string font_signature(const FontDefinitions& defs, const std::set<FontId>& ids) {
    std::string sig;
    auto put = [&](const void* p, std::size_t n) { sig.append(static_cast<const char*>(p), n); };
    auto put_ptr = [&](const void* p) { put(&p, sizeof p); };
    for (const auto& [name, d] : defs.font_data) {
        sig += name;
        sig += '\0';
        put_ptr(d.regular.data());
        put_ptr(d.bold.data());
        put_ptr(d.italic.data());
        const std::size_t sizes[3] = {d.regular.size(), d.bold.size(), d.italic.size()};
        put(sizes, sizeof sizes);
        put(&d.index, sizeof d.index);
        put(&d.scale, sizeof d.scale);
        put(d.ranges.data(), d.ranges.size() * sizeof(ImWchar));
        sig += '|';
        put(d.display_ranges.data(), d.display_ranges.size() * sizeof(ImWchar));
        put(&d.display_from, sizeof d.display_from);
        sig += d.builtin_default ? 'B' : 'b';
    }
    for (const auto& [fam, list] : defs.families) {
        sig += char('0' + int(fam.kind));
        sig += fam.name;
        for (const auto& n : list) sig += "," + n;
        sig += ';';
    }
    for (const auto& id : ids) {
        put(&id.size, sizeof id.size);
        sig += char('0' + int(id.family.kind));
        sig += id.family.name;
        sig += id.bold ? 'B' : 'b';
        sig += id.italic ? 'I' : 'i';
    }
    return sig;
}

}  // namespace

void Ui::build_fonts() {
    ImGuiIO& io = ImGui::GetIO();
    std::set<FontId> ids(bake_ids_.begin(), bake_ids_.end());
    ids.insert(wanted_.begin(), wanted_.end());
    for (const auto& [style, id] : style_.text_styles) ids.insert(id);
    bake_ids_.assign(ids.begin(), ids.end());
    wanted_.clear();

    const std::string sig = font_signature(font_defs_, ids);
    std::lock_guard lock(g_atlas_mu);
    if (auto it = g_atlas_builds.find(io.Fonts); it != g_atlas_builds.end()) {
        const AtlasBuild& b = it->second;
        if (b.signature == sig && io.Fonts->IsBuilt() && io.Fonts->Fonts.Size == b.font_count &&
            io.Fonts->Fonts[0] == b.first) {
            fonts_ = b.fonts;
            auto body = fonts_.find(font_of(TextStyle::body()));
            io.FontDefault = body != fonts_.end() ? body->second : fonts_.begin()->second;
            fonts_dirty_ = false;
            return;
        }
    }
    io.Fonts->Clear();
    fonts_.clear();

    for (const FontId& id : ids) {
        auto fam = font_defs_.families.find(id.family);
        if (fam == font_defs_.families.end()) fam = font_defs_.families.find(FontFamily::proportional());
        if (fam == font_defs_.families.end()) continue;
        ImFont* dst = nullptr;
        for (const std::string& name : fam->second) {
            auto fd = font_defs_.font_data.find(name);
            if (fd == font_defs_.font_data.end()) continue;
            const FontData& d = fd->second;
            ImFontConfig cfg;
            cfg.FontDataOwnedByAtlas = false;
            cfg.MergeMode = dst != nullptr;
            // Text is placed on whole pixels, so no horizontal oversampling.
            cfg.OversampleH = 1;
            cfg.OversampleV = 1;
            cfg.PixelSnapH = true;
            cfg.SizePixels = id.size * d.scale;
            cfg.FontNo = d.index;
            const bool display = !d.display_ranges.empty() && id.size >= d.display_from;
            cfg.GlyphRanges = display ? d.display_ranges.data()
                              : d.ranges.empty() ? io.Fonts->GetGlyphRangesDefault()
                                                 : d.ranges.data();
            std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f%s%s", name.c_str(), id.size, id.bold ? " bold" : "",
                          id.italic ? " italic" : "");
            ImFont* f = nullptr;
            if (d.builtin_default) {
                f = io.Fonts->AddFontDefault(&cfg);
            } else {
                std::span<const unsigned char> bytes = d.regular;
                if (id.bold && !d.bold.empty()) bytes = d.bold;
                if (id.italic && !d.italic.empty()) bytes = d.italic;
                if (bytes.empty()) continue;
                f = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()), int(bytes.size()),
                                                   cfg.SizePixels, &cfg, cfg.GlyphRanges);
            }
            if (!dst) dst = f;
        }
        if (dst) fonts_[id] = dst;
    }
    if (fonts_.empty()) fonts_[FontId{13.0f, FontFamily::proportional()}] = io.Fonts->AddFontDefault();

    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    // ImGui 1.86 copies font data it does not own; the copies are only
    // needed for building (every rebuild starts again from the definitions).
    io.Fonts->ClearInputData();
    auto body = fonts_.find(font_of(TextStyle::body()));
    io.FontDefault = body != fonts_.end() ? body->second : fonts_.begin()->second;
    fonts_dirty_ = false;
    g_atlas_builds[io.Fonts] = AtlasBuild{sig, fonts_, io.Fonts->Fonts.Size, io.Fonts->Fonts[0]};
    if (atlas_uploader_) atlas_uploader_();
}

ImFont* Ui::font(const FontId& id) {
    auto it = fonts_.find(id);
    if (it != fonts_.end()) return it->second;
    if (std::find(wanted_.begin(), wanted_.end(), id) == wanted_.end()) wanted_.push_back(id);
    fonts_dirty_ = true;
    // Meanwhile the nearest baked size of the same family and face.
    ImFont* best = nullptr;
    float best_d = FLT_MAX;
    for (const auto& [k, f] : fonts_) {
        float d = std::fabs(k.size - id.size);
        if (k.family != id.family) d += 1000.0f;
        if (k.bold != id.bold || k.italic != id.italic) d += 100.0f;
        if (d < best_d) {
            best_d = d;
            best = f;
        }
    }
    return best ? best : ImGui::GetFont();
}

FontId resolve_font(const Ui& ui, const RichText& t) {
    FontId id = ui.font_of(t.style ? *t.style : TextStyle::body());
    if (t.family) id.family = *t.family;
    if (t.size) id.size = *t.size;
    id.bold = t.bold;
    id.italic = t.italic;
    return id;
}

ImFont* Ui::font_for(const RichText& t) { return font(resolve_font(*this, t)); }

Color32 Ui::color_for(const RichText& t) const {
    if (t.color) return *t.color;
    if (t.strong) return style_.visuals.strong_text_color();
    if (t.weak) return style_.visuals.weak_text_color();
    return style_.visuals.text_color();
}

bool Ui::enabled() const {
    ImGuiContext* g = ImGui::GetCurrentContext();
    return g && !(g->CurrentItemFlags & ImGuiItemFlags_Disabled);
}

bool Ui::horizontal() const {
    return !layouts_.empty() && layouts_.back().dir != LayoutState::Dir::BottomUp;
}

ImVec2 Ui::place_item(ImVec2 size) {
    if (layouts_.empty()) return ImGui::GetCursorScreenPos();
    LayoutState& l = layouts_.back();
    ImVec2 pos;
    switch (l.dir) {
        case LayoutState::Dir::LeftToRight: {
            if (!l.first) l.next = std::max(l.next, ImGui::GetItemRectMax().x + l.spacing);
            pos.x = l.next;
            pos.y = l.center && l.cross > 0 ? l.origin.y + (l.cross - size.y) * 0.5f : l.origin.y;
            l.next = pos.x + size.x + l.spacing;
            break;
        }
        case LayoutState::Dir::RightToLeft: {
            pos.x = l.next - size.x;
            pos.y = l.center && l.cross > 0 ? l.origin.y + (l.cross - size.y) * 0.5f : l.origin.y;
            l.next = pos.x - l.spacing;
            break;
        }
        case LayoutState::Dir::BottomUp: {
            pos.x = l.origin.x;
            pos.y = l.next - size.y;
            l.next = pos.y - l.spacing;
            break;
        }
    }
    l.first = false;
    l.extent_min = ImVec2(std::min(l.extent_min.x, pos.x), std::min(l.extent_min.y, pos.y));
    l.extent_max = ImVec2(std::max(l.extent_max.x, pos.x + size.x), std::max(l.extent_max.y, pos.y + size.y));
    ImGui::SetCursorScreenPos(pos);
    return pos;
}

void Ui::next_item() { place_item(ImVec2(0, 0)); }

void Ui::add_space(float amount) {
    if (layouts_.empty()) {
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        w->DC.CursorPos.y += amount;
        w->DC.CursorMaxPos.y = std::max(w->DC.CursorMaxPos.y, w->DC.CursorPos.y);
        return;
    }
    LayoutState& l = layouts_.back();
    if (l.dir == LayoutState::Dir::LeftToRight) {
        if (!l.first) l.next = std::max(l.next, ImGui::GetItemRectMax().x + l.spacing);
        l.next += amount;
        l.first = true;  // the space replaces the spacing to the last item
    } else {
        l.next -= amount;
    }
}

Layout Layout::left_to_right(Ui& ui, float height, bool center, float spacing) {
    Ui::LayoutState l;
    l.dir = Ui::LayoutState::Dir::LeftToRight;
    l.origin = ImGui::GetCursorScreenPos();
    l.cross = height;
    l.center = center;
    l.spacing = spacing < 0 ? ui.style().spacing.item_spacing.x : spacing;
    l.next = l.origin.x;
    l.extent_min = l.origin;
    l.extent_max = ImVec2(l.origin.x, l.origin.y + height);
    ui.layouts().push_back(l);
    return Layout(ui);
}

Layout Layout::right_to_left(Ui& ui, float spacing) {
    Ui::LayoutState l;
    l.dir = Ui::LayoutState::Dir::RightToLeft;
    const float right = ImGui::GetWindowContentRegionMax().x + ImGui::GetWindowPos().x;
    if (!ui.layouts().empty() && ui.layouts().back().dir != Ui::LayoutState::Dir::BottomUp) {
        const auto& p = ui.layouts().back();
        l.origin = ImVec2(right, p.origin.y);
        l.cross = p.cross;
        l.center = p.center;
    } else {
        l.origin = ImVec2(right, ImGui::GetCursorScreenPos().y);
    }
    l.spacing = spacing < 0 ? ui.style().spacing.item_spacing.x : spacing;
    l.next = right;
    l.extent_min = l.extent_max = l.origin;
    ui.layouts().push_back(l);
    return Layout(ui);
}

Layout Layout::bottom_up(Ui& ui, float spacing) {
    Ui::LayoutState l;
    l.dir = Ui::LayoutState::Dir::BottomUp;
    const float bottom = ImGui::GetWindowContentRegionMax().y + ImGui::GetWindowPos().y;
    l.origin = ImVec2(ImGui::GetCursorScreenPos().x, bottom);
    l.spacing = spacing < 0 ? ui.style().spacing.item_spacing.y : spacing;
    l.next = bottom;
    l.extent_min = l.extent_max = l.origin;
    ui.layouts().push_back(l);
    return Layout(ui);
}

Layout::~Layout() {
    if (!ui_) return;
    auto& ls = ui_->layouts();
    if (ls.empty()) return;
    Ui::LayoutState l = ls.back();
    ls.pop_back();
    if (l.dir == Ui::LayoutState::Dir::LeftToRight) {
        // The row becomes one item of the enclosing layout.
        ImVec2 mx = l.extent_max;
        if (!l.first) mx.x = std::max(mx.x, ImGui::GetItemRectMax().x);
        mx.y = std::max(mx.y, l.origin.y + l.cross);
        ImGui::SetCursorScreenPos(l.origin);
        if (!ls.empty()) ui_->place_item(ImVec2(mx.x - l.origin.x, mx.y - l.origin.y));
        ImGui::Dummy(ImVec2(mx.x - l.origin.x, mx.y - l.origin.y));
    }
}

DisabledScope::DisabledScope(Ui&, bool disabled) { ImGui::BeginDisabled(disabled); }
DisabledScope::~DisabledScope() { ImGui::EndDisabled(); }

// ---------------------------------------------------------------------------
// Widgets

Response allocate(Ui& ui, ImVec2 size, bool sense_click, std::string_view id_text) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 pos = ui.place_item(size);
    ImGuiID id;
    if (!id_text.empty()) {
        id = window->GetID(id_text.data(), id_text.data() + id_text.size());
    } else {
        // Anonymous items: numbered in drawing order within the window.
        int& n = ui.memory_get_or<int>(ImHashStr("##toolkit.anon", 0, window->ID), 0);
        if (ImGui::GetFrameCount() != ui.memory_get_or<int>(ImHashStr("##toolkit.anon.frame", 0, window->ID), -1)) {
            n = 0;
            ui.memory_insert<int>(ImHashStr("##toolkit.anon.frame", 0, window->ID), ImGui::GetFrameCount());
        }
        id = window->GetID(n++);
    }
    const ImRect bb(pos, add(pos, size));
    ImGui::ItemSize(size);
    Response r;
    r.id = id;
    r.min = bb.Min;
    r.max = bb.Max;
    r.enabled = ui.enabled();
    if (!ImGui::ItemAdd(bb, id)) return r;
    if (sense_click) {
        bool hovered = false, held = false;
        r.clicked = ImGui::ButtonBehavior(bb, id, &hovered, &held);
        r.hovered = hovered;
        r.pressed = held;
    } else {
        r.hovered = ImGui::IsItemHovered();
    }
    if (!r.enabled) {
        r.hovered = false;
        r.clicked = false;
        r.hovered_disabled = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    }
    return r;
}

namespace {
thread_local PaintRecorder* g_recorder = nullptr;

void record(PaintRecord r) {
    if (g_recorder) g_recorder->records.push_back(std::move(r));
}

void show_tooltip(Ui& ui, std::string_view text) {
    PaintRecord rec;
    rec.kind = PaintRecord::Kind::Tooltip;
    rec.text = std::string(text);
    record(std::move(rec));
    ImGui::BeginTooltip();
    ImGui::PushFont(ui.font(ui.font_of(TextStyle::body())));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopFont();
    ImGui::EndTooltip();
}
}  // namespace

void tooltip(Ui& ui, const Response& r, std::string_view text) {
    if (r.enabled && r.hovered) show_tooltip(ui, text);
}

void tooltip_when_disabled(Ui& ui, const Response& r, std::string_view text) {
    if (!r.enabled && r.hovered_disabled) show_tooltip(ui, text);
}

Galley layout_text(Ui& ui, const RichText& t) {
    Galley g;
    g.text = t.text;
    g.font = ui.font_for(t);
    const FontId fid = resolve_font(ui, t);
    g.font_size = fid.size;
    g.family = fid.family;
    g.bold = fid.bold;
    g.color = ui.color_for(t);
    g.size = g.font->CalcTextSizeA(g.font_size, FLT_MAX, 0.0f, g.text.data(), g.text.data() + g.text.size());
    g.size.y = std::max(g.size.y, g.font_size);
    return g;
}

Response label(Ui& ui, const RichText& text, bool sense_click) {
    const RichText one[] = {text};
    return label_pieces(ui, one, sense_click);
}

Response wrapped_label(Ui& ui, const RichText& text, float wrap) {
    ImFont* font = ui.font_for(text);
    const float size = resolve_font(ui, text).size;
    wrap = std::max(1.0f, wrap);
    const char* b = text.text.data();
    const char* e = b + text.text.size();
    const ImVec2 extent = font->CalcTextSizeA(size, FLT_MAX, wrap, b, e);
    const Response r = allocate(ui, ImVec2(extent.x, std::max(extent.y, size)), false);
    const Color32 color = ui.color_for(text);
    PaintRecord pr;
    pr.kind = PaintRecord::Kind::Text;
    pr.min = r.min;
    pr.max = r.max;
    pr.fill = color;
    pr.text = text.text;
    pr.font_size = size;
    pr.family = text.family.value_or(FontFamily::proportional());
    record(std::move(pr));
    ImGui::GetWindowDrawList()->AddText(font, size, ImVec2(std::round(r.min.x), std::round(r.min.y)),
                                        paint_col(color), b, e, wrap);
    return r;
}

Response label_pieces(Ui& ui, std::span<const RichText> pieces, bool sense_click) {
    std::vector<Galley> gs;
    ImVec2 size(0, 0);
    for (const auto& p : pieces) {
        gs.push_back(layout_text(ui, p));
        size.x += gs.back().size.x;
        size.y = std::max(size.y, gs.back().size.y);
    }
    Response r = allocate(ui, size, sense_click);
    Painter painter;
    float x = r.min.x;
    for (const auto& g : gs) {
        painter.galley(ImVec2(x, r.max.y - g.size.y), g);
        x += g.size.x;
    }
    return r;
}

PaintRecorder::PaintRecorder() : previous_(g_recorder) { g_recorder = this; }
PaintRecorder::~PaintRecorder() { g_recorder = previous_; }
PaintRecorder* PaintRecorder::current() { return g_recorder; }

const PaintRecord* PaintRecorder::find_text(std::string_view text) const {
    for (const auto& r : records)
        if (r.kind == PaintRecord::Kind::Text && r.text == text) return &r;
    return nullptr;
}

const PaintRecord* PaintRecorder::find_tooltip(std::string_view text) const {
    for (const auto& r : records)
        if (r.kind == PaintRecord::Kind::Tooltip && r.text == text) return &r;
    return nullptr;
}

void Painter::rect_filled(ImVec2 mn, ImVec2 mx, float rounding, Color32 fill) const {
    if (fill.a == 0) return;
    PaintRecord r;
    r.kind = PaintRecord::Kind::Rect;
    r.min = mn;
    r.max = mx;
    r.rounding = rounding;
    r.fill = fill;
    record(std::move(r));
    list->AddRectFilled(mn, mx, paint_col(fill), rounding);
}

void Painter::rect_stroke(ImVec2 mn, ImVec2 mx, float rounding, Stroke s) const {
    if (s.width <= 0 || s.color.a == 0) return;
    PaintRecord r;
    r.kind = PaintRecord::Kind::Rect;
    r.min = mn;
    r.max = mx;
    r.rounding = rounding;
    r.fill = Color32::transparent();
    r.stroke = s;
    record(std::move(r));
    // The stroke lies centred on the rectangle's edge, inside the pixels.
    const float h = 0.5f * s.width;
    list->AddRect(ImVec2(mn.x + h, mn.y + h), ImVec2(mx.x - h, mx.y - h), paint_col(s.color), rounding, 0, s.width);
}

void Painter::rect(ImVec2 mn, ImVec2 mx, float rounding, Color32 fill, Stroke s) const {
    rect_filled(mn, mx, rounding, fill);
    rect_stroke(mn, mx, rounding, s);
}

void Painter::line_segment(ImVec2 a, ImVec2 b, Stroke s) const {
    if (s.width <= 0 || s.color.a == 0) return;
    PaintRecord r;
    r.kind = PaintRecord::Kind::Line;
    r.min = a;
    r.max = b;
    r.stroke = s;
    record(std::move(r));
    list->AddLine(a, b, paint_col(s.color), s.width);
}

void Painter::circle_filled(ImVec2 c, float radius, Color32 fill) const {
    if (fill.a == 0) return;
    PaintRecord r;
    r.kind = PaintRecord::Kind::Circle;
    r.min = ImVec2(c.x - radius, c.y - radius);
    r.max = ImVec2(c.x + radius, c.y + radius);
    r.fill = fill;
    record(std::move(r));
    list->AddCircleFilled(c, radius, paint_col(fill), 0);
}

void Painter::circle_stroke(ImVec2 c, float radius, Stroke s) const {
    if (s.width <= 0 || s.color.a == 0) return;
    list->AddCircle(c, radius, paint_col(s.color), 0, s.width);
}

void Painter::galley(ImVec2 tl, const Galley& g) const {
    if (g.text.empty() || !g.font) return;
    PaintRecord r;
    r.kind = PaintRecord::Kind::Text;
    r.min = tl;
    r.max = ImVec2(tl.x + g.size.x, tl.y + g.size.y);
    r.fill = g.color;
    r.text = g.text;
    r.font_size = g.font_size;
    r.family = g.family;
    r.bold = g.bold;
    record(std::move(r));
    list->AddText(g.font, g.font_size, ImVec2(std::round(tl.x), std::round(tl.y)), paint_col(g.color),
                  g.text.data(), g.text.data() + g.text.size());
}

void Painter::text_centered(ImVec2 c, const Galley& g) const {
    galley(ImVec2(c.x - g.size.x * 0.5f, c.y - g.size.y * 0.5f), g);
}

void Painter::text_left_center(ImVec2 lc, const Galley& g) const { galley(ImVec2(lc.x, lc.y - g.size.y * 0.5f), g); }

void frame(Ui& ui, const Frame& f, const std::function<void()>& body) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    ImDrawListSplitter splitter;
    splitter.Split(dl, 2);
    splitter.SetCurrentChannel(dl, 1);

    const ImVec2 pos = ui.place_item(ImVec2(0, 0));
    const ImVec2 fmin(pos.x + f.outer_margin.left, pos.y + f.outer_margin.top);
    ImGui::BeginGroup();
    ImGui::SetCursorScreenPos(ImVec2(fmin.x + f.inner_margin.left, fmin.y + f.inner_margin.top));
    ImGui::BeginGroup();
    {
        // The body lays out top-down, outside any enclosing row.
        auto saved = std::move(ui.layouts());
        ui.layouts().clear();
        body();
        ui.layouts() = std::move(saved);
    }
    ImGui::EndGroup();
    const ImVec2 cmax = ImGui::GetItemRectMax();
    const ImVec2 fmax(cmax.x + f.inner_margin.right, cmax.y + f.inner_margin.bottom);
    ImGui::SetCursorScreenPos(fmax);
    ImGui::Dummy(ImVec2(f.outer_margin.right, f.outer_margin.bottom));
    ImGui::EndGroup();

    splitter.SetCurrentChannel(dl, 0);
    Painter(dl).rect(fmin, fmax, f.rounding, f.fill, f.stroke);
    splitter.Merge(dl);
}

Response button(Ui& ui, std::span<const RichText> pieces, const ButtonLook& look, std::string_view id_text) {
    std::vector<Galley> gs;
    ImVec2 content(0, 0);
    std::string id;
    for (const auto& p : pieces) {
        gs.push_back(layout_text(ui, p));
        content.x += gs.back().size.x;
        content.y = std::max(content.y, gs.back().size.y);
        id += p.text;
    }
    if (!id_text.empty()) id = std::string(id_text);
    if (id.empty()) id = "##button";
    const Spacing& sp = ui.style().spacing;
    ImVec2 size(std::max({look.min_size.x, content.x + 2 * sp.button_padding.x, sp.interact_size.x}),
                std::max({look.min_size.y, content.y + 2 * sp.button_padding.y, sp.interact_size.y}));
    Response r = allocate(ui, size, true, id);
    Painter p;
    p.rect(r.min, r.max, look.rounding, look.fill, look.stroke);
    const float inner_w = size.x - 2 * sp.button_padding.x;
    float x = r.min.x + sp.button_padding.x + std::max(0.0f, inner_w - content.x) * ui.align_x();
    const float bottom = r.center().y + content.y * 0.5f;
    for (const auto& g : gs) {
        p.galley(ImVec2(x, bottom - g.size.y), g);
        x += g.size.x;
    }
    return r;
}

Response button(Ui& ui, const RichText& text, const ButtonLook& look) {
    const RichText one[] = {text};
    return button(ui, one, look);
}

namespace {

enum class Edge { None, Top, Right };

void panel_window(Ui& ui, const char* id, ImVec2 mn, ImVec2 mx, const Frame& f, Edge edge,
                  const std::function<void()>& body) {
    ImGui::SetNextWindowPos(mn);
    ImGui::SetNextWindowSize(ImVec2(mx.x - mn.x, mx.y - mn.y));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(f.inner_margin.left, f.inner_margin.top));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, f.rounding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, f.fill.to_vec4());
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse;
    ImGui::Begin(id, nullptr, flags);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const Stroke sep = ui.style().visuals.widgets.noninteractive.bg_stroke;
    dl->PushClipRect(mn, mx);
    Painter(dl).rect_stroke(mn, mx, f.rounding, f.stroke);
    if (edge == Edge::Top) Painter(dl).line_segment(ImVec2(mn.x, mn.y + 0.5f), ImVec2(mx.x, mn.y + 0.5f), sep);
    if (edge == Edge::Right) Painter(dl).line_segment(ImVec2(mx.x - 0.5f, mn.y), ImVec2(mx.x - 0.5f, mx.y), sep);
    dl->PopClipRect();
    auto saved = std::move(ui.layouts());
    ui.layouts().clear();
    body();
    ui.layouts() = std::move(saved);
    ImGui::End();
    ui.memory_insert(kLastPanelMin, mn);
    ui.memory_insert(kLastPanelMax, mx);
}

}  // namespace

void bottom_panel(Ui& ui, const char* id, float height, const Frame& f, const std::function<void()>& body) {
    const ImVec2 mn = ui.available_min(), mx = ui.available_max();
    panel_window(ui, id, ImVec2(mn.x, mx.y - height), mx, f, Edge::Top, body);
    ui.take_bottom(height);
}

void left_panel(Ui& ui, const char* id, float width, const Frame& f, const std::function<void()>& body) {
    const ImVec2 mn = ui.available_min(), mx = ui.available_max();
    panel_window(ui, id, mn, ImVec2(mn.x + width, mx.y), f, Edge::Right, body);
    ui.take_left(width);
}

void central_panel(Ui& ui, const Frame& f, const std::function<void()>& body) {
    panel_window(ui, "##central_panel", ui.available_min(), ui.available_max(), f, Edge::None, body);
}

Rect last_panel_rect(Ui& ui) {
    Rect r;
    if (auto* mn = ui.memory_get<ImVec2>(kLastPanelMin)) r.min = *mn;
    if (auto* mx = ui.memory_get<ImVec2>(kLastPanelMax)) r.max = *mx;
    return r;
}

std::optional<ImVec2> pointer_pos() {
    const ImGuiIO& io = ImGui::GetIO();
    if (!ImGui::IsMousePosValid(&io.MousePos)) return std::nullopt;
    return io.MousePos;
}

// ---------------------------------------------------------------------------
// Headless and offscreen contexts

HeadlessContext::HeadlessContext(ImVec2 display, ImFontAtlas* shared_atlas)
    : ctx_(ImGui::CreateContext(shared_atlas)) {
    ImGui::SetCurrentContext(ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = display;
    io.DeltaTime = 1.0f / 60.0f;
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

std::map<const void*, Offscreen>& offscreens() {
    static std::map<const void*, Offscreen> m;
    return m;
}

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
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    o.gl.GenFramebuffers(1, &o.fbo);
    o.gl.BindFramebuffer(GL_FRAMEBUFFER, o.fbo);
    o.gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, o.tex, 0);
    if (o.gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
        return fail("offscreen framebuffer incomplete");
    }

    w->ctx_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(w->ctx_);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(float(width), float(height));
    io.DeltaTime = 1.0f / 60.0f;
    if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return fail("ImGui OpenGL 3 renderer failed to start");
    return w;
}

OffscreenWindow::~OffscreenWindow() {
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
    if (ui.fonts_dirty()) ui.build_fonts();
    ImGui_ImplOpenGL3_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(float(width_), float(height_));
    io.DeltaTime = 1.0f / 60.0f;
    ui.begin_frame();
    draw();
    ui.end_frame();
    const Offscreen& o = offscreens()[this];
    o.gl.BindFramebuffer(GL_FRAMEBUFFER, o.fbo);
    glViewport(0, 0, width_, height_);
    const ImVec4 c = clear.to_vec4();
    glClearColor(c.x, c.y, c.z, c.w);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glFinish();
}

std::vector<std::uint8_t> OffscreenWindow::read_pixels() const {
    const Offscreen& o = offscreens()[this];
    o.gl.BindFramebuffer(GL_FRAMEBUFFER, o.fbo);
    std::vector<std::uint8_t> flipped(std::size_t(width_) * height_ * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, flipped.data());
    std::vector<std::uint8_t> out(flipped.size());
    const std::size_t row = std::size_t(width_) * 4;
    for (int y = 0; y < height_; ++y)
        std::copy_n(&flipped[std::size_t(height_ - 1 - y) * row], row, &out[std::size_t(y) * row]);
    return out;
}

}  // namespace toolkit
