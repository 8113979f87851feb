// Page image pre-processing: image operations, the four steps, the engine's
// orientation probe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "app/core/preprocess.hpp"
#include "test_support.hpp"

using namespace test_support;
using preprocess::GrayImage;

namespace {

// Paths to the real recognition engine and its model folder, passed by the orientation tests that
// run the engine and paired with broken counterparts in the failure table.
const std::filesystem::path kTesseract = "/usr/bin/tesseract";
const std::filesystem::path kTessdata = "/usr/share/tesseract-ocr/5/tessdata";

// Every pixel gets the same four bytes, with opaque alpha by default. The byte count is computed
// in size_t so a large w * h cannot wrap in 32 bits, and a zero width or height gives empty data.
RgbaImage solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    img.data.resize(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < img.data.size(); i += 4) {
        img.data[i] = r;
        img.data[i + 1] = g;
        img.data[i + 2] = b;
        img.data[i + 3] = a;
    }
    return img;
}

// Pixel i holds the value i in every byte, so layouts can be read back.
RgbaImage numbered(uint32_t w, uint32_t h) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    for (uint32_t i = 0; i < w * h; ++i)
        for (int c = 0; c < 4; ++c) img.data.push_back(static_cast<uint8_t>(i * 4 + c));
    return img;
}

// Recovers each pixel's id as its red byte divided by 4, in row order. This inverts numbered for
// the 3 x 2 and 6 x 6 images used with it.
std::vector<uint32_t> pixel_ids(const RgbaImage& img) {
    std::vector<uint32_t> ids;
    for (size_t i = 0; i < img.data.size(); i += 4) ids.push_back(img.data[i] / 4);
    return ids;
}

// Wraps a one-byte-per-pixel buffer without checking that its length is w * h; every caller passes
// exactly w * h values.
GrayImage gray_of(uint32_t w, uint32_t h, std::vector<uint8_t> v) {
    GrayImage g;
    g.width = w;
    g.height = h;
    g.data = std::move(v);
    return g;
}

// A page of text lines; `angle` turns the drawing clockwise on screen.
RgbaImage text_page(uint32_t w, uint32_t h, double angle = 0, double size = 28) {
    static const char* words[] = {"The quick brown fox jumps over the lazy dog near the river bank",
                                  "Evidence item recorded on the fourth of March by the clerk",
                                  "Pack my box with five dozen liquor jugs and send it today",
                                  "Sphinx of black quartz judge my vow said the old scholar"};
    std::vector<TextItem> items;
    int n = 0;
    for (double y = h * 0.12; y < h * 0.88; y += size * 1.8, ++n)
        items.push_back({words[n % 4], w * 0.08, y, size});
    return render_text(w, h, items, angle);
}

// Accepts only opaque pixels whose three colour bytes are equal and either 0 or 255. An empty
// image passes.
bool only_black_and_white(const RgbaImage& img) {
    for (size_t i = 0; i < img.data.size(); i += 4) {
        const uint8_t v = img.data[i];
        if ((v != 0 && v != 255) || img.data[i + 1] != v || img.data[i + 2] != v || img.data[i + 3] != 255)
            return false;
    }
    return true;
}

