#pragma once
// The toolkit layer: the GUI notions the program draws with (text styles and
// font families, panels, frames, framed buttons, disabled scopes, tooltips,
// temporary memory, repaint requests, web addresses, the clipboard), written
// once on Dear ImGui 1.86 and GLFW. Views take a `toolkit::Ui&`. One header,
// so that a view's author finds every notion in one place; the definitions
// are spread over the toolkit*.cpp files.

#include <imgui.h>

#include <any>
#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

struct GLFWwindow;

// 8-bit sRGB colour with straight (unmultiplied) alpha.
struct Color32 {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;

    static constexpr Color32 rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return {r, g, b, 255}; }
    static constexpr Color32 rgba(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
        return {r, g, b, a};
    }
    // 0xRRGGBB, opaque.
    static constexpr Color32 hex(std::uint32_t v) {
        return {std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v), 255};
    }
    static constexpr Color32 transparent() { return {0, 0, 0, 0}; }
    static constexpr Color32 black() { return {0, 0, 0, 255}; }
    static constexpr Color32 white() { return {255, 255, 255, 255}; }

    constexpr Color32 with_alpha(std::uint8_t alpha) const { return {r, g, b, alpha}; }
    ImU32 to_imu32() const { return IM_COL32(r, g, b, a); }
    ImVec4 to_vec4() const { return ImVec4(r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f); }
    // Channel-wise mix towards `other` by `t` in [0, 1].
    Color32 lerp(Color32 other, float t) const;

    friend constexpr bool operator==(const Color32&, const Color32&) = default;
};

namespace toolkit {

// ---------------------------------------------------------------------------
// Fonts

// A font family: the proportional or monospaced list, or a named list.
struct FontFamily {
    enum class Kind : std::uint8_t { Proportional, Monospace, Named };
    Kind kind = Kind::Proportional;
    std::string name;  // for Named

    static FontFamily proportional() { return {Kind::Proportional, {}}; }
    static FontFamily monospace() { return {Kind::Monospace, {}}; }
    static FontFamily named(std::string n) { return {Kind::Named, std::move(n)}; }

    friend auto operator<=>(const FontFamily&, const FontFamily&) = default;
};

// A font of one family at one size (logical points); `bold` and `italic`
// pick the entry's bold or italic face where it has one.
struct FontId {
    float size = 12.0f;
    FontFamily family;
    bool bold = false;
    bool italic = false;

    friend auto operator<=>(const FontId&, const FontId&) = default;
};

// One entry of the font definitions: font bytes held elsewhere (never
// copied, never freed by the atlas) and the code points to take from them.
struct FontData {
    std::span<const unsigned char> regular;
    std::span<const unsigned char> bold;    // empty: regular is used
    std::span<const unsigned char> italic;  // empty: regular is used
    int index = 0;                          // face index in the file
    float scale = 1.0f;                     // size adjustment
    std::vector<ImWchar> ranges;            // pairs, 0-terminated; empty: Latin-1
    // Sizes from `display_from` up (headings, titles: the program's own
    // texts) take `display_ranges` when given, to keep the atlas small.
    std::vector<ImWchar> display_ranges;
    float display_from = 0.0f;
    bool builtin_default = false;           // ImGui's own built-in font (no bytes)
};

// A face of a font file held elsewhere for the run (never copied).
struct FontFace {
    std::span<const unsigned char> bytes;
    int index = 0;  // face in a collection
};

// Font data by entry name and the ordered entry lists of each family.
struct FontDefinitions {
    std::map<std::string, FontData> font_data;
    std::map<FontFamily, std::vector<std::string>> families;
    // Where the characters of noted texts (fonts::note_text) come from when
    // the family's own entries lack them, in order. Only sizes that take
    // the entries' text ranges (below `display_from`) grow this way.
    std::map<FontFamily, std::vector<FontFace>> fallbacks;

    // The toolkit's defaults: the built-in font "default" in both lists,
    // the installed fallback fonts behind both.
    static FontDefinitions defaults();
};

// ---------------------------------------------------------------------------
// Style

struct Stroke {
    float width = 0.0f;
    Color32 color;
    friend bool operator==(const Stroke&, const Stroke&) = default;
};

// A text style of the style's table: one of the five built-in ones or a
// style named by the program ("Caption", "Section", "Title").
struct TextStyle {
    enum class Kind : std::uint8_t { Small, Body, Button, Heading, Monospace, Named };
    Kind kind = Kind::Body;
    std::string name;

