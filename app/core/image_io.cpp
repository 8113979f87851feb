// The table of image formats, and the decoding and recognition that dispatch over it.

#include "app/core/image_io.hpp"

#include <new>

#include "app/core/image_format.hpp"

namespace image_io {

namespace {

// One row a format: how its leading bytes look, why its declared size cannot
// be decoded (checked before the decoder runs; none where the decoder checks
// after the header), and its two whole-image decoders.
struct Format {
    const char* name;
    bool (*sniff)(formats::Bytes);
    std::optional<std::string> (*implausible)(formats::Bytes);
    Result<DecodedInfo> (*info)(formats::Bytes);
    Result<RgbaImage> (*rgba)(formats::Bytes);
};

// In the order the leading bytes are tried.
constexpr Format kFormats[] = {
    {"png", formats::png_sniff, formats::png_implausible, formats::png_info, formats::png_rgba},
    {"jpeg", formats::jpeg_sniff, nullptr, formats::jpeg_info, formats::jpeg_rgba},
    {"tiff", formats::tiff_sniff, nullptr, formats::tiff_info, formats::tiff_rgba},
    {"bmp", formats::bmp_sniff, formats::bmp_implausible, formats::bmp_info, formats::bmp_rgba},
    {"gif", formats::gif_sniff, formats::gif_implausible, formats::gif_info, formats::gif_rgba},
};

const Format* format_of(formats::Bytes b) {
    for (const Format& f : kFormats)
        if (f.sniff(b)) return &f;
    return nullptr;
}

}  // namespace

Result<DecodedInfo> decode_info(std::span<const uint8_t> bytes) {
    const Format* format = format_of(bytes);
    if (!format) return fail("unknown image format");
    try {
        if (format->implausible)
            if (auto why = format->implausible(bytes)) return fail("{} decoder: {}", format->name, *why);
        return format->info(bytes);
    } catch (const std::bad_alloc&) {
        return fail("image decoder: out of memory");
    }
}

bool known_format(std::span<const uint8_t> bytes) { return format_of(bytes) != nullptr; }

Result<RgbaImage> decode_rgba(std::span<const uint8_t> bytes) {
    const Format* format = format_of(bytes);
    if (!format) return fail("unknown image format");
    try {
        if (format->implausible)
            if (auto why = format->implausible(bytes)) return fail("{}: {}", format->name, *why);
        return format->rgba(bytes);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
}

}  // namespace image_io
