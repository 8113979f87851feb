#pragma once
// Descriptive metadata of one evidence file, read from its bytes: pixel size,
// colour type and EXIF fields of an image, read here; document information,
// XMP packet, file identifiers, version, page count and flags of a PDF, read
// with qpdf by the renderer process (app/renderer/pdf_objects.hpp), so that
// a PDF that crashes qpdf takes only that process down.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/evidence.hpp"
#include "app/renderer/pdf_objects.hpp"
#include "base/error.hpp"

class PdfiumHandle;

struct ImageMetadata {
    std::vector<MetadataField> exif;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    // "L8", "La8", "Rgb8", "Rgba8", "L16", "La16", "Rgb16", "Rgba16", "Rgb32F" or "Rgba32F".
    std::optional<std::string> color_type;
};

// Tagged "none", "image" or "pdf".
struct FileMetadata {
    std::variant<std::monostate, ImageMetadata, PdfMetadata> value;

    std::string_view kind() const;
    const ImageMetadata* image() const { return std::get_if<ImageMetadata>(&value); }
    const PdfMetadata* pdf() const { return std::get_if<PdfMetadata>(&value); }
};

namespace metadata {

// Never fails: what cannot be read is left empty or absent; a PDF the object
// reader cannot load gives kind "none", as does EvidenceKind::Other. A PDF is
// read by the renderer of `pdfium`; when that read fails (the renderer
// stopped, or met its memory ceiling) the PDF gives "none" as well, and the
// cause goes to the debug log.
FileMetadata extract(const PdfiumHandle& pdfium, std::span<const uint8_t> bytes, EvidenceKind kind);

// As extract, with a failed read of a PDF as the error: "PDF renderer
// stopped: {}" or "PDF object reader failed: {}". The next request starts a
// new renderer where this one stopped.
Result<FileMetadata> try_extract(const PdfiumHandle& pdfium, std::span<const uint8_t> bytes, EvidenceKind kind);

// The metadata of an image, read in this process; an image that cannot be
// decoded has no size and colour type, and its EXIF fields as far as they
// could be read.
ImageMetadata image_metadata(std::span<const uint8_t> bytes);

// The object reader's rules, in the renderer library.
using pdf_objects::linearized_marker;
using pdf_objects::load_pdf;
using pdf_objects::object_to_hex;
using pdf_objects::pdf_text;
using pdf_objects::stringify_object;

// JSON form: "kind" first, then the payload's fields in declaration order.
nlohmann::ordered_json to_json(const FileMetadata& m);
nlohmann::ordered_json to_json(const MetadataField& f);

}  // namespace metadata