    static TextStyle small() { return {Kind::Small, {}}; }
    static TextStyle body() { return {Kind::Body, {}}; }
    static TextStyle button() { return {Kind::Button, {}}; }
    static TextStyle heading() { return {Kind::Heading, {}}; }
    static TextStyle monospace() { return {Kind::Monospace, {}}; }
    static TextStyle named(std::string n) { return {Kind::Named, std::move(n)}; }

    friend auto operator<=>(const TextStyle&, const TextStyle&) = default;
};

// The look of widgets in one interaction state.
struct WidgetVisuals {
    Color32 bg_fill;       // background of the widget
    Color32 weak_bg_fill;  // body of buttons
    Stroke bg_stroke;      // frame stroke; separators for non-interactive
    float rounding = 0.0f;
    Stroke fg_stroke;      // marks: check marks, radio dots, arrows
    float expansion = 0.0f;
    friend bool operator==(const WidgetVisuals&, const WidgetVisuals&) = default;
};

struct Widgets {
    WidgetVisuals noninteractive, inactive, hovered, active, open;
    friend bool operator==(const Widgets&, const Widgets&) = default;
};

struct Selection {
    Color32 bg_fill;
    Stroke stroke;
    friend bool operator==(const Selection&, const Selection&) = default;
};

struct Visuals {
    bool dark_mode = true;
    std::optional<Color32> override_text_color;
    Widgets widgets;
    Selection selection;
    Color32 hyperlink_color = Color32::hex(0x5A9CF8);
    Color32 faint_bg_color = Color32::hex(0x1E1E1E);
    Color32 extreme_bg_color = Color32::hex(0x0A0A0A);
    Color32 code_bg_color = Color32::hex(0x404040);
    Color32 warn_fg_color = Color32::hex(0xFF8F00);
    Color32 error_fg_color = Color32::hex(0xFF0000);
    float window_rounding = 6.0f;
    Color32 window_fill = Color32::hex(0x1B1B1B);
    Stroke window_stroke{1.0f, Color32::hex(0x3C3C3C)};
    float menu_rounding = 6.0f;
    Color32 panel_fill = Color32::hex(0x1B1B1B);
    bool button_frame = true;

    // Text without a colour of its own.
    Color32 text_color() const;
    // Strong text: the active state's foreground.
    Color32 strong_text_color() const { return widgets.active.fg_stroke.color; }
    // Weak text: the text colour moved halfway towards the faint background.
    Color32 weak_text_color() const;

    static Visuals dark();
    friend bool operator==(const Visuals&, const Visuals&) = default;
};

struct Spacing {
    ImVec2 item_spacing{8.0f, 3.0f};
    ImVec2 button_padding{4.0f, 1.0f};
    float menu_margin = 6.0f;
    float indent = 18.0f;
    ImVec2 interact_size{40.0f, 18.0f};  // one-line widgets: minimum width, height
    ImVec2 window_margin{8.0f, 8.0f};
    friend bool operator==(const Spacing& a, const Spacing& b) {
        auto eq = [](ImVec2 x, ImVec2 y) { return x.x == y.x && x.y == y.y; };
        return eq(a.item_spacing, b.item_spacing) && eq(a.button_padding, b.button_padding) &&
               a.menu_margin == b.menu_margin && a.indent == b.indent &&
               eq(a.interact_size, b.interact_size) && eq(a.window_margin, b.window_margin);
    }
};

// The global style: text styles, spacing and colours. `Ui::set_style`
// installs it and maps it onto ImGui's own style.
struct Style {
    std::map<TextStyle, FontId> text_styles;
    Spacing spacing;
    Visuals visuals;

