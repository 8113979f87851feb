#pragma once
// Image encoding and decoding through established libraries only.

#include <cstdint>
#include <filesystem>
#include <span>

#include "app/core/engine.hpp"
#include "base/error.hpp"

namespace image_io {

// Writes 8-bit grey (1 byte per pixel), RGB (3) or RGBA (4) pixels as
// a PNG file through libpng. `compression` is zlib's level 0 to 9. The file
// must already exist (it is opened for writing without O_CREAT and truncated),
// so temporary files keep the exclusive creation of their reserver.
Result<void> write_png_existing(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                uint32_t channels, std::span<const uint8_t> pixels, int compression = 1);

// PNG bytes in memory.
Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, uint32_t channels,
                                        std::span<const uint8_t> pixels, int compression = 1);

// What a decoder reports of an image it has decoded whole.
struct DecodedInfo {
    uint32_t width = 0;
    uint32_t height = 0;
    bool colour = false;            // colour samples (RGB or converted to it); false for grey
    bool alpha = false;             // an alpha channel beside the colour or grey samples
    uint32_t bits_per_channel = 8;  // 8, 16 or 32 as the decoder delivers them
    bool floating = false;          // IEEE float samples
};

// Decodes every pixel of a PNG (libpng), JPEG (libjpeg-turbo), TIFF (libtiff),
// BMP or GIF (GdkPixbuf), the format recognised from the leading bytes, and
// reports the decoded layout. Rows are decoded one at a time and dropped, so
// memory stays near one row (one strip or tile for TIFF). Prints nothing.
//
// Both decoders refuse, before they allocate for it, an image of more than
// 2^28 pixels or one the bytes present cannot hold at the format's best
// compression; and damaged or missing data fails rather than being filled in.
// What they allocate for the image is taken from one budget shared by every
// decode of the process (a decode waits for its share).
Result<DecodedInfo> decode_info(std::span<const uint8_t> bytes);

// Whether the leading bytes name one of the formats above.
bool known_format(std::span<const uint8_t> bytes);

// The whole image as 8-bit RGBA (grey, palette, 16-bit and CMYK converted;
// at most 2^28 pixels). Errors name the format: "png: ...", "jpeg: ...",
// "tiff: ...", "bmp: ...", "gif: ...", or "unknown image format".
Result<RgbaImage> decode_rgba(std::span<const uint8_t> bytes);

}  // namespace image_io
