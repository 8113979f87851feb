// JPEG through libjpeg-turbo: the size check after the header, and the two decoders.

#include <csetjmp>
#include <cstdio>
#include <memory>

#include <jerror.h>
#include <jpeglib.h>

#include "app/core/image_format.hpp"

namespace image_io::formats {

namespace {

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

// Errors that fail the decode, quietly, and a stop for endless scans.
void set_handlers(jpeg_decompress_struct& cinfo, JpegError& err, jpeg_progress_mgr& progress) {
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_message;
    err.mgr.output_message = jpeg_quiet;
    progress.progress_monitor = jpeg_scan_limit;
}

// Creates the decompressor over `bytes`, at most 1 GiB of its own memory.
void open_memory(jpeg_decompress_struct& cinfo, jpeg_progress_mgr& progress, Bytes bytes) {
    jpeg_create_decompress(&cinfo);
    cinfo.progress = &progress;
    cinfo.mem->max_memory_to_use = 1L << 30;
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
}

}  // namespace

bool jpeg_sniff(Bytes b) { return starts_with(b, {0xff, 0xd8, 0xff}); }

Result<DecodedInfo> jpeg_info(Bytes bytes) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    jpeg_progress_mgr progress;
    set_handlers(cinfo, err, progress);
    const auto row = std::make_unique<std::vector<uint8_t>>();
    const auto held = std::make_unique<Reservation>();
    const auto refused = std::make_unique<std::optional<std::string>>();
    DecodedInfo out;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        if (*refused) return fail("jpeg decoder: {}", **refused);
        return fail("jpeg decoder: {}", err.message[0] ? err.message : "failed");
    }
    open_memory(cinfo, progress, bytes);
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

Result<RgbaImage> jpeg_rgba(Bytes bytes) {
    jpeg_decompress_struct cinfo;
    JpegError err;
    jpeg_progress_mgr progress;
    set_handlers(cinfo, err, progress);
    // Heap-held so that nothing automatic changes between setjmp and longjmp.
    auto out = std::make_unique<Result<RgbaImage>>(fail("jpeg: no image"));
    auto row = std::make_unique<std::vector<std::uint8_t>>();
    const auto held = std::make_unique<Reservation>();
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        return fail("jpeg: {}", err.message);
    }
    open_memory(cinfo, progress, bytes);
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

}  // namespace image_io::formats