    static Style defaults();
    friend bool operator==(const Style&, const Style&) = default;
};

// ---------------------------------------------------------------------------
// Platform services: everything views ask of the surroundings besides
// drawing (the native file dialogs join here). The window's
// implementation is `GlfwPlatform`; tests record.

class Platform {
public:
    virtual ~Platform() = default;
    // Both callable from any thread: worker threads keep a reference to the
    // Platform (it lives for the whole run), never to the Ui.
    virtual void request_repaint() = 0;
    virtual void request_repaint_after(std::chrono::milliseconds delay) = 0;
    // Opens a web address in the browser; returns at once.
    virtual void open_url(const std::string& url) = 0;
    virtual void set_clipboard_text(const std::string& text) = 0;
    virtual std::string clipboard_text() = 0;
};

// A repaint request that worker threads may keep past the window: it
// reaches the platform while the Ui that handed it out lives and does
// nothing afterwards. `detach` waits for a request under way.
class Waker {
public:
    explicit Waker(Platform* platform) : platform_(platform) {}
    void request_repaint();
    void request_repaint_after(std::chrono::milliseconds delay);
    void detach();

private:
    std::mutex mu_;
    Platform* platform_;
};

// The toolkit's key-value storage of small texts.
class Storage {
public:
    virtual ~Storage() = default;
    virtual std::optional<std::string> get_string(const std::string& key) const = 0;
    virtual void set_string(const std::string& key, const std::string& value) = 0;
};

// Storage held in memory for the run.
class MemoryStorage : public Storage {
public:
    std::optional<std::string> get_string(const std::string& key) const override;
    void set_string(const std::string& key, const std::string& value) override;

private:
    std::map<std::string, std::string> values_;
};

// Repaint requests read by the event loop: a wake-up now, or a deadline.
// Thread-safe; the waker (glfwPostEmptyEvent for a window) runs on every
// request so that a waiting loop returns.
class Repaint {
public:
    using Clock = std::chrono::steady_clock;

    explicit Repaint(std::function<void()> waker = {});
    void request();
    void request_after(std::chrono::milliseconds delay);
    // The earliest pending deadline, if any (a request "now" is due at once).
    std::optional<Clock::time_point> deadline() const;
    // True when a deadline has passed; clears every deadline that has.
    bool take_due(Clock::time_point now);
    // Seconds the loop may wait at most: nullopt = until the next event.
    std::optional<double> wait_seconds(Clock::time_point now) const;

private:
    mutable std::mutex mu_;
    std::optional<Clock::time_point> deadline_;
    std::function<void()> waker_;
};

// Whether a built frame must be shown: its draw lists, the clear colour and
// the number of texture uploads compared with the frame shown last. A frame
// that looks like the one on screen is left unshown, so a view that rebuilds
// every frame costs no drawing while its picture holds still. After
// `damage` (the system asks for a redraw, or the window's size changed) the
// next frame is shown whatever it holds.
class PresentCheck {
public:
    bool needs_present(const ImDrawData& data, Color32 clear);
    void damage() { damaged_ = true; }

private:
    std::vector<unsigned char> shown_, next_;
    bool damaged_ = true;
};

// Counts uploads of texture contents, whose names a new texture may reuse;
// every upload into a texture that frames draw must be noted.
void note_texture_upload();
std::uint64_t texture_uploads();

// What of the current context's font atlas changed since this was last
// asked: the whole texture (built anew or grown), or only rows [y0, y1)
// where glyphs were added. Asking forgets it.
struct AtlasDamage {
    bool whole = true;
    int y0 = 0, y1 = 0;
};
AtlasDamage take_atlas_damage();

// Bytes the current context's font atlas holds: its texture's pixels, its
// glyphs and their lookup tables.
std::size_t font_atlas_bytes();

// At most one frame every `interval`: how long the loop waits before a
// frame may start.
class FramePacer {
public:
    using Clock = std::chrono::steady_clock;
    explicit FramePacer(Clock::duration interval = std::chrono::microseconds(16667)) : interval_(interval) {}
    Clock::duration wait(Clock::time_point now) const;
    void started(Clock::time_point now) { last_ = now; }

private:
    Clock::duration interval_;
    std::optional<Clock::time_point> last_;
};

// Opens an http(s) address with xdg-open on a detached thread. Other
// schemes are refused (false) so that no settings value can name a local
// program or file.
bool open_url_detached(const std::string& url);
bool is_web_address(std::string_view url);

// The window's platform services.
class GlfwPlatform : public Platform {
public:
    explicit GlfwPlatform(GLFWwindow* window);
    void request_repaint() override;
    void request_repaint_after(std::chrono::milliseconds delay) override;
    void open_url(const std::string& url) override;
    void set_clipboard_text(const std::string& text) override;
    std::string clipboard_text() override;
    Repaint& repaint() { return *repaint_; }
    // Waits for an event or the next repaint deadline (glfwWaitEventsTimeout).
    void wait_events();

private:
    GLFWwindow* window_;
    std::shared_ptr<Repaint> repaint_;
};

// Uploads the font atlas to the OpenGL 3 renderer again (for
// Ui::set_atlas_uploader in a window with the ImGui OpenGL 3 backend): the
// whole texture after a build, only the changed rows after glyphs were
// added. Counts as a texture upload.
void upload_atlas_opengl3();

// ---------------------------------------------------------------------------
// Rich text: a text with its own size, family, colour and emphasis.

struct RichText {
    std::string text;
    std::optional<float> size;
    std::optional<FontFamily> family;
    std::optional<TextStyle> style;
    std::optional<Color32> color;
    bool strong = false;  // active foreground colour
    bool weak = false;    // dimmed text colour
    bool bold = false;    // bold face
    bool italic = false;  // italic face

