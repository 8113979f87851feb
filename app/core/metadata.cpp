/*
 * Gathers descriptive metadata for one evidence file and turns it into ordered JSON. Images are
 * read in this process: image_io::decode_info gives size and colour type, and Exiv2 reads EXIF
 * from a TIFF structure or from inside a JPEG or PNG. A PDF goes to the renderer behind a
 * PdfiumHandle as a Metadata request, and object_wire::read_metadata parses the reply's payload
 * and descriptor. Exceptions stay inside: the image path drops them, the PDF path turns
 * std::exception into an error, and extract logs any error and returns kind "none".
 */
#include "app/core/metadata.hpp"

#include <cstring>
#include <limits>
#include <mutex>

#include <exiv2/exiv2.hpp>

#include "app/core/image_io.hpp"
#include "app/core/pdf_render.hpp"
#include "app/renderer/object_wire.hpp"
#include "base/dbg_log.hpp"
#include "base/text_util.hpp"

// Reports which alternative the variant holds; the empty monostate gives "none".
std::string_view FileMetadata::kind() const {
    if (image()) return "image";
    if (pdf()) return "pdf";
    return "none";
}

namespace metadata {

namespace {

// ---- images ----

std::optional<std::string> color_type_text(const image_io::DecodedInfo& d) {
    // Only 32-bit floats and 8- or 16-bit integers get a name; any other depth gives no colour
    // type. Colour with alpha at 16 bits gives "Rgba16", and grey without alpha at 8 bits gives
    // "L8".
    if (d.floating) {
        if (d.bits_per_channel != 32) return std::nullopt;
        return d.alpha ? "Rgba32F" : "Rgb32F";
    }
    if (d.bits_per_channel != 8 && d.bits_per_channel != 16) return std::nullopt;
    std::string t = d.colour ? (d.alpha ? "Rgba" : "Rgb") : (d.alpha ? "La" : "L");
    return t + std::to_string(d.bits_per_channel);
}

// Runs once across all threads: it mutes Exiv2's log output and initialises its XMP parser before
// any read.
void exiv2_setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
    });
}

// Matches only the classic 42 marker in either byte order. A BigTIFF header (43) matches neither
// this nor the JPEG and PNG signatures, so read_exif returns no fields for it.
bool is_tiff_header(std::span<const uint8_t> b) {
    if (b.size() < 4) return false;
    return (b[0] == 'I' && b[1] == 'I' && b[2] == 42 && b[3] == 0) ||
           (b[0] == 'M' && b[1] == 'M' && b[2] == 0 && b[3] == 42);
}

// IFD 0 with the Exif, GPS and interoperability IFDs (and maker notes) below
// it is the primary image; IFD 1 and its sub-IFD the thumbnail.
std::string_view ifd_name(const std::string& group) {
    if (group == "Image" || group == "Photo" || group == "GPSInfo" || group == "Iop") return "Primary";
    if (group == "Thumbnail" || group == "SubThumb1") return "Thumbnail";
    if (Exiv2::ExifTags::isMakerGroup(group)) return "Primary";
    return "Other";
}

// Each field that can be read becomes a key "<ifd>.<tag>", such as "Primary.Make", whose printed
// value is made valid UTF-8. Empty values and "(none)" are left out.
std::vector<MetadataField> read_exif(std::span<const uint8_t> bytes) {
    std::vector<MetadataField> out;
    try {
        exiv2_setup();
        Exiv2::ExifData data;
        if (is_tiff_header(bytes)) {
            // The file itself is a TIFF structure.
            if (bytes.size() > std::numeric_limits<uint32_t>::max()) return out;
            // A header without a valid byte order gives no fields; any other result keeps what was
            // decoded.
            if (Exiv2::ExifParser::decode(data, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
                Exiv2::invalidByteOrder)
                return out;
        } else {
            // EXIF inside a JPEG (APP1) or PNG (eXIf, or a raw-profile text
            // chunk); other containers are not opened.
            if (bytes.size() > static_cast<size_t>(std::numeric_limits<long>::max())) return out;
            const bool jpeg = bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
            const bool png = bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0;
            if (!jpeg && !png) return out;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
            // Exiv2 0.27 takes its own (deprecated) auto-pointer type here.
            Exiv2::BasicIo::AutoPtr io(new Exiv2::MemIo(bytes.data(), static_cast<long>(bytes.size())));
#pragma GCC diagnostic pop
            std::unique_ptr<Exiv2::Image> image;
            if (jpeg)
                image = std::make_unique<Exiv2::JpegImage>(std::move(io), false);
            else
                image = std::make_unique<Exiv2::PngImage>(std::move(io), false);
            // Throws on damaged data; the outer catch then returns the list, which is still empty
            // at that point.
            image->readMetadata();
            data = image->exifData();
        }
        for (const auto& d : data) {
            std::string value;
            try {
                // print may throw on a value it cannot format; only that one field is skipped.
                value = d.print(&data);
            } catch (...) {
                continue;
            }
            if (value.empty() || value == "(none)") continue;
            out.push_back({std::string(ifd_name(d.groupName())) + "." + d.tagName(), text_util::utf8_lossy(value)});
        }
    } catch (...) {
        // Unreadable EXIF: whatever was collected stays.
    }
    return out;
}

ImageMetadata read_image(std::span<const uint8_t> bytes) {
    ImageMetadata m;
    // A file that decode_info cannot read keeps width, height and colour type unset, and its EXIF
    // is still read.
    if (auto d = image_io::decode_info(bytes)) {
        m.width = d->width;
        m.height = d->height;
        m.color_type = color_type_text(*d);
    }
    m.exif = read_exif(bytes);
    return m;
}

}  // namespace

