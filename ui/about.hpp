#pragma once
// The About window: name and version, the version check, the display time
// zone and the feature-request form, with their worker threads.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit.hpp"
#include "ui/update.hpp"

// Answer of the install worker.
enum class InstallResult : uint8_t { Installed = 0, Failed = 1 };

// The About window's state; touched only on the UI thread.
struct AboutState {
    bool open = false;
    std::optional<Receiver<CheckResult>> check_rx;
    std::optional<Receiver<InstallResult>> install_rx;
    std::optional<Receiver<SubmitResult>> submit_rx;
    std::string email;
    std::string request;
    Settings settings;
    std::optional<CheckResult> last_check_result;
    bool checking = false;
    bool installing = false;
    bool feature_form_open = false;
    bool sending = false;
    std::optional<InstallResult> install_result;
    std::optional<SubmitResult> submit_result;
    // An answer has arrived whose line the scrolling area is yet to bring
    // into view.
    bool reveal_submit_result = false;

    // The initial state, with the settings read from "settings.ini".
    static AboutState make_default();
};

namespace about {

// One row of the time-zone picker: label and the identifier stored.
struct TimezoneChoice {
    std::string_view label;
    std::string_view id;
};

inline constexpr std::array<TimezoneChoice, 19> TIMEZONE_CHOICES = {{
    {"UTC", "UTC"},
    {"System local (auto-detect)", ""},
    {"Pacific - Los Angeles (PST/PDT)", "America/Los_Angeles"},
    {"Pacific - Vancouver", "America/Vancouver"},
    {"Mountain - Denver (MST/MDT)", "America/Denver"},
    {"Central - Chicago (CST/CDT)", "America/Chicago"},
    {"Eastern - New York (EST/EDT)", "America/New_York"},
    {"Eastern - Toronto", "America/Toronto"},
    {"Atlantic - Halifax", "America/Halifax"},
    {"UTC - London (GMT/BST)", "Europe/London"},
    {"Central Europe - Paris (CET/CEST)", "Europe/Paris"},
    {"Eastern Europe - Helsinki", "Europe/Helsinki"},
    {"Israel - Jerusalem", "Asia/Jerusalem"},
    {"India - Kolkata (IST)", "Asia/Kolkata"},
    {"Singapore", "Asia/Singapore"},
    {"Hong Kong", "Asia/Hong_Kong"},
    {"Japan - Tokyo (JST)", "Asia/Tokyo"},
    {"Australia - Sydney (AEST/AEDT)", "Australia/Sydney"},
    {"New Zealand - Auckland", "Pacific/Auckland"},
}};

// The button label for a stored identifier ("UTC" when no row matches).
std::string_view timezone_label(const std::optional<std::string>& display_timezone);

// Collects the workers' results and, when open, shows the window. Call
// once per frame on the UI thread, also while the window is closed. The
// platform of `ui` must outlive the workers (it wakes the UI from them).
void about_window(toolkit::Ui& ui, AboutState& state, const Tokens& t, std::string_view app_name,
                  std::string_view product_id, std::string_view version);

// The drop-down of display time zones; a pick is saved at once.
void timezone_picker(toolkit::Ui& ui, const Tokens& t, Settings& settings);

}  // namespace about
