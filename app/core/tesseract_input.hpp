#pragma once
// The engine's input: the image flattened over white and written as an uncompressed TIFF, or the image's own file
// when the engine reads it to the same pixels.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/engine.hpp"
#include "base/error.hpp"

namespace tesseract_subprocess {

// The image over white as 8-bit RGB: c * a / 255 + 255 - a per channel.
std::vector<uint8_t> flatten_on_white(std::span<const uint8_t> rgba);

// The same flattening for the engine's input: one grey byte per pixel when
// every flattened pixel has red = green = blue (the engine sees the same
// luminance and reads grey much faster), else three bytes per pixel.
struct FlatImage {
    std::vector<uint8_t> pixels;
    uint32_t channels = 3;
};
FlatImage flatten_for_engine(std::span<const uint8_t> rgba);

// The file suffix under which the engine is handed the image's own file,
// when it reads that file to exactly the pixels the run would write: the
// pixels are still those decoded, none is transparent, and the file is a
// JPEG or an 8-bit PNG without palette or alpha whose grey or colour form
// matches the pixels (libjpeg-turbo and libpng decode it on both sides).
std::optional<std::string> engine_reads_as_is(const RgbaImage& image);

// Writes `flat` as an uncompressed TIFF into the existing file `path`
// (truncated; a symbolic link is not followed).
Result<void> write_engine_input(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                const FlatImage& flat);

// Writes `bytes` into the existing file `path` the same way.
Result<void> write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes);

// The form of the file handed to the engine, by its suffix: "JPEG", "PNG", else "TIFF".
std::string_view input_form(std::string_view suffix);

}  // namespace tesseract_subprocess