ImageMetadata image_metadata(std::span<const uint8_t> bytes) {
    try {
        return read_image(bytes);
    } catch (...) {
        // Out of memory while building the result: nothing to show.
        return {};
    }
}

Result<FileMetadata> try_extract(const PdfiumHandle& pdfium, std::span<const uint8_t> bytes, EvidenceKind kind) {
    switch (kind) {
        // Images are read in this process. Other gives kind "none" without reading anything.
        case EvidenceKind::Image: return FileMetadata{image_metadata(bytes)};
        case EvidenceKind::Other: return FileMetadata{};
        case EvidenceKind::Pdf: break;
    }
    try {
        // Renderer failures, such as a failed start, a time-out or a stop, come back as the error
        // and are returned unchanged.
        auto reply = pdf_render::detail::read_objects(pdfium, bytes, pdfium_protocol::Op::Metadata);
        if (!reply) return std::unexpected(std::move(reply.error()));
        // A PDF that the reader cannot load is not an error; it gives kind "none".
        if (reply->answer.status == pdfium_protocol::Status::LoadFailed) return FileMetadata{};
        auto m = object_wire::read_metadata({reply->payload, reply->fd});
        if (!m) return std::unexpected(std::move(m.error()).context("PDF object reader failed"));
        return FileMetadata{std::move(*m)};
    } catch (const std::exception& e) {
        // Only our own allocations can throw here.
        return fail("PDF object reader failed: unexpected failure: {}", e.what());
    }
}

// Any error from try_extract is logged with its full context and replaced by kind "none".
FileMetadata extract(const PdfiumHandle& pdfium, std::span<const uint8_t> bytes, EvidenceKind kind) {
    auto m = try_extract(pdfium, bytes, kind);
    if (m) return std::move(*m);
    dbg_logf("metadata not read: {}", m.error().full());
    return {};
}

nlohmann::ordered_json to_json(const MetadataField& f) {
    nlohmann::ordered_json j;
    j["key"] = f.key;
    j["value"] = f.value;
    return j;
}

namespace {
// An absent optional becomes JSON null, so every key is present whether or not its value was read.
template <class T>
nlohmann::ordered_json opt(const std::optional<T>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
nlohmann::ordered_json fields(const std::vector<MetadataField>& v) {
    auto a = nlohmann::ordered_json::array();
    for (const auto& f : v) a.push_back(to_json(f));
    return a;
}
}  // namespace

// ordered_json keeps insertion order, so "kind" comes first. Kind "none" produces only that key.
nlohmann::ordered_json to_json(const FileMetadata& m) {
    nlohmann::ordered_json j;
    j["kind"] = std::string(m.kind());
    if (const auto* im = m.image()) {
        j["exif"] = fields(im->exif);
        j["width"] = opt(im->width);
        j["height"] = opt(im->height);
        j["color_type"] = opt(im->color_type);
    } else if (const auto* pm = m.pdf()) {
        j["info"] = fields(pm->info);
        j["xmp_raw"] = opt(pm->xmp_raw);
        j["id_original"] = opt(pm->id_original);
        j["id_modified"] = opt(pm->id_modified);
        j["pdf_version"] = opt(pm->pdf_version);
        j["page_count"] = pm->page_count;
        j["encrypted"] = pm->encrypted;
        j["linearized"] = pm->linearized;
    }
    return j;
}

}  // namespace metadata
