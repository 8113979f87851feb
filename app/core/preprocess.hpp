#pragma once
// Page image pre-processing before recognition: orientation through the
// engine's orientation detection, upscaling, deskewing and binarisation.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "app/core/engine.hpp"

struct PreprocessOptions {
    float upscale_factor = 2.0f;  // clamped to 1.0 .. 4.0
    bool upscale = false;
    bool binarize = false;
    bool deskew = false;
    bool auto_rotate = false;
};

struct PreprocessResult {
    RgbaImage image;
    int32_t auto_rotate_degrees = 0;    // engine's orientation, 0 .. 359
    float upscale_factor_applied = 0;   // clamped factor when enlarged
    float deskew_degrees_applied = 0;   // positive: content turned clockwise
    bool binarized = false;
};

namespace preprocess {

// Runs the steps that `options` switches on, in the order orientation,
// upscaling, deskewing, binarisation. Never fails: a step that cannot be
// done leaves the image as it was and reports 0. `tesseract` is the engine
// executable and `tessdata` the engine's own model folder; orientation is
// skipped when either is absent or empty. Blocks while the engine runs.
PreprocessResult run(RgbaImage image, const PreprocessOptions& options,
                     const std::optional<std::filesystem::path>& tesseract,
                     const std::optional<std::filesystem::path>& tessdata);

// --- The image operations the steps are made of. ---

// One byte per pixel, rows from the top down.
struct GrayImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> data;
};

// Luminance 0.2126 R + 0.7152 G + 0.0722 B; alpha is ignored.
GrayImage luminance(const RgbaImage& image);

// Otsu's threshold: the first level with the greatest between-class value
// above 0, where the darker class holds the values up to the level. nullopt
// when no level scores above 0 (fewer than two distinct values).
std::optional<uint8_t> otsu_split(const GrayImage& gray);
// The same as a level, 0 when there is no split.
uint8_t otsu_level(const GrayImage& gray);

// Turns the content about the image centre by `radians` (positive is
// clockwise as displayed); the output has the input's size, points outside
// the input take `fill`.
GrayImage rotate_nearest(const GrayImage& image, float radians, uint8_t fill);
RgbaImage rotate_nearest(const RgbaImage& image, float radians, const uint8_t (&fill)[4]);
RgbaImage rotate_bilinear(const RgbaImage& image, float radians, const uint8_t (&fill)[4]);

// For every row of `mask` turned by `radians` with nearest-neighbour
// sampling and paper fill, the number of its pixels below 128. Exactly the
// counts of rotate_nearest(mask, radians, 255), without building it.
std::vector<uint32_t> turned_row_ink(const GrayImage& mask, float radians);

// Exact clockwise turn by 90, 180 or 270 degrees; any other value copies.
RgbaImage quarter_turn(const RgbaImage& image, int degrees_clockwise);

// Catmull-Rom cubic resampling to the given size (empty when either is 0).
RgbaImage resize_catmull_rom(const RgbaImage& image, uint32_t width, uint32_t height);

// The deskewing search over -10 .. +10 degrees in quarter degrees on an ink
// mask (0 ink, 255 paper): the angle whose turned row counts vary most, 0
// when no trial scores above 0.
float skew_search(const GrayImage& mask);

// The orientation in the engine's report: the first "Rotate:" line with a
// signed 32-bit number, normalised to 0 .. 359; 0 when there is none. The
// standard error text is read only when standard output is empty.
int32_t parse_rotate(std::string_view out, std::string_view err);

}  // namespace preprocess
