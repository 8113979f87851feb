// TIFF through libtiff: the size check after the directory, and the two decoders.

#include <bit>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <tiffio.h>

#include "app/core/image_format.hpp"

namespace image_io::formats {

namespace {

// A read cursor over bytes the caller keeps; libtiff gets a pointer to it as the client handle. A
// seek may move pos past size, after which every read returns 0.
struct TiffMemory {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos = 0;
};

// Copies at most what is left after pos: a request for 100 bytes at pos 90 of 120 gives 30 and
// leaves pos at 120. A non-positive count or a cursor at or past the end gives 0, which libtiff
// takes as end of data.
tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<TiffMemory*>(h);
    if (n <= 0 || m->pos >= m->size) return 0;
    const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(n), m->size - m->pos);
    std::memcpy(buf, m->data + m->pos, k);
    m->pos += k;
    return static_cast<tmsize_t>(k);
}
// Writes always fail; the file is only opened with mode "r".
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
// Positions from the start, the cursor or the end. An unknown whence, or a sum that would pass
// UINT64_MAX, returns -1 and leaves pos where it was; offsets beyond size are accepted.
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<TiffMemory*>(h);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = m->pos;
    else if (whence == SEEK_END) base = m->size;
    else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
    if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
    m->pos = base + off;
    return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->size; }
// Offers libtiff the whole buffer as if it were mapped. Unmap has nothing to release, since the
// bytes stay with the caller.
int tiff_map(thandle_t h, void** base, toff_t* size) {
    auto* m = static_cast<TiffMemory*>(h);
    *base = const_cast<uint8_t*>(m->data);
    *size = m->size;
    return 1;
}
void tiff_unmap(thandle_t, void*, toff_t) {}
// Warning handler: it accepts every message and drops it.
int tiff_silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Only the most recent error is kept, because each new message overwrites the one before.
struct TiffErrors {
    std::string last;
};
// Formats into a fixed 512-byte buffer, so a longer message is cut short. `user` is the TiffErrors
// that TiffFile registered.
int tiff_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    static_cast<TiffErrors*>(user)->last = buf;
    return 1;
}

// After the directory: the pixel limit, and the data the compression needs
// at the least (CCITT fax codes a blank row in one bit whatever its width).
std::optional<std::string> tiff_implausible(TIFF* tif, size_t present) {
    uint32_t w = 0, h = 0;
    uint16_t spp = 1, bps = 1, compression = COMPRESSION_NONE;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h) || w == 0 || h == 0)
        return "no image size";
    // The product is taken in 64 bits, so a width and height near UINT32_MAX cannot wrap before
    // the comparison.
    if (uint64_t(w) * h > kMaxPixels) return fmt::format("image of {} x {} pixels is too large", w, h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    // Uncompressed byte count, with each row padded to whole bytes and zero samples or bits
    // counted as 1. 100 pixels of 3 samples at 8 bits give 300 bytes a row, and 10 one-bit pixels
    // give 2; the row size is then multiplied by h.
    const uint64_t raw = ceil_div(uint64_t(w) * std::max<uint16_t>(spp, 1) * std::max<uint16_t>(bps, 1), 8) * h;
    bool ok = true;
    // Each compression passes its own factor to can_hold. The fax codes measure against the row
    // count h and JPEG against the pixel count instead of raw. A scheme not listed gets the
    // largest factor.
    switch (compression) {
        case COMPRESSION_NONE: ok = can_hold(present, raw, 1); break;
        case COMPRESSION_PACKBITS: ok = can_hold(present, raw, 64); break;
        case COMPRESSION_LZW: ok = can_hold(present, raw, 4096); break;
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE: ok = can_hold(present, raw, 1032); break;
        case COMPRESSION_CCITTRLE:
        case COMPRESSION_CCITTRLEW:
        case COMPRESSION_CCITTFAX3:
        case COMPRESSION_CCITTFAX4: ok = can_hold(present, h, 8); break;
        case COMPRESSION_OJPEG:
        case COMPRESSION_JPEG: ok = can_hold(present, uint64_t(w) * h, 8192); break;
        default: ok = can_hold(present, raw, 65536); break;
    }
    if (!ok) return fmt::format("{} bytes cannot hold an image of {} x {} pixels", present, w, h);
    return std::nullopt;
}

// Largest strip or tile held at once.
constexpr uint64_t kMaxTiffChunk = 256ull << 20;

// Bytes opened read-only, errors kept and warnings dropped; closed with it.
// `tif` is null when libtiff refuses them, `no_memory` when the options
// could not be allocated.
struct TiffFile {
    // Declared before tif so it is built first. libtiff is handed &mem and &errors, so the object
    // must stay at one address; that is why copying is deleted below, which also removes the
    // implicit moves.
    TiffMemory mem;
    TiffErrors errors;
    TIFF* tif = nullptr;
    bool no_memory = false;

    explicit TiffFile(Bytes bytes) : mem{bytes.data(), bytes.size()} {
        TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
        if (!opts) {
            no_memory = true;
            return;
        }
        // Errors are routed to this object's TiffErrors, and warnings to tiff_silent, which
        // discards them.
        TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &errors);
        TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_silent, nullptr);
        tif = TIFFClientOpenExt("memory", "r", &mem, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                tiff_map, tiff_unmap, opts);
        // The options are needed only during the open and are freed whether or not it succeeded.
        TIFFOpenOptionsFree(opts);
    }
    TiffFile(const TiffFile&) = delete;
    TiffFile& operator=(const TiffFile&) = delete;
    // The destructor body runs before members are destroyed, so tif is closed while mem and errors
    // still exist.
    ~TiffFile() {
        if (tif) TIFFClose(tif);
    }
};

}  // namespace

