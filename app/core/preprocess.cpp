// Pre-processing before recognition: deskew search, rotation, quarter
// turns, binarisation, upscaling and the reading of the engine's orientation
// answer. It stays whole: the steps share the pixel loops and the ink maps.
#include "app/core/preprocess.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>

#include "app/core/image_io.hpp"
#include "base/pixel_buffer.hpp"
#include "base/temp_files.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "base/text_util.hpp"

namespace preprocess {

namespace {

constexpr float kDegToRad = 0.017453292f;

// Rotation geometry in fixed point. Output pixel (x, y) has its centre at
// (x + 0.5, y + 0.5); it is turned back about (W / 2, H / 2) to the source
// point (u, v), and nearest-neighbour sampling takes pixel (floor u, floor v).
// u and v are held as integers U, V scaled by 2^25 (twice the 2^24 fraction
// of cos and sin), so that every row is an exact arithmetic progression and
// the in-bounds part of a row is found exactly.
constexpr int kFrac = 24;
constexpr int64_t kOne = int64_t{1} << kFrac;  // 1.0 in cos/sin units
constexpr int kShift = kFrac + 1;              // U, V -> pixel index
constexpr int64_t kPixel = int64_t{1} << kShift;

int64_t floor_div(int64_t a, int64_t b) {  // b > 0
    int64_t q = a / b;
    if ((a % b != 0) && (a < 0)) --q;
    return q;
}
int64_t ceil_div(int64_t a, int64_t b) { return -floor_div(-a, b); }

// The x in [0, n) with lo <= a + x * d < hi, as [first, last).
void progression_span(int64_t a, int64_t d, int64_t lo, int64_t hi, int64_t n, int64_t& first, int64_t& last) {
    int64_t f = 0, l = n;
    if (d == 0) {
        if (a < lo || a >= hi) l = 0;
    } else if (d > 0) {
        f = ceil_div(lo - a, d);
        l = ceil_div(hi - a, d);
    } else {
        const int64_t e = -d;
        f = floor_div(a - hi, e) + 1;
        l = floor_div(a - lo, e) + 1;
    }
    first = std::max(first, std::clamp<int64_t>(f, 0, n));
    last = std::min(last, std::clamp<int64_t>(l, 0, n));
}

struct Turn {
    int64_t w, h;
    int64_t c, s;  // cos and sin scaled by 2^24

    Turn(uint32_t width, uint32_t height, float radians) : w(width), h(height) {
        const double r = static_cast<double>(radians);
        c = std::llround(std::cos(r) * static_cast<double>(kOne));
        s = std::llround(std::sin(r) * static_cast<double>(kOne));
    }

    // Source position of output row y: U(x) = u0 + x * du, V(x) = v0 + x * dv,
    // and the x range [first, last) whose source point lies inside the input.
    struct Row {
        int64_t u0, v0, du, dv, first, last;
    };
    Row row(int64_t y) const {
        const int64_t dy2 = 2 * y + 1 - h;
        const int64_t dx2 = 1 - w;  // at x = 0
        Row r;
        // Content turned clockwise by the angle: the source is the output
        // point turned counter-clockwise (y downwards).
        r.u0 = dx2 * c + dy2 * s + w * kOne;
        r.v0 = -dx2 * s + dy2 * c + h * kOne;
        r.du = 2 * c;
        r.dv = -2 * s;
        r.first = 0;
        r.last = w;
        progression_span(r.u0, r.du, 0, w * kPixel, w, r.first, r.last);
        progression_span(r.v0, r.dv, 0, h * kPixel, w, r.first, r.last);
        if (r.last < r.first) r.last = r.first;
        return r;
    }
};

template <typename Px>
void rotate_nearest_px(const Px* src, Px* dst, uint32_t width, uint32_t height, float radians, Px fill) {
    const Turn t(width, height, radians);
    for (int64_t y = 0; y < t.h; ++y) {
        const Turn::Row r = t.row(y);
        Px* out = dst + y * t.w;
        std::fill(out, out + r.first, fill);
        int64_t u = r.u0 + r.first * r.du, v = r.v0 + r.first * r.dv;
        for (int64_t x = r.first; x < r.last; ++x, u += r.du, v += r.dv)
            out[x] = src[(v >> kShift) * t.w + (u >> kShift)];
        std::fill(out + r.last, out + t.w, fill);
    }
}

// Ink pixels per 8 x 8 tile as a summed table: the ink in any rectangle of
// whole tiles in four look-ups. Lets the row counts skip stretches whose
// source points all lie on blank paper.
class InkTiles {
public:
    static constexpr int kTileShift = 3;

