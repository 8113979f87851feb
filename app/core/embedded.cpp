/*
 * Asks the renderer process behind a PdfiumHandle for a PDF's embedded objects and decodes its
 * reply into EmbeddedObject records. try_extract_from_pdf reports every failure as an error, while
 * extract_from_pdf calls it, logs any error and falls back to an empty list.
 */
#include "app/core/embedded.hpp"

#include <exception>

#include "app/core/pdf_render.hpp"
#include "app/renderer/object_wire.hpp"
#include "base/dbg_log.hpp"

namespace embedded {

Result<std::vector<EmbeddedObject>> try_extract_from_pdf(const PdfiumHandle& pdfium, std::span<const uint8_t> bytes) {
    try {
        auto reply = pdf_render::detail::read_objects(pdfium, bytes, pdfium_protocol::Op::Embedded);
        if (!reply) return std::unexpected(std::move(reply.error()));
        // A PDF the renderer could not load is not an error: it gives an empty list, as a PDF with
        // no objects does.
        if (reply->answer.status == pdfium_protocol::Status::LoadFailed) return std::vector<EmbeddedObject>{};
        // The objects are decoded from the reply's payload together with its descriptor.
        auto objects = object_wire::read_embedded({reply->payload, reply->fd});
        if (!objects) return std::unexpected(std::move(objects.error()).context("PDF object reader failed"));
        return std::move(*objects);
    } catch (const std::exception& e) {
        // Only our own allocations can throw here.
        return fail("PDF object reader failed: unexpected failure: {}", e.what());
    }
}

std::vector<EmbeddedObject> extract_from_pdf(const PdfiumHandle& pdfium, std::span<const uint8_t> bytes) {
    auto objects = try_extract_from_pdf(pdfium, bytes);
    if (objects) return std::move(*objects);
    dbg_logf("embedded objects not read: {}", objects.error().full());
    return {};
}

}  // namespace embedded
