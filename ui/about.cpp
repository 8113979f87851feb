/*
 * Draws an About window with a header, an updates section, a display-timezone picker and a
 * feature-request form, all reading and writing one AboutState. Network work runs on detached
 * workers that each send one result through a channel and wake the UI. about_window polls every
 * pending channel at the start of each frame, clears the matching busy flag and drops the receiver
 * once a result arrives. Per-id UI memory holds the picker's open flag, the scroll area's last
 * content height and the window's centring state, so these survive from frame to frame.
 */
#include "ui/about.hpp"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "ui/components.hpp"
#include "base/installation.hpp"
#include "base/text_util.hpp"

using toolkit::RichText;
using toolkit::Stroke;

// Only the stored update settings are loaded; every other field keeps its default, so no check,
// install or submission starts out in flight.
AboutState AboutState::make_default() {
    AboutState s;
    s.settings = update::load_settings();
    return s;
}

namespace about {

namespace {

// Label colour for text drawn on the accent-filled buttons.
constexpr Color32 kDarkGreen = Color32::hex(0x061805);
// The time-zone list: row height, inner margin, and the room it keeps
// from the window's top and bottom edges.
constexpr float kRowHeight = 22.0f;
// Used as the list window's padding, in its height sums and to narrow each row relative to the
// button.
constexpr float kListMargin = 4.0f;
constexpr float kScreenMargin = 4.0f;
constexpr const char* kIconAbout = "\xEE\x8C\x8C";  // U+E30C

// Starts a detached worker that sends one result and wakes the UI.
template <class T, class F>
void spawn_worker(std::shared_ptr<toolkit::Waker> waker, Sender<T> tx, F compute) {
    // The closure owns moved-in copies of everything it uses, so the detached thread never refers
    // to the caller's frame. If no thread can be made, the program aborts; otherwise the caller's
    // busy flag, set before this call, would stay set with no result ever sent.
    try {
        std::thread([waker = std::move(waker), tx = std::move(tx), compute = std::move(compute)]() mutable {
            tx.send(compute());
            // Wakes only after the send, so the repaint's try_recv finds the value already in the
            // channel.
            waker->request_repaint();
        }).detach();
    } catch (const std::system_error&) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
}

// Declared ahead so that checkbox, defined before it, can call it.
RichText text_of(std::string_view s, float size, Color32 color);

// A label that wraps at the right edge of the content region.
void wrapped_label(toolkit::Ui& ui, const RichText& text) {
    toolkit::wrapped_label(ui, text, ImGui::GetContentRegionAvail().x);
}

// A check box with its label, drawn with the style's widget visuals.
bool checkbox(toolkit::Ui& ui, const Tokens& t, bool& value, std::string_view label) {
    // Width is box, gap and label text, raised to the style's interact width; height is the
    // tallest of text, box and interact height. For a 100 px label: 14 + 4 + 100 = 118, unless
    // interact_size.x is larger.
    constexpr float kBox = 14.0f, kGap = 4.0f;
    const toolkit::Galley g = toolkit::layout_text(ui, text_of(label, 12, t.text));
    const auto& sp = ui.style().spacing;
    const ImVec2 size(std::max(kBox + kGap + g.size.x, sp.interact_size.x),
                      std::max({g.size.y, kBox, sp.interact_size.y}));
    const toolkit::Response r = toolkit::allocate(ui, size, true, label);
    // Toggles only on the click frame; returning r.clicked lets the caller save once per toggle
    // instead of every frame.
    if (r.clicked) value = !value;
    const auto& w = ui.style().visuals.widgets;
    // Pressed wins over hovered, which wins over the resting look.
    const toolkit::WidgetVisuals& v = r.pressed ? w.active : r.hovered ? w.hovered : w.inactive;
    const toolkit::Painter p;
    const float cy = r.center().y;
    const ImVec2 bmin(r.min.x, cy - kBox * 0.5f), bmax(r.min.x + kBox, cy + kBox * 0.5f);
    p.rect(bmin, bmax, v.rounding, v.bg_fill, v.bg_stroke);
    if (value) {
        const Stroke mark{std::max(1.5f, v.fg_stroke.width), v.fg_stroke.color};
        // The tick is two strokes: down from 3 px right of the box's left edge at its centre line,
        // then up to 3 px inside the top-right corner.
        p.line_segment(ImVec2(bmin.x + 3, cy), ImVec2(bmin.x + 6, cy + 3), mark);
        p.line_segment(ImVec2(bmin.x + 6, cy + 3), ImVec2(bmax.x - 3, bmin.y + 3), mark);
    }
    p.text_left_center(ImVec2(bmax.x + kGap, cy), g);
    return r.clicked;
}

RichText text_of(std::string_view s, float size, Color32 color) {
    return RichText(std::string(s)).with_size(size).with_color(color);
}

// A full-width horizontal line in the middle of a strip `spacing` high.
void separator(toolkit::Ui& ui, const Tokens& t, float spacing) {
    const float w = ImGui::GetContentRegionAvail().x;
    const toolkit::Response r = toolkit::allocate(ui, ImVec2(w, spacing), false);
    // The line sits halfway down the allocated strip, so `spacing` splits evenly above and below
    // it.
    const float y = (r.min.y + r.max.y) * 0.5f;
    toolkit::Painter().line_segment(ImVec2(r.min.x, y), ImVec2(r.max.x, y), Stroke{1.0f, t.border});
}

// Section heading: 10 px gap, a 6 px strip with its rule, 8 px gap, the 11 pt accent title, then 2
// px.
void section(toolkit::Ui& ui, const Tokens& t, std::string_view title) {
    ui.add_space(10);
    separator(ui, t, 6);
    ui.add_space(8);
    toolkit::label(ui, text_of(title, 11, t.accent));
    ui.add_space(2);
}

toolkit::ButtonLook accent_look(float radius, ImVec2 min_size, const Tokens& t) {
    return toolkit::ButtonLook{t.accent, Stroke{1.0f, t.accent}, radius, min_size};
}

// ImGui calls this when typed text outgrows the buffer; the string is resized to the new length
// and its buffer handed back, since a resize may move it.
int resize_string(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        auto* s = static_cast<std::string*>(data->UserData);
        s->resize(static_cast<size_t>(data->BufTextLen));
        data->Buf = s->data();
    }
    return 0;
}

// A text field over a std::string, with a hint while it is empty; its
// background is `surface` for this field only.
void text_field(const Tokens& t, const char* id, const char* hint, std::string& value, float height, bool multiline) {
    ImGui::PushStyleColor(ImGuiCol_FrameBg, t.surface.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_Text, t.text.to_vec4());
    ImGuiInputTextFlags flags = ImGuiInputTextFlags_CallbackResize;
    if (multiline) flags |= ImGuiInputTextFlags_Multiline;
    const ImVec2 size(ImGui::GetContentRegionAvail().x, height);
    if (!multiline) ImGui::SetNextItemWidth(size.x);
    // The buffer size counts one byte for the terminator; the string goes in as UserData so
    // resize_string can grow it. A zero size makes a single-line field take the width set just
    // above and its default height.
    ImGui::InputTextEx(id, hint, value.data(), static_cast<int>(value.capacity()) + 1, multiline ? size : ImVec2(0, 0),
                       flags, resize_string, &value);
    // Pops both colours pushed at the top, so only this field is drawn with them.
    ImGui::PopStyleColor(2);
}

void open_download_page(toolkit::Ui& ui) {
    // With no site address, or an empty one, nothing is opened.
    const auto site = installation::load().site_base_url;
    if (site && !site->empty()) ui.platform().open_url(*site + "/pages/tools.html");
}

void updates_section(toolkit::Ui& ui, AboutState& s, const Tokens& t, std::string_view product_id,
                     std::string_view version) {
    section(ui, t, "UPDATES");
    wrapped_label(ui, text_of("Torvanel tools never check for updates in the background. You can opt in below, or just "
                              "check whenever you want. Both are off by default.",
                              12, t.text));
    ui.add_space(8);
    if (checkbox(ui, t, s.settings.check_updates_weekly,
                 "Check for a new version once a week (sends only the product id and current version)"))
        (void)update::save_settings(s.settings);
    ui.add_space(8);
    {
        auto row = toolkit::Layout::left_to_right(ui);
        toolkit::Response check;
        {
            // Disabled while a check runs; the click test below also checks s.checking.
            toolkit::DisabledScope disabled(ui, s.checking);
            check = toolkit::button(ui, text_of(s.checking ? "CHECKING\xE2\x80\xA6" : "CHECK FOR UPDATES", 12, kDarkGreen),
                                    accent_look(6, ImVec2(170, 28), t));
        }
        if (check.clicked && !s.checking) {
            // Each check gets a fresh channel; storing its receiver replaces any earlier one.
            // Product id and version are copied into strings because the views may not outlive the
            // detached worker.
            auto [tx, rx] = make_channel<CheckResult>();
            s.check_rx = std::move(rx);
            s.checking = true;
            spawn_worker(ui.waker(), std::move(tx),
                         [p = std::string(product_id), v = std::string(version)] { return update::check_now(p, v); });
        }
        if (components::secondary_button(ui, t, "GO TO DOWNLOAD PAGE").clicked) open_download_page(ui);
    }
    // Nothing is shown until a first result arrives; that result stays on screen until
    // about_window stores a newer one.
    if (!s.last_check_result) return;
    ui.add_space(6);
    switch (s.last_check_result->kind) {
        case CheckResult::Kind::UpToDate:
            wrapped_label(ui, text_of("\xE2\x97\x8F You're on the latest version.", 12, t.success));
            break;
        case CheckResult::Kind::Failed:
            wrapped_label(ui, text_of("\xE2\x9A\xA0 Could not check for updates. Try again in a moment, or open the "
                                      "downloads page directly.",
                                      12, t.danger));
            break;
        case CheckResult::Kind::NotConfigured:
            wrapped_label(ui, text_of("\xE2\x9A\xA0 Could not check for updates: this installation has no HTTPS site "
                                      "address (SITE_BASE_URL) configured.",
                                      12, t.danger));
            break;
        case CheckResult::Kind::UpdateAvailable: {
            wrapped_label(ui, text_of(fmt::format("\xE2\x97\x8F Version {} is available.", s.last_check_result->version),
                                      12, t.accent));
            ui.add_space(4);
            {
                auto row = toolkit::Layout::left_to_right(ui);
                toolkit::Response install;
                {
                    toolkit::DisabledScope disabled(ui, s.installing);
                    RichText label = text_of(s.installing ? "Downloading\xE2\x80\xA6" : "Download and install", 12.5f,
                                             Color32::black());
                    label.make_bold();
                    install = toolkit::button(ui, label, accent_look(6, ImVec2(180, 30), t));
                    toolkit::tooltip(ui, install,
                                     "Downloads the new version, replaces this app, and relaunches automatically.");
                }
                if (install.clicked && !s.installing) {
                    auto [tx, rx] = make_channel<InstallResult>();
                    s.install_rx = std::move(rx);
                    s.installing = true;
                    // No installer is shipped: the attempt fails at once.
                    spawn_worker(ui.waker(), std::move(tx), [] { return InstallResult::Failed; });
                }
                if (components::secondary_button(ui, t, "Open page instead").clicked) open_download_page(ui);
            }
            // The failure line stays while install_result holds Failed, across frames and later
            // clicks.
            if (s.install_result == InstallResult::Failed) {
                ui.add_space(4);
                wrapped_label(ui, text_of("\xE2\x9A\xA0  Auto-install failed. Try 'Open page instead' and download "
                                          "manually.",
                                          12, t.danger));
            }
            break;
        }
    }
}

void timezone_section(toolkit::Ui& ui, AboutState& s, const Tokens& t) {
    section(ui, t, "DISPLAY TIMEZONE");
    wrapped_label(ui, text_of("All timestamps are stored as UTC. Pick the timezone they should be DISPLAYED in. The "
                              "underlying values never change.",
                              11, t.text_muted));
    ui.add_space(6);
    timezone_picker(ui, t, s.settings);
}

void feature_section(toolkit::Ui& ui, AboutState& s, const Tokens& t, std::string_view product_id,
                     std::string_view version) {
    section(ui, t, "FEATURE REQUESTS");
    wrapped_label(ui, text_of("Have an idea? Send it straight to the team. Plain text only - never paste case material "
                              "or evidence into this box.",
                              11, t.text_muted));
    ui.add_space(6);
    // With the form closed only the open button shows; opening it clears the previous result so an
    // old message doesn't reappear.
    if (!s.feature_form_open) {
        if (components::secondary_button(ui, t, "REQUEST A FEATURE").clicked) {
            s.feature_form_open = true;
            s.submit_result.reset();
        }
        return;
    }
    toolkit::label(ui, text_of("Your email (optional)", 11, t.text_muted));
    text_field(t, "##about_email", "you@example.com", s.email, 0, false);
    ui.add_space(4);
    toolkit::label(ui, text_of("Your request", 11, t.text_muted));
    // Room for four text lines plus the frame's top and bottom padding.
    const float rows_h = ImGui::GetTextLineHeight() * 4 + ImGui::GetStyle().FramePadding.y * 2;
    text_field(t, "##about_request", "What would make this tool more useful for your work?", s.request, rows_h, true);
    ui.add_space(6);
    {
        auto row = toolkit::Layout::left_to_right(ui);
        // Submitting needs no request in flight and a request that is non-blank after trimming;
        // the email may be blank.
        const bool can_send = !s.sending && !text_util::trim(s.request).empty();
        toolkit::Response submit;
        {
            toolkit::DisabledScope disabled(ui, !can_send);
            submit = toolkit::button(ui, text_of(s.sending ? "SENDING\xE2\x80\xA6" : "SUBMIT", 12, kDarkGreen),
                                     accent_look(6, ImVec2(110, 28), t));
        }
        if (submit.clicked && can_send) {
            auto [tx, rx] = make_channel<SubmitResult>();
            s.submit_rx = std::move(rx);
            s.sending = true;
            s.submit_result.reset();
            // Trimmed copies are taken at the click, so edits made while sending don't change what
            // is sent.
            spawn_worker(ui.waker(), std::move(tx),
                         [p = std::string(product_id), v = std::string(version),
                          e = std::string(text_util::trim(s.email)), r = std::string(text_util::trim(s.request))] {
                             return update::submit_feature_request(p, v, e, r);
                         });
        }
        // Cancel hides the form but keeps the typed email and request; only a Sent result clears
        // them.
        if (components::secondary_button(ui, t, "Cancel").clicked) {
            s.feature_form_open = false;
            s.submit_result.reset();
        }
    }
    if (s.submit_result) {
        ui.add_space(4);
        if (*s.submit_result == SubmitResult::Failed)
            wrapped_label(ui, text_of("\xE2\x9A\xA0 Could not send. Check your internet connection and try again.", 12,
                                      t.danger));
        else
            wrapped_label(ui, text_of("\xE2\x97\x8F Thanks - request received.", 12, t.success));
        // The line sits below SUBMIT, often past the area's end: the first
        // frame that draws it scrolls it into view.
        if (s.reveal_submit_result) {
            // Aligns the current cursor position with the bottom of the scrolling area.
            ImGui::SetScrollHereY(1.0f);
            s.reveal_submit_result = false;
        }
    }
}

}  // namespace