// Counts only the direct entries of dir, not nested ones. Tests use it to see whether the
// orientation probe left a file behind.
size_t count_files(const std::filesystem::path& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

// With default options no step runs, even though engine paths are given. The bytes come back
// unchanged, and every report field stays zero or false.
TEST(Preprocess, AllStepsOffKeepsTheImage) {
    const RgbaImage img = numbered(7, 5);
    const PreprocessResult r = preprocess::run(img, PreprocessOptions{}, kTesseract, kTessdata);
    EXPECT_EQ(r.image.width, 7u);
    EXPECT_EQ(r.image.height, 5u);
    EXPECT_EQ(r.image.data, img.data);
    EXPECT_EQ(r.auto_rotate_degrees, 0);
    EXPECT_EQ(r.upscale_factor_applied, 0.0f);
    EXPECT_EQ(r.deskew_degrees_applied, 0.0f);
    EXPECT_FALSE(r.binarized);
}

// The expected values follow the weights 0.2126, 0.7152 and 0.0722, rounded to nearest. For 100,
// 150, 200 this is 21.26 + 107.28 + 14.44 = 142.98, which gives 143. White with alpha 0 still
// gives 255, so alpha plays no part.
TEST(Luminance, WeightsIgnoreAlpha) {
    struct Case {
        uint8_t r, g, b, a, want;
    };
    const Case cases[] = {{255, 0, 0, 255, 54},   {0, 255, 0, 255, 182}, {0, 0, 255, 255, 18},
                          {255, 255, 255, 0, 255}, {0, 0, 0, 255, 0},     {100, 150, 200, 7, 143}};
    for (const auto& c : cases) {
        const GrayImage g = preprocess::luminance(solid(2, 1, c.r, c.g, c.b, c.a));
        ASSERT_EQ(g.data.size(), 2u);
        EXPECT_EQ(g.data[0], c.want) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    }
}

// otsu_split gives no level when nothing can be split: an empty image or one with a single value.
// otsu_level then falls back to 0. A found level is the top of the darker class, so two greys 100
// and 200 give 100.
TEST(Otsu, Levels) {
    struct Case {
        const char* name;
        std::vector<uint8_t> values;
        std::optional<uint8_t> want;
    };
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"uniform", {90, 90, 90, 90}, std::nullopt},
        {"black and white", {0, 0, 255, 255, 255}, 0},
        {"two greys", {100, 200, 200, 100, 200}, 100},
        // classes {10,20} | {200,210}: every level from 20 to 199 splits
        // the same way, the first of them wins
        {"two clusters", {10, 20, 200, 210}, 20},
        // a lone dark value against a wide light spread
        {"outlier", {0, 150, 160, 170, 180, 190, 200}, 0},
    };
    for (const auto& c : cases) {
        const GrayImage g = gray_of(static_cast<uint32_t>(c.values.size()), 1, c.values);
        EXPECT_EQ(preprocess::otsu_split(g), c.want) << c.name;
        EXPECT_EQ(preprocess::otsu_level(g), c.want.value_or(0)) << c.name;
    }
}

// A clockwise quarter turn of the 3 x 2 grid gives a 2 x 3 grid whose first row is 3, 0, so the
// old bottom-left pixel moves to the top-left. The 270 case turns the other way and starts with 2,
// 5.
TEST(QuarterTurn, Layouts) {
    // 3 x 2:  0 1 2
    //         3 4 5
    struct Case {
        int degrees;
        uint32_t w, h;
        std::vector<uint32_t> ids;
    };
    const Case cases[] = {
        {0, 3, 2, {0, 1, 2, 3, 4, 5}},
        {90, 2, 3, {3, 0, 4, 1, 5, 2}},
        {180, 3, 2, {5, 4, 3, 2, 1, 0}},
        {270, 2, 3, {2, 5, 1, 4, 0, 3}},
    };
    for (const auto& c : cases) {
        const RgbaImage out = preprocess::quarter_turn(numbered(3, 2), c.degrees);
        EXPECT_EQ(out.width, c.w) << c.degrees;
        EXPECT_EQ(out.height, c.h) << c.degrees;
        EXPECT_EQ(pixel_ids(out), c.ids) << c.degrees;
    }
}

// 0.017453292 converts degrees to radians. A positive angle must match a clockwise quarter turn.
// The odd size 5 and even size 6 both check that rotation about the centre lands exactly on pixel
// centres. Bilinear output must equal the quarter turn in every byte, alpha included.
TEST(Rotation, QuarterAngleMatchesQuarterTurnClockwise) {
    const uint8_t fill[4] = {1, 2, 3, 4};
    for (uint32_t n : {5u, 6u}) {
        const RgbaImage img = numbered(n, n);
        const float r90 = 90.0f * 0.017453292f;
        EXPECT_EQ(pixel_ids(preprocess::rotate_nearest(img, r90, fill)), pixel_ids(preprocess::quarter_turn(img, 90)))
            << n;
        EXPECT_EQ(preprocess::rotate_bilinear(img, r90, fill).data, preprocess::quarter_turn(img, 90).data) << n;
        EXPECT_EQ(preprocess::rotate_bilinear(img, -r90, fill).data, preprocess::quarter_turn(img, 270).data) << n;
        EXPECT_EQ(preprocess::rotate_nearest(img, 0.0f, fill).data, img.data) << n;
        EXPECT_EQ(preprocess::rotate_bilinear(img, 0.0f, fill).data, img.data) << n;
    }
}