    InkTiles(const uint8_t* ink, uint32_t width, uint32_t height)
        : tw_((size_t{width} + 7) >> kTileShift), th_((size_t{height} + 7) >> kTileShift),
          sums_((tw_ + 1) * (th_ + 1), 0) {
        std::vector<uint64_t> row(tw_, 0);
        for (size_t ty = 0; ty < th_; ++ty) {
            std::fill(row.begin(), row.end(), 0);
            const size_t y_end = std::min<size_t>(height, (ty + 1) << kTileShift);
            for (size_t y = ty << kTileShift; y < y_end; ++y) {
                const uint8_t* p = ink + y * width;
                for (size_t x = 0; x < width; ++x) row[x >> kTileShift] += p[x];
            }
            uint64_t run = 0;
            for (size_t tx = 0; tx < tw_; ++tx) {
                run += row[tx];
                sums_[(ty + 1) * (tw_ + 1) + tx + 1] = sums_[ty * (tw_ + 1) + tx + 1] + run;
            }
        }
    }

    // Whether the pixels [x0, x1] x [y0, y1] (inclusive) may hold ink.
    bool any(int64_t x0, int64_t y0, int64_t x1, int64_t y1) const {
        const size_t a = static_cast<size_t>(x0) >> kTileShift, b = (static_cast<size_t>(x1) >> kTileShift) + 1;
        const size_t c = static_cast<size_t>(y0) >> kTileShift, d = (static_cast<size_t>(y1) >> kTileShift) + 1;
        const size_t s = tw_ + 1;
        return sums_[d * s + b] - sums_[c * s + b] - sums_[d * s + a] + sums_[c * s + a] != 0;
    }

private:
    size_t tw_, th_;
    std::vector<uint64_t> sums_;
};

// Row counts of the turned 0/1 ink map, see turned_row_ink. The row is taken
// in stretches of 32 pixels; a stretch whose source points (which lie on a
// straight segment, inside the bounding box of its two ends) meet only blank
// tiles counts 0 without visiting them. The counts are exactly those of the
// pixel-by-pixel walk.
void row_ink_counts(const uint8_t* ink, const InkTiles& tiles, uint32_t width, uint32_t height, float radians,
                    uint32_t* counts) {
    constexpr int64_t kStretch = 32;
    const Turn t(width, height, radians);
    for (int64_t y = 0; y < t.h; ++y) {
        const Turn::Row r = t.row(y);
        int64_t u = r.u0 + r.first * r.du, v = r.v0 + r.first * r.dv;
        uint32_t n = 0;
        for (int64_t x = r.first; x < r.last;) {
            const int64_t len = std::min(kStretch, r.last - x);
            const int64_t ue = u + (len - 1) * r.du, ve = v + (len - 1) * r.dv;
            const int64_t ca = u >> kShift, cb = ue >> kShift, ra = v >> kShift, rb = ve >> kShift;
            if (!tiles.any(std::min(ca, cb), std::min(ra, rb), std::max(ca, cb), std::max(ra, rb))) {
                u += len * r.du;
                v += len * r.dv;
                x += len;
                continue;
            }
            for (const int64_t end = x + len; x < end; ++x, u += r.du, v += r.dv)
                n += ink[(v >> kShift) * t.w + (u >> kShift)];
        }
        counts[y] = n;
    }
}

bool consistent(const RgbaImage& img) {
    return img.data.size() / 4 == static_cast<size_t>(img.width) * img.height && img.data.size() % 4 == 0;
}

uint32_t pack(const uint8_t (&c)[4]) {
    uint32_t v;
    std::memcpy(&v, c, 4);
    return v;
}

// 0.2126, 0.7152 and 0.0722 in 16-bit fixed point (summing to 65536).
inline uint8_t luma(const uint8_t* p) {
    return static_cast<uint8_t>((13933u * p[0] + 46871u * p[1] + 4732u * p[2] + 32768u) >> 16);
}

std::optional<uint8_t> otsu_of_histogram(const uint64_t (&hist)[256]) {
    uint64_t total = 0;
    double sum_all = 0.0;
    for (int t = 0; t < 256; ++t) {
        total += hist[t];
        sum_all += static_cast<double>(t) * static_cast<double>(hist[t]);
    }
    uint64_t dark = 0;
    double sum_dark = 0.0;
    double best = 0.0;
    std::optional<uint8_t> level;
    for (int t = 0; t < 256; ++t) {
        dark += hist[t];
        sum_dark += static_cast<double>(t) * static_cast<double>(hist[t]);
        if (dark == 0) continue;
        const uint64_t light = total - dark;
        if (light == 0) break;
        const double mean_dark = sum_dark / static_cast<double>(dark);
        const double mean_light = (sum_all - sum_dark) / static_cast<double>(light);
        const double diff = mean_dark - mean_light;
        const double between = static_cast<double>(dark) * static_cast<double>(light) * diff * diff;
        if (between > best) {
            best = between;
            level = static_cast<uint8_t>(t);
        }
    }
    return level;
}

// A mask of ink (1) and paper (0) from Otsu's split of the luminance: the
// darker class is ink. No split means no ink.
std::vector<uint8_t> ink_map(const RgbaImage& image) {
    const size_t n = static_cast<size_t>(image.width) * image.height;
    uint64_t hist[256] = {};
    for (size_t i = 0; i < n; ++i) ++hist[luma(&image.data[i * 4])];
    std::vector<uint8_t> ink(n, 0);
    if (const auto level = otsu_of_histogram(hist)) {
        const uint8_t l = *level;
        for (size_t i = 0; i < n; ++i) ink[i] = luma(&image.data[i * 4]) <= l ? 1 : 0;
    }
    return ink;
}

float score_counts(const std::vector<uint32_t>& counts) {
    if (counts.empty()) return 0.0f;
    const float rows = static_cast<float>(counts.size());
    float sum = 0.0f;
    for (uint32_t n : counts) sum += static_cast<float>(n);
    const float mean = sum / rows;
    float var = 0.0f;
    for (uint32_t n : counts) {
        const float d = static_cast<float>(n) - mean;
        var += d * d;
    }
    return var / rows;
}

float search_ink(const uint8_t* ink, uint32_t width, uint32_t height) {
    if (width == 0 || height == 0) return 0.0f;
    const InkTiles tiles(ink, width, height);
    std::vector<uint32_t> counts(height);
    float best_score = -1.0f, best_angle = 0.0f;
    for (int c = -40; c <= 40; ++c) {
        const float a = static_cast<float>(c) * 0.25f;
        row_ink_counts(ink, tiles, width, height, a * kDegToRad, counts.data());
        const float score = score_counts(counts);
        if (score > best_score) best_angle = a;
        best_score = std::max(best_score, score);
    }
    // Without any trial above 0 there is nothing to line up.
    if (!(best_score > 0.0f)) return 0.0f;
    return best_angle;
}

// Cubic convolution weights of one output coordinate.
struct Taps {
    std::vector<uint32_t> start;   // first source index of each output index
    std::vector<uint32_t> count;   // taps of each output index
    std::vector<float> weights;    // count[i] weights per output index, packed
    std::vector<uint32_t> index;   // source index of each weight (edges clamped)
};

float catmull_rom(float x) {
    x = std::fabs(x);
    if (x < 1.0f) return ((1.5f * x - 2.5f) * x) * x + 1.0f;
    if (x < 2.0f) return ((-0.5f * x + 2.5f) * x - 4.0f) * x + 2.0f;
    return 0.0f;
}

Taps make_taps(uint32_t src, uint32_t dst) {
    Taps t;
    t.start.resize(dst);
    t.count.resize(dst);
    const double ratio = static_cast<double>(src) / static_cast<double>(dst);
    const double scale = std::max(1.0, ratio);  // widen the kernel when shrinking
    const double support = 2.0 * scale;
    for (uint32_t i = 0; i < dst; ++i) {
        const double centre = (static_cast<double>(i) + 0.5) * ratio - 0.5;
        const int64_t lo = static_cast<int64_t>(std::floor(centre - support)) + 1;
        const int64_t hi = static_cast<int64_t>(std::floor(centre + support));
        t.start[i] = static_cast<uint32_t>(t.weights.size());
        float sum = 0.0f;
        const size_t first = t.weights.size();
        for (int64_t k = lo; k <= hi; ++k) {
            const float w = catmull_rom(static_cast<float>((static_cast<double>(k) - centre) / scale));
            if (w == 0.0f) continue;
            t.weights.push_back(w);
            t.index.push_back(static_cast<uint32_t>(std::clamp<int64_t>(k, 0, int64_t{src} - 1)));
            sum += w;
        }
        if (sum != 0.0f)
            for (size_t k = first; k < t.weights.size(); ++k) t.weights[k] /= sum;
        t.count[i] = static_cast<uint32_t>(t.weights.size() - first);
    }
    return t;
}

uint8_t to_byte(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<uint8_t>(v + 0.5f);
}

// --- Parts of the steps; run() takes over their results only once each
// has fully worked.

// The engine's orientation of the image, 0 when it cannot be had.
int32_t orientation_step(const RgbaImage& image, const std::optional<std::filesystem::path>& tesseract,
                         const std::optional<std::filesystem::path>& tessdata) {
    if (!tesseract || !tessdata || tesseract->empty() || tessdata->empty()) return 0;
    // Created exclusively (0600, no symbolic link followed), then written.
    auto reserved = temp_files::reserve("torvanel-ocr-osd", {".png"});
    if (!reserved) return 0;
    const std::filesystem::path probe = reserved->paths.front();
    std::error_code ec;
    // The probe is a copy of the page: it never outlives the step.
    if (!image_io::write_png_existing(probe, image.width, image.height, 4, image.data)) {
        std::filesystem::remove(probe, ec);
        return 0;
    }
    auto out = tesseract_subprocess::run_engine(
        *tesseract, {probe.string(), "-", "--psm", "0", "--tessdata-dir", tessdata->string()});
    std::filesystem::remove(probe, ec);
    if (!out || !out->status.success()) return 0;
    return parse_rotate(out->out, out->err);
}

struct Upscale {
    uint32_t width, height;
    float factor;
};

std::optional<Upscale> upscale_size(const RgbaImage& image, float factor) {
    if (std::min(image.width, image.height) > 1199) return std::nullopt;
    if (std::isnan(factor)) return std::nullopt;
    const float f = std::min(std::max(1.0f, factor), 4.0f);
    if (!(f > 1.01f)) return std::nullopt;
    auto scaled = [f](uint32_t n) -> uint32_t {
        const float v = std::round(static_cast<float>(n) * f);
        if (v >= 4294967295.0f) return std::numeric_limits<uint32_t>::max();
        return static_cast<uint32_t>(v);
    };
    const Upscale u{scaled(image.width), scaled(image.height), f};
    if (u.height != 0 && static_cast<uint64_t>(u.width) > std::numeric_limits<size_t>::max() / 4 / u.height)
        return std::nullopt;
    return u;
}

// The deskewing angle in degrees, 0 when the image stays as it is.
float deskew_angle(const RgbaImage& image) {
    const std::vector<uint8_t> ink = ink_map(image);
    const float angle = search_ink(ink.data(), image.width, image.height);
    if (!(std::fabs(angle) > 0.1f && std::fabs(angle) < 20.0f)) return 0.0f;
    return angle;
}

RgbaImage binarized(const RgbaImage& image) {
    const std::vector<uint8_t> ink = ink_map(image);
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    pixel_buffer::resize(out.data, ink.size() * 4);
    for (size_t i = 0; i < ink.size(); ++i) {
        const uint8_t v = ink[i] ? 0 : 255;
        uint8_t* p = &out.data[i * 4];
        p[0] = p[1] = p[2] = v;
        p[3] = 255;
    }
    return out;
}

}  // namespace

GrayImage luminance(const RgbaImage& image) {
    GrayImage g;
    g.width = image.width;
    g.height = image.height;
    const size_t n = static_cast<size_t>(image.width) * image.height;
    pixel_buffer::resize(g.data, n);
    for (size_t i = 0; i < n; ++i) g.data[i] = luma(&image.data[i * 4]);
    return g;
}

std::optional<uint8_t> otsu_split(const GrayImage& gray) {
    uint64_t hist[256] = {};
    for (uint8_t v : gray.data) ++hist[v];
    return otsu_of_histogram(hist);
}

uint8_t otsu_level(const GrayImage& gray) { return otsu_split(gray).value_or(0); }

GrayImage rotate_nearest(const GrayImage& image, float radians, uint8_t fill) {
    GrayImage out;
    out.width = image.width;
    out.height = image.height;
    pixel_buffer::resize(out.data, image.data.size());
    rotate_nearest_px<uint8_t>(image.data.data(), out.data.data(), image.width, image.height, radians, fill);
    return out;
}

RgbaImage rotate_nearest(const RgbaImage& image, float radians, const uint8_t (&fill)[4]) {
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    const size_t n = static_cast<size_t>(image.width) * image.height;
    std::vector<uint32_t> src(n), dst(n);
    std::memcpy(src.data(), image.data.data(), n * 4);
    rotate_nearest_px<uint32_t>(src.data(), dst.data(), image.width, image.height, radians, pack(fill));
    pixel_buffer::resize(out.data, n * 4);
    std::memcpy(out.data.data(), dst.data(), n * 4);
    return out;
}

RgbaImage rotate_bilinear(const RgbaImage& image, float radians, const uint8_t (&fill)[4]) {
    RgbaImage out;
    out.width = image.width;
    out.height = image.height;
    pixel_buffer::resize(out.data, image.data.size());
    const Turn t(image.width, image.height, radians);
    const uint8_t* src = image.data.data();
    const int64_t stride = t.w * 4;
    for (int64_t y = 0; y < t.h; ++y) {
        const Turn::Row r = t.row(y);
        uint8_t* row = out.data.data() + y * stride;
        for (int64_t x = 0; x < t.w; ++x) {
            uint8_t* o = row + x * 4;
            if (x < r.first || x >= r.last) {
                std::memcpy(o, fill, 4);
                continue;
            }
            // Pixel-centre coordinates: half a pixel to the left and up.
            const int64_t u = r.u0 + x * r.du - kPixel / 2, v = r.v0 + x * r.dv - kPixel / 2;
            const int64_t x0 = u >> kShift, y0 = v >> kShift;
            const uint32_t fx = static_cast<uint32_t>((u & (kPixel - 1)) >> (kShift - 8));
            const uint32_t fy = static_cast<uint32_t>((v & (kPixel - 1)) >> (kShift - 8));
            const uint8_t *p00, *p01, *p10, *p11;
            if (x0 >= 0 && y0 >= 0 && x0 + 1 < t.w && y0 + 1 < t.h) {
                p00 = src + y0 * stride + x0 * 4;
                p01 = p00 + 4;
                p10 = p00 + stride;
                p11 = p10 + 4;
            } else {  // the border half pixel: neighbours clamped to the edge
                const int64_t xa = std::clamp<int64_t>(x0, 0, t.w - 1), xb = std::clamp<int64_t>(x0 + 1, 0, t.w - 1);
                const int64_t ya = std::clamp<int64_t>(y0, 0, t.h - 1), yb = std::clamp<int64_t>(y0 + 1, 0, t.h - 1);
                p00 = src + ya * stride + xa * 4;
                p01 = src + ya * stride + xb * 4;
                p10 = src + yb * stride + xa * 4;
                p11 = src + yb * stride + xb * 4;
            }
            const uint32_t w00 = (256 - fx) * (256 - fy), w01 = fx * (256 - fy);
            const uint32_t w10 = (256 - fx) * fy, w11 = fx * fy;
            for (int ch = 0; ch < 4; ++ch)
                o[ch] = static_cast<uint8_t>((w00 * p00[ch] + w01 * p01[ch] + w10 * p10[ch] + w11 * p11[ch] + 32768) >> 16);
        }
    }
    return out;
}

std::vector<uint32_t> turned_row_ink(const GrayImage& mask, float radians) {
    std::vector<uint8_t> ink(mask.data.size());
    for (size_t i = 0; i < ink.size(); ++i) ink[i] = mask.data[i] < 128 ? 1 : 0;
    std::vector<uint32_t> counts(mask.height);
    const InkTiles tiles(ink.data(), mask.width, mask.height);
    row_ink_counts(ink.data(), tiles, mask.width, mask.height, radians, counts.data());
    return counts;
}

RgbaImage quarter_turn(const RgbaImage& image, int degrees_clockwise) {
    const size_t w = image.width, h = image.height;
    RgbaImage out;
    const bool swap = degrees_clockwise == 90 || degrees_clockwise == 270;
    out.width = swap ? image.height : image.width;
    out.height = swap ? image.width : image.height;
    pixel_buffer::resize(out.data, image.data.size());
    const uint8_t* src = image.data.data();
    uint8_t* dst = out.data.data();
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            size_t d;
            switch (degrees_clockwise) {
                case 90: d = x * h + (h - 1 - y); break;
                case 180: d = (h - 1 - y) * w + (w - 1 - x); break;
                case 270: d = (w - 1 - x) * h + y; break;
                default: d = y * w + x; break;
            }
            std::memcpy(dst + d * 4, src + (y * w + x) * 4, 4);
        }
    }
    return out;
}

