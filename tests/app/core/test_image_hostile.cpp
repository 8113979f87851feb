// Damaged and hostile images, a few hundred bytes each: every decoder refuses
// them, in bounded time and with bounded memory, instead of reporting pixels
// that are not in the file.

#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <span>
#include <string>

#include "app/core/image_io.hpp"
#include "pdf_fixtures.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Set under GCC's AddressSanitizer macro; in_child then skips the address-space cap, since the
// sanitizer reserves far more virtual memory than a 512 MiB cap allows.
#define TORVANEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang reports the same sanitizer through __has_feature instead.
#define TORVANEL_ASAN 1
#endif
#endif

namespace {

// Views the string's bytes as unsigned without copying, so the span is valid only while the string
// lives and is unchanged.
std::span<const uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Overwrites four bytes big-endian in place, so `s` must already hold at + 4 bytes; for example
// 16384 becomes 00 00 40 00. PNG keeps IHDR width at 16 and height at 20: an 8-byte signature,
// then a 4-byte length and a 4-byte chunk type.
void put_be32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 255);
}
// Little-endian counterpart, for TIFF and BMP fields.
void put_le32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 255);
}
// Keeps only the low 16 bits, which is all a SHORT TIFF entry holds.
void put_le16(std::string& s, size_t at, uint32_t v) {
    s[at] = static_cast<char>(v & 255);
    s[at + 1] = static_cast<char>((v >> 8) & 255);
}
uint32_t le16(const std::string& s, size_t at) {
    return uint8_t(s[at]) | (uint32_t(uint8_t(s[at + 1])) << 8);
}
// Low half first, matching little-endian order.
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | (le16(s, at + 2) << 16); }

// A baseline JPEG with its frame size replaced.
std::string jpeg_declaring(uint32_t w, uint32_t h) {
    // Needs a baseline fixture so that an SOF0 marker exists. After the marker come a 2-byte
    // length and a precision byte, then height and width as big-endian 16-bit values.
    std::string j = pdf_fixtures::make_jpeg(16, 16, 3);
    const size_t sof = j.find("\xff\xc0");
    j[sof + 5] = char(h >> 8), j[sof + 6] = char(h & 255);
    j[sof + 7] = char(w >> 8), j[sof + 8] = char(w & 255);
    return j;
}

// The TIFF (little-endian, as libtiff writes it here) with the first
// directory's width and height replaced.
std::string tiff_declaring(std::string t, uint32_t w, uint32_t h) {
    // The TIFF header holds the first directory's offset at byte 4. A directory starts with a
    // 2-byte entry count, then 12-byte entries of tag, type, count and a 4-byte value field.
    const uint32_t ifd = le32(t, 4);
    const uint32_t n = le16(t, ifd);
    for (uint32_t i = 0; i < n; ++i) {
        const size_t e = ifd + 2 + 12 * i;
        const uint32_t tag = le16(t, e), type = le16(t, e + 2);
        // Tags 256 and 257 are ImageWidth and ImageLength; every other entry is left as written.
        if (tag != 256 && tag != 257) continue;
        const uint32_t v = tag == 256 ? w : h;
        // Type 3 (SHORT) keeps its value in the field's first two bytes, so 65535 is the most such
        // an entry can declare. Any other type is written as a 4-byte LONG.
        if (type == 3) put_le16(t, e + 8, v);
        else put_le32(t, e + 8, v);
    }
    // Only the first directory changes, so the thumbnail directory keeps its real size.
    return t;
}

// A BMP header of 24 bits per pixel declaring `w` x `h`, with `data` pixel bytes.
std::string bmp_declaring(int32_t w, int32_t h, size_t data, uint32_t compression = 0) {
    // A 14-byte file header plus a 40-byte info header gives 54, where the pixel data starts.
    std::string b = "BM";
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 255));
    };
    auto u16 = [&](uint16_t v) {
        b.push_back(static_cast<char>(v & 255));
        b.push_back(static_cast<char>(v >> 8));
    };
    // Fields: file size, reserved, pixel-data offset.
    u32(uint32_t(54 + data)); u32(0); u32(54);
    // Fields: info-header size, width, height (positive, so rows run bottom up), one plane, then
    // the bit count and compression. The bit count is 8 when compression is set, since RLE8 is
    // compression 1.
    u32(40); u32(uint32_t(w)); u32(uint32_t(h)); u16(1); u16(compression ? 8 : 24); u32(compression);
    // Image size, 2835 pixels per metre each way, and zero for colours used (offset 46) and
    // important colours.
    u32(uint32_t(data)); u32(2835); u32(2835); u32(0); u32(0);
    // Nonzero filler. Here `data` may be far below the declared w × h × 3, e.g. 200 bytes for
    // 16384 × 16384.
    for (size_t i = 0; i < data; ++i) b.push_back(static_cast<char>(i * 7));
    return b;
}