    RichText() = default;
    RichText(std::string t) : text(std::move(t)) {}
    RichText(const char* t) : text(t) {}
    RichText& with_size(float s) { size = s; return *this; }
    RichText& with_family(FontFamily f) { family = std::move(f); return *this; }
    RichText& with_style(TextStyle s) { style = std::move(s); return *this; }
    RichText& with_color(Color32 c) { color = c; return *this; }
    RichText& monospace() { family = FontFamily::monospace(); return *this; }
    RichText& make_strong() { strong = true; return *this; }
    RichText& make_weak() { weak = true; return *this; }
    RichText& make_bold() { bold = true; return *this; }
    RichText& make_italic() { italic = true; return *this; }
};

// ---------------------------------------------------------------------------
// Widget responses and shapes

struct Response {
    ImGuiID id = 0;
    ImVec2 min{0, 0}, max{0, 0};
    bool enabled = true;
    bool hovered = false;  // pointer over it, region enabled
    bool clicked = false;  // primary click released on it this frame
    bool pressed = false;  // held down this frame
    bool hovered_disabled = false;  // pointer over it while it is disabled

    ImVec2 size() const { return ImVec2(max.x - min.x, max.y - min.y); }
    ImVec2 center() const { return ImVec2((min.x + max.x) * 0.5f, (min.y + max.y) * 0.5f); }
};

struct Margin {
    float left = 0, right = 0, top = 0, bottom = 0;
    static Margin same(float v) { return {v, v, v, v}; }
    static Margin symmetric(float h, float v) { return {h, h, v, v}; }
};

// A framed region: fill, border, radius and margins.
struct Frame {
    Color32 fill = Color32::transparent();
    Stroke stroke;
    float rounding = 0.0f;
    Margin inner_margin;
    Margin outer_margin;
};

// A framed button with a fixed fill and border in every state.
struct ButtonLook {
    Color32 fill = Color32::transparent();
    Stroke stroke;
    float rounding = 0.0f;
    ImVec2 min_size{0, 0};
};

// ---------------------------------------------------------------------------
// The GUI context handed to views: the current ImGui context with the
// program's style, fonts, platform services and temporary memory.

class Ui {
public:
    explicit Ui(Platform& platform);
    ~Ui();
    Ui(const Ui&) = delete;
    Ui& operator=(const Ui&) = delete;

    Platform& platform() { return *platform_; }
    // The handle worker threads wake the window through.
    std::shared_ptr<Waker> waker() const { return waker_; }
    void request_repaint() { platform_->request_repaint(); }
    void request_repaint_after(std::chrono::milliseconds d) { platform_->request_repaint_after(d); }

    // Frame bracket: rebuilds the font atlas when a font was asked for that
    // is not baked yet, adds the glyphs of newly noted texts, then
    // ImGui::NewFrame; end_frame calls ImGui::Render. With a renderer, call
    // build_fonts() while fonts_dirty() before the renderer's NewFrame.
    void begin_frame();
    void end_frame();

    // Style: a copy of the current one, and installing a new one.
    const Style& style() const { return style_; }
    void set_style(Style style);

