#pragma once
// The PDF object reader: what qpdf reads of a PDF besides its pages, in the
// renderer process. Descriptive metadata (document information, XMP packet,
// file identifiers, version, page count, flags) and the embedded objects
// (the image XObjects the pages draw and the attached files). No GUI, no
// PDFium; the program asks for both through its renderer (Op::Metadata,
// Op::Embedded), and the tests call them here directly.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4  // qpdf: std::shared_ptr throughout
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include "base/shared_bytes.hpp"

struct MetadataField {
    std::string key;
    std::string value;
    bool operator==(const MetadataField&) const = default;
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
    bool operator==(const PdfMetadata&) const = default;
};

enum class EmbeddedKind { Image, Attachment, Unsupported };

struct EmbeddedObject {
    std::string label;
    std::string sha256;  // of `bytes`; of the stored stream for Unsupported
    std::string media_type;
    // Images: the stream as stored. Attachments: the attached file, that is
    // the stream with its filters applied (as stored when they cannot be, or
    // when it decodes to more than 256 MiB: then the label says so and the
    // media type is application/octet-stream). Unsupported: empty.
    // Shared by every occurrence of one stream object, as is its digest.
    SharedBytes bytes;
    std::optional<std::string> filename;  // attachments only
    // Images, and files attached through an annotation: the page, from 0.
    std::optional<uint32_t> page_index;
    uint64_t size_bytes = 0;  // length of `bytes`; the stored length for Unsupported
    uint32_t sequence_in_parent = 0;
    EmbeddedKind kind = EmbeddedKind::Unsupported;
    bool operator==(const EmbeddedObject&) const = default;
};

namespace pdf_objects {

// The metadata of a PDF; nothing when qpdf cannot load it. What cannot be
// read is left empty or absent.
std::optional<PdfMetadata> read_metadata(std::span<const uint8_t> bytes);

// The images of all pages in page order, then the name tree's attachments,
// then the annotations' attachments in page order. A PDF that cannot be
// loaded gives an empty list.
std::vector<EmbeddedObject> read_embedded(std::span<const uint8_t> bytes);

// Both readers leave a part they cannot read empty, but never for want of
// memory: an allocation that fails inside them (qpdf turns some into
// warnings) is thrown on as std::bad_alloc.

// An object as text: booleans, numbers, names and strings (as pdf_text reads
// them), a reference as the object it names; null,
// arrays, dictionaries, streams and unresolvable references give "".
std::string stringify_object(QPDF& doc, QPDFObjectHandle obj);

// Lowercase hexadecimal of a direct string object's bytes; nothing otherwise.
std::optional<std::string> object_to_hex(QPDFObjectHandle obj);

// Loads a PDF from memory with warnings suppressed and nothing printed;
// nullptr when it cannot be loaded. `bytes` must outlive the document.
std::unique_ptr<QPDF> load_pdf(std::span<const uint8_t> bytes) noexcept;

// A PDF text string: UTF-16BE after FE FF (surrogate pairs combined, a lone
// surrogate U+FFFD); else the bytes themselves when they are valid UTF-8,
// and PDFDocEncoding when they are not.
std::string pdf_text(std::string_view bytes);

// "/Linearized" entirely within the first 1024 bytes.
bool linearized_marker(std::span<const uint8_t> bytes);

// "image", "attachment" or "unsupported".
std::string_view kind_as_str(EmbeddedKind kind);

// Appends the attachments of one embedded-files name-tree node and of its
// descendants (depth first), numbering them from `sequence` on. A node is
// walked at most once, so Kids that lead back to an ancestor end there.
void walk_name_tree(QPDF& doc, QPDFObjectHandle node, std::vector<EmbeddedObject>& out, uint32_t& sequence);

// Media type of an attached file by its name's suffix.
std::string_view media_type_for(std::string_view filename);

}  // namespace pdf_objects
