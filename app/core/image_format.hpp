#pragma once
// What the image format decoders share: the limits, the memory budget, byte readers, and each format's entry points.

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/core/image_io.hpp"

namespace image_io::formats {

// Largest image decoded at all, in pixels.
constexpr uint64_t kMaxPixels = 1ull << 28;

// A share of the memory of all decodes running at once, in units of one RGBA
// pixel (4 bytes), held for the length of one decode. Taking it waits until
// the share is free; one larger than the whole budget waits for all of it.
class Reservation {
public:
    Reservation() = default;
    explicit Reservation(uint64_t units);
    Reservation(Reservation&& o) noexcept : units_(std::exchange(o.units_, 0)) {}
    Reservation& operator=(Reservation&& o) noexcept;
    ~Reservation();

private:
    uint64_t units_ = 0;
};

inline bool starts_with(std::span<const uint8_t> b, std::initializer_list<uint8_t> magic) {
    if (b.size() < magic.size()) return false;
    size_t i = 0;
    for (uint8_t m : magic)
        if (b[i++] != m) return false;
    return true;
}

inline bool resize_nothrow(std::vector<uint8_t>& v, size_t n) {
    try {
        v.resize(n);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

inline uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b + (a % b != 0); }

inline uint32_t le16(std::span<const uint8_t> b, size_t at) { return b[at] | (uint32_t(b[at + 1]) << 8); }
inline uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return b[at] | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
inline uint32_t be32(std::span<const uint8_t> b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Whether `present` bytes can hold `needed` bytes of data that its coding
// shrinks at most `ratio` times: what the declared size asks of the file.
inline bool can_hold(uint64_t present, uint64_t needed, uint64_t ratio) {
    return ceil_div(needed, ratio) <= present;
}

// An RGBA image of w x h pixels, zeroed; refuses none and too many pixels.
Result<RgbaImage> sized(uint32_t w, uint32_t h);

// Each format's entry points. `sniff` looks at the leading bytes only;
// `implausible` (where a format has one) says why the declared size cannot
// be decoded, before the decoder allocates for it; `info` and `rgba` decode
// the whole image.
using Bytes = std::span<const uint8_t>;

bool png_sniff(Bytes b);
std::optional<std::string> png_implausible(Bytes b);
Result<DecodedInfo> png_info(Bytes b);
Result<RgbaImage> png_rgba(Bytes b);

bool jpeg_sniff(Bytes b);
Result<DecodedInfo> jpeg_info(Bytes b);
Result<RgbaImage> jpeg_rgba(Bytes b);

bool tiff_sniff(Bytes b);
Result<DecodedInfo> tiff_info(Bytes b);
Result<RgbaImage> tiff_rgba(Bytes b);

bool bmp_sniff(Bytes b);
std::optional<std::string> bmp_implausible(Bytes b);
Result<DecodedInfo> bmp_info(Bytes b);
Result<RgbaImage> bmp_rgba(Bytes b);

bool gif_sniff(Bytes b);
std::optional<std::string> gif_implausible(Bytes b);
Result<DecodedInfo> gif_info(Bytes b);
Result<RgbaImage> gif_rgba(Bytes b);

}  // namespace image_io::formats