// Returns the label of the first choice whose id equals the setting; an unset setting or an id not
// in TIMEZONE_CHOICES gives "UTC".
std::string_view timezone_label(const std::optional<std::string>& display_timezone) {
    const std::string_view current = display_timezone ? std::string_view(*display_timezone) : std::string_view();
    for (const auto& c : TIMEZONE_CHOICES)
        if (c.id == current) return c.label;
    return "UTC";
}

void about_window(toolkit::Ui& ui, AboutState& s, const Tokens& t, std::string_view app_name,
                  std::string_view product_id, std::string_view version) {
    // Each pending receiver is polled once per frame and reset after its one result, so it is not
    // polled again.
    if (s.check_rx) {
        if (auto v = s.check_rx->try_recv()) {
            s.last_check_result = std::move(*v);
            s.checking = false;
            s.check_rx.reset();
        }
    }
    if (s.install_rx) {
        if (auto v = s.install_rx->try_recv()) {
            s.install_result = *v;
            s.installing = false;
            s.install_rx.reset();
            // An Installed result ends the process at once with status 0.
            if (*v == InstallResult::Installed) std::exit(0);
        }
    }
    if (s.submit_rx) {
        if (auto v = s.submit_rx->try_recv()) {
            s.sending = false;
            s.submit_rx.reset();
            // A Sent result clears both fields; Failed keeps them so the same request can be sent
            // again.
            if (*v == SubmitResult::Sent) {
                s.email.clear();
                s.request.clear();
            }
            s.submit_result = *v;
            // feature_section consumes this flag on the first frame it draws the result line.
            s.reveal_submit_result = true;
        }
    }
    // Repaints every 120 ms while a check or a submission runs; an install attempt is not
    // included.
    if (s.checking || s.sending) ui.request_repaint_after(std::chrono::milliseconds(120));

    // The cap is the display height less 60 px, never under 360: an 800 px display gives 740, a
    // 300 px one gives 360.
    const float max_height = std::max(ImGui::GetIO().DisplaySize.y - 60.0f, 360.0f);
    // The window is centred from its opening until its auto-fitted size
    // has settled (the scrolling area learns its content height in the
    // first frames); after that it stays where it is.
    const ImGuiID centring_id = ui.make_id("about_centring");
    const ImGuiID last_size_id = ui.make_id("about_last_size");
    const ImGuiID held_id = ui.make_id("about_size_held");
    // Closing forgets centring and last size so the next opening centres again; the held counter
    // drops to 0 on that first frame because no last size is stored.
    if (!s.open) {
        ui.memory_remove(centring_id);
        ui.memory_remove(last_size_id);
        return;
    }
    // Defaults to true, so each opening starts centred.
    const bool centring = ui.memory_get_or<bool>(centring_id, true);

    bool open = s.open;
    const std::string title = fmt::format("About {}", app_name);
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    if (centring)
        ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    // Width is pinned at 540 and height runs from 0 to max_height; AlwaysAutoResize fits the
    // window to its content within these.
    ImGui::SetNextWindowSizeConstraints(ImVec2(540, 0), ImVec2(540, max_height));
    ImGui::PushStyleColor(ImGuiCol_WindowBg, t.surface.to_vec4());
    ImGui::PushStyleColor(ImGuiCol_Border, t.accent.to_vec4());
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 18));
    const bool visible = ImGui::Begin(title.c_str(), &open,
                                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoResize |
                                          ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    // Popped right after Begin, so they style the window's frame but not its contents.
    ImGui::PopStyleVar(3);
    ImGui::PopStyleColor(2);
    if (visible) {
        // The scrolling area fits its content up to its maximum height.
        const float scroll_max = std::max(max_height - 100.0f, 200.0f);
        const ImGuiID height_id = ui.make_id("about_content_height");
        const float* last = ui.memory_get<float>(height_id);
        // The first frame has no stored height and uses scroll_max; later frames use the previous
        // frame's content height, capped, so the area trails its content by one frame.
        const float height = last ? std::min(*last, scroll_max) : scroll_max;
        ImGui::PushStyleColor(ImGuiCol_ChildBg, Color32::transparent().to_vec4());
        ImGui::BeginChild("about_scroll", ImVec2(500, height), false);
        ImGui::PopStyleColor();
        {
            // Header: glyph, then name and version.
            toolkit::label(ui, components::icon_rich(kIconAbout, t.accent, 28));
            ImGui::SameLine(0, ImGui::GetStyle().ItemSpacing.x + 12);
            ImGui::BeginGroup();
            toolkit::label(ui, text_of(app_name, 16, t.text));
            toolkit::label(ui, text_of(fmt::format("Version {}", version), 12, t.accent));
            ImGui::EndGroup();

            updates_section(ui, s, t, product_id, version);
            timezone_section(ui, s, t);
            feature_section(ui, s, t, product_id, version);
        }
        // Content height is the cursor's y after the last item less its trailing item spacing,
        // stored for the next frame.
        ui.memory_insert(height_id, ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y);
        ImGui::EndChild();
        ui.add_space(8);
        {
            auto row = toolkit::Layout::left_to_right(ui);
            // The window still ends normally this frame; s.open being false stops it being drawn
            // from the next frame on.
            if (components::secondary_button(ui, t, "Close").clicked) s.open = false;
        }
    }
    // Settled: ImGui's own fitting frames are over and the size has held
    // for two frames (the scrolling area's height follows its content one
    // frame late, and the window's fit follows the area one frame later).
    const ImGuiWindow* self = ImGui::GetCurrentWindow();
    const ImVec2 size = self->Size;
    const ImVec2* last_size = ui.memory_get<ImVec2>(last_size_id);
    // A reference into UI memory, so the assignment below updates the stored count.
    int& held = ui.memory_get_or<int>(held_id, 0);
    // Counts consecutive frames with an unchanged size, no pending auto-fit and a visible window;
    // anything else resets it to 0. Sizes A, B, B, B give 0, 0, 1, 2, so centring ends on the
    // fourth frame.
    held = last_size && last_size->x == size.x && last_size->y == size.y && self->AutoFitFramesX <= 0 &&
                   self->AutoFitFramesY <= 0 && !self->Hidden
               ? held + 1
               : 0;
    if (centring && held >= 2) ui.memory_insert(centring_id, false);
    ui.memory_insert(last_size_id, size);
    ImGui::End();
    // Begin clears `open` when the title-bar close button is used; that is copied into the state
    // only after End.
    if (!open) s.open = false;
}

