#pragma once
// The navigation rail along the left edge: open actions, the three views,
// the pin toggle and ABOUT. Narrow with glyphs only; wide while hovered or pinned.

#include <cstdint>
#include <optional>

#include "app/mode.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit.hpp"

struct RailInfo {
    std::uint32_t batch_files = 0;
    std::uint32_t exportable = 0;
    Mode mode = Mode::Home;
    bool doc_loaded = false;
};

struct RailOutput {
    bool open_file = false;
    bool open_folder = false;
    bool open_about = false;
    std::optional<Mode> goto_;  // "goto"
};

namespace rail {

inline constexpr float kCollapsedWidth = 52.0f;
inline constexpr float kExpandedWidth = 188.0f;

RailOutput draw_rail(toolkit::Ui& ui, const Tokens& t, bool& rail_pinned, bool& rail_hover, const RailInfo& info);

}  // namespace rail
