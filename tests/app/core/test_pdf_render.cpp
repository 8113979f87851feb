/*
 * Tests the PDF rendering calls against documents built in memory. It checks image size by dpi and
 * by thumbnail width, pixel colours and where they land, page counts against the pdfinfo tool, and
 * the errors for documents, pages and bitmaps that cannot be handled. Every test in the main
 * process goes through the one handle that pdfium() makes on first use. The tests of library
 * search, protocol greetings and silent renderers copy this program into a temporary folder with a
 * prepared renderer beside it. They run one disabled PdfiumInitChild test there, which prints
 * tagged lines (ERR, COUNT, OK, START, WAITED, SETTLED, OWN, ENDED) that the parent test searches
 * or parses.
 */
#include "app/core/pdf_render.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "pdf_builder.hpp"
#include "pdf_fixtures.hpp"
#include "app/core/pdf_text.hpp"
#include "base/process.hpp"
#include "test_support.hpp"

using pdf_builder::bytes;
using test_support::TempDir;

namespace {

// Null until the first pdfium() call; from then on it holds the one handle used by every test in
// this process.
std::shared_ptr<PdfiumHandle> g_pdfium;

// Makes the handle on first use and throws the full error text if the library cannot be started,
// so a test fails with that reason instead of working on a null handle. No lock guards it, so
// OperationsFromManyThreadsDoNotInterfere calls it once on the main thread before its threads
// start.
const PdfiumHandle& pdfium() {
    if (!g_pdfium) {
        auto h = pdf_render::init_pdfium();
        if (!h) throw std::runtime_error(h.error().full());
        g_pdfium = *h;
    }
    return *g_pdfium;
}

// Built on the first call and reused: one US Letter page with a line of 12 pt Helvetica whose
// baseline is 72 pt from the left and 700 pt from the bottom. Tests below look for its ink near
// that baseline.
const std::string& letter_pdf() {
    static const std::string pdf = pdf_builder::build(
        {pdf_builder::us_letter({{"Hello from the first page", 72, 700, 12, pdf_builder::Font::helvetica}})});
    return pdf;
}

// One A4 page with Times text, built once; used where a page shape other than Letter matters.
const std::string& a4_pdf() {
    static const std::string pdf =
        pdf_builder::build({pdf_builder::a4({{"An A4 page in Times", 72, 760, 12, pdf_builder::Font::times}})});
    return pdf;
}

struct Rgba {
    uint8_t r, g, b, a;
    bool operator==(const Rgba&) const = default;
};

// Reads the four bytes of one pixel from a tightly packed RGBA buffer at offset (y * width + x) *
// 4. There is no bounds check, so callers keep x and y inside the image.
Rgba pixel(const RgbaImage& img, uint32_t x, uint32_t y) {
    const uint8_t* p = &img.data[(static_cast<size_t>(y) * img.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Pixel of a point given in page points from the bottom left, at 72 dpi.
Rgba pixel_at_pt(const RgbaImage& img, double x, double y, double page_h) {
    // At 72 dpi one point is one pixel, and image rows count down from the top, so y is flipped:
    // the point (350, 350) on a 792 pt page is column 350, row 442.
    return pixel(img, static_cast<uint32_t>(x), static_cast<uint32_t>(page_h - y));
}

// Counts pixels whose red byte is below 128 in the half-open box [x0, x1) by [y0, y1), clipped to
// the image; black text and blue fills both count, white does not.
size_t dark_pixels(const RgbaImage& img, uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1) {
    size_t n = 0;
    for (uint32_t y = y0; y < y1 && y < img.height; ++y)
        for (uint32_t x = x0; x < x1 && x < img.width; ++x)
            if (pixel(img, x, y).r < 128) ++n;
    return n;
}

// Opaque white, which the tests expect wherever the page paints nothing.
constexpr Rgba kWhite{255, 255, 255, 255};

}  // namespace

// Size is the page's points times dpi / 72: Letter, 612 x 792 pt, gives 2550 x 3300 at 300 dpi.
// dpi 0 and 1 both give 64 x 83, so a very low dpi yields a 64 px wide image, with height 64 * 792
// / 612 = 82.8, which becomes 83.
TEST(PdfRender, SizeFollowsDpiAndPageShape) {
    struct Case {
        const std::string* pdf;
        uint32_t dpi;
        uint32_t w, h;
    };
    const Case cases[] = {
        {&letter_pdf(), 300, 2550, 3300}, {&letter_pdf(), 200, 1700, 2200}, {&letter_pdf(), 72, 612, 792},
        {&a4_pdf(), 300, 2479, 3508},     {&letter_pdf(), 0, 64, 83},       {&letter_pdf(), 1, 64, 83},
    };
    for (const auto& c : cases) {
        auto img = pdf_render::render_page_to_rgba(pdfium(), bytes(*c.pdf), 0, c.dpi);
        ASSERT_TRUE(img) << c.dpi << ": " << img.error().full();
        EXPECT_EQ(img->width, c.w) << c.dpi;
        EXPECT_EQ(img->height, c.h) << c.dpi;
        // The buffer is exactly width * height * 4 bytes with no row padding, which pixel() relies
        // on.
        EXPECT_EQ(img->data.size(), size_t{c.w} * c.h * 4) << c.dpi;
    }
}

TEST(PdfRender, ThumbnailHasTheRequestedWidth) {
    struct Case {
        const std::string* pdf;
        int32_t width;
        uint32_t w, h;
    };
    const Case cases[] = {{&letter_pdf(), 120, 120, 155}, {&a4_pdf(), 120, 120, 170}, {&letter_pdf(), 7, 7, 9}};
    for (const auto& c : cases) {
        auto img = pdf_render::render_thumbnail(pdfium(), bytes(*c.pdf), 0, c.width);
        ASSERT_TRUE(img) << img.error().full();
        EXPECT_EQ(img->width, c.w);
        EXPECT_EQ(img->height, c.h);
        EXPECT_EQ(img->data.size(), size_t{c.w} * c.h * 4);
    }
}

TEST(PdfRender, PageIsDrawnInRgbaOrderOnOpaqueWhite) {
    // Courier text at 24 pt plus two 100 pt squares, one filled 1, 0, 0 and one 0, 0, 1; the
    // checks below find red at (350, 350) and blue at (470, 350).
    auto page = pdf_builder::us_letter({{"Hello", 72, 700, 24, pdf_builder::Font::courier}});
    page.rects = {{300, 300, 100, 100, 1, 0, 0}, {420, 300, 100, 100, 0, 0, 1}};
    const auto pdf = pdf_builder::build({page});
    auto img = pdf_render::render_page_to_rgba(pdfium(), bytes(pdf), 0, 72);
    ASSERT_TRUE(img) << img.error().full();
    EXPECT_EQ(pixel_at_pt(*img, 350, 350, 792), (Rgba{255, 0, 0, 255}));
    EXPECT_EQ(pixel_at_pt(*img, 470, 350, 792), (Rgba{0, 0, 255, 255}));
    // The text sits above its baseline at y = 792 - 700.
    EXPECT_GT(dark_pixels(*img, 72, 70, 160, 93), 50u);
    // Everything the page leaves unpainted is opaque white.
    size_t not_white = 0;
    // Every pixel outside the text box and the squares' box must equal kWhite, alpha included, so
    // stray paint or a transparent background is counted.
    for (uint32_t y = 0; y < img->height; ++y)
        for (uint32_t x = 0; x < img->width; ++x) {
            const bool in_text = x >= 70 && x < 160 && y >= 65 && y < 100;
            // Rows 391 to 493 and columns 299 to 521 cover both squares (rows 392 to 492 at 72
            // dpi) with one extra pixel on each side for anti-aliased edges.
            const bool in_rects = y >= 792 - 400 - 1 && y <= 792 - 300 + 1 && x >= 299 && x <= 521;
            if (!in_text && !in_rects && !(pixel(*img, x, y) == kWhite)) ++not_white;
        }
    EXPECT_EQ(not_white, 0u);
}

// Two renders of the same bytes must match byte for byte; other tests compare whole buffers with
// ==, which depends on that.
TEST(PdfRender, SamePageTwiceGivesIdenticalBytes) {
    auto a = pdf_render::render_page_to_rgba(pdfium(), bytes(letter_pdf()), 0, 150);
    auto b = pdf_render::render_page_to_rgba(pdfium(), bytes(letter_pdf()), 0, 150);
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->data == b->data);
}

// Checks that a square annotation and a filled text field reach the rendered pixels, not only the
// page's own content.
TEST(PdfRender, AnnotationsAndFormFieldsAreDrawn) {
    pdf_builder::Builder b;
    b.add_page(pdf_builder::us_letter({{"Form", 72, 720}}));
    b.add_square_annotation(0, {100, 100, 80, 80, 0, 0.8, 0});
    b.add_text_field(0, "name", "Filled", {300, 100, 160, 40, 0, 0, 1});
    const auto pdf = b.write();
    auto img = pdf_render::render_page_to_rgba(pdfium(), bytes(pdf), 0, 72);
    ASSERT_TRUE(img) << img.error().full();
    // The annotation's green of 0.8 becomes 0.8 * 255 = 204 in the green byte.
    EXPECT_EQ(pixel_at_pt(*img, 140, 140, 792), (Rgba{0, 204, 0, 255}));
    // The field's appearance: blue fill with its value drawn in black.
    EXPECT_EQ(pixel_at_pt(*img, 450, 130, 792), (Rgba{0, 0, 255, 255}));
    // The field's blue fill has blue 255, so pixels in its left part with blue below 128 are the
    // black value text; more than 30 of them means the value was drawn.
    size_t text = 0;
    for (uint32_t y = 792 - 140; y < 792 - 100; ++y)
        for (uint32_t x = 300; x < 380; ++x)
            if (pixel(*img, x, y).b < 128) ++text;
    EXPECT_GT(text, 30u);
    // Setting PDF_DUMP writes the render to a PNG for inspection; it does not change the result.
    if (std::getenv("PDF_DUMP")) test_support::write_png(*img, "/tmp/pdf-form.png");
    // A thumbnail draws them too.
    auto thumb = pdf_render::render_thumbnail(pdfium(), bytes(pdf), 0, 612);
    ASSERT_TRUE(thumb);
    // A thumbnail 612 px wide of a 612 pt page has the same size as the 72 dpi render, so the two
    // buffers must be identical.
    EXPECT_TRUE(thumb->data == img->data);
}

// Each count is checked against the expected number and against what pdfinfo reports for the same
// bytes written to a file; the owner-only file has an empty user password, so it opens without
// one.
TEST(PdfRender, PageCountAgreesWithPdfinfo) {
    TempDir dir;
    struct Case {
        std::string name;
        std::string pdf;
        uint32_t pages;
    };
    const auto p = pdf_builder::us_letter({{"page", 72, 700}});
    const Case cases[] = {
        {"one", pdf_builder::build({p}), 1},
        {"three", pdf_builder::build({p, pdf_builder::a4(), p}), 3},
        {"linearized", pdf_builder::build({p, p, p, p}, pdf_builder::WriteOptions::linearized()), 4},
        {"owner-only", pdf_builder::build({p, p}, pdf_builder::WriteOptions::encrypted("", "own")), 2},
    };
    for (const auto& c : cases) {
        auto n = pdf_render::page_count(pdfium(), bytes(c.pdf));
        ASSERT_TRUE(n) << c.name << ": " << n.error().full();
        EXPECT_EQ(*n, c.pages) << c.name;
        const auto path = dir / (c.name + ".pdf");
        test_support::write_file(path, c.pdf);
        auto info = test_support::run_command({"pdfinfo", path.string()});
        ASSERT_EQ(info.exit_code, 0) << info.err;
        std::smatch m;
        // pdfinfo prints "Pages:" followed by the count; the first capture group holds the count.
        ASSERT_TRUE(std::regex_search(info.out, m, std::regex("Pages:\\s+(\\d+)"))) << info.out;
        EXPECT_EQ(std::stoul(m[1]), *n) << c.name;
    }
}

// Linearized files and files with only an owner password must render page 0 at 612 px wide, with
// text ink near the baseline.
TEST(PdfRender, LinearizedAndOwnerPasswordFilesRender) {
    const auto p = pdf_builder::us_letter({{"Hello", 72, 700}});
    for (const auto& pdf : {pdf_builder::build({p, p}, pdf_builder::WriteOptions::linearized()),
                            pdf_builder::build({p}, pdf_builder::WriteOptions::encrypted("", "o"))}) {
        auto img = pdf_render::render_page_to_rgba(pdfium(), bytes(pdf), 0, 72);
        ASSERT_TRUE(img) << img.error().full();
        EXPECT_EQ(img->width, 612u);
        EXPECT_GT(dark_pixels(*img, 72, 70, 140, 93), 20u);
    }
}

// Each input must fail in page_count, render_page_to_rgba and render_thumbnail alike: outermost
// message "load pdf" and exactly one cause under it, starting with the listed text.
TEST(PdfRender, DocumentsThatDoNotOpenFailAsLoadPdf) {
    const auto p = pdf_builder::us_letter({{"secret", 72, 700}});
    const auto locked = pdf_builder::build({p}, pdf_builder::WriteOptions::encrypted("user", "own"));
    // Only the first 40 bytes of a valid file, cut far before its end.
    std::string truncated = letter_pdf().substr(0, 40);
    struct Case {
        const char* name;
        std::string pdf;
        const char* cause;
    };
    const Case cases[] = {
        {"user password", locked, "pdfium error 4"},
        {"not a pdf", "hello, world", "pdfium error 3"},
        {"empty", "", "pdfium error"},
        {"truncated", truncated, "pdfium error"},
    };
    for (const auto& c : cases) {
        auto n = pdf_render::page_count(pdfium(), bytes(c.pdf));
        auto img = pdf_render::render_page_to_rgba(pdfium(), bytes(c.pdf), 0, 72);
        auto thumb = pdf_render::render_thumbnail(pdfium(), bytes(c.pdf), 0, 120);
        // A null entry means that operation succeeded, which the ASSERT below reports with the
        // case name.
        for (const Error* e : {n ? nullptr : &n.error(), img ? nullptr : &img.error(),
                               thumb ? nullptr : &thumb.error()}) {
            ASSERT_NE(e, nullptr) << c.name;
            EXPECT_EQ(e->outermost(), "load pdf") << c.name;
            ASSERT_EQ(e->messages().size(), 2u) << c.name;
            EXPECT_TRUE(e->messages()[1].starts_with(c.cause)) << c.name << ": " << e->full();
        }
    }
}

// Pages count from 0, so index 2 of a two-page document is already out of range, and 65535 is the
// largest uint16_t index. Each failure is "get page N" with one cause, while index 1 still
// renders.
TEST(PdfRender, PageIndexAtOrBeyondTheCountFails) {
    const auto p = pdf_builder::us_letter();
    const auto pdf = pdf_builder::build({p, p});
    for (uint16_t index : {uint16_t{2}, uint16_t{3}, uint16_t{65535}}) {
        auto img = pdf_render::render_page_to_rgba(pdfium(), bytes(pdf), index, 72);
        ASSERT_FALSE(img);
        EXPECT_EQ(img.error().outermost(), fmt::format("get page {}", index));
        EXPECT_EQ(img.error().messages().size(), 2u);
        auto thumb = pdf_render::render_thumbnail(pdfium(), bytes(pdf), index, 120);
        ASSERT_FALSE(thumb);
        EXPECT_EQ(thumb.error().outermost(), fmt::format("get page {}", index));
    }
    EXPECT_TRUE(pdf_render::render_page_to_rgba(pdfium(), bytes(pdf), 1, 72));
}

namespace {

// `n` pages that are one shared page object.
std::string pages_of_one_object(uint32_t n) {
    // Every Kids entry is the reference "3 0 R" to the single page object, six characters each,
    // hence the reserve of n * 6; /Count n makes the page tree claim n pages.
    std::string kids;
    kids.reserve(size_t{n} * 6);
    for (uint32_t i = 0; i < n; ++i) kids += "3 0 R ";
    return pdf_fixtures::raw_pdf({"<< /Type /Catalog /Pages 2 0 R >>",
                                  "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>",
                                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>"},
                                 "/Root 1 0 R");
}

}  // namespace

// 65535 pages open and the last one, index 65534, renders; any count from 65536 up makes
// page_count fail with a message naming the count and the 65535 limit.
TEST(PdfRender, MoreThanSixteenBitsOfPagesFailToOpen) {
    const std::string most = pages_of_one_object(65535);
    auto n = pdf_render::page_count(pdfium(), bytes(most));
    ASSERT_TRUE(n) << n.error().full();
    EXPECT_EQ(*n, 65535u);
    auto last = pdf_render::render_thumbnail(pdfium(), bytes(most), 65534, 120);
    ASSERT_TRUE(last) << last.error().full();
    EXPECT_EQ(last->width, 120u);
    for (uint32_t pages : {65536u, 70000u, 131071u}) {
        auto r = pdf_render::page_count(pdfium(), bytes(pages_of_one_object(pages)));
        ASSERT_FALSE(r) << pages << " pages counted as " << *r;
        EXPECT_EQ(r.error().full(), fmt::format("the PDF has {} pages; at most 65535 pages can be opened", pages));
    }
}

TEST(PdfRender, BitmapsThatCannotOrMustNotBeCreatedFail) {
    // 14400 pt is 200 in; at 300 dpi that is 60000 px a side, and 60000 * 60000 * 4 bytes is 14.4
    // GB.
    const std::string huge = pdf_builder::build({pdf_builder::Page{14400, 14400, {}, {}, {}}});  // 200 x 200 in
    const std::string square = pdf_builder::build({pdf_builder::Page{100, 100, {}, {}, {}}});
    struct Case {
        const char* name;
        const std::string* pdf;
        bool thumbnail;
        uint32_t dpi;
        int32_t width;
    };
    // Each case must fail while making the bitmap, under "render page bitmap" or "render
    // thumbnail", with exactly one cause. A 16384 px square is 16384 * 16384 * 4 = 1 GiB exactly,
    // so 16385 is the first width over. The largest uint32_t dpi and zero or negative widths fail
    // the same way.
    const Case cases[] = {
        {"200 in at 1200 dpi", &huge, false, 1200, 0},
        {"200 in at 300 dpi", &huge, false, 300, 0},
        {"dpi saturates", &letter_pdf(), false, 4294967295u, 0},
        {"just over the limit", &square, true, 0, 16385},  // 16385^2 * 4 > 1 GiB
        {"huge thumbnail", &letter_pdf(), true, 0, 100000},
        {"zero width", &letter_pdf(), true, 0, 0},
        {"negative width", &letter_pdf(), true, 0, -120},
    };
    for (const auto& c : cases) {
        auto r = c.thumbnail ? pdf_render::render_thumbnail(pdfium(), bytes(*c.pdf), 0, c.width)
                             : pdf_render::render_page_to_rgba(pdfium(), bytes(*c.pdf), 0, c.dpi);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().outermost(), c.thumbnail ? "render thumbnail" : "render page bitmap") << c.name;
        EXPECT_EQ(r.error().messages().size(), 2u) << c.name << ": " << r.error().full();
    }
    // A wide, flat page whose height rounds to 0 in a thumbnail.
    const std::string flat = pdf_builder::build({pdf_builder::Page{1000, 1, {}, {}, {}}});
    // The height is 100 * 1 / 1000 = 0.1 px, which rounds to zero and must fail rather than give
    // an empty image.
    auto r = pdf_render::render_thumbnail(pdfium(), bytes(flat), 0, 100);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().outermost(), "render thumbnail");
    // The limit leaves the handle usable.
    EXPECT_TRUE(pdf_render::render_thumbnail(pdfium(), bytes(letter_pdf()), 0, 120));
}

// Renders under an address-space limit that PDFium's bitmap (5100 x 6600 x
// 4 bytes, 135 MB) fits into but the copy out of it does not; prints the
// outcome in brackets and exits 0 when the render failed.
[[noreturn]] void render_under_memory_limit(bool thumbnail) {
    // The handle and the document copy are made before the limit is set, so those allocations are
    // not counted against it.
    const PdfiumHandle& h = pdfium();
    const std::string pdf = letter_pdf();
    // The first field of /proc/self/statm is the process's total size in pages; times the page
    // size, plus 200 MiB, it becomes the address-space cap.
    FILE* f = std::fopen("/proc/self/statm", "r");
    unsigned long pages_used = 0;
    // Exit codes 3 and 4 mark a failed setup and 1 a render that succeeded; only 0 passes. _Exit
    // ends the child without running destructors or atexit handlers.
    if (!f || std::fscanf(f, "%lu", &pages_used) != 1) std::_Exit(3);
    std::fclose(f);
    const rlim_t limit = pages_used * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (200ul << 20);
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) std::_Exit(4);
    // 600 dpi on Letter is 5100 x 6600 px, and a thumbnail 5100 px wide is the same size. Each
    // such bitmap is 134.64 MB, so one fits in the 200 MiB headroom but the bitmap plus its copy
    // does not.
    auto r = thumbnail ? pdf_render::render_thumbnail(h, bytes(pdf), 0, 5100)
                       : pdf_render::render_page_to_rgba(h, bytes(pdf), 0, 600);
    // EXPECT_EXIT matches this bracketed text on stderr.
    std::fprintf(stderr, "[%s]\n", r ? "rendered" : r.error().full().c_str());
    std::_Exit(r ? 1 : 0);
}

