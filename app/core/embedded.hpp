#pragma once
// What a PDF carries besides its pages: the image XObjects its pages draw and
// the files attached through its embedded-files name tree or through
// FileAttachment annotations. Read with qpdf by the renderer process
// (app/renderer/pdf_objects.hpp), so that a PDF that crashes qpdf takes only
// that process down.

#include <cstdint>
#include <span>
#include <vector>

#include "app/renderer/pdf_objects.hpp"
#include "base/error.hpp"

class PdfiumHandle;

namespace embedded {

// The images of all pages in page order, then the name tree's attachments,
// then the annotations' attachments in page order, read by the renderer of
// `pdfium`. Never fails: a PDF that cannot be loaded gives an empty list, as
// does a read that fails (the renderer stopped, or met its memory ceiling),
// whose cause goes to the debug log.
std::vector<EmbeddedObject> extract_from_pdf(const PdfiumHandle& pdfium, std::span<const uint8_t> bytes);

// As extract_from_pdf, with a failed read as the error: "PDF renderer
// stopped: {}" or "PDF object reader failed: {}". The next request starts a
// new renderer where this one stopped.
Result<std::vector<EmbeddedObject>> try_extract_from_pdf(const PdfiumHandle& pdfium, std::span<const uint8_t> bytes);

// The object reader's rules, in the renderer library.
using pdf_objects::kind_as_str;
using pdf_objects::media_type_for;
using pdf_objects::walk_name_tree;

}  // namespace embedded
