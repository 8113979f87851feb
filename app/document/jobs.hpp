#pragma once
// Recognition jobs of the document workspace: the run started by
// spawn_ocr (a pool of workers over the requested pages and embedded
// images), the bodies of its three kinds of job, and the pure helpers they
// are made of (multi-pass voting, line filtering, the garbage test, image
// decoding and the geometry of pre-processing). Everything but spawn_ocr is
// free of App and of the GUI.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/engine.hpp"
#include "app/core/preprocess.hpp"
#include "app/document/view_single.hpp"
#include "base/error.hpp"

struct App;

namespace toolkit {
class Ui;
}

namespace view_single {

inline constexpr std::string_view kEngineUnavailable = "OCR engine unavailable";
inline constexpr std::string_view kSuperseded = "superseded by a new run";
inline constexpr std::string_view kEnginePanicked = "engine panicked";
inline constexpr std::string_view kEveryPsmFailed = "multi-pass voting: every PSM failed";

// Queues recognition of `pages` and of the embedded entries `embedded` of
// the open document on a pool of at most as many workers as cores, and
// installs a fresh channel in `App::ocr_rx`. Returns at once: pages are
// rendered (or the image decoded) by the worker just before recognition.
void spawn_ocr(App& app, toolkit::Ui& ui, std::vector<std::uint32_t> pages, std::vector<std::uint32_t> embedded);

// What every job of one run recognises with: copies taken when the run starts.
struct JobSettings {
    std::shared_ptr<const OcrEngine> engine;
    RecognizeOptions options;
    PreprocessOptions preprocess;
    std::optional<std::filesystem::path> exe;       // handed to pre-processing
    std::optional<std::filesystem::path> tessdata;  // handed to pre-processing
    bool multi_pass = false;
    bool drop_garbage = false;
    float line_drop_threshold = 0.0f;
};

// The page job: pre-processes `image` (the page as displayed), recognises
// it and returns PageDone (boxes in pixels of `image`) or PageFailed.
OcrMsg spawn_one(std::uint32_t page, RgbaImage image, const JobSettings& settings);
// The region job: each rectangle (pixels of `image`) is mapped onto the
// pre-processed page, clamped, cut and recognised; the merged result has
// engine "tesseract-roi" and boxes in pixels of `image`. PageDone, or
// PageFailed when recognition panicked.
OcrMsg spawn_one_roi(std::uint32_t page, RgbaImage image, std::span<const Bbox> rects, const JobSettings& settings);
// The embedded-image job: EmbeddedDone or EmbeddedFailed.
OcrMsg spawn_one_embedded(std::uint32_t index, RgbaImage image, const JobSettings& settings);

// Recognises with page-segmentation modes 3, 6, 11 and 12 and keeps the
// result of the highest sqrt(lines) * mean confidence (the earlier mode on
// a tie). Error "multi-pass voting: every PSM failed" when no pass succeeds.
// `psm`, when given, receives the mode of the kept result.
inline constexpr std::uint32_t kMultipassModes[] = {3, 6, 11, 12};
Result<OcrPageResult> run_multipass(const OcrEngine& engine, const RgbaImage& image, const RecognizeOptions& options,
                                    std::uint32_t* psm = nullptr);
// The same rule over results already made, in mode order 3, 6, 11, 12;
// `chosen`, when given, receives the position of the kept pass.
Result<OcrPageResult> pick_multipass(std::vector<Result<OcrPageResult>> passes, std::size_t* chosen = nullptr);

// Removes the lines below `threshold` (when it is above 0) and, with
// `drop_garbage`, the lines that look like garbage; rebuilds plain_text
// from the remaining lines when any went. Returns how many were removed.
std::uint32_t apply_line_drop(OcrPageResult& result, bool drop_garbage, float threshold);

// Whether a line's text looks like recognition noise.
bool looks_like_garbage(std::string_view text);

// Decodes PNG, JPEG, TIFF, BMP or GIF bytes to 8-bit RGBA. Error "load
// image: {}" with the decoder's message (the innermost message of the chain).
Result<RgbaImage> load_image_from_bytes(std::span<const std::uint8_t> bytes);
// Whether the leading bytes name a format load_image_from_bytes decodes.
bool known_image_format(std::span<const std::uint8_t> bytes);

// How pre-processing changed an image's geometry: a clockwise quarter turn,
// then a resize to the output size, then a turn by the deskew angle about
// the centre (positive: clockwise as displayed).
struct PageGeometry {
    std::uint32_t width = 0;   // the image as displayed
    std::uint32_t height = 0;
    std::int32_t quarter_turn = 0;  // 0, 90, 180 or 270
    std::uint32_t out_width = 0;    // the pre-processed image
    std::uint32_t out_height = 0;
    float deskew_degrees = 0.0f;

    static PageGeometry of(std::uint32_t width, std::uint32_t height, const PreprocessResult& result);
    // A rectangle of the displayed image on the pre-processed one: the
    // bounding box of its mapped corners, clipped to the output.
    Bbox to_processed(const Bbox& box) const;
    // A rectangle of the pre-processed image on the displayed one.
    Bbox to_displayed(const Bbox& box) const;
};

// Maps every line and word box of `result` from the pre-processed image to
// the displayed one.
void map_boxes_to_displayed(OcrPageResult& result, const PageGeometry& geometry);

}  // namespace view_single
