#include "app/core/metadata.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <exiv2/exiv2.hpp>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDFLogger.hh>

#include "app/core/image_io.hpp"
#include "ui/base/text_util.hpp"

std::string_view FileMetadata::kind() const {
    if (image()) return "image";
    if (pdf()) return "pdf";
    return "none";
}

namespace metadata {

namespace {

// Shortest text that reads back as the same 32-bit value, never with an exponent.
std::string real_text(double d) {
    const float f = static_cast<float>(d);
    if (std::isnan(f)) return "NaN";
    if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
    char buf[128];
    const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
    if (r.ec != std::errc()) return {};
    return std::string(buf, r.ptr);
}

std::string name_text(const std::string& name) {
    // qpdf keeps names with their leading slash.
    std::string_view v = name;
    if (!v.empty() && v.front() == '/') v.remove_prefix(1);
    return text_util::utf8_lossy(v);
}

// The text of an object that is not a reference.
std::string value_text(QPDFObjectHandle h) {
    switch (h.getTypeCode()) {
        case ::ot_boolean: return h.getBoolValue() ? "true" : "false";
        case ::ot_integer: return std::to_string(h.getIntValue());
        case ::ot_real: return real_text(h.getNumericValue());
        case ::ot_name: return name_text(h.getName());
        case ::ot_string: return pdf_text(h.getStringValue());
        default: return {};
    }
}

std::string hex_text(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// ---- images ----

std::optional<std::string> color_type_text(const image_io::DecodedInfo& d) {
    if (d.floating) {
        if (d.bits_per_channel != 32) return std::nullopt;
        return d.alpha ? "Rgba32F" : "Rgb32F";
    }
    if (d.bits_per_channel != 8 && d.bits_per_channel != 16) return std::nullopt;
    std::string t = d.colour ? (d.alpha ? "Rgba" : "Rgb") : (d.alpha ? "La" : "L");
    return t + std::to_string(d.bits_per_channel);
}

void exiv2_setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        Exiv2::XmpParser::initialize();
    });
}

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

std::vector<MetadataField> read_exif(std::span<const uint8_t> bytes) {
    std::vector<MetadataField> out;
    try {
        exiv2_setup();
        Exiv2::ExifData data;
        if (is_tiff_header(bytes)) {
            // The file itself is a TIFF structure.
            if (bytes.size() > std::numeric_limits<uint32_t>::max()) return out;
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
            image->readMetadata();
            data = image->exifData();
        }
        for (const auto& d : data) {
            std::string value;
            try {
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

ImageMetadata image_metadata(std::span<const uint8_t> bytes) {
    ImageMetadata m;
    if (auto d = image_io::decode_info(bytes)) {
        m.width = d->width;
        m.height = d->height;
        m.color_type = color_type_text(*d);
    }
    m.exif = read_exif(bytes);
    return m;
}

// ---- PDFs ----

std::vector<MetadataField> info_fields(QPDF& doc) {
    std::map<std::string, std::string> sorted;
    // qpdf resolves a reference to the dictionary transparently.
    QPDFObjectHandle info = doc.getTrailer().getKey("/Info");
    if (!info.isDictionary()) return {};
    for (const auto& [key, value] : info.getDictAsMap()) {
        std::string text = stringify_object(doc, value);
        if (!text.empty()) sorted[name_text(key)] = std::move(text);
    }
    std::vector<MetadataField> out;
    out.reserve(sorted.size());
    for (auto& [k, v] : sorted) out.push_back({k, std::move(v)});
    return out;
}

std::optional<std::string> xmp_packet(QPDF& doc) {
    QPDFObjectHandle root = doc.getTrailer().getKey("/Root");
    if (!root.isIndirect() || !root.isDictionary()) return std::nullopt;
    QPDFObjectHandle md = root.getKey("/Metadata");
    if (!md.isIndirect() || !md.isStream()) return std::nullopt;
    // Stored bytes: a compressed packet has neither marker and is left out.
    std::shared_ptr<Buffer> raw = md.getRawStreamData();
    const std::string text = text_util::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize()));
    if (text.find("<?xpacket") == std::string::npos && text.find("<x:xmpmeta") == std::string::npos)
        return std::nullopt;
    return text;
}

template <class F>
void guarded(F&& f) {
    try {
        f();
    } catch (...) {
        // A damaged part leaves only its own field empty.
    }
}

FileMetadata pdf_metadata(std::span<const uint8_t> bytes) {
    std::unique_ptr<QPDF> doc = load_pdf(bytes);
    if (!doc) return {};
    PdfMetadata m;
    try {
        m.pdf_version = doc->getPDFVersion();
    } catch (...) {
        return {};
    }
    guarded([&] {
        const size_t n = doc->getAllPages().size();
        m.page_count = static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
    });
    guarded([&] { m.encrypted = doc->isEncrypted(); });
    m.linearized = linearized_marker(bytes);
    guarded([&] { m.info = info_fields(*doc); });
    guarded([&] {
        // Only a direct array counts.
        QPDFObjectHandle id = doc->getTrailer().getKey("/ID");
        if (id.isIndirect() || !id.isArray()) return;
        const int n = id.getArrayNItems();
        if (n >= 1) m.id_original = object_to_hex(id.getArrayItem(0));
        if (n >= 2) m.id_modified = object_to_hex(id.getArrayItem(1));
    });
    guarded([&] { m.xmp_raw = xmp_packet(*doc); });
    return FileMetadata{std::move(m)};
}

}  // namespace

namespace {

// PDFDocEncoding: 0x18-0x1F and 0x80-0xA0 differ from Latin-1; 0x7F, 0x9F and
// 0xAD are undefined (U+FFFD).
constexpr uint16_t kPdfDocHigh[] = {
    0x2022, 0x2020, 0x2021, 0x2026, 0x2014, 0x2013, 0x0192, 0x2044, 0x2039, 0x203A, 0x2212,
    0x2030, 0x201E, 0x201C, 0x201D, 0x2018, 0x2019, 0x201A, 0x2122, 0xFB01, 0xFB02, 0x0141,
    0x0152, 0x0160, 0x0178, 0x017D, 0x0131, 0x0142, 0x0153, 0x0161, 0x017E, 0xFFFD, 0x20AC,
};
static_assert(std::size(kPdfDocHigh) == 0xA0 - 0x80 + 1);
constexpr uint16_t kPdfDocAccents[] = {0x02D8, 0x02C7, 0x02C6, 0x02D9, 0x02DD, 0x02DB, 0x02DA, 0x02DC};

uint32_t pdf_doc_char(unsigned char c) {
    if (c >= 0x18 && c <= 0x1F) return kPdfDocAccents[c - 0x18];
    if (c == 0x7F || c == 0xAD) return 0xFFFD;
    if (c >= 0x80 && c <= 0xA0) return kPdfDocHigh[c - 0x80];
    return c;
}

}  // namespace

std::string pdf_text(std::string_view bytes) {
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xfe &&
        static_cast<unsigned char>(bytes[1]) == 0xff) {
        std::string out;
        out.reserve(bytes.size());
        auto unit_at = [&](size_t i) {
            return (static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 8) |
                   static_cast<unsigned char>(bytes[i + 1]);
        };
        for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
            const uint32_t unit = unit_at(i);
            if (unit >= 0xd800 && unit <= 0xdbff && i + 3 < bytes.size()) {
                const uint32_t low = unit_at(i + 2);
                if (low >= 0xdc00 && low <= 0xdfff) {
                    text_util::append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
                    i += 2;
                    continue;
                }
            }
            if (unit >= 0xd800 && unit <= 0xdfff) continue;  // a lone surrogate is dropped
            text_util::append_utf8(out, unit);
        }
        return out;
    }
    if (text_util::is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) text_util::append_utf8(out, pdf_doc_char(static_cast<unsigned char>(c)));
    return out;
}

