/*
 * Encodes 8-bit RGB or RGBA pixel buffers as PNG bytes in memory with libpng, and writes them into
 * an existing file. encode_png checks its arguments and points libpng at a writer that appends to
 * a vector. It also installs an error handler that jumps back to the setjmp point, where the
 * structures are freed and a failure returned. write_png_existing encodes first and opens the file
 * only afterwards, so a failed encoding leaves the file untouched.
 */
#include "image_io.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <vector>

#include "text_util.hpp"

namespace image_io {

namespace {

struct PngSink {
    std::vector<uint8_t> bytes;
};

// Registered as libpng's write function with the sink as its io pointer, so each output chunk is
// appended.
void write_to_vector(png_structp png, png_bytep data, png_size_t len) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->bytes.insert(sink->bytes.end(), data, data + len);
}
// Nothing to flush while the bytes stay in memory.
void flush_nothing(png_structp) {}

// libpng's error handler must not return, so it jumps to the setjmp in encode_png.
void on_png_error(png_structp png, png_const_charp) { longjmp(png_jmpbuf(png), 1); }
void on_png_warning(png_structp, png_const_charp) {}

}  // namespace

Result<std::vector<uint8_t>> encode_png(uint32_t width, uint32_t height, uint32_t channels,
                                        std::span<const uint8_t> pixels, int compression) {
    if (channels != 3 && channels != 4) return fail("png encoder: unsupported channel count {}", channels);
    if (width == 0 || height == 0) return fail("png encoder: empty image");
    // With width 100 and 4 channels, each row is 400 bytes. The buffer needs at least 400 × height
    // bytes, and any extra is ignored.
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
    // A guess of a quarter of the raw size plus 1024 avoids most regrowth.
    sink.bytes.reserve(stride * height / 4 + 1024);
    std::vector<png_const_bytep> rows(height);
    // The row pointers point into the caller's buffer; no pixels are copied.
    for (uint32_t y = 0; y < height; ++y) rows[y] = pixels.data() + stride * y;
    // This is non-zero only after a jump from on_png_error; both structures are then destroyed and
    // the call fails.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return fail("png encoder failed");
    }
    png_set_write_fn(png, &sink, write_to_vector, flush_nothing);
    png_set_IHDR(png, info, width, height, 8, channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, compression);
    // At levels 0 and 1 only the none and sub filters are tried, which keeps fast encodes cheap.
    if (compression <= 1) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE | PNG_FILTER_SUB);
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
    // Without O_CREAT a missing file fails here. O_NOFOLLOW refuses a link as the last component,
    // and O_TRUNC drops the old contents.
    const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail_errno(errno, fmt::format("open {} for writing", text_util::display(path)));
    const uint8_t* p = bytes->data();
    size_t left = bytes->size();
    // Loops over partial writes and retries on EINTR.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved before close can overwrite it.
            const int err = errno;
            ::close(fd);
            return fail_errno(err, fmt::format("write {}", text_util::display(path)));
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    // A failing close is reported, since the write may only fail there.
    if (::close(fd) != 0) return fail_errno(errno, fmt::format("close {}", text_util::display(path)));
    return {};
}

}  // namespace image_io
