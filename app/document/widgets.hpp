#pragma once
// Small widgets of the document workspace drawn in toolkit layouts: check
// boxes, drop-downs, sliders, text fields, child areas and safe labels.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "ui/theme.hpp"
#include "ui/toolkit.hpp"

namespace view_single::widgets {

toolkit::RichText text(std::string_view s, float size, Color32 color);
// A label of outside text, made one safe line first.
toolkit::Response safe_label(toolkit::Ui& ui, std::string_view s, float size, Color32 color, bool mono = false,
                             bool bold = false);
// A label cut with "..." to `max_width` (outside text made safe first).
toolkit::Response clipped_label(toolkit::Ui& ui, std::string_view s, float size, Color32 color, float max_width,
                                bool mono = false, bool bold = false);
// Outside text wrapped at `wrap` width.
void wrapped_text(toolkit::Ui& ui, std::string_view s, float size, Color32 color, float wrap, bool mono);

// A check box bound to `value`; returns whether it was clicked. Hover text
// when `hover` is not empty.
bool checkbox(toolkit::Ui& ui, const Tokens& t, std::string_view label, bool& value, std::string_view hover = {});
// A drop-down `width` wide showing `closed`; `items` runs inside the popup.
void combo(toolkit::Ui& ui, const Tokens& t, const char* id, float width, const std::string& closed,
           const std::function<void()>& items);
// A slider over [lo, hi] in steps of `step`, showing the value with `format`.
bool slider(toolkit::Ui& ui, const Tokens& t, const char* id, float width, float& value, float lo, float hi,
            float step, const char* format);
// A one-line text field with a hint.
void text_field(toolkit::Ui& ui, const Tokens& t, const char* id, const char* hint, float width, std::string& value);
// A read-only-in-effect multi-line box over a copy of `text` (edits are dropped).
void copy_box(toolkit::Ui& ui, const Tokens& t, const char* id, const std::string& text, ImVec2 size);

// A read-only text area `size` large with one vertical scroll bar: the text
// (made by `make` only when `key` changes) is wrapped at the area's width
// once per change of text or width, and only the lines in view are drawn.
// Dragging selects; Ctrl+C copies the selection, Ctrl+A selects everything.
void text_view(toolkit::Ui& ui, const Tokens& t, const char* id, std::uint64_t key,
               const std::function<std::string()>& make, ImVec2 size);

// A child area at the cursor of `size` with its own (emptied) layout stack.
void child(toolkit::Ui& ui, const char* id, ImVec2 size, ImVec2 padding, ImGuiWindowFlags flags,
           const std::function<void()>& body);

}  // namespace view_single::widgets
