// The engine's input: the image flattened over white and written as an uncompressed TIFF, or the image's own file
// when the engine reads it to the same pixels.

#include "app/core/tesseract_input.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/fd.hpp"
#include "base/pixel_buffer.hpp"
#include "base/text_util.hpp"

namespace tesseract_subprocess {

std::vector<uint8_t> flatten_on_white(std::span<const uint8_t> rgba) {
    // Trailing bytes that do not make a whole pixel are ignored. The integer formula never exceeds
    // 255, because c * a / 255 is at most a. For example, c = 0 and a = 128 give 127, and c = 255
    // and a = 128 give 255. Alpha 0 gives white, and alpha 255 keeps c.
    const size_t n = rgba.size() / 4;
    std::vector<uint8_t> rgb;
    pixel_buffer::resize(rgb, n * 3);
    const uint8_t* s = rgba.data();
    uint8_t* d = rgb.data();
    for (size_t i = 0; i < n; ++i, s += 4, d += 3) {
        const unsigned a = s[3];
        d[0] = static_cast<uint8_t>(s[0] * a / 255 + 255 - a);
        d[1] = static_cast<uint8_t>(s[1] * a / 255 + 255 - a);
        d[2] = static_cast<uint8_t>(s[2] * a / 255 + 255 - a);
    }
    return rgb;
}

FlatImage flatten_for_engine(std::span<const uint8_t> rgba) {
    const size_t n = rgba.size() / 4;
    FlatImage out;
    out.channels = 1;
    pixel_buffer::resize(out.pixels, n);
    const uint8_t* s = rgba.data();
    size_t i = 0;
    // On the first coloured pixel the loop breaks before `s` advances, so both `i` and `s` still
    // point at that pixel for the RGB pass below. Each pixel is flattened only once.
    for (; i < n; ++i, s += 4) {
        const unsigned a = s[3];
        const auto r = static_cast<uint8_t>(s[0] * a / 255 + 255 - a);
        const auto g = static_cast<uint8_t>(s[1] * a / 255 + 255 - a);
        const auto b = static_cast<uint8_t>(s[2] * a / 255 + 255 - a);
        if (r != g || g != b) break;
        out.pixels[i] = r;
    }
    if (i == n) return out;
    // A coloured pixel: the grey prefix is widened and the rest flattened as RGB.
    std::vector<uint8_t> rgb;
    pixel_buffer::resize(rgb, n * 3);
    // Each grey byte is the common value of that pixel's three flattened channels, so widening it
    // matches what the RGB flattening would have produced.
    for (size_t k = 0; k < i; ++k) rgb[k * 3] = rgb[k * 3 + 1] = rgb[k * 3 + 2] = out.pixels[k];
    uint8_t* d = rgb.data() + i * 3;
    for (; i < n; ++i, s += 4, d += 3) {
        const unsigned a = s[3];
        d[0] = static_cast<uint8_t>(s[0] * a / 255 + 255 - a);
        d[1] = static_cast<uint8_t>(s[1] * a / 255 + 255 - a);
        d[2] = static_cast<uint8_t>(s[2] * a / 255 + 255 - a);
    }
    out.pixels = std::move(rgb);
    out.channels = 3;
    return out;
}

namespace {

bool write_all(int fd, const uint8_t* data, size_t size) {
    // The error is copied into errno so callers can read it there, as they do after `open`.
    const io::Transfer t = io::write_all(fd, data, size);
    if (t.error) errno = t.error;
    return t.error == 0;
}

std::vector<uint8_t> tiff_header(uint32_t width, uint32_t height, uint32_t channels) {
    // Little-endian: the header, one directory of ten entries, the three
    // bits-per-sample values of an RGB image, then the pixels.
    std::vector<uint8_t> h;
    const auto u16 = [&](uint32_t v) {
        h.push_back(static_cast<uint8_t>(v));
        h.push_back(static_cast<uint8_t>(v >> 8));
    };
    const auto u32 = [&](uint32_t v) {
        u16(v & 0xFFFF);
        u16(v >> 16);
    };
    constexpr uint32_t kEntries = 10;
    // The offsets are 8 header bytes, a 2-byte entry count, ten 12-byte entries and a 4-byte
    // next-directory offset of 0, which gives 134. An RGB image keeps its three bits-per-sample
    // values at 134 and its pixels at 140, while a grey image has its pixels at 134.
    constexpr uint32_t kDirEnd = 8 + 2 + kEntries * 12 + 4;
    const uint32_t bits_at = kDirEnd;
    const uint32_t pixels_at = kDirEnd + (channels == 3 ? 6 : 0);
    const uint32_t bytes = width * height * channels;
    // The byte order is "II", then 42, then the offset 8 of the only directory.
    h.insert(h.end(), {'I', 'I', 42, 0});
    u32(8);
    u16(kEntries);
    const auto entry = [&](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
        u16(tag);
        u16(type);
        u32(count);
        // A single SHORT value is stored in the first two bytes of the 4-byte field and padded.
        // The three RGB bits-per-sample SHORTs take six bytes and do not fit, so the field holds
        // their offset instead.
        if (type == 3 && count == 1) {
            u16(value);
            u16(0);
        } else {
            u32(value);
        }
    };
    constexpr uint32_t kShort = 3, kLong = 4;
    // The entries go in ascending tag order, as TIFF readers expect. The whole image is one strip,
    // so RowsPerStrip equals the height.
    entry(256, kLong, 1, width);                                     // ImageWidth
    entry(257, kLong, 1, height);                                    // ImageLength
    if (channels == 3) entry(258, kShort, 3, bits_at);               // BitsPerSample
    else entry(258, kShort, 1, 8);
    entry(259, kShort, 1, 1);                                        // Compression: none
    entry(262, kShort, 1, channels == 3 ? 2 : 1);                    // RGB, or BlackIsZero
    entry(273, kLong, 1, pixels_at);                                 // StripOffsets
    entry(277, kShort, 1, channels);                                 // SamplesPerPixel
    entry(278, kLong, 1, height);                                    // RowsPerStrip
    entry(279, kLong, 1, bytes);                                     // StripByteCounts
    entry(284, kShort, 1, 1);                                        // PlanarConfiguration: chunky
    u32(0);
    if (channels == 3) {
        u16(8);
        u16(8);
        u16(8);
    }
    return h;
}

}  // namespace

Result<void> write_engine_input(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                const FlatImage& flat) {
    // The limit keeps the header plus pixels within 32-bit offsets and a LONG byte count, with
    // room left for the 140-byte header.
    if (flat.pixels.size() > std::numeric_limits<uint32_t>::max() - 4096)
        return fail(Error::Kind::refused, "image too large for the engine");
    const std::vector<uint8_t> header = tiff_header(width, height, flat.channels);
    // Without O_CREAT the file must already exist, and a symbolic link at `path` makes the open
    // fail.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, fmt::format("open {}", text_util::display(path)));
    const bool ok = write_all(fd, header.data(), header.size()) && write_all(fd, flat.pixels.data(), flat.pixels.size());
    // The write's errno is saved before `close` can change it. A write error takes precedence over
    // a close error, which is reported only when the writes succeeded.
    const int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) return fail_errno(errno, fmt::format("write {}", text_util::display(path)));
    if (!ok) return fail_errno(err, fmt::format("write {}", text_util::display(path)));
    return {};
}