TEST(Rotation, OutsidePointsTakeTheFill) {
    const uint8_t fill[4] = {9, 8, 7, 6};
    const RgbaImage img = solid(40, 30, 50, 60, 70, 255);
    for (bool bilinear : {false, true}) {
        const float r = 30.0f * 0.017453292f;
        const RgbaImage out =
            bilinear ? preprocess::rotate_bilinear(img, r, fill) : preprocess::rotate_nearest(img, r, fill);
        ASSERT_EQ(out.data.size(), img.data.size());
        // Pixel (20, 15) sits at byte (15 * 40 + 20) * 4 = 2480. It stays inside the source under
        // a 30 degree turn, while the top-left corner maps from outside and takes all four fill
        // bytes, including alpha 6.
        const size_t corner = 0, centre = (15 * 40 + 20) * 4;
        EXPECT_EQ(std::vector<uint8_t>(out.data.begin() + corner, out.data.begin() + corner + 4),
                  (std::vector<uint8_t>{9, 8, 7, 6}))
            << bilinear;
        EXPECT_EQ(std::vector<uint8_t>(out.data.begin() + centre, out.data.begin() + centre + 4),
                  (std::vector<uint8_t>{50, 60, 70, 255}))
            << bilinear;
    }
}

TEST(Rotation, BilinearBlendsNeighbours) {
    // A black left half and a white right half turned by a hair: pixels on
    // the seam take values between the two, nearest-neighbour never does.
    RgbaImage img = solid(20, 20, 255, 255, 255);
    for (uint32_t y = 0; y < 20; ++y)
        for (uint32_t x = 0; x < 10; ++x) std::memset(&img.data[(y * 20 + x) * 4], 0, 3);
    const uint8_t fill[4] = {255, 255, 255, 255};
    const float r = 3.0f * 0.017453292f;
    const RgbaImage bl = preprocess::rotate_bilinear(img, r, fill);
    const RgbaImage nn = preprocess::rotate_nearest(img, r, fill);
    int between_bl = 0, between_nn = 0;
    for (size_t i = 0; i < bl.data.size(); i += 4) {
        // The band 21 to 234 skips values only a little off black or white, so only real blends
        // along the turned seam are counted.
        between_bl += bl.data[i] > 20 && bl.data[i] < 235;
        between_nn += nn.data[i] != 0 && nn.data[i] != 255;
    }
    EXPECT_GT(between_bl, 10);
    EXPECT_EQ(between_nn, 0);
}

// turned_row_ink must give, for each output row, the number of pixels below 128 in the image that
// rotate_nearest would build with fill 255. The fill therefore counts as no ink. The sizes include
// no ink, single rows and columns, and zero width or height, where each of the h rows holds 0.
TEST(Rotation, RowCountsEqualTheMaterialisedMask) {
    std::mt19937 rng(7);
    struct Case {
        uint32_t w, h;
        int ink_percent;
    };
    const Case cases[] = {{97, 61, 10}, {64, 64, 50}, {301, 203, 1}, {257, 190, 0}, {1, 1, 100}, {1, 9, 50}, {13, 1, 50}, {0, 5, 50}, {5, 0, 50}};
    for (const auto& c : cases) {
        GrayImage mask = gray_of(c.w, c.h, std::vector<uint8_t>(static_cast<size_t>(c.w) * c.h));
        // About ink_percent of the pixels get a dark value from 0 to 127 and the rest a light one
        // from 128 to 255. The fixed seed 7 makes every run draw the same masks.
        for (auto& v : mask.data) v = static_cast<int>(rng() % 100) < c.ink_percent ? rng() % 128 : 128 + rng() % 128;
        // Steps of a quarter degree cover -10 to +10 degrees.
        for (int step = -40; step <= 40; ++step) {
            const float radians = static_cast<float>(step) * 0.25f * 0.017453292f;
            const GrayImage turned = preprocess::rotate_nearest(mask, radians, 255);
            std::vector<uint32_t> want(c.h, 0);
            for (uint32_t y = 0; y < c.h; ++y)
                for (uint32_t x = 0; x < c.w; ++x) want[y] += turned.data[y * c.w + x] < 128;
            ASSERT_EQ(preprocess::turned_row_ink(mask, radians), want) << c.w << "x" << c.h << " step " << step;
        }
    }
}

