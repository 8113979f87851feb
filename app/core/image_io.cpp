#include "app/core/image_io.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <csetjmp>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <cstdio>
#include <bit>
#include <cstdarg>
#include <cstring>
#include <optional>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <jerror.h>
#include <jpeglib.h>
#include <tiffio.h>

#include "base/text_util.hpp"
#include "base/pixel_buffer.hpp"

namespace image_io {

namespace {

struct PngSink {
    std::vector<uint8_t> bytes;
};

void write_to_vector(png_structp png, png_bytep data, png_size_t len) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + len);
}
void flush_nothing(png_structp) {}

void on_png_error(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }
void on_png_warning(png_structp, png_const_charp) {}

}  // namespace

Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, uint32_t channels,
                                        std::span<const uint8_t> pixels, int compression) {
    if (channels != 1 && channels != 3 && channels != 4)
        return fail("png encoder: unsupported channel count {}", channels);
    if (width == 0 || height == 0) return fail("png encoder: empty image");
    const size_t stride = static_cast<size_t>(width) * channels;
    if (pixels.size() < stride * height) return fail("png encoder: pixel buffer too small");

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    if (!png) return fail("png encoder: out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return fail("png encoder: out of memory");
    }
    PngSink sink;
    // Stored (level 0) output is the pixels plus a few bytes per row and block.
    sink.bytes.reserve(compression == 0 ? stride * height + height * 2 + stride * height / 4096 + 4096
                                        : stride * height / 4 + 1024);
    std::vector<png_const_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + stride * y;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail("png encoder failed");
    }
    png_set_write_fn(png, &sink, write_to_vector, flush_nothing);
    const int type = channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
    png_set_IHDR(png, info, width, height, 8, type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, compression);
    // Stored data gains nothing from filters; fast levels try only two.
    if (compression == 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    else if (compression == 1) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE | PNG_FILTER_SUB);
    png_write_info(png, info);
    png_write_rows(png, const_cast<png_bytepp>(rows.data()), height);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return std::move(sink.bytes);
}

Result<void> write_png_existing(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                uint32_t channels, std::span<const uint8_t> pixels, int compression) {
    auto bytes = encode_png(width, height, channels, pixels, compression);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, fmt::format("open {} for writing", text_util::display(path)));
    const uint8_t* p = bytes->data();
    size_t left = bytes->size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return fail_errno(err, fmt::format("write {}", text_util::display(path)));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return fail_errno(errno, fmt::format("close {}", text_util::display(path)));
    return {};
}

// ---- Whole-image decoding that keeps only the layout ----

