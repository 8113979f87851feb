// BMP and GIF through GdkPixbuf: their size checks before the loader runs, and the two decoders.

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app/core/image_format.hpp"

namespace image_io::formats {

namespace {

// GdkPixbuf allocates the info header at its declared size before reading
// it; one longer than the file cannot be complete.
bool bmp_header_complete(Bytes bytes) {
    if (bytes.size() < 18) return false;
    const uint64_t info = bytes[14] | (bytes[15] << 8) | (bytes[16] << 16) | (static_cast<uint64_t>(bytes[17]) << 24);
    return 14 + info <= bytes.size();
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

// A loader of `type`, or null.
GdkPixbufLoader* new_loader(const char* type) {
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &err);
    if (!loader && err) g_error_free(err);
    return loader;
}

// Writes `bytes` to the loader behind `gate` and closes it: whether both
// succeeded, and the first error's text in `message`.
bool feed(GdkPixbufLoader* loader, Bytes bytes, PixbufGate& gate, std::string& message) {
    g_signal_connect(loader, "size-prepared", G_CALLBACK(refuse_huge), &gate);
    GError* err = nullptr;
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
    return ok;
}

Result<DecodedInfo> decode_pixbuf(Bytes bytes, const char* type) {
    GdkPixbufLoader* loader = new_loader(type);
    if (!loader) return fail("no {} loader", type);
    PixbufGate gate;
    std::string message;
    const bool ok = feed(loader, bytes, gate, message);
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

Result<RgbaImage> pixbuf_rgba(Bytes bytes, const char* type) {
    GdkPixbufLoader* loader = new_loader(type);
    if (!loader) return fail("{}: no decoder", type);
    PixbufGate gate;
    gate.per_pixel = 2;  // the decoder's image and the RGBA copy
    const bool& refused = gate.refused;
    std::string message;
    const bool ok = feed(loader, bytes, gate, message);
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

bool bmp_sniff(Bytes b) { return starts_with(b, {'B', 'M'}); }

// BMP: rows as stored when uncompressed (the last row's padding may be
// missing); run-length data needs 2 bytes to end a row or 4 to skip up to
// 255 rows.
std::optional<std::string> bmp_implausible(Bytes b) {
    if (!bmp_header_complete(b)) return "truncated header";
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

Result<DecodedInfo> bmp_info(Bytes b) { return decode_pixbuf(b, "bmp"); }
Result<RgbaImage> bmp_rgba(Bytes b) { return pixbuf_rgba(b, "bmp"); }

bool gif_sniff(Bytes b) { return starts_with(b, {'G', 'I', 'F', '8'}); }

// GIF: the logical screen is allocated whole; LZW gives at most 4096 pixels
// per byte.
std::optional<std::string> gif_implausible(Bytes b) {
    if (b.size() < 10) return "truncated header";
    const uint64_t w = le16(b, 6), h = le16(b, 8);
    if (w * h > kMaxPixels) return fmt::format("image of {} x {} pixels is too large", w, h);
    if (!can_hold(b.size(), w * h, 4096)) return fmt::format("{} bytes cannot hold an image of {} x {} pixels", b.size(), w, h);
    return std::nullopt;
}

Result<DecodedInfo> gif_info(Bytes b) { return decode_pixbuf(b, "gif"); }
Result<RgbaImage> gif_rgba(Bytes b) { return pixbuf_rgba(b, "gif"); }

}  // namespace image_io::formats