TEST(Resize, CatmullRomStepProfile) {
    // A step from 0 to 100 between pixels 2 and 3, doubled: the cubic dips
    // below 0 (clamped) before the edge and overshoots 100 after it.
    RgbaImage img = solid(6, 1, 0, 0, 0);
    for (int x = 3; x < 6; ++x) img.data[x * 4] = 100;
    // Doubling maps output x to source position (x + 0.5) / 2 - 0.5. For x = 5 this is 2.25; the
    // Catmull-Rom weights at t = 0.25 are -0.0703, 0.8672, 0.2266 and -0.0234, which give 100 *
    // (0.2266 - 0.0234), about 20. For x = 7 the position is 3.25 and the result is 100 * (1 +
    // 0.0703), about 107. For x = 4 the sum is about -7, which is clamped to 0.
    const RgbaImage out = preprocess::resize_catmull_rom(img, 12, 2);
    ASSERT_EQ(out.width, 12u);
    ASSERT_EQ(out.height, 2u);
    std::vector<int> red;
    for (int x = 0; x < 12; ++x) red.push_back(out.data[x * 4]);
    EXPECT_EQ(red, (std::vector<int>{0, 0, 0, 0, 0, 20, 80, 107, 102, 100, 100, 100}));
    // The source has one row, so both output rows must be identical, and alpha stays 255.
    for (int x = 0; x < 12; ++x) EXPECT_EQ(out.data[(12 + x) * 4], red[x]) << "row 2, x " << x;
    EXPECT_EQ(out.data[7 * 4 + 3], 255);
}

TEST(Resize, LinearRampAndUniformStayExact) {
    RgbaImage ramp = solid(20, 3, 0, 0, 0);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 20; ++x) ramp.data[(y * 20 + x) * 4 + 1] = static_cast<uint8_t>(10 * x);
    const RgbaImage out = preprocess::resize_catmull_rom(ramp, 50, 5);
    // Columns 6 to 43 keep all four taps inside the ramp, away from the clamped edges. For x = 10
    // the position is 3.7, so green should be 37 within rounding.
    for (int x = 6; x < 44; ++x) {
        const double centre = (x + 0.5) * 20.0 / 50.0 - 0.5;
        EXPECT_NEAR(out.data[(2 * 50 + x) * 4 + 1], 10 * centre, 0.51) << x;
    }
    const RgbaImage flat = preprocess::resize_catmull_rom(solid(7, 9, 12, 34, 56, 78), 17, 20);
    EXPECT_EQ(flat.data, solid(17, 20, 12, 34, 56, 78).data);
    // Shrinking averages: a fine checkerboard becomes its mean grey.
    RgbaImage check = solid(40, 40, 0, 0, 0);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x)
            if ((x + y) % 2) std::memset(&check.data[(y * 40 + x) * 4], 200, 3);
    const RgbaImage small = preprocess::resize_catmull_rom(check, 10, 10);
    // The centre must be within 3 of the mean 100 rather than near the 0 or 200 of a single
    // square.
    EXPECT_NEAR(small.data[(5 * 10 + 5) * 4], 100, 3);
}

