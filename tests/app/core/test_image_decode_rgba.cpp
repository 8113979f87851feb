// Whole images decoded to 8-bit RGBA by the established decoders.

#include <gtest/gtest.h>
#include <png.h>

#include <span>
#include <string>
#include <vector>

#include "app/core/image_io.hpp"
#include "pdf_fixtures.hpp"

namespace {

std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

TEST(DecodeRgba, DecodesEachFormatToRgba) {
    // PNG: uniform grey rows of 0x40.
    auto png = image_io::decode_rgba(span_of(pdf_fixtures::png_with_exif(5, 3, PNG_COLOR_TYPE_RGB, 8, {})));
    ASSERT_TRUE(png) << png.error().full();
    EXPECT_EQ(png->width, 5u);
    EXPECT_EQ(png->height, 3u);
    EXPECT_EQ(png->data.size(), 5u * 3 * 4);
    EXPECT_EQ(png->data[4 * 7 + 0], 0x40);
    EXPECT_EQ(png->data[4 * 7 + 3], 255);

    // JPEG: the gradient (x * 7 + y * 3 + k * 60) & 255 within the codec's error.
    for (const int components : {1, 3}) {
        auto jpeg = image_io::decode_rgba(span_of(pdf_fixtures::make_jpeg(32, 16, components)));
        ASSERT_TRUE(jpeg) << jpeg.error().full();
        EXPECT_EQ(jpeg->width, 32u);
        EXPECT_EQ(jpeg->height, 16u);
        const uint8_t* p = &jpeg->data[(4 * 32 + 6) * 4];  // x 6, y 4: 54 (+60, +120)
        EXPECT_NEAR(p[0], 54, 8);
        if (components == 3) EXPECT_NEAR(p[2], 174, 8);
        else EXPECT_EQ(p[2], p[0]);
        EXPECT_EQ(p[3], 255);
    }

    // TIFF of 8-bit RGB.
    auto tiff = image_io::decode_rgba(span_of(pdf_fixtures::tiff_with_thumbnail(12, 9, 3, 8, "scan")));
    ASSERT_TRUE(tiff) << tiff.error().full();
    EXPECT_EQ(tiff->width, 12u);
    EXPECT_EQ(tiff->height, 9u);

    // BMP, 24 bits, 2 x 2, rows stored bottom up and padded to 4 bytes.
    std::string bmp = "BM";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) bmp.push_back(static_cast<char>((v >> (8 * i)) & 255));
    };
    auto u16 = [&](uint16_t v) {
        bmp.push_back(static_cast<char>(v & 255));
        bmp.push_back(static_cast<char>(v >> 8));
    };
    u32(14 + 40 + 16); u32(0); u32(14 + 40);
    u32(40); u32(2); u32(2); u16(1); u16(24); u32(0); u32(16); u32(2835); u32(2835); u32(0); u32(0);
    // Bottom row: blue, green; top row: red, white (BGR order).
    bmp += std::string("\xff\x00\x00\x00\xff\x00\x00\x00", 8);
    bmp += std::string("\x00\x00\xff\xff\xff\xff\x00\x00", 8);
    auto b = image_io::decode_rgba(span_of(bmp));
    ASSERT_TRUE(b) << b.error().full();
    ASSERT_EQ(b->width, 2u);
    const std::vector<uint8_t> want = {255, 0, 0, 255, 255, 255, 255, 255, 0, 0, 255, 255, 0, 255, 0, 255};
    EXPECT_EQ(b->data, want);
}


TEST(WritePng, AnEncodingFailureNamesTheFileItWasFor) {
    const std::vector<uint8_t> pixels(8, 0);
    auto w = image_io::write_png_existing("/nonexistent/page.png", 2, 2, 2, pixels);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().full(), "encode PNG for /nonexistent/page.png: png encoder: unsupported channel count 2");
}