namespace {

bool starts_with(std::span<const uint8_t> b, std::initializer_list<uint8_t> magic) {
    if (b.size() < magic.size()) return false;
    size_t i = 0;
    for (uint8_t m : magic)
        if (b[i++] != m) return false;
    return true;
}

bool resize_nothrow(std::vector<uint8_t>& v, size_t n) {
    try {
        v.resize(n);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Largest image decoded at all, in pixels.
constexpr uint64_t kMaxPixels = 1ull << 28;

// Memory of all decodes running at once, in units of one RGBA pixel (4
// bytes). A decode waits until its share is free; one larger than the whole
// budget waits for all of it.
constexpr uint64_t kBudgetUnits = 1ull << 29;

class PixelBudget {
public:
    uint64_t take(uint64_t units) {
        units = std::min(units, kBudgetUnits);
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return free_ >= units; });
        free_ -= units;
        return units;
    }
    void give(uint64_t units) {
        if (units == 0) return;
        {
            std::lock_guard lock(mu_);
            free_ += units;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t free_ = kBudgetUnits;
};

PixelBudget& budget() {
    static PixelBudget b;
    return b;
}

// A share of the budget, held for the length of one decode.
class Reservation {
public:
    Reservation() = default;
    explicit Reservation(uint64_t units) : units_(budget().take(units)) {}
    Reservation(Reservation&& o) noexcept : units_(std::exchange(o.units_, 0)) {}
    Reservation& operator=(Reservation&& o) noexcept {
        if (this != &o) {
            budget().give(units_);
            units_ = std::exchange(o.units_, 0);
        }
        return *this;
    }
    ~Reservation() { budget().give(units_); }

private:
    uint64_t units_ = 0;
};

uint64_t ceil_div(uint64_t a, uint64_t b) { return b == 0 ? 0 : a / b + (a % b != 0); }

uint32_t le16(std::span<const uint8_t> b, size_t at) { return b[at] | (uint32_t(b[at + 1]) << 8); }
uint32_t le32(std::span<const uint8_t> b, size_t at) {
    return b[at] | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}
uint32_t be32(std::span<const uint8_t> b, size_t at) {
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Whether `present` bytes can hold `needed` bytes of data that its coding
// shrinks at most `ratio` times: what the declared size asks of the file.
bool can_hold(uint64_t present, uint64_t needed, uint64_t ratio) { return ceil_div(needed, ratio) <= present; }

// The declared size against the pixel limit and the bytes present, before
// anything of the image's size is allocated. PNG: deflate expands at most
// 1032 times; every row starts with a filter byte.
std::optional<std::string> png_implausible(std::span<const uint8_t> b) {
    if (b.size() < 33 || be32(b, 12) != 0x49484452) return std::nullopt;  // IHDR: left to libpng
    const uint64_t w = be32(b, 16), h = be32(b, 20);
    const unsigned bits = b[24], type = b[25];
    const unsigned channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    if (w == 0 || h == 0) return std::nullopt;
    if (w * h > kMaxPixels) return fmt::format("image of {} x {} pixels is too large", w, h);
    const uint64_t raw = (ceil_div(w * channels * std::max(bits, 1u), 8) + 1) * h;
    if (!can_hold(b.size(), raw, 1032)) return fmt::format("{} bytes cannot hold an image of {} x {} pixels", b.size(), w, h);
    return std::nullopt;
}

// BMP: rows as stored when uncompressed (the last row's padding may be
// missing); run-length data needs 2 bytes to end a row or 4 to skip up to
// 255 rows.
std::optional<std::string> bmp_implausible(std::span<const uint8_t> b) {
    if (b.size() < 26) return "truncated header";
    const uint32_t offset = le32(b, 10), info = le32(b, 14);
    uint64_t w = 0, h = 0;
    uint32_t bpp = 0, compression = 0;
    if (info == 12) {
        w = le16(b, 18);
        h = le16(b, 20);
        bpp = le16(b, 24);
    } else {
        if (b.size() < 34) return "truncated header";
        const auto sw = static_cast<int32_t>(le32(b, 18)), sh = static_cast<int32_t>(le32(b, 22));
        w = sw < 0 ? 0 - static_cast<int64_t>(sw) : sw;
        h = sh < 0 ? 0 - static_cast<int64_t>(sh) : sh;
        bpp = le16(b, 28);
        compression = le32(b, 30);
    }
    if (w == 0 || h == 0) return std::nullopt;
    if (w * h > kMaxPixels) return fmt::format("image of {} x {} pixels is too large", w, h);
    // The colour table is allocated at its declared length before it is read.
    if (info >= 40 && b.size() >= 50) {
        const uint64_t colours = le32(b, 46);
        if (14 + uint64_t(info) + colours * 4 > b.size()) return fmt::format("colour table of {} entries truncated", colours);
    }
    const uint64_t data = offset < b.size() ? b.size() - offset : 0;
    if (compression == 1 || compression == 2) {
        if (!can_hold(data, h, 64)) return fmt::format("{} bytes cannot hold {} rows", data, h);
    } else if (compression == 0 || compression == 3 || compression == 6) {
        const uint64_t stride = ceil_div(w * std::max(bpp, 1u), 32) * 4;
        const uint64_t last = ceil_div(w * std::max(bpp, 1u), 8);
        if (data < stride * (h - 1) + last) return fmt::format("pixel data truncated at {} of {} bytes", data, stride * h);
    }
    return std::nullopt;
}

// GIF: the logical screen is allocated whole; LZW gives at most 4096 pixels
// per byte.
std::optional<std::string> gif_implausible(std::span<const uint8_t> b) {
    if (b.size() < 10) return "truncated header";
    const uint64_t w = le16(b, 6), h = le16(b, 8);
    if (w * h > kMaxPixels) return fmt::format("image of {} x {} pixels is too large", w, h);
    if (!can_hold(b.size(), w * h, 4096)) return fmt::format("{} bytes cannot hold an image of {} x {} pixels", b.size(), w, h);
    return std::nullopt;
}

struct PngSource {
    const uint8_t* p;
    size_t left;
};

void png_read_from_span(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (n > src->left) png_error(png, "truncated");
    std::memcpy(out, src->p, n);
    src->p += n;
    src->left -= n;
}

Result<DecodedInfo> decode_png(std::span<const uint8_t> bytes) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, on_png_error, on_png_warning);
    if (!png) return fail("png decoder: out of memory");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return fail("png decoder: out of memory");
    }
    PngSource src{bytes.data(), bytes.size()};
    // Heap-held so that nothing automatic changes between setjmp and longjmp.
    const auto row = std::make_unique<std::vector<uint8_t>>();
    DecodedInfo out;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return fail("png decoder failed");
    }
    png_set_read_fn(png, &src, png_read_from_span);
    png_read_info(png, info);
    // Palette to RGB, grey below 8 bits to 8, transparency chunk to alpha.
    png_set_expand(png);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    const int ct = png_get_color_type(png, info);
    out.colour = (ct & PNG_COLOR_MASK_COLOR) != 0;
    out.alpha = (ct & PNG_COLOR_MASK_ALPHA) != 0;
    out.bits_per_channel = png_get_bit_depth(png, info);
    if (uint64_t(out.width) * out.height > kMaxPixels) png_error(png, "too large");
    if (!resize_nothrow(*row, png_get_rowbytes(png, info))) png_error(png, "out of memory");
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < out.height; ++y) png_read_row(png, row->data(), nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

void jpeg_fail(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    c->err->format_message(c, e->message);
    longjmp(e->jump, 1);
}
void jpeg_message(j_common_ptr c, int level) {
    // Data that ends before the image does, or that cannot be decoded, is a
    // failure, not grey filler.
    if (level >= 0) return;
    switch (c->err->msg_code) {
        case JWRN_JPEG_EOF:
        case JWRN_HIT_MARKER:
        case JWRN_MUST_RESYNC:
        case JWRN_HUFF_BAD_CODE:
        case JWRN_NOT_SEQUENTIAL:
        case JWRN_BOGUS_PROGRESSION: jpeg_fail(c); break;
        default: break;
    }
}
void jpeg_quiet(j_common_ptr) {}
void jpeg_scan_limit(j_common_ptr c) {
    // Thousands of tiny progressive scans each walk the whole image.
    if (c->is_decompressor && reinterpret_cast<j_decompress_ptr>(c)->input_scan_number > 1000) jpeg_fail(c);
}

// After the header: every minimum coded unit of a Huffman-coded image takes
// at least one bit (arithmetic coding has no such floor).
std::optional<std::string> jpeg_implausible(const jpeg_decompress_struct& c, size_t present) {
    const uint64_t w = c.image_width, h = c.image_height;
    if (w * h > kMaxPixels) return fmt::format("image of {} x {} pixels is too large", w, h);
    if (c.arith_code) return std::nullopt;
    const uint64_t mcus = ceil_div(w, 8ull * std::max(c.max_h_samp_factor, 1)) *
                          ceil_div(h, 8ull * std::max(c.max_v_samp_factor, 1));
    if (!can_hold(present, mcus, 8)) return fmt::format("{} bytes cannot hold an image of {} x {} pixels", present, w, h);
    return std::nullopt;
}

// What libjpeg holds of a multi-scan image: every coefficient (2 bytes) of
// every component, in budget units.
uint64_t jpeg_coefficient_units(const jpeg_decompress_struct& c) {
    if (!jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&c))) return 0;
    return ceil_div(uint64_t(c.image_width) * c.image_height * std::max(c.num_components, 1) * 2, 4);
}