TEST(Preprocess, Upscaling) {
    struct Case {
        uint32_t w, h;
        float factor;
        uint32_t want_w, want_h;
        float reported;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The cases show the rules the step must follow. A factor of 1.01 or less, 0.5 and NaN change
    // nothing and report 0. A factor of 10 is capped at 4. 1200 x 1200 is left alone while 1199 x
    // 40 and 40 x 1199 are scaled. Sizes round half away from zero, so 3 * 1.5 = 4.5 becomes 5.
    const Case cases[] = {
        {1000, 1500, 2.0f, 2000, 3000, 2.0f},
        {1000, 1500, 1.01f, 1000, 1500, 0.0f},
        {100, 150, 10.0f, 400, 600, 4.0f},
        {1000, 1500, 0.5f, 1000, 1500, 0.0f},
        {100, 150, nan, 100, 150, 0.0f},
        {1199, 40, 2.0f, 2398, 80, 2.0f},
        {40, 1199, 1.5f, 60, 1799, 1.5f},  // 1798.5 rounds away from zero
        {1200, 1200, 2.0f, 1200, 1200, 0.0f},
        {3, 3, 1.5f, 5, 5, 1.5f},
    };
    for (const auto& c : cases) {
        PreprocessOptions opt;
        opt.upscale = true;
        opt.upscale_factor = c.factor;
        const RgbaImage img = solid(c.w, c.h, 10, 20, 30);
        const PreprocessResult r = preprocess::run(img, opt, std::nullopt, std::nullopt);
        EXPECT_EQ(r.image.width, c.want_w) << c.w << "x" << c.h << " by " << c.factor;
        EXPECT_EQ(r.image.height, c.want_h) << c.w << "x" << c.h << " by " << c.factor;
        EXPECT_EQ(r.image.data.size(), static_cast<size_t>(c.want_w) * c.want_h * 4);
        EXPECT_EQ(r.upscale_factor_applied, c.reported) << c.w << "x" << c.h << " by " << c.factor;
        // A uniform colour must survive resizing exactly, so any filter ringing or rounding drift
        // shows up here.
        EXPECT_EQ(r.image.data, solid(c.want_w, c.want_h, 10, 20, 30).data);
    }
}

// Pixels at or below the level become 0 and the rest become 255. Where no split exists, as in a
// uniform image, every pixel becomes white, even when the input is black.
TEST(Preprocess, Binarisation) {
    // Two-level images keep their dark pixels: the level found is the top
    // of the darker class.
    RgbaImage two = solid(4, 1, 200, 200, 200, 17);
    std::memset(&two.data[4], 100, 3);
    RgbaImage bw = solid(4, 1, 255, 255, 255);
    std::memset(&bw.data[8], 0, 3);
    struct Case {
        const char* name;
        RgbaImage in;
        std::vector<uint8_t> red;
    };
    const Case cases[] = {
        {"uniform colour", solid(4, 1, 120, 30, 200), {255, 255, 255, 255}},
        {"uniform black", solid(4, 1, 0, 0, 0), {255, 255, 255, 255}},
        {"two greys", two, {255, 0, 255, 255}},
        {"black and white", bw, {255, 255, 0, 255}},
    };
    for (const auto& c : cases) {
        PreprocessOptions opt;
        opt.binarize = true;
        const PreprocessResult r = preprocess::run(c.in, opt, std::nullopt, std::nullopt);
        EXPECT_TRUE(r.binarized) << c.name;
        EXPECT_TRUE(only_black_and_white(r.image)) << c.name;
        std::vector<uint8_t> red;
        for (size_t i = 0; i < r.image.data.size(); i += 4) red.push_back(r.image.data[i]);
        EXPECT_EQ(red, c.red) << c.name;
    }
}

TEST(Preprocess, BinarisingTextKeepsTheText) {
    const RgbaImage page = text_page(600, 300);
    PreprocessOptions opt;
    opt.binarize = true;
    const PreprocessResult r = preprocess::run(page, opt, std::nullopt, std::nullopt);
    ASSERT_TRUE(only_black_and_white(r.image));
    size_t black = 0, dark_before = 0;
    for (size_t i = 0; i < r.image.data.size(); i += 4) {
        black += r.image.data[i] == 0;
        dark_before += page.data[i] < 100;
    }
    // Every pixel darker than 100 before must be black after. Black must also stay under a quarter
    // of all pixels, so the paper is not swallowed.
    EXPECT_GE(black, dark_before);
    EXPECT_LT(black, r.image.data.size() / 4 / 4);
}

TEST(Deskew, StraightensSlopedLines) {
    struct Case {
        double drawn;
        float want;
    };
    // Lines drawn turned clockwise fall to the right and are turned back.
    const Case cases[] = {{2.0, -2.0f}, {-2.0, 2.0f}, {0.0, 0.0f}};
    for (const auto& c : cases) {
        PreprocessOptions opt;
        opt.deskew = true;
        const PreprocessResult r = preprocess::run(text_page(1100, 900, c.drawn), opt, std::nullopt, std::nullopt);
        EXPECT_NEAR(r.deskew_degrees_applied, c.want, 0.26) << c.drawn;
        EXPECT_EQ(r.image.width, 1100u);
        EXPECT_EQ(r.image.height, 900u);
        // The result is level: a second pass finds nothing to turn.
        const PreprocessResult again = preprocess::run(r.image, opt, std::nullopt, std::nullopt);
        EXPECT_NEAR(again.deskew_degrees_applied, 0.0f, 0.26) << c.drawn;
    }
}

TEST(Deskew, NoInkKeepsTheImage) {
    // Uniform colour, uniform black, an empty image and a single pixel must all pass through
    // unchanged with a reported angle of 0.
    for (const RgbaImage& img : {solid(300, 200, 90, 120, 150), solid(300, 200, 0, 0, 0), solid(0, 0, 0, 0, 0),
                                 solid(1, 1, 5, 5, 5)}) {
        PreprocessOptions opt;
        opt.deskew = true;
        const PreprocessResult r = preprocess::run(img, opt, std::nullopt, std::nullopt);
        EXPECT_EQ(r.deskew_degrees_applied, 0.0f) << img.width;
        EXPECT_EQ(r.image.data, img.data) << img.width;
    }
    // An all-white mask has no ink rows to compare, so the search must settle on 0.
    EXPECT_EQ(preprocess::skew_search(gray_of(50, 40, std::vector<uint8_t>(2000, 255))), 0.0f);
}

TEST(Deskew, CornersStayWhiteWhenBinarised) {
    PreprocessOptions opt;
    opt.deskew = true;
    opt.binarize = true;
    // Grey paper: the turned-in corners are lighter than it and stay white.
    RgbaImage page = text_page(1000, 800, 2.0);
    // Scaling each colour by 180/255 makes the paper grey. The corners brought in by the turn are
    // lighter than that paper, so after binarising they must be white.
    for (size_t i = 0; i < page.data.size(); i += 4)
        for (int c = 0; c < 3; ++c) page.data[i + c] = static_cast<uint8_t>(page.data[i + c] * 180 / 255);
    const PreprocessResult r = preprocess::run(page, opt, std::nullopt, std::nullopt);
    EXPECT_NEAR(r.deskew_degrees_applied, -2.0f, 0.26);
    EXPECT_TRUE(r.binarized);
    ASSERT_TRUE(only_black_and_white(r.image));
    // These are the four corner pixels of the 1000 x 800 result: top-left, top-right, bottom-left
    // and bottom-right.
    for (size_t px : {size_t{0}, size_t{999}, size_t{799 * 1000}, size_t{800 * 1000 - 1}})
        EXPECT_EQ(r.image.data[px * 4], 255) << px;
}

TEST(Orientation, ReportParsing) {
    struct Case {
        const char* out;
        const char* err;
        int32_t want;
    };
    // Expected results: the first well-formed "Rotate:" line in stdout wins and is folded into 0
    // to 359, so -90 gives 270 and 450 gives 90. Lowercase names, stray signs and trailing
    // characters are skipped. 2147483648 does not fit int32 and gives 0. -2147483648 folds to 232
    // because 2147483648 mod 360 is 128. stderr is read only when stdout is empty.
    const Case cases[] = {
        {"Page number: 0\nOrientation in degrees: 270\nRotate: 90\nOrientation confidence: 9.1\n", "", 90},
        {"Rotate: -90\n", "", 270},
        {"Rotate: 450\n", "", 90},
        {"Rotate: 0\n", "", 0},
        {"Rotate: 180\r\nRotate: 90\r\n", "", 180},
        {"  Rotate: \t+270  \n", "", 270},
        {"Rotate:90", "", 90},
        {"Orientation in degrees: 90\nScript: Latin\n", "", 0},
        {"Rotate: +\n", "", 0},
        {"Rotate: +\nRotate: 180\n", "", 180},
        {"Rotate: +-5\n", "", 0},
        {"Rotate: 9 0\n", "", 0},
        {"Rotate: 90x\n", "", 0},
        {"rotate: 90\n", "", 0},
        {"Rotate: 2147483648\n", "", 0},
        {"Rotate: -2147483648\n", "", 232},
        {"Rotate: 2147483647\n", "", 127},
        {"", "Warning: low resolution\nRotate: 270\n", 270},
        {"Script: Latin\n", "Rotate: 270\n", 0},
        {"\xff\xfe\nRotate: 180\n", "", 180},
    };
    for (const auto& c : cases) EXPECT_EQ(preprocess::parse_rotate(c.out, c.err), c.want) << c.out << "|" << c.err;
}

// Every failure must report 0 and leave the image untouched. TMPDIR points into the temporary
// folder so that any leftover probe file would show in the count.
TEST(Orientation, FailuresReportZeroAndLeaveNoProbe) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path.string());
    const std::filesystem::path empty_models = tmp / "models";
    std::filesystem::create_directory(empty_models);
    struct Case {
        const char* name;
        std::optional<std::filesystem::path> exe, models;
    };
    const Case cases[] = {
        {"no executable", std::nullopt, kTessdata},
        {"no model folder", kTesseract, std::nullopt},
        {"empty executable path", std::filesystem::path(), kTessdata},
        {"cannot start", tmp / "no-such-engine", kTessdata},
        {"engine fails", kTesseract, empty_models},
    };
    const RgbaImage img = text_page(400, 300);
    for (const auto& c : cases) {
        PreprocessOptions opt;
        opt.auto_rotate = true;
        const PreprocessResult r = preprocess::run(img, opt, c.exe, c.models);
        EXPECT_EQ(r.auto_rotate_degrees, 0) << c.name;
        EXPECT_EQ(r.image.data, img.data) << c.name;
        EXPECT_EQ(count_files(tmp.path), 1u) << c.name;  // only the model folder
    }
}

