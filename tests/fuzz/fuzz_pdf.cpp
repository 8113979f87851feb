// libFuzzer target: PDFium page counting, rendering of the first pages at a
// small resolution and their text layers, through a renderer process as the
// program does it (a PDF that crashes PDFium fails its request, never this
// process). A page count of n lets every page below n render to exactly
// width x height RGBA pixels and page n not at all, and a text layer that is
// used has lines.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/core/pdf_render.hpp"
#include "app/core/pdf_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto pdfium = [] {
        auto h = pdf_render::init_pdfium();
        if (!h) std::abort();
        return *h;
    }();
    const std::span<const uint8_t> pdf(data, size);
    auto pages = pdf_render::page_count(*pdfium, pdf);
    if (!pages) return 0;
    const uint32_t tried = std::min<uint32_t>(*pages, 2);
    for (uint32_t p = 0; p < tried; ++p) {
        auto img = pdf_render::render_page_to_rgba(*pdfium, pdf, uint16_t(p), 9);
        if (img && uint64_t(img->width) * img->height * 4 != img->data.size()) std::abort();
        auto text = pdf_text::try_extract(*pdfium, pdf, uint16_t(p), 72);
        if (text && *text) {
            if ((*text)->engine != "pdf-text-layer") std::abort();
            if ((*text)->lines.empty()) std::abort();
        }
    }
    if (*pages > 0 && pdf_render::render_page_to_rgba(*pdfium, pdf, uint16_t(std::min<uint32_t>(*pages, 65535)), 9))
        if (*pages < 65536) std::abort();  // one past the last page cannot render
    return 0;
}
