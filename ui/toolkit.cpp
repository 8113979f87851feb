// The GUI context: colours, style defaults, fonts and the font atlas, layout scopes.
#include "ui/toolkit.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <set>

#include "ui/fonts.hpp"
#include "ui/toolkit_detail.hpp"

// Each channel moves linearly from this colour towards `o` and is rounded to the nearest integer:
// halfway (t = 0.5) from 0 to 255 gives 127.5, which std::lround makes 128.
Color32 Color32::lerp(Color32 o, float t) const {
    auto mix = [t](std::uint8_t a, std::uint8_t b) {
        return static_cast<std::uint8_t>(std::lround(float(a) + (float(b) - float(a)) * t));
    };
    return {mix(r, o.r), mix(g, o.g), mix(b, o.b), mix(a, o.a)};
}

namespace toolkit {

// ---------------------------------------------------------------------------
// Fonts and style defaults

FontDefinitions FontDefinitions::defaults() {
    // The base set that themes build on: ImGui's built-in font followed by the carried symbol font
    // in both families, so symbol glyphs are merged into the built-in font.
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
    for (bool mono : {false, true}) {
        auto& list = d.fallbacks[mono ? FontFamily::monospace() : FontFamily::proportional()];
        // The fallback lists take the installed faces from fonts::fallback_faces, which loads them
        // once and keeps the mappings for the run, so these spans stay valid.
        for (const fonts::SystemFace& f : fonts::fallback_faces(mono)) list.push_back(FontFace{f.bytes, f.index});
    }
    return d;
}

Color32 Visuals::text_color() const {
    // An override colour, when set, takes precedence over the noninteractive widgets' foreground
    // stroke.
    return override_text_color ? *override_text_color : widgets.noninteractive.fg_stroke.color;
}

// Weak text lies halfway between the normal text colour and the noninteractive weak fill, so it
// fades towards the background.
Color32 Visuals::weak_text_color() const { return text_color().lerp(widgets.noninteractive.weak_bg_fill, 0.5f); }

// The built-in dark visuals that Style::defaults starts from; the theme later overwrites all five
// widget states and the selection.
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
// Ui

Ui::Ui(Platform& platform)
    : platform_(&platform),
      waker_(std::make_shared<Waker>(&platform)),
      style_(Style::defaults()),
      font_defs_(FontDefinitions::defaults()) {
    // Pushing the style into ImGui needs a current context; without one only style_ is kept until
    // set_style is called again.
    if (ImGui::GetCurrentContext()) set_style(style_);
}

namespace {

// Floating windows stay wholly inside the display, title bar and close
// control included: when the display shrinks, a window moves in, and one
// larger than the display shrinks to it where it can be resized. Child
// windows, tooltips and popups are placed by ImGui itself, the panels
// under everything else by their callers every frame.
void keep_windows_in_view(ImVec2 display) {
    // A minimised window reports a zero display, and clamping to it would pile every window at the
    // origin.
    if (display.x <= 0 || display.y <= 0) return;  // a minimised window keeps every position
    constexpr ImGuiWindowFlags kPlacedElsewhere = ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Tooltip |
                                                  ImGuiWindowFlags_Popup | ImGuiWindowFlags_NoBringToFrontOnFocus;
    for (ImGuiWindow* w : GImGui->Windows) {
        // Windows that were not drawn in the last frame keep their position.
        if ((w->Flags & kPlacedElsewhere) || !w->WasActive) continue;
        // Only resizable windows are shrunk. The position clamp below uses min(size, display), so
        // a fixed window of width 900 on a display of width 800 gets the range [0, 0] and is
        // pinned to the left edge.
        if (!(w->Flags & (ImGuiWindowFlags_NoResize | ImGuiWindowFlags_AlwaysAutoResize)) &&
            (w->SizeFull.x > display.x || w->SizeFull.y > display.y))
            ImGui::SetWindowSize(w, ImMin(w->SizeFull, display));
        const ImVec2 size = ImMin(w->Size, display);
        const ImVec2 pos(std::clamp(w->Pos.x, 0.0f, display.x - size.x), std::clamp(w->Pos.y, 0.0f, display.y - size.y));
        if (pos.x != w->Pos.x || pos.y != w->Pos.y) ImGui::SetWindowPos(w, pos);
    }
}

}  // namespace

// Other holders of the shared waker can outlive the Ui; after detach their repaint requests find
// no platform and do nothing.
Ui::~Ui() { waker_->detach(); }

void Waker::request_repaint() {
    // The mutex keeps a request from another thread from racing with detach on platform_.
    std::lock_guard lock(mu_);
    if (platform_) platform_->request_repaint();
}

void Waker::request_repaint_after(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    if (platform_) platform_->request_repaint_after(delay);
}

void Waker::detach() {
    std::lock_guard lock(mu_);
    platform_ = nullptr;
}

void Ui::begin_frame() {
    // The atlas must be rebuilt or grown before NewFrame, which uses the fonts as they stand.
    if (fonts_dirty()) build_fonts();
    // The renderer's start made its own RGBA texture from the atlas: the
    // toolkit's smaller one replaces it.
    if (atlas_uploader_ && !renderer_copy_replaced_ && ImGui::GetIO().Fonts->TexPixelsRGBA32 &&
        ImGui::GetIO().Fonts->TexPixelsAlpha8) {
        renderer_copy_replaced_ = true;
        atlas_uploader_();
    }
    ImGui::NewFrame();
    const ImVec2 d = ImGui::GetIO().DisplaySize;
    keep_windows_in_view(d);
    // Per-frame layout state starts empty, so a layout scope still open at the end of the previous
    // frame cannot affect this one.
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
    // The body font size decides the frame padding: with padding y 4, height 28 and body 12, (28 -
    // 12) * 0.5 = 8 wins, so frames are 12 + 2 * 8 = 28 high.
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

    // Each ImGui colour slot is mapped from the toolkit visuals; slots not set here keep their
    // value in the ImGui style.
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
    // Nothing is built here; the next begin_frame sees the flag and rebuilds the atlas.
    fonts_dirty_ = true;
}

void Ui::set_bake_sizes(std::vector<FontId> ids) {
    bake_ids_ = std::move(ids);
    fonts_dirty_ = true;
}

// Lookup order: the style itself, then the body style, then 12-pixel proportional when the map has
// neither.
FontId Ui::font_of(const TextStyle& s) const {
    auto it = style_.text_styles.find(s);
    if (it != style_.text_styles.end()) return it->second;
    auto body = style_.text_styles.find(TextStyle::body());
    if (body != style_.text_styles.end()) return body->second;
    return FontId{12.0f, FontFamily::proportional()};
}

namespace {

// A byte string of everything that shapes the atlas. Font data is recorded by pointer and length,
// not by content, so the same embedded or mapped bytes compare equal cheaply; equal signatures let
// build_atlas reuse an existing build.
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
        // One letter per flag keeps entries with different built-in flags apart.
        sig += d.builtin_default ? 'B' : 'b';
    }
    for (const auto& [fam, list] : defs.families) {
        // The family kind is written as a digit before its name, so a named family cannot collide
        // with a built-in kind.
        sig += char('0' + int(fam.kind));
        sig += fam.name;
        for (const auto& n : list) sig += "," + n;
        sig += ';';
    }
    for (const auto& [fam, faces] : defs.fallbacks) {
        sig += char('0' + int(fam.kind));
        sig += fam.name;
        for (const auto& f : faces) {
            put_ptr(f.bytes.data());
            put(&f.index, sizeof f.index);
        }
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

// The atlas is out of date when the Ui asked for a rebuild itself, or when noted texts have
// brought code points that the used fonts still lack.
bool Ui::fonts_dirty() const {
    if (fonts_dirty_) return true;
    ImGuiContext* ctx = ImGui::GetCurrentContext();
    if (!ctx) return false;
    // The build records are shared state under the atlas mutex.
    std::lock_guard lock(detail::atlas_mutex());
    auto it = detail::atlas_builds().find(ImGui::GetIO().Fonts);
    return it != detail::atlas_builds().end() && detail::growth_pending(it->second, used_fonts_);
}

void Ui::build_fonts() {
    bool changed = false;
    // A full rebuild comes first, then growth for noted code points; the texture is uploaded only
    // when one of the two changed the atlas.
    if (fonts_dirty_) changed = build_atlas();
    if (grow_glyphs()) changed = true;
    if (changed && atlas_uploader_) atlas_uploader_();
}

bool Ui::grow_glyphs() {
    ImGuiIO& io = ImGui::GetIO();
    std::lock_guard lock(detail::atlas_mutex());
    auto it = detail::atlas_builds().find(io.Fonts);
    // There is nothing to grow before an atlas has been built and recorded.
    if (it == detail::atlas_builds().end() || !io.Fonts->IsBuilt()) return false;
    detail::activate(it->second, used_fonts_, io.FontDefault);
    return detail::grow(it->second, *io.Fonts, glyph_budget_);
}

bool Ui::build_atlas() {
    ImGuiIO& io = ImGui::GetIO();
    // The fonts to bake are the bake list, the sizes requested since the last build and every
    // text-style font; writing the union back to bake_ids_ keeps requested sizes in later
    // rebuilds.
    std::set<FontId> ids(bake_ids_.begin(), bake_ids_.end());
    ids.insert(wanted_.begin(), wanted_.end());
    for (const auto& [style, id] : style_.text_styles) ids.insert(id);
    bake_ids_.assign(ids.begin(), ids.end());
    wanted_.clear();

    const std::string sig = font_signature(font_defs_, ids);
    std::lock_guard lock(detail::atlas_mutex());
    if (auto it = detail::atlas_builds().find(io.Fonts); it != detail::atlas_builds().end()) {
        const detail::AtlasBuild& b = it->second;
        // Reuse only when the signature matches and the atlas still holds the recorded fonts,
        // checked by count and by the first font pointer, so an atlas cleared or rebuilt by other
        // code is not taken for the recorded one.
        if (b.signature == sig && io.Fonts->IsBuilt() && io.Fonts->Fonts.Size == b.font_count &&
            io.Fonts->Fonts[0] == b.first) {
            fonts_ = b.fonts;
            auto body = fonts_.find(font_of(TextStyle::body()));
            // The default font is the body font, or the first baked font when the body size is
            // missing.
            io.FontDefault = body != fonts_.end() ? body->second : fonts_.begin()->second;
            fonts_dirty_ = false;
            return false;
        }
    }
    io.Fonts->Clear();
    fonts_.clear();
    // Font pointers from the old atlas are invalid after Clear, so the used-font list starts over.
    used_fonts_.clear();
    // A new atlas needs the renderer's texture replaced again on the next begin_frame.
    renderer_copy_replaced_ = false;

    for (const FontId& id : ids) {
        auto fam = font_defs_.families.find(id.family);
        // An unknown family falls back to the proportional family; when that is missing as well,
        // the id is skipped.
        if (fam == font_defs_.families.end()) fam = font_defs_.families.find(FontFamily::proportional());
        if (fam == font_defs_.families.end()) continue;
        ImFont* dst = nullptr;
        for (const std::string& name : fam->second) {
            auto fd = font_defs_.font_data.find(name);
            if (fd == font_defs_.font_data.end()) continue;
            const FontData& d = fd->second;
            ImFontConfig cfg;
            cfg.FontDataOwnedByAtlas = false;
            // The first face added becomes the base font and each later face of the family is
            // merged into it, so for a code point present in several faces the earlier name in the
            // list supplies the glyph.
            cfg.MergeMode = dst != nullptr;
            // Text is placed on whole pixels, so no horizontal oversampling.
            cfg.OversampleH = 1;
            cfg.OversampleV = 1;
            cfg.PixelSnapH = true;
            cfg.SizePixels = id.size * d.scale;
            cfg.FontNo = d.index;
            // Display ranges apply from display_from upward; a face with no ranges at all gets
            // ImGui's default ranges.
            const bool display = !d.display_ranges.empty() && id.size >= d.display_from;
            cfg.GlyphRanges = display ? d.display_ranges.data()
                              : d.ranges.empty() ? io.Fonts->GetGlyphRangesDefault()
                                                 : d.ranges.data();
            // The name appears in ImGui's font tools, for example "inter 12.0 bold".
            std::snprintf(cfg.Name, sizeof cfg.Name, "%s %.1f%s%s", name.c_str(), id.size, id.bold ? " bold" : "",
                          id.italic ? " italic" : "");
            ImFont* f = nullptr;
            if (d.builtin_default) {
                f = io.Fonts->AddFontDefault(&cfg);
            } else {
                std::span<const unsigned char> bytes = d.regular;
                // When bold and italic are both asked for and both files exist, the italic file is
                // taken.
                if (id.bold && !d.bold.empty()) bytes = d.bold;
                if (id.italic && !d.italic.empty()) bytes = d.italic;
                // A face without data for this weight adds nothing, and the next name in the
                // family may become the base.
                if (bytes.empty()) continue;
                f = io.Fonts->AddFontFromMemoryTTF(const_cast<unsigned char*>(bytes.data()), int(bytes.size()),
                                                   cfg.SizePixels, &cfg, cfg.GlyphRanges);
            }
            if (!dst) dst = f;
        }
        if (dst) fonts_[id] = dst;
    }
    // With no fonts baked, ImGui's default at 13 is added, so fonts_.begin() below is never empty.
    if (fonts_.empty()) fonts_[FontId{13.0f, FontFamily::proportional()}] = io.Fonts->AddFontDefault();

    const std::vector<int> placeholders = detail::add_placeholders(*io.Fonts, fonts_);
    io.Fonts->Build();
    detail::finish_placeholders(*io.Fonts, placeholders);
    // The 8-bit pixels are kept (and grow); the texture is uploaded from
    // them, a quarter of the RGBA copy ImGui would make.
    // ImGui 1.86 copies font data it does not own; the copies are only
    // needed for building (every rebuild starts again from the definitions).
    io.Fonts->ClearInputData();
    auto body = fonts_.find(font_of(TextStyle::body()));
    io.FontDefault = body != fonts_.end() ? body->second : fonts_.begin()->second;
    fonts_dirty_ = false;
    detail::AtlasBuild& b = detail::atlas_builds()[io.Fonts];
    // The build is recorded per atlas with its signature and fonts, so later rebuilds with the
    // same signature can reuse it and growth can find it.
    b = detail::AtlasBuild{sig, fonts_, io.Fonts->Fonts.Size, io.Fonts->Fonts[0]};
    detail::start_growth(b, *io.Fonts, font_defs_);
    return true;
}

// A baked id is returned directly and recorded as used, so glyph growth covers it. A missing id is
// queued in wanted_ and marks the fonts dirty for the next frame; until then the nearest baked
// font is used. Asking for 14 regular proportional with 13 regular (distance 1) and 15 bold (1 +
// 100 = 101) baked gives the 13.
ImFont* Ui::font(const FontId& id) {
    auto it = fonts_.find(id);
    if (it != fonts_.end()) {
        // Fonts drawn with take the glyphs of noted texts.
        if (std::find(used_fonts_.begin(), used_fonts_.end(), it->second) == used_fonts_.end())
            used_fonts_.push_back(it->second);
        return it->second;
    }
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
    // ImGui's current font is used only when nothing is baked at all.
    return best ? best : ImGui::GetFont();
}

namespace detail {

FontId resolve_font(const Ui& ui, const RichText& t) {
    // The text style's font (body when none is given) is the start; family and size override it
    // when set, while bold and italic are always taken from the text.
    FontId id = ui.font_of(t.style ? *t.style : TextStyle::body());
    if (t.family) id.family = *t.family;
    if (t.size) id.size = *t.size;
    id.bold = t.bold;
    id.italic = t.italic;
    return id;
}

}  // namespace detail

ImFont* Ui::font_for(const RichText& t) { return font(detail::resolve_font(*this, t)); }

Color32 Ui::color_for(const RichText& t) const {
    // Precedence: an explicit colour, then strong, then weak, then the normal text colour.
    if (t.color) return *t.color;
    if (t.strong) return style_.visuals.strong_text_color();
    if (t.weak) return style_.visuals.weak_text_color();
    return style_.visuals.text_color();
}

bool Ui::enabled() const {
    // Without a context nothing counts as enabled.
    ImGuiContext* g = ImGui::GetCurrentContext();
    return g && !(g->CurrentItemFlags & ImGuiItemFlags_Disabled);
}

bool Ui::horizontal() const {
    // True inside both horizontal layouts, left-to-right and right-to-left.
    return !layouts_.empty() && layouts_.back().dir != LayoutState::Dir::BottomUp;
}

// Outside any layout the item goes where ImGui's cursor is. In a row the next position is pushed
// past the actual right edge of the last drawn item: origin 100, spacing 8 and a 40-wide item give
// next 148, but if the item ended at 160 the next one starts at 168. With centring, height 28 and
// an item 20 high, y is origin + 4.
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
            // Right-to-left rows grow leftwards from the right edge; each item ends where the
            // previous one began, less the spacing.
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
    // The extent tracks the bounding box of all placed items, which the row's destructor reports
    // to the enclosing layout.
    l.extent_min = ImVec2(std::min(l.extent_min.x, pos.x), std::min(l.extent_min.y, pos.y));
    l.extent_max = ImVec2(std::max(l.extent_max.x, pos.x + size.x), std::max(l.extent_max.y, pos.y + size.y));
    // Moving ImGui's cursor makes the next ImGui item draw at the chosen position.
    ImGui::SetCursorScreenPos(pos);
    return pos;
}

// Places a zero-size item; in a row, the next call then corrects the position from the real
// rectangle of the item drawn here.
void Ui::next_item() { place_item(ImVec2(0, 0)); }

void Ui::add_space(float amount) {
    if (layouts_.empty()) {
        // Outside a layout the window cursor moves down, and CursorMaxPos follows so the window's
        // content size includes the space.
        ImGuiWindow* w = ImGui::GetCurrentWindow();
        w->DC.CursorPos.y += amount;
        w->DC.CursorMaxPos.y = std::max(w->DC.CursorMaxPos.y, w->DC.CursorPos.y);
        return;
    }
    LayoutState& l = layouts_.back();
    if (l.dir == LayoutState::Dir::LeftToRight) {
        if (!l.first) l.next = std::max(l.next, ImGui::GetItemRectMax().x + l.spacing);
        l.next += amount;
        // Example: the last item ends at 160 with spacing 8, so next becomes 168 and then 188 for
        // a space of 20; with first set, the next place_item does not add the spacing again.
        l.first = true;  // the space replaces the spacing to the last item
    } else {
        // Right-to-left and bottom-up layouts move their next position further left or up.
        l.next -= amount;
    }
}

Layout Layout::left_to_right(Ui& ui, float height, bool center, float spacing) {
    Ui::LayoutState l;
    l.dir = Ui::LayoutState::Dir::LeftToRight;
    l.origin = ImGui::GetCursorScreenPos();
    l.cross = height;
    l.center = center;
    // A negative spacing means the style's horizontal item spacing.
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
    // Nested in a row, the right-to-left layout shares the row's top, height and centring so its
    // items line up with the row; its right edge is the window's content edge.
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
    // A negative spacing means the style's vertical item spacing; items stack upwards from the
    // bottom of the content region.
    l.spacing = spacing < 0 ? ui.style().spacing.item_spacing.y : spacing;
    l.next = bottom;
    l.extent_min = l.extent_max = l.origin;
    ui.layouts().push_back(l);
    return Layout(ui);
}

Layout::~Layout() {
    // A Layout without a Ui, or one finding the stack empty, pops nothing.
    if (!ui_) return;
    auto& ls = ui_->layouts();
    if (ls.empty()) return;
    Ui::LayoutState l = ls.back();
    ls.pop_back();
    // Only left-to-right rows report a size; the other layouts leave ImGui's cursor where their
    // last item set it.
    if (l.dir == Ui::LayoutState::Dir::LeftToRight) {
        // The row becomes one item of the enclosing layout.
        ImVec2 mx = l.extent_max;
        // The extent was taken from place_item sizes, but the last item may have drawn wider than
        // its placed size.
        if (!l.first) mx.x = std::max(mx.x, ImGui::GetItemRectMax().x);
        mx.y = std::max(mx.y, l.origin.y + l.cross);
        // The cursor returns to the row's origin so the dummy item covers the row's rectangle and
        // advances ImGui's layout past it.
        ImGui::SetCursorScreenPos(l.origin);
        if (!ls.empty()) ui_->place_item(ImVec2(mx.x - l.origin.x, mx.y - l.origin.y));
        ImGui::Dummy(ImVec2(mx.x - l.origin.x, mx.y - l.origin.y));
    }
}

// Each scope pairs BeginDisabled with EndDisabled; ImGui nests them, so an inner scope cannot
// enable what an outer one disabled.
DisabledScope::DisabledScope(Ui&, bool disabled) { ImGui::BeginDisabled(disabled); }
DisabledScope::~DisabledScope() { ImGui::EndDisabled(); }

}  // namespace toolkit