// A GIF whose logical screen is `w` x `h`, holding a 1 x 1 image.
std::string gif_declaring(uint32_t w, uint32_t h) {
    // The logical screen size is two little-endian 16-bit values; bits above 16 are dropped.
    std::string g = "GIF89a";
    g.push_back(char(w & 255)), g.push_back(char(w >> 8));
    g.push_back(char(h & 255)), g.push_back(char(h >> 8));
    // Packed byte 0x80: a global table of 2^(0+1) = 2 colours. Background index 0, no aspect
    // ratio.
    g += std::string("\x80\x00\x00", 3);          // global colour table of 2
    g += std::string("\x00\x00\x00\xff\xff\xff", 6);
    // Separator 0x2c, left 0, top 0, width 1, height 1, no local table.
    g += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);  // image descriptor 1 x 1
    // LZW minimum code size 2, one 2-byte sub-block, block terminator, then trailer 0x3b.
    g += std::string("\x02\x02\x44\x01\x00\x3b", 6);  // LZW data, trailer
    return g;
}

// What `decode` said of `bytes` in a child process with its address space
// capped 512 MiB above what it already has and 20 seconds of CPU.
struct Outcome {
    // -1 when no pipe could be made, 3 when the child's write failed, 100 + signal when it was
    // killed, e.g. 109 for SIGKILL.
    int status = -1;  // 0 refused, 1 decoded, else how the child ended
    std::string message;
};

// Forks so that a decoder that runs out of memory or loops ends only the child. The child sends
// its message through the pipe, and its exit code is the verdict.
Outcome in_child(const std::string& bytes, bool rgba) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
#ifndef TORVANEL_ASAN
        // The first field of statm is the program's total size in pages. The cap is that plus 512
        // MiB (512 << 20 = 536870912 bytes), so the limit is relative to what the test binary
        // already maps. If the read fails, pages stays 0 and the cap is just 512 MiB.
        long pages = 0;
        if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            std::fclose(f);
        }
        const rlim_t cap = rlim_t(pages) * ::sysconf(_SC_PAGESIZE) + (rlim_t{512} << 20);
        const rlimit as{cap, cap};
        ::setrlimit(RLIMIT_AS, &as);
#endif
        // Equal soft and hard limits: at 20 s of CPU the child gets SIGXCPU and its status becomes
        // 100 plus that signal.
        const rlimit cpu{20, 20};
        ::setrlimit(RLIMIT_CPU, &cpu);
        std::string msg;
        bool ok;
        if (rgba) {
            auto r = image_io::decode_rgba(span_of(bytes));
            ok = r.has_value();
            // On success the message carries the decoded size, so a decode that should have been
            // refused shows what it claimed.
            msg = ok ? fmt::format("{} x {}", r->width, r->height) : r.error().full();
        } else {
            auto r = image_io::decode_info(span_of(bytes));
            ok = r.has_value();
            msg = ok ? fmt::format("{} x {}", r->width, r->height) : r.error().full();
        }
        // _exit skips the copy of the parent's atexit handlers and stdio buffers, which would
        // otherwise run or flush a second time.
        if (::write(fds[1], msg.data(), msg.size()) < 0) _exit(3);
        _exit(ok ? 1 : 0);
    }
    ::close(fds[1]);
    Outcome out;
    char buf[512];
    // Reads until end of file. That comes once the child exits, because the parent closed its own
    // write end first; without that close this loop would never end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.message.append(buf, size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Offsetting signals by 100 keeps a killed child from looking like 0 (refused) or 1 (decoded).
    out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
    return out;
}

struct Case {
    const char* name;
    std::string bytes;
    // Only decode_rgba's message is matched against this.
    const char* expect;  // part of the refusal of decode_rgba
};

