#pragma once
// The drawing of the document workspace: page textures, the thumbnail strip,
// the page canvas, the recognition controls, the results panel and the
// metadata, embedded-objects and tables windows.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/engine.hpp"
#include "app/document/jobs.hpp"
#include "app/document/view_single.hpp"
#include "ui/components.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit.hpp"

struct App;

namespace view_single {

// Layout of the workspace, in logical pixels.
inline constexpr float kThumbStripWidth = 140.0f;
inline constexpr float kRightColumnWidth = 420.0f;
inline constexpr float kMinCenterWidth = 200.0f;
inline constexpr std::uint32_t kThumbnailWidth = 120;
inline constexpr float kZoomMin = 0.1f;
inline constexpr float kZoomMax = 4.0f;

// ---------------------------------------------------------------------------
// Textures

// Uploads unmultiplied RGBA pixels under `name` (linear filtering, clamped
// edges, no mipmaps). A texture lives while a copy of its PageTexture does;
// a new upload under a name already taken replaces the older texture's name.
PageTexture upload_rgba_texture(toolkit::Ui& ui, std::string_view name, const RgbaImage& image);
// Names of the textures alive in the store, sorted.
std::vector<std::string> live_texture_names(toolkit::Ui& ui);

// ---------------------------------------------------------------------------
// Texts from the document

// One line of outside text made safe to draw: invalid UTF-8 replaced by
// U+FFFD, line breaks, tabs and other control characters by a blank.
std::string one_line(std::string_view text);
// Text for a multi-line box: invalid UTF-8 and control characters other
// than line feed and tab replaced (carriage returns dropped).
std::string multi_line(std::string_view text);
// "{:.2} GB", "{:.1} MB", "{:.0} KB" or "{} B".
std::string format_size(std::uint64_t bytes);
// The digest as its first 10 characters, "…" and its last 6 when longer than 15.
std::string short_digest(std::string_view hex);
// The last component of the path, or "(unknown)".
std::string file_name_of(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// The view

void draw_thumbnails(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui);
void draw_center(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui);
void draw_right_panel(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui);
void draw_status_icon(toolkit::Ui& ui, const Tokens& t, const PageStatus& status);
// Asks the page worker for the current page when it has no texture yet
// and no remembered failure; the answer is taken in by `drain_images`.
void ensure_rendered_full(App& app, toolkit::Ui& ui);
// Asks for missing thumbnails: the pages visible in the strip first, then
// the others, a few at a time; a failed one is not asked again this load.
void ensure_thumbnails(App& app, toolkit::Ui& ui, float strip_height);
// The remembered failure to decode the open image file ("load image: ..."),
// kept until the next load.
std::optional<std::string> image_decode_error(toolkit::Ui& ui, const SingleState& s);

// The windows' bodies.
void draw_metadata_window(toolkit::Ui& ui, const Tokens& t, const SingleState& s);
void draw_embedded_window(toolkit::Ui& ui, const Tokens& t, App& app);
void draw_tables_window(toolkit::Ui& ui, const std::vector<PageEntry>& pages, const Tokens& t, App& app);
// Writes a table's CSV text to `target` as the exports write their files;
// a failure is kept for the window to show.
void save_table_csv(App& app, const std::filesystem::path& target, std::string_view csv);

// ---------------------------------------------------------------------------
// Presets

std::string_view preset_label(Preset p);
std::string_view preset_description(Preset p);
// Sets the preset and, except for Custom, its values.
void preset_apply(Preset p, SingleState& s);
inline constexpr Preset kPresets[] = {Preset::Document,  Preset::Photo,       Preset::Receipt,
                                      Preset::Paragraph, Preset::BestQuality, Preset::Custom};

// ---------------------------------------------------------------------------
// Results panel

// Lines holding at least one word strictly below the threshold, each ended
// by a line feed.
std::string low_conf_text(const OcrPageResult& result, float threshold);
ChipKind conf_chip_kind(float mean_confidence);
// "conf {:.0}%" with halves rounded to even.
std::string conf_chip_text(float mean_confidence);
// The results panel below the controls; without an engine its prompt says so.
void draw_results(toolkit::Ui& ui, const Tokens& t, const SingleState& s, bool engine);
// The "Copy text" button of the run row.
void draw_copy_button(toolkit::Ui& ui, const Tokens& t, const SingleState& s);

// The number of detected tables over all pages.
std::size_t table_count(const std::vector<PageEntry>& pages);

}  // namespace view_single
