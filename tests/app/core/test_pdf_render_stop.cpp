// A renderer request made under a StopWhen that turns true ends at once:
// its renderer is killed, the request fails as stopped, and the next one
// starts a fresh renderer.

#include <gtest/gtest.h>

#include <atomic>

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