namespace {

// The colour components of a Huffman-coded JPEG, from its frame header.
std::optional<unsigned> jpeg_components(std::span<const uint8_t> b) {
    // The walk starts at the start-of-image marker and skips 0xFF fill bytes. Each segment's
    // length counts its own two bytes, so the next marker sits at i + 2 + len.
    if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
    size_t i = 2;
    while (i + 4 <= b.size()) {
        if (b[i] != 0xFF) return std::nullopt;
        const uint8_t m = b[i + 1];
        if (m == 0xFF) {
            ++i;
            continue;
        }
        const size_t len = size_t(b[i + 2]) << 8 | b[i + 3];
        // Only the baseline, extended and progressive Huffman frames are accepted. Their component
        // count is the byte at i + 9: marker, length, precision, height, width, count.
        if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
            if (i + 10 > b.size() || len < 8) return std::nullopt;
            return b[i + 9];
        }
        // Markers 0xC3 through 0xCF, start of scan and end of image, when met before an accepted
        // frame header, all give nullopt.
        if ((m >= 0xC3 && m <= 0xCF) || m == 0xDA || m == 0xD9) return std::nullopt;
        i += 2 + len;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> engine_reads_as_is(const RgbaImage& image) {
    if (!image.encoded) return std::nullopt;
    const std::span<const uint8_t> b(image.encoded->bytes);
    bool grey = true;
    // The scan returns early on the first pixel that is not fully opaque. Once every pixel is
    // opaque, flattening changes nothing, so this grey test matches the choice flatten_for_engine
    // would make.
    for (size_t i = 0; i + 3 < image.data.size(); i += 4) {
        if (image.data[i + 3] != 255) return std::nullopt;
        grey = grey && image.data[i] == image.data[i + 1] && image.data[i + 1] == image.data[i + 2];
    }
    // The form the run would write: grey when every pixel is grey.
    const uint32_t channels = grey ? 1 : 3;
    std::optional<std::string> suffix;
    if (const auto comps = jpeg_components(b)) {
        if ((*comps == 1 && channels == 1) || (*comps == 3 && channels == 3)) suffix = ".jpg";
    } else if (b.size() > 26 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0 &&
               std::memcmp(b.data() + 12, "IHDR", 4) == 0 && b[24] == 8) {
        if ((b[25] == 0 && channels == 1) || (b[25] == 2 && channels == 3)) suffix = ".png";
    }
    // The digest is computed last, only after the cheaper checks pass, and it rejects pixels that
    // were changed after decoding.
    if (!suffix || engine::pixels_digest(image.data) != image.encoded->pixels_digest) return std::nullopt;
    return suffix;
}

// The file must already exist, and a link is refused, as in write_engine_input, but there is no
// size limit here.
Result<void> write_bytes(const std::filesystem::path& path, std::span<const uint8_t> bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, fmt::format("open {}", text_util::display(path)));
    const bool ok = write_all(fd, bytes.data(), bytes.size());
    const int err = ok ? 0 : errno;
    if (::close(fd) != 0 && ok) return fail_errno(errno, fmt::format("write {}", text_util::display(path)));
    if (!ok) return fail_errno(err, fmt::format("write {}", text_util::display(path)));
    return {};
}

std::string_view input_form(std::string_view suffix) {
    if (suffix == ".jpg") return "JPEG";
    if (suffix == ".png") return "PNG";
    // Every other suffix, ".tif" included, gives "TIFF". The result is only used in error context
    // text.
    return "TIFF";
}

}  // namespace tesseract_subprocess
