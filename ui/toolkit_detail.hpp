#pragma once
// Helpers shared by the toolkit's own sources; not for views.

#include "ui/toolkit.hpp"

namespace toolkit::detail {

// The font a rich text resolves to against the style: its text style's
// font with the text's own family, size and faces.
FontId resolve_font(const Ui& ui, const RichText& t);

}  // namespace toolkit::detail