// Accepts classic TIFF (42) and BigTIFF (43), each in little-endian "II" or big-endian "MM" byte
// order.
bool tiff_sniff(Bytes b) {
    return starts_with(b, {'I', 'I', 42, 0}) || starts_with(b, {'M', 'M', 0, 42}) || starts_with(b, {'I', 'I', 43, 0}) ||
           starts_with(b, {'M', 'M', 0, 43});
}

// Opens the bytes and runs the size check. It then decodes every strip or tile into one reused
// buffer, so damaged data fails here. Finally it derives colour, alpha, float and depth from the
// tags.
Result<DecodedInfo> tiff_info(Bytes bytes) {
    TiffFile file(bytes);
    if (file.no_memory) return fail("tiff decoder: out of memory");
    TIFF* tif = file.tif;
    TiffErrors& errors = file.errors;
    if (!tif) return fail("tiff decoder: not a readable TIFF");

    if (auto why = tiff_implausible(tif, bytes.size())) return fail("tiff decoder: {}", *why);
    uint32_t width = 0, height = 0;
    uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, photometric = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
        width == 0 || height == 0)
        return fail("tiff decoder: no image size");
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    // Uses the return value and not a default, so an absent tag can be told from a present one.
    const bool has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
    uint16_t extra_count = 0;
    uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    // spp is defaulted to 1 when the tag is absent, so this catches only a tag set explicitly to
    // 0.
    if (spp == 0) return fail("tiff decoder: no samples");

    // Decode every strip or tile.
    const bool tiled = TIFFIsTiled(tif) != 0;
    const uint64_t chunk = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    // A size of zero, or one above kMaxTiffChunk (256 MiB), fails before the buffer is allocated.
    if (chunk == 0 || chunk > kMaxTiffChunk) return fail("tiff decoder: strip or tile too large");
    const Reservation held(ceil_div(chunk, 4));
    std::vector<uint8_t> buf(chunk);
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (count == 0) return fail("tiff decoder: no image data");
    // Cleared so that only errors raised while decoding count. Any message then fails the image,
    // even when the read returned a byte count.
    errors.last.clear();
    for (uint32_t i = 0; i < count; ++i) {
        const tmsize_t got = tiled ? TIFFReadEncodedTile(tif, i, buf.data(), static_cast<tmsize_t>(chunk))
                                   : TIFFReadEncodedStrip(tif, i, buf.data(), static_cast<tmsize_t>(chunk));
        if (got < 0 || !errors.last.empty())
            return fail("tiff decoder: {}", errors.last.empty() ? "unreadable image data" : errors.last);
    }

    DecodedInfo out;
    out.width = width;
    out.height = height;
    bool grey;
    if (has_photometric)
        grey = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
    else
        grey = spp - std::min<uint16_t>(extra_count, spp) < 3;
    const bool palette = has_photometric && photometric == PHOTOMETRIC_PALETTE;
    out.colour = !grey;
    // Colour samples expected: 1 for grey or palette, 4 for separated, 3 otherwise. So RGB with
    // spp 4 and no extra-sample tag still counts as having alpha.
    const uint16_t base = grey || palette ? 1 : (photometric == PHOTOMETRIC_SEPARATED ? 4 : 3);
    out.alpha = extra_count > 0 || (!palette && spp > base && (grey || photometric == PHOTOMETRIC_RGB));
    out.floating = format == SAMPLEFORMAT_IEEEFP;
    // Palette images and depths below 8 are reported as 8 bits: a 1-bit bilevel image gives 8, a
    // 16-bit image gives 16.
    out.bits_per_channel = (palette || bps < 8) ? 8 : bps;
    return out;
}

// Decodes the whole image through libtiff's RGBA reader into a w by h buffer, with the top row
// first.
Result<RgbaImage> tiff_rgba(Bytes bytes) {
    TiffFile file(bytes);
    if (file.no_memory) return fail("tiff: out of memory");
    TIFF* tif = file.tif;
    TiffErrors& errors = file.errors;
    if (!tif) return fail("tiff: {}", errors.last.empty() ? "not a readable TIFF" : errors.last);
    if (auto why = tiff_implausible(tif, bytes.size())) return fail("tiff: {}", *why);
    std::uint32_t w = 0, h = 0;
    // The results are not checked here because tiff_implausible has just passed, and it passes
    // only after both fields were read and found non-zero.
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    const Reservation held(std::uint64_t(w) * h);
    auto img = sized(w, h);
    // A failed result from sized is returned as it is.
    if (!img) return img;
    errors.last.clear();
    // ABGR packed words as the host stores them: R, G, B, A bytes on little-endian.
    static_assert(std::endian::native == std::endian::little);
    // Stop at the first damaged strip or tile, and fail on any error the
    // decoder reported on the way, rather than keep what it filled in.
    if (!TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<std::uint32_t*>(img->data.data()), ORIENTATION_TOPLEFT,
                                   1) ||
        !errors.last.empty())
        return fail("tiff: {}", errors.last.empty() ? "unreadable image data" : errors.last);
    return img;
}

}  // namespace image_io::formats
