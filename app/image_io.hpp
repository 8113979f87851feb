#pragma once
// Image encoding and decoding through established libraries only.

#include <cstdint>
#include <filesystem>
#include <span>

#include "error.hpp"

namespace image_io {

// Writes 8-bit RGB (3 bytes per pixel) or RGBA (4 bytes per pixel) pixels as
// a PNG file through libpng. `compression` is zlib's level 0 to 9. The file
// must already exist (it is opened for writing without O_CREAT and truncated),
// so temporary files keep the exclusive creation of their reserver.
Result<void> write_png_existing(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                uint32_t channels, std::span<const uint8_t> pixels, int compression = 1);

// PNG bytes in memory.
Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, uint32_t channels,
                                        std::span<const uint8_t> pixels, int compression = 1);

}  // namespace image_io
