// libFuzzer target: embedded images and attachments of arbitrary bytes read
// as a PDF by the renderer's object reader, as the program reads them: a PDF
// that crashes qpdf there fails its read, never this process.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/core/embedded.hpp"
#include "app/core/evidence.hpp"
#include "app/core/pdf_render.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const auto pdfium = [] {
        auto h = pdf_render::init_pdfium();
        if (!h) std::abort();
        return *h;
    }();
    const auto objects = embedded::extract_from_pdf(*pdfium, std::span<const uint8_t>(data, size));
    uint32_t sequence = 0;
    bool attachments = false;
    for (const auto& o : objects) {
        // Numbered 0, 1, 2 ...; images first, then attachments.
        if (o.sequence_in_parent != sequence++) std::abort();
        const bool attachment = o.kind == EmbeddedKind::Attachment;
        if (attachments && !attachment) std::abort();
        attachments = attachments || attachment;
        if (attachment != o.filename.has_value() || attachment == o.page_index.has_value()) std::abort();
        if (o.kind == EmbeddedKind::Unsupported) {
            // Not carried, but hashed as stored: 64 lowercase hexadecimal characters.
            if (!o.bytes.empty() || o.sha256.size() != 64) std::abort();
            for (char c : o.sha256)
                if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) std::abort();
        } else if (o.size_bytes != o.bytes.size() || o.sha256 != sha256_hex(o.bytes)) {
            std::abort();
        }
    }
    return 0;
}