Result<DecodedInfo> decode_jpeg(std::span<const uint8_t> bytes) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    jpeg_progress_mgr progress;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_message;
    err.mgr.output_message = jpeg_quiet;
    progress.progress_monitor = jpeg_scan_limit;
    const auto row = std::make_unique<std::vector<uint8_t>>();
    const auto held = std::make_unique<Reservation>();
    const auto refused = std::make_unique<std::optional<std::string>>();
    DecodedInfo out;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        if (*refused) return fail("jpeg decoder: {}", **refused);
        return fail("jpeg decoder: {}", err.message[0] ? err.message : "failed");
    }
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &progress;
    cinfo.mem->max_memory_to_use = 1L << 30;
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return fail("jpeg decoder: no image");
    }
    if ((*refused = jpeg_implausible(cinfo, bytes.size()))) longjmp(err.jump, 1);
    *held = Reservation(jpeg_coefficient_units(cinfo));
    jpeg_start_decompress(&cinfo);
    out.width = cinfo.output_width;
    out.height = cinfo.output_height;
    // CMYK and YCCK come out as four inks: colour without alpha.
    out.colour = cinfo.out_color_space != JCS_GRAYSCALE;
    out.alpha = false;
    out.bits_per_channel = 8;
    if (!resize_nothrow(*row, static_cast<size_t>(cinfo.output_width) * cinfo.output_components))
        longjmp(err.jump, 1);
    JSAMPROW rows[1] = {row->data()};
    while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
    jpeg_destroy_decompress(&cinfo);
    return out;
}