RgbaImage resize_catmull_rom(const RgbaImage& image, uint32_t width, uint32_t height) {
    RgbaImage out;
    out.width = width;
    out.height = height;
    if (width == 0 || height == 0 || image.width == 0 || image.height == 0) {
        out.data.assign(static_cast<size_t>(width) * height * 4, 0);
        return out;
    }
    // Source rows resampled horizontally on demand into a small ring (the
    // taps of one output row are consecutive source rows), then combined.
    const Taps tx = make_taps(image.width, width);
    const Taps ty = make_taps(image.height, height);
    const size_t stride = static_cast<size_t>(width) * 4;
    const size_t ring = *std::max_element(ty.count.begin(), ty.count.end()) + 1;
    std::vector<float> rows(ring * stride);
    std::vector<int64_t> held(ring, -1);
    auto source_row = [&](uint32_t sy) -> const float* {
        float* m = rows.data() + (sy % ring) * stride;
        if (held[sy % ring] == sy) return m;
        held[sy % ring] = sy;
        const uint8_t* in = image.data.data() + static_cast<size_t>(sy) * image.width * 4;
        for (size_t x = 0; x < width; ++x) {
            float acc[4] = {0, 0, 0, 0};
            const uint32_t s = tx.start[x];
            for (uint32_t k = 0; k < tx.count[x]; ++k) {
                const float w = tx.weights[s + k];
                const uint8_t* p = in + static_cast<size_t>(tx.index[s + k]) * 4;
                for (int ch = 0; ch < 4; ++ch) acc[ch] += w * static_cast<float>(p[ch]);
            }
            for (int ch = 0; ch < 4; ++ch) m[x * 4 + ch] = acc[ch];
        }
        return m;
    };
    pixel_buffer::resize(out.data, stride * height);
    std::vector<float> acc(stride);
    for (size_t y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0f);
        const uint32_t s = ty.start[y];
        for (uint32_t k = 0; k < ty.count[y]; ++k) {
            const float w = ty.weights[s + k];
            const float* m = source_row(ty.index[s + k]);
            for (size_t i = 0; i < stride; ++i) acc[i] += w * m[i];
        }
        uint8_t* o = out.data.data() + y * stride;
        for (size_t i = 0; i < stride; ++i) o[i] = to_byte(acc[i]);
    }
    return out;
}