// Every case starts from a whole file that the next test shows decodes, so a refusal comes from
// the damage alone.
std::vector<Case> cases() {
    std::vector<Case> out;
    const std::string png = pdf_fixtures::png_with_exif(64, 64, PNG_COLOR_TYPE_RGB, 8, {});
    out.push_back({"png truncated", png.substr(0, png.size() / 2), "png:"});
    std::string huge_png = pdf_fixtures::png_with_exif(4, 4, PNG_COLOR_TYPE_RGB_ALPHA, 8, {});
    // At 16384 × 16384, RGBA needs 1,073,741,824 bytes, twice the child's 512 MiB headroom.
    put_be32(huge_png, 16, 16384), put_be32(huge_png, 20, 16384);
    out.push_back({"png declared 16384 x 16384", huge_png, "cannot hold"});
    std::string wide_png = pdf_fixtures::png_with_exif(4, 4, PNG_COLOR_TYPE_GRAY, 1, {});
    // At 1 bit per pixel this is 2 × 10^10 pixels; the expected refusal names the size, not the
    // memory.
    put_be32(wide_png, 16, 1000000), put_be32(wide_png, 20, 20000);
    out.push_back({"png declared 1000000 x 20000", wide_png, "too large"});

    const std::string jpeg = pdf_fixtures::make_jpeg(48, 48, 3);
    out.push_back({"jpeg truncated", jpeg.substr(0, jpeg.size() / 2), "jpeg:"});
    // Cut at two fifths, then ended with an EOI marker, so the stream stops cleanly at a marker
    // rather than mid-segment.
    out.push_back({"jpeg ended at a marker", jpeg.substr(0, jpeg.size() * 2 / 5) + "\xff\xd9", "jpeg:"});
    out.push_back({"jpeg declared 16384 x 16384", jpeg_declaring(16384, 16384), "cannot hold"});
    // 1061 × 65046 = 69,013,806 pixels, with both sides inside JPEG's 16-bit range.
    out.push_back({"jpeg declared 1061 x 65046", jpeg_declaring(1061, 65046), "cannot hold"});
    out.push_back({"jpeg declared 65500 x 65500", jpeg_declaring(65500, 65500), "too large"});

    const std::string tiff = pdf_fixtures::tiff_with_thumbnail(32, 32, 3, 8, "scan");
    std::string damaged = tiff;
    // Bytes 40 through 103 become 0xff down to 0xc0.
    for (size_t i = 0; i < 64; ++i) damaged[40 + i] = static_cast<char>(0xff - i);
    out.push_back({"tiff with 64 overwritten bytes of LZW data", damaged, "tiff:"});
    out.push_back({"tiff declared 16384 x 16384", tiff_declaring(tiff, 16384, 16384), "cannot hold"});
    // 65535 is the largest value a SHORT entry can carry.
    out.push_back({"tiff declared 65535 x 65535", tiff_declaring(tiff, 65535, 65535), "too large"});

    const std::string bmp = bmp_declaring(32, 32, 32 * 32 * 3);
    // The header is whole but the pixel data is short.
    out.push_back({"half a bmp", bmp.substr(0, bmp.size() / 2), "truncated"});
    // Declares 805,306,368 bytes of pixel rows (49152 per row, already a multiple of 4) but
    // supplies 200.
    out.push_back({"bmp declared 16384 x 16384", bmp_declaring(16384, 16384, 200), "truncated"});
    // With compression 1 the data size can't be checked against the file length, so this one is
    // expected to be refused for memory instead.
    out.push_back({"rle bmp declared 16384 x 16384", bmp_declaring(16384, 16384, 16, 1), "cannot hold"});
    // Found by fuzzing: a colour table of 2^32 - 1 entries was allocated before it was read.
    std::string colours = bmp_declaring(32, 32, 32 * 32 * 3);
    // Offset 46 is the colours-used field: 14 bytes of file header plus 32 into the info header.
    put_le32(colours, 46, 0xffffffff);
    out.push_back({"bmp declaring 2^32 - 1 colours", colours, "colour table"});
    out.push_back({"gif declared 16384 x 16384", gif_declaring(16384, 16384), "cannot hold"});
    // The whole 1 × 1 GIF is 35 bytes. Keeping 28 cuts one byte short of the image descriptor,
    // which ends at byte 29.
    out.push_back({"gif truncated", gif_declaring(1, 1).substr(0, 28), "gif:"});
    return out;
}

// Control for the cases below: each base file decodes whole, and the header-only reader agrees on
// its width.
TEST(HostileImages, TheWholeFilesTheCasesAreMadeFromDecode) {
    const std::string whole[] = {pdf_fixtures::png_with_exif(64, 64, PNG_COLOR_TYPE_RGB, 8, {}),
                                 pdf_fixtures::make_jpeg(48, 48, 3),
                                 pdf_fixtures::tiff_with_thumbnail(32, 32, 3, 8, "scan"),
                                 bmp_declaring(32, 32, 32 * 32 * 3), gif_declaring(1, 1)};
    for (const auto& b : whole) {
        auto r = image_io::decode_rgba(span_of(b));
        ASSERT_TRUE(r) << r.error().full();
        auto i = image_io::decode_info(span_of(b));
        ASSERT_TRUE(i) << i.error().full();
        EXPECT_EQ(i->width, r->width);
    }
}

// Status 0 means a plain refusal, not a kill by the CPU or memory limits. Having no "out of
// memory" in the message means the size was checked before anything was allocated. Both entry
// points are run on each case.
TEST(HostileImages, RefusedInBoundedTimeAndMemory) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        EXPECT_LT(c.bytes.size(), 4096u);
        const Outcome rgba = in_child(c.bytes, true);
        EXPECT_EQ(rgba.status, 0) << rgba.message;
        EXPECT_NE(rgba.message.find(c.expect), std::string::npos) << rgba.message;
        EXPECT_EQ(rgba.message.find("out of memory"), std::string::npos) << rgba.message;
        const Outcome info = in_child(c.bytes, false);
        EXPECT_EQ(info.status, 0) << info.message;
        EXPECT_EQ(info.message.find("out of memory"), std::string::npos) << info.message;
    }
}

}  // namespace