bool linearized_marker(std::span<const uint8_t> bytes) {
    static constexpr std::string_view marker = "/Linearized";
    const size_t limit = std::min<size_t>(bytes.size(), 1024);
    if (limit < marker.size()) return false;
    const std::string_view head(reinterpret_cast<const char*>(bytes.data()), limit);
    return head.find(marker) != std::string_view::npos;
}

std::unique_ptr<QPDF> load_pdf(std::span<const uint8_t> bytes) noexcept {
    try {
        auto doc = std::make_unique<QPDF>();
        doc->setSuppressWarnings(true);
        auto logger = QPDFLogger::create();
        logger->setInfo(logger->discard());
        logger->setWarn(logger->discard());
        logger->setError(logger->discard());
        doc->setLogger(logger);
        doc->processMemoryFile("evidence", reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return doc;
    } catch (...) {
        return nullptr;
    }
}

std::string stringify_object(QPDF& doc, QPDFObjectHandle obj) {
    try {
        if (!obj.isIndirect()) return value_text(obj);
        // A reference: render the object it names. qpdf never gives an
        // indirect object whose value is itself a reference (it reads
        // "4 0 obj 5 0 R endobj" as the integer 5), so one look-up ends the
        // chain; a missing object comes back as null and renders as "".
        return value_text(doc.getObjectByObjGen(obj.getObjGen()));
    } catch (...) {
        return {};
    }
}

std::optional<std::string> object_to_hex(QPDFObjectHandle obj) {
    try {
        if (obj.isIndirect() || !obj.isString()) return std::nullopt;
        return hex_text(obj.getStringValue());
    } catch (...) {
        return std::nullopt;
    }
}

FileMetadata extract(std::span<const uint8_t> bytes, EvidenceKind kind) {
    try {
        switch (kind) {
            case EvidenceKind::Image: return FileMetadata{image_metadata(bytes)};
            case EvidenceKind::Pdf: return pdf_metadata(bytes);
            case EvidenceKind::Other: break;
        }
    } catch (...) {
        // Out of memory while building the result: nothing to show.
    }
    return {};
}

nlohmann::ordered_json to_json(const MetadataField& f) {
    nlohmann::ordered_json j;
    j["key"] = f.key;
    j["value"] = f.value;
    return j;
}

namespace {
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
