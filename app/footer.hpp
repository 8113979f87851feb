#pragma once
// The status bar along the bottom edge: engine indicator, the view's
// status texts and the theme toggle.

#include <optional>
#include <string_view>

#include "ui/theme.hpp"
#include "ui/toolkit.hpp"

struct FooterInfo {
    std::optional<std::string_view> second;
    std::string_view status;
    bool engine_found = false;
    bool dark = true;
    // The session's audit log is unsigned though a key was named: its line.
    std::optional<std::string_view> audit_unsigned;
};

struct FooterOutput {
    bool open_engine_window = false;
    bool toggle_theme = false;
};

namespace footer {

inline constexpr float kHeight = 24.0f;

FooterOutput draw_footer(toolkit::Ui& ui, const Tokens& t, const FooterInfo& info);

}  // namespace footer