    // Fonts: definitions take effect at the next begin_frame (or at once
    // with build_fonts). `font` gives the baked font of a family and size;
    // a size not yet baked is queued for the next atlas build and the
    // nearest baked one is used meanwhile.
    void set_fonts(FontDefinitions defs);
    const FontDefinitions& font_definitions() const { return font_defs_; }
    // Rebuilds the atlas when needed, then adds the glyphs of the code
    // points noted since (fonts::note_text) to the atlas as it stands, for
    // at most the glyph budget; what is left waits for the next call, and
    // fonts_dirty() stays true until it is done. A character that no font
    // has draws as the placeholder glyph (fonts::kPlaceholder).
    void build_fonts();
    void set_glyph_budget(std::chrono::milliseconds budget) { glyph_budget_ = budget; }
    ImFont* font(const FontId& id);
    FontId font_of(const TextStyle& style) const;
    // Sizes baked for each family at the first build.
    void set_bake_sizes(std::vector<FontId> ids);
    // Called after the atlas has been rebuilt, to upload its texture.
    void set_atlas_uploader(std::function<void()> upload) { atlas_uploader_ = std::move(upload); }
    // A font to bake, or noted code points not yet looked at.
    bool fonts_dirty() const;

    // Resolves a rich text against the style: font and colour.
    ImFont* font_for(const RichText& t);
    Color32 color_for(const RichText& t) const;

    // Per-identifier temporary memory, kept until removed or the Ui ends.
    ImGuiID make_id(std::string_view text) const { return ImGui::GetID(text.data(), text.data() + text.size()); }
    template <class T>
    T* memory_get(ImGuiID id) {
        auto it = memory_.find(id);
        if (it == memory_.end()) return nullptr;
        return std::any_cast<T>(&it->second);
    }
    template <class T>
    T& memory_get_or(ImGuiID id, T init) {
        auto it = memory_.find(id);
        if (it == memory_.end() || !std::any_cast<T>(&it->second)) it = memory_.insert_or_assign(id, std::move(init)).first;
        return *std::any_cast<T>(&it->second);
    }
    template <class T>
    void memory_insert(ImGuiID id, T value) { memory_.insert_or_assign(id, std::any(std::move(value))); }
    void memory_remove(ImGuiID id) { memory_.erase(id); }

    // Layout scopes (see `Layout`): where the next item goes. Every
    // toolkit widget places itself through place_item; raw ImGui items in
    // a left-to-right scope call next_item() before themselves.
    ImVec2 place_item(ImVec2 size);
    void next_item();
    // Empty space in the layout's direction (no item spacing added).
    void add_space(float amount);
    bool horizontal() const;
    // Horizontal alignment of content inside items wider than it (0 left,
    // 0.5 centre), as the enclosing layout aligns its items.
    float align_x() const { return align_x_; }
    void set_align_x(float a) { align_x_ = a; }

    // Whether the current scope is enabled (not inside a disabled scope).
    bool enabled() const;

    // Window area not yet taken by panels this frame.
    ImVec2 available_min() const { return avail_min_; }
    ImVec2 available_max() const { return avail_max_; }
    void take_bottom(float h) { avail_max_.y -= h; }
    void take_left(float w) { avail_min_.x += w; }

    struct LayoutState {
        enum class Dir : std::uint8_t { LeftToRight, RightToLeft, BottomUp };
        Dir dir = Dir::LeftToRight;
        ImVec2 origin{0, 0};   // top-left (LTR), top-right (RTL), bottom-left (BottomUp)
        float cross = 0.0f;    // row height (LTR, RTL); 0 = align to the top
        bool center = false;   // centre items across
        float spacing = 0.0f;
        float next = 0.0f;     // main-axis position of the next item
        bool first = true;
        ImVec2 extent_min{0, 0}, extent_max{0, 0};
    };
    std::vector<LayoutState>& layouts() { return layouts_; }

private:
    bool build_atlas();  // false when a shared atlas already held the fonts
    bool grow_glyphs();

