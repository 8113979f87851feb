#pragma once
// The export panel's state and view.

#include <cstdint>
#include <optional>
#include <string>

#include "ui/theme.hpp"
#include "ui/toolkit.hpp"

struct App;

enum class ExportSource : std::uint8_t { SingleFile = 0, FolderBatch = 1 };

struct ExportState {
    std::optional<std::string> last_result;
    std::optional<std::string> last_error;
    ExportSource source = ExportSource::SingleFile;
};

namespace view_export {

// The export panel.
void draw(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui);

}  // namespace view_export