TEST(Orientation, ProbeFolderNotWritable) {
    TempDir tmp;
    // The probe folder does not exist, so the probe cannot be written. The run must still return
    // the image unchanged with 0 degrees.
    ScopedEnv env("TMPDIR", (tmp / "missing").string());
    PreprocessOptions opt;
    opt.auto_rotate = true;
    const RgbaImage img = text_page(400, 300);
    const PreprocessResult r = preprocess::run(img, opt, kTesseract, kTessdata);
    EXPECT_EQ(r.auto_rotate_degrees, 0);
    EXPECT_EQ(r.image.data, img.data);
}

TEST(Orientation, ReportedTurnIsApplied) {
    // echo stands in for an engine whose report says what the test wants:
    // it prints its arguments, the model folder argument last.
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path.string());
    struct Case {
        const char* report;
        uint32_t w, h;
        int32_t want;
        int turn;  // the quarter turn expected on the image
    };
    const Case cases[] = {
        {"Rotate: 90", 1000, 2000, 90, 90},  {"Rotate: -90", 3, 2, 270, 270}, {"Rotate: 450", 3, 2, 90, 90},
        {"Rotate: 180", 3, 2, 180, 180},     {"Rotate: 45", 3, 2, 45, 0},     {"Rotate: +", 3, 2, 0, 0},
        {"Orientation: 90", 3, 2, 0, 0},
    };
    for (const auto& c : cases) {
        PreprocessOptions opt;
        opt.auto_rotate = true;
        const RgbaImage img = numbered(c.w, c.h);
        const PreprocessResult r =
            preprocess::run(img, opt, std::filesystem::path("/usr/bin/echo"), std::string("models\n") + c.report);
        EXPECT_EQ(r.auto_rotate_degrees, c.want) << c.report;
        const RgbaImage want = preprocess::quarter_turn(img, c.turn);
        EXPECT_EQ(r.image.width, want.width) << c.report;
        EXPECT_EQ(r.image.height, want.height) << c.report;
        EXPECT_TRUE(r.image.data == want.data) << c.report;
        // Nothing may remain in the probe folder after a successful run either.
        EXPECT_EQ(count_files(tmp.path), 0u) << c.report;
    }
}