// An allocation that fails inside the operation becomes the operation's error.
TEST(PdfRenderDeathTest, FailedAllocationIsReportedNotThrown) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "address-space limits do not work under the address sanitizer";
#else
    // The threadsafe style re-runs this test binary for each death statement instead of only
    // forking, so the child starts as a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(render_under_memory_limit(false), ::testing::ExitedWithCode(0),
                "\\[pdfium panicked rendering page 0 at 600 dpi\\]");
    EXPECT_EXIT(render_under_memory_limit(true), ::testing::ExitedWithCode(0),
                "\\[pdfium panicked rendering thumbnail 0\\]");
#endif
}

// The reference render also makes pdfium() create the shared handle before any thread calls it.
// Four threads run six steps each, alternating by the parity of t + i between a render and a text
// extraction with a page count. Every result must match the reference.
TEST(PdfRender, OperationsFromManyThreadsDoNotInterfere) {
    const std::string pdf = pdf_builder::build(
        {pdf_builder::us_letter({{"Threads share one library handle", 72, 700, 14, pdf_builder::Font::times}})});
    auto ref = pdf_render::render_page_to_rgba(pdfium(), bytes(pdf), 0, 100);
    ASSERT_TRUE(ref);
    auto ref_text = pdf_text::try_extract(pdfium(), bytes(pdf), 0, 100);
    ASSERT_TRUE(ref_text && *ref_text);
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                if ((t + i) % 2 == 0) {
                    auto img = pdf_render::render_page_to_rgba(pdfium(), bytes(pdf), 0, 100);
                    if (!img || img->data != ref->data) ++mismatches;
                } else {
                    auto text = pdf_text::try_extract(pdfium(), bytes(pdf), 0, 100);
                    auto n = pdf_render::page_count(pdfium(), bytes(pdf));
                    if (!text || !*text || (*text)->plain_text != (*ref_text)->plain_text || !n || *n != 1)
                        ++mismatches;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// new_renderer gives a second handle with its own renderer process. The page_count on it comes
// before the pids are read, and both pids must then be positive and different.
TEST(PdfRender, HandlesRenderSideBySide) {
    // Two handles, two renderer processes: one held up does not hold up the other.
    auto own = pdf_render::new_renderer(pdfium());
    ASSERT_TRUE(pdf_render::page_count(*own, bytes(letter_pdf())));
    const pid_t a = pdf_render::detail::renderer_pid(pdfium());
    const pid_t b = pdf_render::detail::renderer_pid(*own);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    EXPECT_NE(a, b);
    // SIGSTOP freezes the shared handle's renderer; the render on the other handle must still
    // finish.
    ASSERT_EQ(::kill(a, SIGSTOP), 0);
    auto img = pdf_render::render_page_to_rgba(*own, bytes(letter_pdf()), 0, 72);
    ::kill(a, SIGCONT);
    // SIGCONT was sent before this assert, so a failure here does not leave the shared renderer
    // stopped for later tests.
    ASSERT_TRUE(img) << img.error().full();
    EXPECT_EQ(img->width, 612u);
    // Once resumed, the shared handle renders again.
    EXPECT_TRUE(pdf_render::render_page_to_rgba(pdfium(), bytes(letter_pdf()), 0, 72));
}

// Run in a copy of this test program placed in a folder of its own, so that
// the folder decides what the library search finds.
TEST(PdfiumInitChild, DISABLED_Probe) {
    // Runs only through --gtest_also_run_disabled_tests from the PdfiumInit tests, which look for
    // the ERR, COUNT and OK lines printed here.
    auto h = pdf_render::init_pdfium();
    if (!h) {
        std::printf("ERR %s\n", h.error().full().c_str());
        return;
    }
    auto n = pdf_render::page_count(**h, bytes(letter_pdf()));
    if (!n) std::printf("COUNT %s\n", n.error().full().c_str());
    // After a COUNT line this still prints "OK pages=0"; parents search for their expected line
    // anywhere in the output.
    std::printf("OK pages=%u\n", n ? *n : 0u);
}

// Each case builds a fresh folder holding a copy of this program, the renderer beside it and the
// listed files, then runs the Probe test there. Candidates are tried as libpdfium.so, then
// libpdfium.so.1. A file that does not load is skipped, and so is one that loads but lacks
// PDFium's entry points.
TEST(PdfiumInit, SearchesTheExecutableFolderThenTheSystem) {
    namespace fs = std::filesystem;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    const fs::path real = test_support::bin_dir() / "libpdfium.so";
    ASSERT_TRUE(fs::exists(real));
    fs::path not_pdfium;  // a loadable library without PDFium's entry points
    // The zlib library serves as a loadable library with the wrong entry points; either common
    // path will do.
    for (const char* p : {"/lib/x86_64-linux-gnu/libz.so.1", "/usr/lib/x86_64-linux-gnu/libz.so.1"})
        if (fs::exists(p)) not_pdfium = p;
    ASSERT_FALSE(not_pdfium.empty());

    struct Case {
        const char* name;
        std::vector<std::pair<std::string, fs::path>> files;  // name in the folder, copied from (empty: junk text)
        const char* expect;
    };
    // The failing cases also expect the system search to find no library, giving the same "no
    // pdfium found" text.
    const Case cases[] = {
        {"nothing", {}, "ERR no pdfium found in cache/exe-dir/system: "},
        {"first name", {{"libpdfium.so", real}}, "OK pages=1"},
        {"second name", {{"libpdfium.so.1", real}}, "OK pages=1"},
        {"junk skipped", {{"libpdfium.so", {}}, {"libpdfium.so.1", real}}, "OK pages=1"},
        {"unbindable skipped", {{"libpdfium.so", not_pdfium}, {"libpdfium.so.1", real}}, "OK pages=1"},
        {"junk only", {{"libpdfium.so", {}}}, "ERR no pdfium found in cache/exe-dir/system: "},
        {"unbindable only", {{"libpdfium.so.1", not_pdfium}}, "ERR no pdfium found in cache/exe-dir/system: "},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path exe = dir / "probe";
        fs::copy_file(self, exe);
        fs::permissions(exe, fs::perms::owner_all);
        // The renderer beside it is what loads the library.
        fs::copy_file(test_support::bin_dir() / "torvanel_pdfium", dir / "torvanel_pdfium");
        fs::permissions(dir / "torvanel_pdfium", fs::perms::owner_all);
        for (const auto& [name, from] : c.files) {
            if (from.empty()) test_support::write_file(dir / name, "this is not a shared library\n");
            else fs::copy_file(from, dir / name);
        }
        process::Options opts;
        // An empty LD_LIBRARY_PATH keeps the loader from finding a library through a path set for
        // the build, so only the folder and the system are searched.
        opts.env_overrides["LD_LIBRARY_PATH"] = "";
        auto out = process::run(exe.string(),
                                {"--gtest_also_run_disabled_tests",
                                 "--gtest_filter=PdfiumInitChild.DISABLED_Probe"},
                                opts);
        ASSERT_TRUE(out) << out.error().full();
        ASSERT_TRUE(out->status.success()) << c.name << ": " << out->status.to_string() << out->err;
        const auto at = out->out.find(c.expect);
        EXPECT_NE(at, std::string::npos) << c.name << ": " << out->out;
        if (std::string(c.expect).starts_with("ERR")) {
            // The cause names the last attempt, the loader's search path.
            const auto line = out->out.substr(at, out->out.find('\n', at) - at);
            EXPECT_NE(line.find("libpdfium.so"), std::string::npos) << line;
        }
    }
}

// The impostor writes one 24-byte greeting on descriptor 3 (four 32-bit fields and one 64-bit
// field, packed with no padding) carrying the magic and the given version. It then blocks reading
// one byte so it stays alive. A newer version and 0 must both be refused with a line naming the
// renderer's path and both versions.
TEST(PdfiumInit, ARendererOfAnotherProtocolVersionIsRefused) {
    namespace fs = std::filesystem;
    const fs::path self = fs::read_symlink("/proc/self/exe");
    // A renderer that greets as this program's does, save for its version.
    const auto impostor = [](uint32_t version) {
        return fmt::format("#!/usr/bin/env python3\n"
                           "import os, struct\n"
                           "os.write(3, struct.pack('=IIIIQ', {}, 0, {}, 0, 0))\n"
                           "os.read(3, 1)\n",
                           pdfium_protocol::kMagic, version);
    };
    for (const uint32_t version : {pdfium_protocol::kVersion + 1, 0u}) {
        TempDir dir;
        const fs::path exe = dir / "probe";
        fs::copy_file(self, exe);
        fs::permissions(exe, fs::perms::owner_all);
        test_support::write_file(dir / "torvanel_pdfium", impostor(version));
        fs::permissions(dir / "torvanel_pdfium", fs::perms::owner_all);
        auto out = process::run(exe.string(),
                                {"--gtest_also_run_disabled_tests", "--gtest_filter=PdfiumInitChild.DISABLED_Probe"});
        ASSERT_TRUE(out) << out.error().full();
        ASSERT_TRUE(out->status.success()) << out->status.to_string() << out->err;
        const std::string line =
            fmt::format("ERR the PDF renderer {} speaks protocol version {}; this program needs version {}\n",
                        (dir / "torvanel_pdfium").string(), version, pdfium_protocol::kVersion);
        EXPECT_NE(out->out.find(line), std::string::npos) << out->out;
    }
}

// The fake renderer answers in the same 24-byte form: a greeting, a reply after a message that has
// room for one descriptor, then a reply of 1 << 40 = 1099511627776 bytes to a 24-byte request. The
// start succeeds, so the failure shows on the COUNT line, naming the 67108864-byte limit.
TEST(PdfiumInit, AnAnswerPastItsBoundEndsTheRendererAndSaysSo) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path exe = dir / "probe";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
    fs::permissions(exe, fs::perms::owner_all);
    // Greets, takes the document, then announces a terabyte for the page count.
    test_support::write_file(
        dir / "torvanel_pdfium",
        fmt::format("#!/usr/bin/env python3\n"
                    "import socket, struct, time\n"
                    "s = socket.socket(fileno=3)\n"
                    "def answer(size): s.sendall(struct.pack('=IIIIQ', {0}, 0, {1}, 0, size))\n"
                    "answer(0)\n"
                    "s.recvmsg(24, socket.CMSG_SPACE(4))\n"
                    "answer(0)\n"
                    "s.recv(24)\n"
                    "answer(1 << 40)\n"
                    "time.sleep(600)\n",
                    pdfium_protocol::kMagic, pdfium_protocol::kVersion));
    fs::permissions(dir / "torvanel_pdfium", fs::perms::owner_all);
    auto out = process::run(exe.string(), {"--gtest_also_run_disabled_tests", "--gtest_filter=PdfiumInitChild.DISABLED_Probe"});
    ASSERT_TRUE(out) << out.error().full();
    ASSERT_TRUE(out->status.success()) << out->status.to_string() << out->err;
    EXPECT_NE(out->out.find("COUNT PDF renderer stopped: its answer of 1099511627776 bytes passes the limit of "
                            "67108864 bytes\n"),
              std::string::npos)
        << out->out;
}

// Run in a copy of this test program beside a renderer that never greets:
// the first start off this thread, a request waiting for it, a handle's own
// start, each with its time; then a start abandoned with its handle.
TEST(PdfiumInitChild, DISABLED_Silent) {
    using Clock = std::chrono::steady_clock;
    // Milliseconds since t; reused for each timed step.
    auto ms = [](Clock::time_point t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    std::promise<std::string> settled;
    auto t0 = Clock::now();
    // The callback gets the start's outcome once it is settled; SETTLED blocks on this promise, so
    // that line appears only if the callback runs.
    auto h = pdf_render::start_pdfium([&](const Result<void>& r) { settled.set_value(r ? "OK" : r.error().full()); });
    ASSERT_TRUE(h) << h.error().full();
    // START is measured right after the call returns, before any greeting could arrive.
    std::printf("START %lld\n", static_cast<long long>(ms(t0)));
    // This request must wait for the greeting, so WAITED holds the greeting time and the failure
    // reason.
    auto count = pdf_render::page_count(**h, bytes(letter_pdf()));
    std::printf("WAITED %lld %s\n", static_cast<long long>(ms(t0)), count ? "pages" : count.error().full().c_str());
    std::printf("SETTLED %s\n", settled.get_future().get().c_str());
    t0 = Clock::now();
    // A handle of its own starts another silent renderer; OWN times how long its first request
    // waits.
    auto own = pdf_render::new_renderer(**h);
    auto again = pdf_render::page_count(*own, bytes(letter_pdf()));
    std::printf("OWN %lld %s\n", static_cast<long long>(ms(t0)), again ? "pages" : again.error().full().c_str());
    std::fflush(stdout);

    // Dropped while its renderer is silent: the renderer is ended at once.
    const std::filesystem::path started = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "started";
    std::filesystem::remove(started);
    // An empty callback: nothing listens for this start's outcome.
    auto dropped = pdf_render::start_pdfium({});
    ASSERT_TRUE(dropped);
    while (!std::filesystem::exists(started)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The file exists as soon as the script opens it, before the pid is written; the extra 100 ms
    // lets the write land before it is read.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const pid_t pid = std::stoi(test_support::read_file(started));
    t0 = Clock::now();
    // Resetting the handle while its renderer is still silent must end that process; kill with
    // signal 0 only checks whether the pid still exists.
    dropped->reset();
    while (::kill(pid, 0) == 0 && ms(t0) < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::printf("ENDED %lld %s\n", static_cast<long long>(ms(t0)), ::kill(pid, 0) == 0 ? "alive" : "gone");
}

// The parent reads the child's tagged lines into a map: a number then text, except SETTLED, which
// has only text. The greeting time is 5 s, so the waiting requests take at least 5000 ms and under
// 20000 ms, while START and ENDED take under a second.
TEST(PdfiumInit, ARendererThatNeverGreetsIsGivenUpWithinTheGreetingTime) {
    namespace fs = std::filesystem;
    TempDir dir;
    const fs::path exe = dir / "probe";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), exe);
    fs::permissions(exe, fs::perms::owner_all);
    // Started, says so, and waits for ever; reaped by the program that ends it.
    test_support::write_file(dir / "torvanel_pdfium",
                             "#!/usr/bin/env python3\n"
                             "import os, time\n"
                             "open(os.path.join(os.path.dirname(__file__), 'started'), 'w').write(str(os.getpid()))\n"
                             "time.sleep(600)\n");
    fs::permissions(dir / "torvanel_pdfium", fs::perms::owner_all);
    auto out = process::run(exe.string(), {"--gtest_also_run_disabled_tests", "--gtest_filter=PdfiumInitChild.DISABLED_Silent"});
    ASSERT_TRUE(out) << out.error().full();
    ASSERT_TRUE(out->status.success()) << out->status.to_string() << out->out << out->err;
    std::map<std::string, std::pair<long long, std::string>> lines;
    std::istringstream in(out->out);
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::string key, rest;
        long long n = -1;
        l >> key;
        // gtest's own lines are skipped; only the five tags are kept, and a repeated tag keeps its
        // last value.
        if (key != "START" && key != "WAITED" && key != "OWN" && key != "ENDED" && key != "SETTLED") continue;
        if (key != "SETTLED") l >> n;
        std::getline(l >> std::ws, rest);
        lines[key] = {n, rest};
    }
    ASSERT_EQ(lines.size(), 5u) << out->out;
    const std::string silent = fmt::format("the PDF renderer {} sent no greeting within 5 s", (dir / "torvanel_pdfium").string());
    // The start returns at once; the request waits for it and fails with its reason.
    EXPECT_LT(lines["START"].first, 1000);
    EXPECT_EQ(lines["SETTLED"].second, silent);
    EXPECT_EQ(lines["WAITED"].second, "PDF renderer stopped: " + silent);
    EXPECT_GE(lines["WAITED"].first, 5000);
    EXPECT_LT(lines["WAITED"].first, 20000);
    // A handle of its own (a worker's) waits as briefly.
    EXPECT_EQ(lines["OWN"].second, "PDF renderer stopped: " + silent);
    EXPECT_GE(lines["OWN"].first, 5000);
    EXPECT_LT(lines["OWN"].first, 20000);
    EXPECT_EQ(lines["ENDED"].second, "gone");
    EXPECT_LT(lines["ENDED"].first, 1000);
}