struct TiffMemory {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos = 0;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<TiffMemory*>(h);
    if (n <= 0 || m->pos >= m->size) return 0;
    const uint64_t k = std::min<uint64_t>(static_cast<uint64_t>(n), m->size - m->pos);
    std::memcpy(buf, m->data + m->pos, k);
    m->pos += k;
    return static_cast<tmsize_t>(k);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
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
int tiff_map(thandle_t h, void** base, toff_t* size) {
    auto* m = static_cast<TiffMemory*>(h);
    *base = const_cast<uint8_t*>(m->data);
    *size = m->size;
    return 1;
}
void tiff_unmap(thandle_t, void*, toff_t) {}
int tiff_silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TiffErrors {
    std::string last;
};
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
    if (uint64_t(w) * h > kMaxPixels) return fmt::format("image of {} x {} pixels is too large", w, h);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    const uint64_t raw = ceil_div(uint64_t(w) * std::max<uint16_t>(spp, 1) * std::max<uint16_t>(bps, 1), 8) * h;
    bool ok = true;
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

Result<DecodedInfo> decode_tiff(std::span<const uint8_t> bytes) {
    TiffMemory mem{bytes.data(), bytes.size()};
    TiffErrors errors;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return fail("tiff decoder: out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &errors);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_silent, nullptr);
    TIFF* tif = TIFFClientOpenExt("memory", "r", &mem, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                  tiff_map, tiff_unmap, opts);
    TIFFOpenOptionsFree(opts);
    if (!tif) return fail("tiff decoder: not a readable TIFF");
    struct Closer {
        TIFF* t;
        ~Closer() { TIFFClose(t); }
    } closer{tif};

    if (auto why = tiff_implausible(tif, bytes.size())) return fail("tiff decoder: {}", *why);
    uint32_t width = 0, height = 0;
    uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, photometric = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) ||
        width == 0 || height == 0)
        return fail("tiff decoder: no image size");
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    const bool has_photometric = TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric) != 0;
    uint16_t extra_count = 0;
    uint16_t* extra_types = nullptr;
    TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &extra_count, &extra_types);
    if (spp == 0) return fail("tiff decoder: no samples");

    // Decode every strip or tile.
    const bool tiled = TIFFIsTiled(tif) != 0;
    const uint64_t chunk = tiled ? TIFFTileSize64(tif) : TIFFStripSize64(tif);
    if (chunk == 0 || chunk > kMaxTiffChunk) return fail("tiff decoder: strip or tile too large");
    const Reservation held(ceil_div(chunk, 4));
    std::vector<uint8_t> buf(chunk);
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    if (count == 0) return fail("tiff decoder: no image data");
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
    const uint16_t base = grey || palette ? 1 : (photometric == PHOTOMETRIC_SEPARATED ? 4 : 3);
    out.alpha = extra_count > 0 || (!palette && spp > base && (grey || photometric == PHOTOMETRIC_RGB));
    out.floating = format == SAMPLEFORMAT_IEEEFP;
    out.bits_per_channel = (palette || bps < 8) ? 8 : bps;
    return out;
}