float skew_search(const GrayImage& mask) {
    std::vector<uint8_t> ink(mask.data.size());
    for (size_t i = 0; i < ink.size(); ++i) ink[i] = mask.data[i] < 128 ? 1 : 0;
    return search_ink(ink.data(), mask.width, mask.height);
}

namespace {
// An optional sign and at least one digit, nothing else, within 32 bits.
std::optional<int32_t> parse_i32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    int64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + (ch - '0');
        if (v > int64_t{1} << 31) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > std::numeric_limits<int32_t>::max()) return std::nullopt;
    return static_cast<int32_t>(v);
}
}  // namespace

int32_t parse_rotate(std::string_view out, std::string_view err) {
    const std::string text = text_util::utf8_lossy(out.empty() ? err : out);
    std::string_view rest = text;
    while (true) {
        const size_t nl = rest.find('\n');
        const std::string_view line = text_util::trim(rest.substr(0, nl));
        if (line.starts_with("Rotate:")) {
            if (const auto value = parse_i32(text_util::trim(line.substr(7)))) {
                int32_t m = *value % 360;
                if (m < 0) m += 360;
                return m;
            }
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return 0;
}

PreprocessResult run(RgbaImage image, const PreprocessOptions& options,
                     const std::optional<std::filesystem::path>& tesseract,
                     const std::optional<std::filesystem::path>& tessdata) {
    PreprocessResult result;
    const bool usable = consistent(image);
    result.image = std::move(image);
    if (!usable) return result;
    // A step builds its image beside the current one and reports its value
    // only once that worked; running out of memory leaves both untouched.
    auto guarded = [&](auto&& step) {
        try {
            step();
        } catch (const std::bad_alloc&) {
        } catch (const std::length_error&) {
        }
    };
    if (options.auto_rotate) guarded([&] {
        const int32_t d = orientation_step(result.image, tesseract, tessdata);
        if (d == 90 || d == 180 || d == 270) result.image = quarter_turn(result.image, d);
        result.auto_rotate_degrees = d;
    });
    if (options.upscale) guarded([&] {
        const auto size = upscale_size(result.image, options.upscale_factor);
        if (!size) return;
        result.image = resize_catmull_rom(result.image, size->width, size->height);
        result.upscale_factor_applied = size->factor;
    });
    if (options.deskew) guarded([&] {
        const float a = deskew_angle(result.image);
        if (a == 0.0f) return;
        const uint8_t white[4] = {255, 255, 255, 255};
        result.image = rotate_bilinear(result.image, a * kDegToRad, white);
        result.deskew_degrees_applied = a;
    });
    if (options.binarize) guarded([&] {
        result.image = binarized(result.image);
        result.binarized = true;
    });
    return result;
}

}  // namespace preprocess
