#pragma once
// Descriptive metadata of one evidence file, read from its bytes: pixel size,
// colour type and EXIF fields of an image; document information, XMP packet,
// file identifiers, version, page count and flags of a PDF.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4  // qpdf: std::shared_ptr throughout
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "app/core/evidence.hpp"

struct MetadataField {
    std::string key;
    std::string value;
    bool operator==(const MetadataField&) const = default;
};

struct ImageMetadata {
    std::vector<MetadataField> exif;
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
    // "L8", "La8", "Rgb8", "Rgba8", "L16", "La16", "Rgb16", "Rgba16", "Rgb32F" or "Rgba32F".
    std::optional<std::string> color_type;
};

struct PdfMetadata {
    std::vector<MetadataField> info;  // sorted by key, empty values left out
    std::optional<std::string> xmp_raw;
    std::optional<std::string> id_original;
    std::optional<std::string> id_modified;
    std::optional<std::string> pdf_version;
    uint32_t page_count = 0;
    bool encrypted = false;
    bool linearized = false;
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
// reader cannot load gives kind "none", as does EvidenceKind::Other.
FileMetadata extract(std::span<const uint8_t> bytes, EvidenceKind kind);

// An object as text: booleans, numbers, names and strings (as pdf_text reads
// them), a reference as the object it names; null,
// arrays, dictionaries, streams and unresolvable references give "".
std::string stringify_object(QPDF& doc, QPDFObjectHandle obj);

// Lowercase hexadecimal of a direct string object's bytes; nothing otherwise.
std::optional<std::string> object_to_hex(QPDFObjectHandle obj);

// JSON form: "kind" first, then the payload's fields in declaration order.
nlohmann::ordered_json to_json(const FileMetadata& m);
nlohmann::ordered_json to_json(const MetadataField& f);

// Shared with the embedded-object reader.
// Loads a PDF from memory with warnings suppressed and nothing printed;
// nullptr when it cannot be loaded. `bytes` must outlive the document.
std::unique_ptr<QPDF> load_pdf(std::span<const uint8_t> bytes) noexcept;
// A PDF text string: UTF-16BE after FE FF (surrogate pairs combined, lone
// surrogates dropped); else the bytes themselves when they are valid UTF-8,
// and PDFDocEncoding when they are not.
std::string pdf_text(std::string_view bytes);
// "/Linearized" entirely within the first 1024 bytes.
bool linearized_marker(std::span<const uint8_t> bytes);

}  // namespace metadata