// Told the size before GdkPixbuf allocates the image: refuses what is too
// large, else takes `per_pixel` budget units per pixel for the decode.
struct PixbufGate {
    uint64_t per_pixel = 1;
    bool refused = false;
    Reservation held;
};

void refuse_huge(GdkPixbufLoader* loader, int width, int height, gpointer user) {
    auto* gate = static_cast<PixbufGate*>(user);
    const uint64_t pixels = static_cast<uint64_t>(std::max(width, 0)) * static_cast<uint64_t>(std::max(height, 0));
    if (pixels > kMaxPixels) {
        // A size of 0 x 0 makes the loader stop before it allocates.
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        gate->refused = true;
        return;
    }
    gate->held = Reservation(pixels * gate->per_pixel);
}

Result<DecodedInfo> decode_pixbuf(std::span<const uint8_t> bytes, const char* type) {
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &err);
    if (!loader) {
        if (err) g_error_free(err);
        return fail("no {} loader", type);
    }
    PixbufGate gate;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(refuse_huge), &gate);
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) != FALSE;
    if (err) {
        g_error_free(err);
        err = nullptr;
    }
    ok = gdk_pixbuf_loader_close(loader, &err) != FALSE && ok;
    if (err) g_error_free(err);
    GdkPixbuf* pix = ok && !gate.refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    DecodedInfo out;
    if (pix) {
        out.width = static_cast<uint32_t>(gdk_pixbuf_get_width(pix));
        out.height = static_cast<uint32_t>(gdk_pixbuf_get_height(pix));
        out.colour = true;  // GdkPixbuf delivers RGB only
        out.alpha = gdk_pixbuf_get_has_alpha(pix) != FALSE;
        out.bits_per_channel = static_cast<uint32_t>(gdk_pixbuf_get_bits_per_sample(pix));
    }
    g_object_unref(loader);
    if (!pix) return fail("{} decoder failed", type);
    return out;
}

enum class Format { Png, Jpeg, Tiff, Bmp, Gif };

std::optional<Format> format_of(std::span<const uint8_t> b) {
    if (starts_with(b, {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a})) return Format::Png;
    if (starts_with(b, {0xff, 0xd8, 0xff})) return Format::Jpeg;
    if (starts_with(b, {'I', 'I', 42, 0}) || starts_with(b, {'M', 'M', 0, 42}) || starts_with(b, {'I', 'I', 43, 0}) ||
        starts_with(b, {'M', 'M', 0, 43}))
        return Format::Tiff;
    if (starts_with(b, {'B', 'M'})) return Format::Bmp;
    if (starts_with(b, {'G', 'I', 'F', '8'})) return Format::Gif;
    return std::nullopt;
}

// GdkPixbuf allocates the info header at its declared size before reading
// it; one longer than the file cannot be complete.
bool bmp_header_complete(std::span<const uint8_t> bytes) {
    if (bytes.size() < 18) return false;
    const uint64_t info = bytes[14] | (bytes[15] << 8) | (bytes[16] << 16) | (static_cast<uint64_t>(bytes[17]) << 24);
    return 14 + info <= bytes.size();
}

// ---- Whole-image decoding to 8-bit RGBA ----

Result<RgbaImage> sized(std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0) return fail("image has no pixels");
    if (std::uint64_t(w) * h > kMaxPixels) return fail("image of {} x {} pixels is too large", w, h);
    RgbaImage img;
    img.width = w;
    img.height = h;
    pixel_buffer::resize(img.data, std::size_t(w) * h * 4);
    return img;
}