    Platform* platform_;
    std::shared_ptr<Waker> waker_;
    Style style_;
    FontDefinitions font_defs_;
    std::vector<FontId> bake_ids_;
    std::map<FontId, ImFont*> fonts_;
    std::vector<ImFont*> used_fonts_;  // returned by font() since the build
    bool renderer_copy_replaced_ = false;
    std::vector<FontId> wanted_;
    bool fonts_dirty_ = true;
    std::chrono::milliseconds glyph_budget_{20};
    std::function<void()> atlas_uploader_;
    std::unordered_map<ImGuiID, std::any> memory_;
    std::vector<LayoutState> layouts_;
    float align_x_ = 0.0f;
    ImVec2 avail_min_{0, 0}, avail_max_{0, 0};
};

// A layout scope. Left to right: a row of the given height (0: as high as
// its tallest item) whose items are centred across when `center`. Right to
// left: items from the right edge of the content region towards the left,
// in the enclosing row when there is one. Bottom up: items from the bottom
// of the content region upwards, aligned left. `spacing` < 0 takes the
// style's item spacing.
class Layout {
public:
    static Layout left_to_right(Ui& ui, float height = 0.0f, bool center = false, float spacing = -1.0f);
    static Layout right_to_left(Ui& ui, float spacing = -1.0f);
    static Layout bottom_up(Ui& ui, float spacing = -1.0f);
    ~Layout();
    Layout(Layout&& o) noexcept : ui_(o.ui_) { o.ui_ = nullptr; }
    Layout(const Layout&) = delete;
    Layout& operator=(const Layout&) = delete;
    Layout& operator=(Layout&&) = delete;

private:
    explicit Layout(Ui& ui) : ui_(&ui) {}
    Ui* ui_;
};

// A scope whose widgets are disabled when `disabled` is true: no reaction
// to the pointer, painting dimmed.
class DisabledScope {
public:
    DisabledScope(Ui& ui, bool disabled);
    ~DisabledScope();
    DisabledScope(const DisabledScope&) = delete;
    DisabledScope& operator=(const DisabledScope&) = delete;
};

// ---------------------------------------------------------------------------
// Widgets of the toolkit

// Allocates a rectangle of exactly `size` at the cursor; `sense_click`
// false makes it hover-sensitive only.
Response allocate(Ui& ui, ImVec2 size, bool sense_click, std::string_view id_text = {});

// Shows `text` as the tooltip while the enabled item is hovered. With
// several calls in one frame for the same item, the texts stack.
void tooltip(Ui& ui, const Response& r, std::string_view text);
void tooltip_when_disabled(Ui& ui, const Response& r, std::string_view text);

// A label; returns its response (click-sensitive when `sense_click`).
Response label(Ui& ui, const RichText& text, bool sense_click = false);
// A label wrapped at `wrap` points, painted (and recorded) as one text.
Response wrapped_label(Ui& ui, const RichText& text, float wrap);
// A label of several pieces on one line sharing the bottom of the line.
Response label_pieces(Ui& ui, std::span<const RichText> pieces, bool sense_click = false);

// Text laid out on one line, not wrapped.
struct Galley {
    std::string text;
    ImFont* font = nullptr;
    float font_size = 0.0f;
    FontFamily family;
    bool bold = false;
    Color32 color;
    ImVec2 size{0, 0};
};
Galley layout_text(Ui& ui, const RichText& text);
// `text` on one line, at most `max_width` wide: cut in its middle with "…"
// at character boundaries, so that names that differ only at their end
// (".jpg", ".pdf") stay apart; the extension after the last dot stays whole
// while the ellipsis and it fit.
Galley elide_middle(Ui& ui, const RichText& text, float max_width);
// `text` broken into lines of at most `width` at spaces (a word longer than
// a line is broken inside), as ImGui's wrapped text breaks it; at most
// `max_lines` of them, the last cut with "…" when more would follow.
std::vector<std::string> wrap_lines(Ui& ui, const RichText& text, float width,
                                    std::size_t max_lines = std::size_t(-1));

// The painter of the current window.
struct Painter {
    ImDrawList* list;
    explicit Painter(ImDrawList* l = ImGui::GetWindowDrawList()) : list(l) {}
    void rect_filled(ImVec2 min, ImVec2 max, float rounding, Color32 fill) const;
    void rect_stroke(ImVec2 min, ImVec2 max, float rounding, Stroke stroke) const;
    void rect(ImVec2 min, ImVec2 max, float rounding, Color32 fill, Stroke stroke) const;
    void line_segment(ImVec2 a, ImVec2 b, Stroke stroke) const;
    void circle_filled(ImVec2 center, float radius, Color32 fill) const;
    void circle_stroke(ImVec2 center, float radius, Stroke stroke) const;
    void galley(ImVec2 top_left, const Galley& g) const;
    // Text anchored by its centre, or with its left edge at x centred on y.
    void text_centered(ImVec2 center, const Galley& g) const;
    void text_left_center(ImVec2 left_center, const Galley& g) const;
};

// What the painter drew, recorded while a PaintRecorder lives (tests read
// texts, colours and rectangles of a frame back from it).
struct PaintRecord {
    enum class Kind : std::uint8_t { Rect, Line, Circle, Text, Tooltip };
    Kind kind = Kind::Rect;
    ImVec2 min{0, 0}, max{0, 0};  // rectangle, segment ends, circle box, text box
    float rounding = 0.0f;
    Color32 fill;                 // rect/circle fill, text colour
    Stroke stroke;
    std::string text;
    float font_size = 0.0f;
    FontFamily family;            // text only
    bool bold = false;
    ImVec2 clip_min{0, 0}, clip_max{0, 0};  // the clip rectangle it was drawn under
};

class PaintRecorder {
public:
    PaintRecorder();
    ~PaintRecorder();
    PaintRecorder(const PaintRecorder&) = delete;
    PaintRecorder& operator=(const PaintRecorder&) = delete;
    static PaintRecorder* current();
    void clear() { records.clear(); }
    // The first text or tooltip record with exactly this text.
    const PaintRecord* find_text(std::string_view text) const;
    const PaintRecord* find_tooltip(std::string_view text) const;
    std::vector<PaintRecord> records;

private:
    PaintRecorder* previous_;
};

// A framed region growing to its content: the body runs inside the margin.
void frame(Ui& ui, const Frame& f, const std::function<void()>& body);

// A framed button of text pieces (one line, pieces share the bottom).
Response button(Ui& ui, std::span<const RichText> pieces, const ButtonLook& look, std::string_view id_text = {});
Response button(Ui& ui, const RichText& text, const ButtonLook& look);
// The size such a button takes, before it is drawn.
ImVec2 button_size(Ui& ui, std::span<const RichText> pieces, const ButtonLook& look);

// Panels of an exact size, placed from the window's remaining area: the
// bottom panel first, then side panels, then the central panel. Each is a
// fixed ImGui window; the separator line sits on the inner edge.
void bottom_panel(Ui& ui, const char* id, float height, const Frame& f, const std::function<void()>& body);
void left_panel(Ui& ui, const char* id, float width, const Frame& f, const std::function<void()>& body);
void central_panel(Ui& ui, const Frame& f, const std::function<void()>& body);
// The rectangle of the last panel shown.
struct Rect {
    ImVec2 min{0, 0}, max{0, 0};
    bool contains(ImVec2 p) const { return p.x >= min.x && p.x <= max.x && p.y >= min.y && p.y <= max.y; }
};
Rect last_panel_rect(Ui& ui);

// The pointer's latest position in the window, if it is inside.
std::optional<ImVec2> pointer_pos();


// ---------------------------------------------------------------------------
// Headless and offscreen contexts (tests, screenshots)

// An ImGui context without any backend: display size set, font atlas
// built after `Ui::set_fonts`. Frames are driven by the caller.
class HeadlessContext {
public:
    // `shared_atlas`: a font atlas kept by the caller for several contexts.
    explicit HeadlessContext(ImVec2 display = ImVec2(1180, 780), ImFontAtlas* shared_atlas = nullptr);
    ~HeadlessContext();
    HeadlessContext(const HeadlessContext&) = delete;
    HeadlessContext& operator=(const HeadlessContext&) = delete;
    ImGuiContext* context() { return ctx_; }

private:
    ImGuiContext* ctx_;
};

// An invisible GLFW window with an OpenGL 3 context and the ImGui backends,
// for drawing frames and reading their pixels back.
class OffscreenWindow {
public:
    static Result<std::unique_ptr<OffscreenWindow>> create(int width, int height);
    ~OffscreenWindow();
    OffscreenWindow(const OffscreenWindow&) = delete;
    OffscreenWindow& operator=(const OffscreenWindow&) = delete;

    GLFWwindow* window() { return window_; }
    // Runs one frame of `draw` (between Ui::begin_frame and end_frame) and
    // renders it into the back buffer.
    void frame(Ui& ui, const std::function<void()>& draw, Color32 clear = Color32::black());
    // RGBA pixels of the last rendered frame, rows from the top.
    std::vector<std::uint8_t> read_pixels() const;
    int width() const { return width_; }
    int height() const { return height_; }
    // Uploads the atlas texture again (given to Ui::set_atlas_uploader).
    void upload_fonts();

private:
    OffscreenWindow() = default;
    GLFWwindow* window_ = nullptr;
    ImGuiContext* ctx_ = nullptr;
    int width_ = 0, height_ = 0;
};

}  // namespace toolkit
