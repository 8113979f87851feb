#pragma once
// Helpers of the batch view's drawing: labels cut with an ellipsis, the
// room left in a row, responses of ImGui's own widgets, the language list.

#include <string>
#include <string_view>
#include <vector>

#include "ui/toolkit.hpp"

struct App;

namespace view_batch {

// The text laid out on one line, cut with "…" at a character boundary so
// that it is at most `max_width` wide.
toolkit::Galley elided_galley(toolkit::Ui& ui, const toolkit::RichText& text, float max_width);
// A label cut with an ellipsis; `id` names it (never the text itself).
toolkit::Response elided_label(toolkit::Ui& ui, const toolkit::RichText& text, float max_width, bool sense_click,
                               std::string_view id);
// A file name's label cut in its middle, its extension kept.
toolkit::Response name_label(toolkit::Ui& ui, const toolkit::RichText& text, float max_width, bool sense_click,
                             std::string_view id);
// A label wrapped inside a box of `box`: as many lines as its height holds,
// the last of them cut with an ellipsis when more would follow.
toolkit::Response boxed_label(toolkit::Ui& ui, const toolkit::RichText& text, ImVec2 box, std::string_view id);
// Right edge of the window's content region; room from the row's next item to it.
float row_right();
float row_room(toolkit::Ui& ui);
// The last ImGui item as a toolkit response (for tooltips).
toolkit::Response last_item_response(toolkit::Ui& ui);
// A separator with `spacing` points in all around it.
void separator_with_spacing(float spacing);

// The installed language codes offered by the language list, their names,
// and the opening of the language-pack window.
std::vector<std::string> installed_language_codes(const App& app);
std::string language_display_name(const std::string& code);
void open_language_window(App& app);
// The run's languages whose models the engine's model folder lacks, in the
// order chosen; and the one line that refuses Start for them.
std::vector<std::string> missing_languages(const App& app);
std::string missing_languages_text(const std::vector<std::string>& codes);

}  // namespace view_batch
