#pragma once
// What a PDF carries besides its pages: the image XObjects its pages draw and
// the files attached through its embedded-files name tree or through
// FileAttachment annotations.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/metadata.hpp"
#include "app/core/shared_bytes.hpp"

enum class EmbeddedKind { Image, Attachment, Unsupported };

struct EmbeddedObject {
    std::string label;
    std::string sha256;  // of `bytes`; of the stored stream for Unsupported
    std::string media_type;
    // Images: the stream as stored. Attachments: the attached file, that is
    // the stream with its filters applied (as stored when they cannot be, or
    // when it decodes to more than 256 MiB). Unsupported: empty.
    // Shared by every occurrence of one stream object, as is its digest.
    SharedBytes bytes;
    std::optional<std::string> filename;  // attachments only
    // Images, and files attached through an annotation: the page, from 0.
    std::optional<uint32_t> page_index;
    uint64_t size_bytes = 0;  // length of `bytes`; the stored length for Unsupported
    uint32_t sequence_in_parent = 0;
    EmbeddedKind kind = EmbeddedKind::Unsupported;
};

namespace embedded {

// "image", "attachment" or "unsupported".
std::string_view kind_as_str(EmbeddedKind kind);

// The images of all pages in page order, then the name tree's attachments,
// then the annotations' attachments in page order. Never fails: a PDF that
// cannot be loaded gives an empty list.
std::vector<EmbeddedObject> extract_from_pdf(std::span<const uint8_t> bytes);

// Appends the attachments of one embedded-files name-tree node and of its
// descendants (depth first), numbering them from `sequence` on. A node is
// walked at most once, so Kids that lead back to an ancestor end there.
void walk_name_tree(QPDF& doc, QPDFObjectHandle node, std::vector<EmbeddedObject>& out, uint32_t& sequence);

// Media type of an attached file by its name's suffix.
std::string_view media_type_for(std::string_view filename);

}  // namespace embedded
