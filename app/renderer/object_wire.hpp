#pragma once
// How the renderer hands the object reader's results to the program: a
// 64-bit length, the records of that length, then the byte buffers the
// records name, one after the other; with the answer itself up to
// kInlineBytes, else in a memfd. Records are fixed-size
// integers and length-prefixed byte strings in host order (both ends run on
// the same machine); texts travel as they are, whatever bytes they hold.
//
//   metadata:  u64 n, n x (key, value), xmp?, id_original?, id_modified?,
//              pdf_version?, u32 page_count, u8 encrypted, u8 linearized
//   embedded:  u64 buffers, buffers x u64 size, u64 n, n x (u8 kind, label,
//              sha256, media_type, u64 buffer (0: none, else index + 1),
//              filename?, page_index?, u64 size_bytes, u32 sequence)
//
// where a string is u64 length + bytes and x? is u8 0, or u8 1 and x. A
// buffer shared by several objects (one stream drawn on many pages) travels
// once and is shared again on arrival.

#include <string>
#include <vector>

#include "app/renderer/pdf_objects.hpp"
#include "base/error.hpp"

namespace object_wire {

// Largest answer sent inline; a larger one travels in a memfd.
inline constexpr uint64_t kInlineBytes = uint64_t{1} << 20;

// An answer ready to be written: its records and the buffers they name.
struct Encoded {
    std::string records;
    std::vector<SharedBytes> buffers;
    uint64_t size() const;  // of the whole layout
};

Encoded encode(const PdfMetadata& m);
Encoded encode(const std::vector<EmbeddedObject>& objects);

// The whole layout in one string, or in a new memfd (its descriptor).
std::string to_string(const Encoded& e);
Result<int> to_memfd(const Encoded& e);

// An answer as it arrived: inline, or in the memfd `fd` when that is not -1.
struct Source {
    std::string_view bytes;
    int fd = -1;
};

// Reads an answer back. Errors: "malformed answer: {}", or the system's
// reason when the memfd cannot be read.
Result<PdfMetadata> read_metadata(Source in);
Result<std::vector<EmbeddedObject>> read_embedded(Source in);

}  // namespace object_wire
