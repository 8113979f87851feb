// Reading a PDF's document metadata: the Info dictionary, the XMP packet, file identifiers and PDF text strings.

#include "app/renderer/pdf_objects.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <utility>

#include <qpdf/Buffer.hh>

#include "app/renderer/pdf_objects_detail.hpp"
#include "base/text_util.hpp"

namespace pdf_objects {

using detail::name_text;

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
            // A lone surrogate is invalid text, shown as such.
            text_util::append_utf8(out, unit >= 0xd800 && unit <= 0xdfff ? 0xFFFD : unit);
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

std::optional<PdfMetadata> read_metadata(std::span<const uint8_t> bytes) {
    std::unique_ptr<QPDF> doc = load_pdf(bytes);
    if (!doc) return std::nullopt;
    PdfMetadata m;
    try {
        m.pdf_version = doc->getPDFVersion();
    } catch (...) {
        return std::nullopt;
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
    return m;
}

}  // namespace pdf_objects