Result<RgbaImage> png_rgba(std::span<const std::uint8_t> bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return fail("png: {}", image.message);
    image.format = PNG_FORMAT_RGBA;
    const Reservation held(std::uint64_t(image.width) * image.height);
    auto img = sized(image.width, image.height);
    if (!img) {
        png_image_free(&image);
        return img;
    }
    if (!png_image_finish_read(&image, nullptr, img->data.data(), 0, nullptr)) {
        std::string msg = image.message;
        png_image_free(&image);
        return fail("png: {}", msg);
    }
    return img;
}

Result<RgbaImage> jpeg_rgba(std::span<const std::uint8_t> bytes) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_message;
    err.mgr.output_message = jpeg_quiet;
    jpeg_progress_mgr progress;
    progress.progress_monitor = jpeg_scan_limit;
    // Heap-held so that nothing automatic changes between setjmp and longjmp.
    auto out = std::make_unique<Result<RgbaImage>>(fail("jpeg: no image"));
    auto row = std::make_unique<std::vector<std::uint8_t>>();
    const auto held = std::make_unique<Reservation>();
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return fail("jpeg: {}", err.message);
    }
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &progress;
    cinfo.mem->max_memory_to_use = 1L << 30;
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return fail("jpeg: no image");
    }
    if (auto why = jpeg_implausible(cinfo, bytes.size())) {
        jpeg_destroy_decompress(&cinfo);
        return fail("jpeg: {}", *why);
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    *held = Reservation(uint64_t(cinfo.image_width) * cinfo.image_height + jpeg_coefficient_units(cinfo));
    jpeg_start_decompress(&cinfo);
    *out = sized(cinfo.output_width, cinfo.output_height);
    if (!*out) {
        jpeg_destroy_decompress(&cinfo);
        return std::move(*out);
    }
    row->resize(std::size_t(cinfo.output_width) * cinfo.output_components);
    RgbaImage& img = **out;
    while (cinfo.output_scanline < cinfo.output_height) {
        const std::size_t y = cinfo.output_scanline;
        std::uint8_t* dst = img.data.data() + y * img.width * 4;
        JSAMPROW rows[1] = {cmyk ? row->data() : dst};
        jpeg_read_scanlines(&cinfo, rows, 1);
        if (!cmyk) continue;
        // Adobe stores the inks inverted: the values are the paper left.
        const bool inverted = cinfo.saw_Adobe_marker;
        for (std::size_t x = 0; x < img.width; ++x) {
            const std::uint8_t* p = row->data() + x * 4;
            unsigned c = p[0], m = p[1], ye = p[2], k = p[3];
            if (!inverted) c = 255 - c, m = 255 - m, ye = 255 - ye, k = 255 - k;
            dst[x * 4 + 0] = static_cast<std::uint8_t>(c * k / 255);
            dst[x * 4 + 1] = static_cast<std::uint8_t>(m * k / 255);
            dst[x * 4 + 2] = static_cast<std::uint8_t>(ye * k / 255);
            dst[x * 4 + 3] = 255;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return std::move(*out);
}

Result<RgbaImage> tiff_rgba(std::span<const std::uint8_t> bytes) {
    TiffMemory mem{bytes.data(), bytes.size()};
    TiffErrors errors;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return fail("tiff: out of memory");
    TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error, &errors);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_silent, nullptr);
    TIFF* tif = TIFFClientOpenExt("memory", "r", &mem, tiff_read, tiff_write, tiff_seek, tiff_close, tiff_size,
                                  tiff_map, tiff_unmap, opts);
    TIFFOpenOptionsFree(opts);
    if (!tif) return fail("tiff: {}", errors.last.empty() ? "not a readable TIFF" : errors.last);
    struct Closer {
        TIFF* t;
        ~Closer() { TIFFClose(t); }
    } closer{tif};
    if (auto why = tiff_implausible(tif, bytes.size())) return fail("tiff: {}", *why);
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    const Reservation held(std::uint64_t(w) * h);
    auto img = sized(w, h);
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

Result<RgbaImage> pixbuf_rgba(std::span<const std::uint8_t> bytes, const char* type) {
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &err);
    if (!loader) {
        if (err) g_error_free(err);
        return fail("{}: no decoder", type);
    }
    PixbufGate gate;
    gate.per_pixel = 2;  // the decoder's image and the RGBA copy
    g_signal_connect(loader, "size-prepared", G_CALLBACK(refuse_huge), &gate);
    const bool& refused = gate.refused;
    std::string message;
    bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) != FALSE;
    if (err) {
        message = err->message;
        g_error_free(err);
        err = nullptr;
    }
    ok = gdk_pixbuf_loader_close(loader, &err) != FALSE && ok;
    if (err) {
        if (message.empty()) message = err->message;
        g_error_free(err);
    }
    GdkPixbuf* pix = ok && !refused ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    Result<RgbaImage> out = fail("{}: {}", type, refused ? "image too large" : message.empty() ? "decoder failed" : message);
    if (pix && gdk_pixbuf_get_bits_per_sample(pix) == 8 && gdk_pixbuf_get_colorspace(pix) == GDK_COLORSPACE_RGB) {
        out = sized(std::uint32_t(gdk_pixbuf_get_width(pix)), std::uint32_t(gdk_pixbuf_get_height(pix)));
        if (out) {
            const int channels = gdk_pixbuf_get_n_channels(pix);
            const int stride = gdk_pixbuf_get_rowstride(pix);
            const std::uint8_t* src = gdk_pixbuf_read_pixels(pix);
            RgbaImage& img = *out;
            for (std::uint32_t y = 0; y < img.height; ++y) {
                const std::uint8_t* s = src + std::size_t(y) * stride;
                std::uint8_t* d = img.data.data() + std::size_t(y) * img.width * 4;
                for (std::uint32_t x = 0; x < img.width; ++x) {
                    d[x * 4 + 0] = s[x * channels + 0];
                    d[x * 4 + 1] = s[x * channels + 1];
                    d[x * 4 + 2] = s[x * channels + 2];
                    d[x * 4 + 3] = channels == 4 ? s[x * channels + 3] : 255;
                }
            }
        }
    }
    g_object_unref(loader);
    return out;
}

}  // namespace

