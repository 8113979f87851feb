// PNG through libpng: the encoder, the size check, and the two decoders.

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "app/core/image_format.hpp"
#include "base/text_util.hpp"

namespace image_io {

namespace {

// Collects the encoded output, so the whole PNG is built in memory before any file is opened.
struct PngSink {
    std::vector<uint8_t> bytes;
};

// libpng's write callback: appends each block libpng produces to the sink that png_set_write_fn
// registered as the io pointer.
void write_to_vector(png_structp png, png_bytep data, png_size_t len) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + len);
}
// Everything already sits in the vector, so a flush has nothing to push.
void flush_nothing(png_structp) {}

// libpng needs an error handler that does not return; this one jumps back to the caller's setjmp,
// which frees the structures and reports a failure. The message is dropped and warnings are
// ignored.
void on_png_error(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }
void on_png_warning(png_structp, png_const_charp) {}

}  // namespace

// Checks channels, size and buffer length before libpng runs. For example, width 100 with 3
// channels gives a stride of 300, so a height of 10 needs at least 3,000 pixel bytes.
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
    // One pointer per row into the caller's pixels. They are set before setjmp and never changed
    // after it, so they stay valid if an error jumps back.
    std::vector<png_const_bytep> rows(height);
    for (uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + stride * y;
    // A nonzero return means on_png_error jumped here from inside a libpng call.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail("png encoder failed");
    }
    png_set_write_fn(png, &sink, write_to_vector, flush_nothing);
    const int type = channels == 1 ? PNG_COLOR_TYPE_GRAY : channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA;
    // Always 8 bits per sample and never interlaced.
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

// Encodes first, so a failed encode leaves the file untouched. Without O_CREAT, a missing file
// fails to open. O_NOFOLLOW makes the open fail when the path is a symbolic link.
Result<void> write_png_existing(const std::filesystem::path& path, uint32_t width, uint32_t height,
                                uint32_t channels, std::span<const uint8_t> pixels, int compression) {
    auto bytes = encode_png(width, height, channels, pixels, compression);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()).context(fmt::format("encode PNG for {}", text_util::display(path))));
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, fmt::format("open {} for writing", text_util::display(path)));
    const uint8_t* p = bytes->data();
    size_t left = bytes->size();
    // write may accept fewer bytes than asked for, so the loop advances past what was written and
    // retries on EINTR until every byte is out.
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
    // An error from close is reported too, so the caller never treats such a file as written.
    if (::close(fd) != 0) return fail_errno(errno, fmt::format("close {}", text_util::display(path)));
    return {};
}

namespace formats {

namespace {

// Read cursor over the input bytes: the next byte and how many remain.
struct PngSource {
    const uint8_t* p;
    size_t left;
};

// libpng's read callback. A request past the end raises png_error, which jumps through
// on_png_error, so truncated data fails instead of being read out of bounds.
void png_read_from_span(png_structp png, png_bytep out, png_size_t n) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    if (n > src->left) png_error(png, "truncated");
    std::memcpy(out, src->p, n);
    src->p += n;
    src->left -= n;
}

}  // namespace

bool png_sniff(Bytes b) { return starts_with(b, {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a}); }

// The declared size against the pixel limit and the bytes present: deflate
// expands at most 1032 times; every row starts with a filter byte.
std::optional<std::string> png_implausible(Bytes b) {
    // IHDR must follow the 8-byte signature and 4-byte length. Its 13 data bytes and CRC end at
    // byte 33, and width, height, bit depth and colour type sit at offsets 16, 20, 24 and 25.
    if (b.size() < 33 || be32(b, 12) != 0x49484452) return std::nullopt;  // IHDR: left to libpng
    const uint64_t w = be32(b, 16), h = be32(b, 20);
    const unsigned bits = b[24], type = b[25];
    // Colour type 2 has 3 channels, 4 has 2 and 6 has 4; grey (0) and palette (3) have 1.
    const unsigned channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
    if (w == 0 || h == 0) return std::nullopt;
    if (w * h > kMaxPixels) return fmt::format("image of {} x {} pixels is too large", w, h);
    // Example: 1000 x 1000 RGB at 8 bits gives 3,000 bytes plus a filter byte per row, so
    // 3,001,000 raw bytes. That needs at least 2,908 bytes present.
    const uint64_t raw = (ceil_div(w * channels * std::max(bits, 1u), 8) + 1) * h;
    if (!can_hold(b.size(), raw, 1032)) return fmt::format("{} bytes cannot hold an image of {} x {} pixels", b.size(), w, h);
    return std::nullopt;
}

// Decodes every row into one reused buffer to prove the data decodes; only the layout is kept.
Result<DecodedInfo> png_info(Bytes bytes) {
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
    // Adam7 interlacing has 7 passes and other images have 1; each pass reads every row.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    const int ct = png_get_color_type(png, info);
    out.colour = (ct & PNG_COLOR_MASK_COLOR) != 0;
    out.alpha = (ct & PNG_COLOR_MASK_ALPHA) != 0;
    out.bits_per_channel = png_get_bit_depth(png, info);
    // Checked again after the transforms; png_error jumps to the setjmp above.
    if (uint64_t(out.width) * out.height > kMaxPixels) png_error(png, "too large");
    if (!resize_nothrow(*row, png_get_rowbytes(png, info))) png_error(png, "out of memory");
    for (int pass = 0; pass < passes; ++pass)
        for (uint32_t y = 0; y < out.height; ++y) png_read_row(png, row->data(), nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return out;
}

// Uses libpng's simplified API. The budget share (one unit per pixel) is taken before sized
// allocates and is returned when held leaves scope.
Result<RgbaImage> png_rgba(Bytes bytes) {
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
    // A row stride of 0 lets libpng derive rows from the width and RGBA format; there is no colour
    // map.
    if (!png_image_finish_read(&image, nullptr, img->data.data(), 0, nullptr)) {
        std::string msg = image.message;
        png_image_free(&image);
        return fail("png: {}", msg);
    }
    return img;
}

}  // namespace formats

}  // namespace image_io
