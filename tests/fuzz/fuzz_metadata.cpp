// libFuzzer target: metadata extraction of arbitrary bytes read as a PDF (by
// the renderer's object reader, as the program reads it: a PDF that crashes
// qpdf there fails its read, never this process) and as an image, with the
// JSON form of each result.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/core/metadata.hpp"
#include "app/core/pdf_render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto pdfium = [] {
        auto h = pdf_render::init_pdfium();
        if (!h) std::abort();
        return *h;
    }();
    const std::span<const uint8_t> bytes(data, size);
    const FileMetadata pdf = metadata::extract(*pdfium, bytes, EvidenceKind::Pdf);
    if (pdf.kind() != "pdf" && pdf.kind() != "none") std::abort();
    if (const auto* m = pdf.pdf()) {
        if (!m->pdf_version) std::abort();
        for (size_t i = 1; i < m->info.size(); ++i)
            if (!(m->info[i - 1].key < m->info[i].key) || m->info[i].value.empty()) std::abort();
    }
    const FileMetadata image = metadata::extract(*pdfium, bytes, EvidenceKind::Image);
    if (image.kind() != "image") std::abort();
    const auto* im = image.image();
    if (im->width.has_value() != im->height.has_value()) std::abort();
    for (const auto& f : im->exif)
        if (f.value.empty() || f.value == "(none)") std::abort();
    (void)metadata::to_json(pdf).dump();
    (void)metadata::to_json(image).dump();
    return 0;
}