Result<DecodedInfo> decode_info(std::span<const uint8_t> bytes) {
    const auto format = format_of(bytes);
    if (!format) return fail("unknown image format");
    try {
        switch (*format) {
            case Format::Png:
                if (auto why = png_implausible(bytes)) return fail("png decoder: {}", *why);
                return decode_png(bytes);
            case Format::Jpeg: return decode_jpeg(bytes);
            case Format::Tiff: return decode_tiff(bytes);
            case Format::Bmp:
                if (!bmp_header_complete(bytes)) return fail("bmp decoder: truncated header");
                if (auto why = bmp_implausible(bytes)) return fail("bmp decoder: {}", *why);
                return decode_pixbuf(bytes, "bmp");
            case Format::Gif:
                if (auto why = gif_implausible(bytes)) return fail("gif decoder: {}", *why);
                return decode_pixbuf(bytes, "gif");
        }
    } catch (const std::bad_alloc&) {
        return fail("image decoder: out of memory");
    }
    return fail("unknown image format");
}

bool known_format(std::span<const uint8_t> bytes) { return format_of(bytes).has_value(); }

Result<RgbaImage> decode_rgba(std::span<const uint8_t> bytes) {
    const auto format = format_of(bytes);
    if (!format) return fail("unknown image format");
    try {
        switch (*format) {
            case Format::Png:
                if (auto why = png_implausible(bytes)) return fail("png: {}", *why);
                return png_rgba(bytes);
            case Format::Jpeg: return jpeg_rgba(bytes);
            case Format::Tiff: return tiff_rgba(bytes);
            case Format::Bmp:
                if (!bmp_header_complete(bytes)) return fail("bmp: truncated header");
                if (auto why = bmp_implausible(bytes)) return fail("bmp: {}", *why);
                return pixbuf_rgba(bytes, "bmp");
            case Format::Gif:
                if (auto why = gif_implausible(bytes)) return fail("gif: {}", *why);
                return pixbuf_rgba(bytes, "gif");
        }
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    return fail("unknown image format");
}

}  // namespace image_io
