// What a run asks of the UI thread's memory: the document and the embedded
// images are handed to the workers as the shared buffers they are, never
// copied. Counted through the program's own operator new, per thread.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <new>
#include <random>

#include "app/app.hpp"
#include "app/document/jobs.hpp"
#include "pdf_fixtures.hpp"
#include "private_folders.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"
#include "app_settle.hpp"

namespace {

thread_local bool g_counting = false;
thread_local std::size_t g_allocated = 0;

}  // namespace

// Counted allocations come from malloc and go back to free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    if (g_counting) g_allocated += n;
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;

// Bytes the calling thread allocates while `f` runs.
template <class F>
std::size_t allocated_by(F&& f) {
    g_allocated = 0;
    g_counting = true;
    f();
    g_counting = false;
    return g_allocated;
}

// A photograph-like JPEG that compresses badly: about a megabyte.
std::string noisy_jpeg(std::uint32_t w, std::uint32_t h) {
    RgbaImage img;
    img.width = w;
    img.height = h;
    img.data.resize(std::size_t(w) * h * 4);
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = (i % 4 == 3) ? 255 : std::uint8_t(rng());
    return pdf_fixtures::jpeg_of(img, 95);
}

class DocumentSharing : public ::testing::Test {
protected:
    test_support::PrivateFolders folders;
    ui_test::HeadlessUi hu{ImVec2(1180, 780)};
    std::unique_ptr<App> app;

    void SetUp() override {
        app = App::create(hu.ui(), nullptr);
        ASSERT_TRUE(app->engine);
        ASSERT_TRUE(app->pdfium);
    }
    void TearDown() override {
        // The workers stop taking items once nobody listens.
        if (app) app->ocr_rx.reset();
        app.reset();
    }
};

}  // namespace

TEST_F(DocumentSharing, ARunHandsOverTheDocumentAndOneSharedImageWithoutCopies) {
    // Forty pages drawing one and the same JPEG stream.
    const std::string jpeg = noisy_jpeg(700, 700);
    ASSERT_GT(jpeg.size(), 500'000u);
    pdf_fixtures::Builder b;
    const QPDFObjectHandle image = b.image(jpeg, QPDFObjectHandle::newName("/DCTDecode"), 700, 700);
    constexpr std::uint32_t kPages = 40;
    for (std::uint32_t i = 0; i < kPages; ++i) b.draw(b.add_page(), "Im0", image);
    const fs::path path = folders.files() / "shared.pdf";
    test_support::write_file(path, b.write());
    open_path(*app, hu.ui(), path);
    ASSERT_TRUE(test_support::open_settled(*app, hu.ui()));
    ASSERT_EQ(app->mode, Mode::Document) << app->status;
    SingleState& s = app->single;
    ASSERT_EQ(s.embedded.size(), kPages);
    for (const auto& e : s.embedded) ASSERT_TRUE(e.object.bytes.shares_with(s.embedded[0].object.bytes));
    s.auto_ocr_embedded = false;

    std::vector<std::uint32_t> all(kPages);
    for (std::uint32_t i = 0; i < kPages; ++i) all[i] = i;
    // Copies would cost kPages x the JPEG (about 40 MB) here.
    const std::size_t embedded_cost = allocated_by([&] { view_single::spawn_ocr(*app, hu.ui(), {}, all); });
    EXPECT_LT(embedded_cost, jpeg.size()) << "embedded images copied for the run";
    app->ocr_rx.reset();

    // The document itself (one JPEG and forty pages) is not copied either.
    s.use_text_layer = false;
    const std::size_t page_cost = allocated_by([&] { view_single::spawn_ocr(*app, hu.ui(), {0}, {}); });
    EXPECT_LT(page_cost, s.evidence->bytes.size() / 4) << "the document copied for the run";
}