// Draws a drop-down button and, while open, a list of TIMEZONE_CHOICES in its own ImGui window;
// the open flag lives in UI memory under a fixed id, so each id scope holds one picker.
void timezone_picker(toolkit::Ui& ui, const Tokens& t, Settings& settings) {
    const std::string current = settings.display_timezone.value_or(std::string());
    const std::string_view label = timezone_label(settings.display_timezone);
    const ImGuiID id = ui.make_id("tz_picker_v2");
    bool open = false;
    if (const bool* stored = ui.memory_get<bool>(id)) open = *stored;

    const toolkit::Response button = toolkit::allocate(ui, ImVec2(360, 28), true, "tz_picker_v2");
    const toolkit::Painter painter;
    painter.rect(button.min, button.max, 6, button.hovered ? t.border : t.surface, Stroke{1.0f, t.border});
    const float cy = (button.min.y + button.max.y) * 0.5f;
    painter.text_left_center(ImVec2(button.min.x + 10, cy), toolkit::layout_text(ui, text_of(label, 12, t.text)));
    const toolkit::Galley arrow = toolkit::layout_text(ui, text_of("\xE2\x96\xBE", 12, t.text_muted));
    painter.text_left_center(ImVec2(button.max.x - 10 - arrow.size.x, cy), arrow);

    // A click on the button toggles the list.
    if (button.clicked) open = !open;

    std::optional<std::string> picked;
    bool shown = false;
    toolkit::Rect list_rect;
    if (open) {
        shown = true;
        const float button_w = button.max.x - button.min.x;
        // The list window's name comes from a hash seeded with the picker's id, tying that window
        // to this picker.
        const ImGuiID popup_id = ImHashStr("__popup", 0, id);
        const std::string name = fmt::format("##tz_list_{:08x}", popup_id);
        // Below the button when the whole list fits there, else above it
        // when it fits there, else on the roomier side, scrolling.
        const ImGuiStyle& style = ImGui::GetStyle();
        const auto rows = static_cast<float>(TIMEZONE_CHOICES.size());
        // Rows times row height, plus spacing between rows, plus both margins: 10 rows with 4 px
        // spacing give 220 + 36 + 8 = 264.
        const float full_h = rows * kRowHeight + (rows - 1) * style.ItemSpacing.y + 2 * kListMargin;
        const float display_h = ImGui::GetIO().DisplaySize.y;
        const float below = display_h - kScreenMargin - (button.max.y + 2);
        const float above = button.min.y - 2 - kScreenMargin;
        // Tracing: full 264, below 200, above 500 opens upward; below 200, above 150 opens
        // downward at 200 px, scrolling.
        const bool down = full_h <= below || (full_h > above && below >= above);
        // Never shorter than one row plus margins, even when neither side has that much room.
        const float list_h = std::max(kRowHeight + 2 * kListMargin, std::min(full_h, down ? below : above));
        const bool scrolls = list_h < full_h;
        // The list is wider than the button by both margins, plus a scrollbar's width when it
        // scrolls.
        const float list_w = button_w + 2 * kListMargin + (scrolls ? style.ScrollbarSize : 0.0f);
        // Opening upward puts the list's bottom 2 px above the button's top.
        ImGui::SetNextWindowPos(ImVec2(button.min.x, down ? button.max.y + 2 : button.min.y - 2 - list_h));
        ImGui::SetNextWindowSize(ImVec2(list_w, list_h));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(kListMargin, kListMargin));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
        ImGui::PushStyleColor(ImGuiCol_WindowBg, Color32::transparent().to_vec4());
        ImGui::Begin(name.c_str(), nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                         ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav |
                         (scrolls ? 0 : ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse));
        ImGui::PopStyleColor();
        ImGui::PopStyleVar(2);
        // Foreground: above every other window, the About window included.
        ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
        const ImVec2 pos = ImGui::GetWindowPos(), size = ImGui::GetWindowSize();
        list_rect = {pos, ImVec2(pos.x + size.x, pos.y + size.y)};

        // Frame with a soft drop shadow (offset 0, 4; blur 12; black at 120).
        ImDrawList* dl = ImGui::GetWindowDrawList();
        // A full-screen clip lets the shadow spread past the list window's own bounds.
        dl->PushClipRectFullScreen();
        constexpr int kLayers = 6;
        // Six layers from the widest, 6 px out, to 1 px, each black at 120/7 = 17 alpha and 4 px
        // lower; overlaps darken toward the list.
        for (int i = kLayers; i >= 1; --i) {
            const float grow = 6.0f * static_cast<float>(i) / kLayers;
            const auto alpha = static_cast<std::uint8_t>(120.0f / (kLayers + 1));
            dl->AddRectFilled(ImVec2(list_rect.min.x - grow, list_rect.min.y + 4 - grow),
                              ImVec2(list_rect.max.x + grow, list_rect.max.y + 4 + grow),
                              Color32::black().with_alpha(alpha).to_imu32(), 6 + grow);
        }
        const toolkit::Painter list_painter(dl);
        list_painter.rect(list_rect.min, list_rect.max, 6, t.surface, Stroke{1.0f, t.border});
        dl->PopClipRect();

        for (size_t i = 0; i < TIMEZONE_CHOICES.size(); ++i) {
            const auto& choice = TIMEZONE_CHOICES[i];
            const toolkit::Response row =
                toolkit::allocate(ui, ImVec2(button_w - 2 * kListMargin, kRowHeight), true, fmt::format("tz_row_{}", i));
            // The current choice keeps a filled row and an accent_hover label whether or not it is
            // hovered.
            const bool is_current = choice.id == current;
            list_painter.rect_filled(row.min, row.max, 4, is_current || row.hovered ? t.border : t.surface);
            list_painter.text_left_center(
                ImVec2(row.min.x + 8, (row.min.y + row.max.y) * 0.5f),
                toolkit::layout_text(ui, text_of(choice.label, 12, is_current ? t.accent_hover : t.text)));
            if (row.clicked) picked = std::string(choice.id);
        }
        ImGui::End();
    }

    // A pick closes the list; otherwise any mouse-button click outside both button and list, or
    // Escape, closes it. The click that opened it lands on the button and so does not close it.
    if (picked) {
        open = false;
    } else {
        const ImGuiIO& io = ImGui::GetIO();
        const bool any_click = ImGui::IsMouseClicked(0) || ImGui::IsMouseClicked(1) || ImGui::IsMouseClicked(2);
        const toolkit::Rect button_rect{button.min, button.max};
        if (shown && any_click && !button_rect.contains(io.MousePos) && !list_rect.contains(io.MousePos)) open = false;
        if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) open = false;
    }
    // Stored every frame so the open state carries into the next one.
    ui.memory_insert(id, open);

    if (picked) {
        // Saved on every pick, including a pick of the zone already set; the save's result is not
        // checked.
        settings.display_timezone = *picked;
        (void)update::save_settings(settings);
    }
}

}  // namespace about