TEST(Orientation, RealEngineTurnsThePageUpright) {
    TempDir tmp;
    ScopedEnv env("TMPDIR", tmp.path.string());
    const RgbaImage upright = text_page(1000, 1400, 0, 30);
    struct Case {
        int turned_by;  // clockwise turn applied to the upright page
        int32_t want;
    };
    // A page turned 270 degrees clockwise needs 90 more to come upright, and 90 needs 270.
    const Case cases[] = {{270, 90}, {90, 270}, {180, 180}};
    for (const auto& c : cases) {
        PreprocessOptions opt;
        opt.auto_rotate = true;
        const RgbaImage turned = preprocess::quarter_turn(upright, c.turned_by);
        const PreprocessResult r = preprocess::run(turned, opt, kTesseract, kTessdata);
        EXPECT_EQ(r.auto_rotate_degrees, c.want) << c.turned_by;
        EXPECT_EQ(r.image.width, 1000u) << c.turned_by;
        EXPECT_EQ(r.image.height, 1400u) << c.turned_by;
        // Quarter turns move whole pixels, so the corrected page must equal the upright one byte
        // for byte.
        EXPECT_TRUE(r.image.data == upright.data) << c.turned_by;
        EXPECT_EQ(count_files(tmp.path), 0u) << "probe left behind";
    }
}
