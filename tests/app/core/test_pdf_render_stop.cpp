// A renderer request made under a StopWhen that turns true ends at once:
// its renderer is killed, the request fails as stopped, and the next one
// starts a fresh renderer; a large document stops being handed over.

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <span>

#include "app/core/pdf_render.hpp"
#include "hostile_pdf.hpp"
#include "pdf_builder.hpp"
#include "base/process.hpp"

TEST(PdfRenderStop, ARequestWhoseWorkEndedStopsItsRendererAndTheNextStartsAnew) {
    auto pdfium = pdf_render::init_pdfium();
    ASSERT_TRUE(pdfium) << pdfium.error().full();
    const std::string bomb = hostile_pdf::nested_content_stream();
    const auto bytes = pdf_builder::bytes(bomb);
    // Asked while the renderer answers (about every 50 ms): true from the
    // sixth question on, with the page being drawn for many seconds more.
    std::atomic<int> asked{0};
    Result<RgbaImage> img = fail("not run");
    {
        const process::StopWhen stop([&] { return asked.fetch_add(1) >= 5; });
        img = pdf_render::render_page_to_rgba(**pdfium, bytes, 0, 300);
    }
    ASSERT_FALSE(img);
    EXPECT_TRUE(img.error().full().starts_with("PDF renderer stopped: ")) << img.error().full();
    EXPECT_NE(img.error().full().find(process::kStoppedText), std::string::npos) << img.error().full();
    EXPECT_EQ(img.error().kind(), Error::Kind::stopped);
    EXPECT_EQ(pdf_render::detail::renderer_pid(**pdfium), -1);

    const std::string letter = pdf_builder::build({pdf_builder::us_letter({{"After the stop", 72, 700, 20}})});
    auto next = pdf_render::render_page_to_rgba(**pdfium, pdf_builder::bytes(letter), 0, 72);
    ASSERT_TRUE(next) << next.error().full();
    EXPECT_EQ(next->width, 612u);
}

// A document of gigabytes handed to a renderer is copied to it by parts:
// once the work it belongs to has ended, the copy stops between two of them
// instead of going to the end.
TEST(PdfRenderStop, ALargeDocumentIsNotCopiedToItsEndOnceItsWorkHasEnded) {
    auto pdfium = pdf_render::init_pdfium();
    ASSERT_TRUE(pdfium) << pdfium.error().full();
    // The renderer is running before the large request.
    const std::string letter = pdf_builder::build({pdf_builder::us_letter({{"Before", 72, 700, 20}})});
    ASSERT_TRUE(pdf_render::page_count(**pdfium, pdf_builder::bytes(letter)));

    // 4 GiB of zero pages never touched: they take no memory until copied.
    constexpr std::size_t kSize = std::size_t{4} << 30;
    void* map = ::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    const std::span<const std::uint8_t> large(static_cast<const std::uint8_t*>(map), kSize);
    std::atomic<int> asked{0};
    const auto start = std::chrono::steady_clock::now();
    Result<std::uint32_t> count = fail("not run");
    {
        // True from the second question on.
        const process::StopWhen stop([&] { return asked.fetch_add(1) >= 1; });
        count = pdf_render::page_count(**pdfium, large);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ::munmap(map, kSize);
    ASSERT_FALSE(count);
    EXPECT_EQ(count.error().kind(), Error::Kind::stopped) << count.error().full();
    EXPECT_LT(took, std::chrono::seconds(1)) << count.error().full();
    // The next request is answered as before.
    EXPECT_EQ(pdf_render::page_count(**pdfium, pdf_builder::bytes(letter)), 1u);
}
