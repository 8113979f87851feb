// Image bytes to 8-bit RGBA through the established decoders: libpng,
// libjpeg-turbo, libtiff and GdkPixbuf (BMP, GIF).

#include <png.h>

#include <bit>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <jerror.h>
#include <jpeglib.h>
#include <tiffio.h>
#include <cstring>
#include <new>

#include "app/document/jobs.hpp"

namespace view_single {

namespace {

// Largest image decoded: 2^28 pixels (1 GiB of RGBA).
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 28;

enum class Format { Png, Jpeg, Tiff, Bmp, Gif };

bool starts_with(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> magic) {
    if (b.size() < magic.size()) return false;
    std::size_t i = 0;
    for (const std::uint8_t m : magic)
        if (b[i++] != m) return false;
    return true;
}

std::optional<Format> format_of(std::span<const std::uint8_t> b) {
    if (starts_with(b, {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a})) return Format::Png;
    if (starts_with(b, {0xff, 0xd8, 0xff})) return Format::Jpeg;
    if (starts_with(b, {'I', 'I', 42, 0}) || starts_with(b, {'M', 'M', 0, 42}) || starts_with(b, {'I', 'I', 43, 0}) ||
        starts_with(b, {'M', 'M', 0, 43}))
        return Format::Tiff;
    if (starts_with(b, {'B', 'M'})) return Format::Bmp;
    if (starts_with(b, {'G', 'I', 'F', '8'})) return Format::Gif;
    return std::nullopt;
}

Result<RgbaImage> sized(std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0) return fail("image has no pixels");
    if (std::uint64_t(w) * h > kMaxPixels) return fail("image of {} x {} pixels is too large", w, h);
    RgbaImage img;
    img.width = w;
    img.height = h;
    img.data.resize(std::size_t(w) * h * 4);
    return img;
}

Result<RgbaImage> decode_png(std::span<const std::uint8_t> bytes) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        return fail("png: {}", image.message);
    image.format = PNG_FORMAT_RGBA;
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

struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void jpeg_fail(j_common_ptr c) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    c->err->format_message(c, e->message);
    std::longjmp(e->jump, 1);
}
void jpeg_warning(j_common_ptr c, int level) {
    // Data that ends before the image does is a failure, not grey filler.
    if (level < 0 && c->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(c);
}
void jpeg_quiet(j_common_ptr) {}

Result<RgbaImage> decode_jpeg(std::span<const std::uint8_t> bytes) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    err.message[0] = 0;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_warning;
    err.mgr.output_message = jpeg_quiet;
    // Heap-held so that nothing automatic changes between setjmp and longjmp.
    auto out = std::make_unique<Result<RgbaImage>>(fail("jpeg: no image"));
    auto row = std::make_unique<std::vector<std::uint8_t>>();
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return fail("jpeg: {}", err.message);
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = 1L << 30;
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return fail("jpeg: no image");
    }
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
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

struct TiffMemory {
    const std::uint8_t* data;
    std::uint64_t size;
    std::uint64_t pos = 0;
};

tmsize_t tiff_read(thandle_t h, void* buf, tmsize_t n) {
    auto* m = static_cast<TiffMemory*>(h);
    if (n <= 0 || m->pos >= m->size) return 0;
    const std::uint64_t k = std::min<std::uint64_t>(static_cast<std::uint64_t>(n), m->size - m->pos);
    std::memcpy(buf, m->data + m->pos, k);
    m->pos += k;
    return static_cast<tmsize_t>(k);
}
tmsize_t tiff_write(thandle_t, void*, tmsize_t) { return -1; }
toff_t tiff_seek(thandle_t h, toff_t off, int whence) {
    auto* m = static_cast<TiffMemory*>(h);
    std::uint64_t base = 0;
    if (whence == SEEK_CUR) base = m->pos;
    else if (whence == SEEK_END) base = m->size;
    else if (whence != SEEK_SET) return static_cast<toff_t>(-1);
    if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
    m->pos = base + off;
    return m->pos;
}
int tiff_close(thandle_t) { return 0; }
toff_t tiff_size(thandle_t h) { return static_cast<TiffMemory*>(h)->size; }
int tiff_map(thandle_t, void**, toff_t*) { return 0; }
void tiff_unmap(thandle_t, void*, toff_t) {}

struct TiffErrors {
    std::string last;
};
int tiff_error(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    static_cast<TiffErrors*>(user)->last = buf;
    return 1;
}
int tiff_silent(TIFF*, void*, const char*, const char*, va_list) { return 1; }

Result<RgbaImage> decode_tiff(std::span<const std::uint8_t> bytes) {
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
    std::uint32_t w = 0, h = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
    auto img = sized(w, h);
    if (!img) return img;
    // ABGR packed words as the host stores them: R, G, B, A bytes on little-endian.
    static_assert(std::endian::native == std::endian::little);
    if (!TIFFReadRGBAImageOriented(tif, w, h, reinterpret_cast<std::uint32_t*>(img->data.data()), ORIENTATION_TOPLEFT,
                                   0))
        return fail("tiff: {}", errors.last.empty() ? "unreadable image data" : errors.last);
    return img;
}

void refuse_huge(GdkPixbufLoader* loader, int width, int height, gpointer refused) {
    if (std::uint64_t(std::max(width, 0)) * std::uint64_t(std::max(height, 0)) > kMaxPixels) {
        gdk_pixbuf_loader_set_size(loader, 0, 0);
        *static_cast<bool*>(refused) = true;
    }
}

Result<RgbaImage> decode_pixbuf(std::span<const std::uint8_t> bytes, const char* type) {
    if (type == std::string_view("bmp")) {
        // GdkPixbuf allocates the info header at its declared size before
        // reading it; one longer than the file cannot be complete.
        if (bytes.size() < 18) return fail("bmp: truncated header");
        const std::uint64_t info = bytes[14] | (bytes[15] << 8) | (bytes[16] << 16) | (std::uint64_t(bytes[17]) << 24);
        if (14 + info > bytes.size()) return fail("bmp: truncated header");
    }
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &err);
    if (!loader) {
        if (err) g_error_free(err);
        return fail("{}: no decoder", type);
    }
    bool refused = false;
    g_signal_connect(loader, "size-prepared", G_CALLBACK(refuse_huge), &refused);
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

Result<RgbaImage> decode(std::span<const std::uint8_t> bytes) {
    const auto format = format_of(bytes);
    if (!format) return fail("unknown image format");
    try {
        switch (*format) {
            case Format::Png: return decode_png(bytes);
            case Format::Jpeg: return decode_jpeg(bytes);
            case Format::Tiff: return decode_tiff(bytes);
            case Format::Bmp: return decode_pixbuf(bytes, "bmp");
            case Format::Gif: return decode_pixbuf(bytes, "gif");
        }
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
    return fail("unknown image format");
}

}  // namespace

bool known_image_format(std::span<const std::uint8_t> bytes) { return format_of(bytes).has_value(); }

Result<RgbaImage> load_image_from_bytes(std::span<const std::uint8_t> bytes) {
    auto img = decode(bytes);
    if (!img) {
        const std::string inner = img.error().outermost();
        return std::unexpected(std::move(img.error()).context(fmt::format("load image: {}", inner)));
    }
    return img;
}

}  // namespace view_single
