/*
 * Builds an EDRM XML load file, as one string, describing each source file and its embedded
 * objects. render_edrm_xml walks the sources in order and writes each one as a parent document
 * through write_parent and each embedded object as a child through write_child. It collects the
 * parent–child pairs and writes them in a Relationships section after all documents. The helpers
 * take tag values from the path, the file system's timestamps, the PDF info metadata and the OCR
 * page results.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <ctime>

#include <fmt/format.h>

#include "app/export/writers.hpp"
#include "base/text_util.hpp"

namespace view_export {

namespace {

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Compares case-insensitively for ASCII letters only; the sizes are checked first, so strings of
// different length never get lowercased.
bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

// The extension without its dot as written; "" when none or not UTF-8.
std::string extension_of(const std::filesystem::path& p) {
    std::string ext = p.extension().native();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return text_util::is_valid_utf8(ext) ? ext : std::string();
}

// The MIME type comes from the extension alone, in any case: "SCAN.JPEG" gives image/jpeg, and an
// unknown, missing or non-UTF-8 extension gives application/octet-stream.
std::string_view mime_for(const std::filesystem::path& p) {
    const std::string ext = ascii_lower(extension_of(p));
    if (ext == "pdf") return "application/pdf";
    if (ext == "png") return "image/png";
    if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
    if (ext == "tif" || ext == "tiff") return "image/tiff";
    if (ext == "bmp") return "image/bmp";
    return "application/octet-stream";
}

std::string_view document_type(std::string_view mime) {
    if (mime == "application/pdf") return "document";
    if (mime.starts_with("image/")) return "image";
    return "file";
}

std::string_view child_type(EmbeddedKind k) {
    switch (k) {
        case EmbeddedKind::Image: return "embedded-image";
        case EmbeddedKind::Attachment: return "embedded-attachment";
        // Unsupported falls through to the same type as any value outside the enum.
        case EmbeddedKind::Unsupported: break;
    }
    return "embedded-unknown";
}

std::string file_name(const std::filesystem::path& p) {
    const std::string n = p.filename().native();
    // A non-UTF-8 name becomes empty instead of being written as broken text.
    return text_util::is_valid_utf8(n) ? n : std::string();
}

std::string info_value(const std::optional<FileMetadata>& m, std::string_view key) {
    // An empty value covers missing metadata, metadata that is not a PDF's, and a key not present.
    // The first key that matches without regard to case wins.
    if (!m || !m->pdf()) return {};
    for (const auto& f : m->pdf()->info)
        if (iequals(f.key, key)) return f.value;
    return {};
}

// Creation (birth) and modification times; "" where the file system has none.
struct FileTimes {
    std::string created, modified;
};

FileTimes file_times(const std::filesystem::path& p) {
    FileTimes out;
    struct statx sx{};
    // Any statx failure leaves both times empty. A time is filled only when the file system
    // reports it in stx_mask, so a missing birth time leaves created empty while modified is still
    // set.
    if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) != 0) return out;
    if (sx.stx_mask & STATX_BTIME) out.created = rfc3339(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    if (sx.stx_mask & STATX_MTIME) out.modified = rfc3339(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    return out;
}

// Averages the per-page means without weighting by line count: pages at 90 and 70 give 80,
// whatever their lengths. With no pages the fixed text "0.00" is returned.
std::string mean_confidence(const std::vector<OcrPageResult>& pages) {
    if (pages.empty()) return "0.00";
    float sum = 0.0f;
    for (const auto& p : pages) sum += p.mean_confidence;
    return fixed(sum / static_cast<float>(pages.size()), 2);
}

void write_parent(std::string& out, const SourceFile& src, const std::string& doc_id) {
    const std::string shown = text_util::display(src.path);
    const std::string name = file_name(src.path);
    const std::string_view mime = mime_for(src.path);
    const std::filesystem::path parent = src.path.parent_path();
    const FileTimes times = file_times(src.path);
    std::uint64_t lines = 0, low = 0;
    // Counts OCR lines over all pages, and words below 80 confidence as low.
    for (const auto& page : src.pages) {
        lines += page.lines.size();
        for (const auto& line : page.lines)
            for (const auto& w : line.words)
                if (w.confidence < 80.0f) ++low;
    }

    out += fmt::format("      <Document DocID=\"{}\" MimeType=\"{}\">\n", xml_escape(doc_id), xml_escape(mime));
    out += "        <Tags>\n";
    const auto tag = [&](std::string_view n, std::string_view type, std::string_view v) { write_tag(out, n, type, v); };
    tag("#FileName", "Text", name);
    tag("#FilePath", "Text", shown);
    tag("#FileExtension", "Text", extension_of(src.path));
    // A file at the root has no parent folder to name.
    tag("#ParentFolder", "Text", parent.relative_path().empty() ? std::string() : text_util::display(parent));
    tag("#FileSize", "Numeric", std::to_string(src.size_bytes));
    tag("#PageCount", "Numeric", std::to_string(src.page_count));
    tag("#MIMEType", "Text", mime);
    tag("#DocumentType", "Text", document_type(mime));
    tag("#Hash", "Text", src.sha256);
    tag("#SHA256Hash", "Text", src.sha256);
    tag("#MD5Hash", "Text", "");
    tag("#DateCreated", "DateTime", times.created);
    tag("#DateLastModified", "DateTime", times.modified);
    tag("#DateLastAccessed", "DateTime", "");
    tag("#Author", "Text", info_value(src.metadata, "author"));
    tag("#Title", "Text", info_value(src.metadata, "title"));
    tag("#Subject", "Text", info_value(src.metadata, "subject"));
    tag("#Keywords", "Text", info_value(src.metadata, "keywords"));
    tag("#Producer", "Text", info_value(src.metadata, "producer"));
    tag("#CreatorApp", "Text", info_value(src.metadata, "creator"));
    // These email and parent tags are always written with empty values.
    for (const char* empty : {"#ParentID", "#EmailFrom", "#EmailTo", "#EmailCC", "#EmailBCC", "#EmailSubject"})
        tag(empty, "Text", "");
    tag("#EmailDate", "DateTime", "");
    tag("#EmailReceivedDate", "DateTime", "");
    tag("#Conversation", "Text", "");
    tag("#ConversationID", "Text", "");
    tag("#x_OCRLineCount", "Numeric", std::to_string(lines));
    tag("#x_OCRMeanConfidence", "Numeric", mean_confidence(src.pages));
    tag("#x_LowConfidenceWordCount", "Numeric", std::to_string(low));
    tag("#x_OCREngine", "Text", "Tesseract");
    tag("#x_OCREngineVersion", "Text", "0.1.0");
    out += "        </Tags>\n";
    out += "        <Files>\n";
    out += "          <File FileType=\"Native\" External=\"true\">\n";
    out += fmt::format("            <ExternalFile FilePath=\"{}\" FileName=\"{}\" Hash=\"{}\" HashType=\"SHA-256\" />\n",
                       xml_escape(shown), xml_escape(name), xml_escape(src.sha256));
    out += "          </File>\n";
    out += "        </Files>\n";
    out += "      </Document>\n";
}

void write_child(std::string& out, const SourceFile& src, const EmbeddedExport& e, const std::string& parent_id,
                 const std::string& doc_id) {
    const EmbeddedObject& o = e.object;
    out += fmt::format("      <Document DocID=\"{}\" MimeType=\"{}\">\n", xml_escape(doc_id), xml_escape(o.media_type));
    out += "        <Tags>\n";
    // An object without a file name gets one from its sequence in the parent, e.g.
    // "embedded-2.bin". Its path is the parent's shown path with "#embedded-2" appended.
    write_tag(out, "#FileName", "Text", o.filename ? *o.filename : fmt::format("embedded-{}.bin", o.sequence_in_parent));
    write_tag(out, "#FilePath", "Text",
              fmt::format("{}#embedded-{}", text_util::display(src.path), o.sequence_in_parent));
    write_tag(out, "#FileSize", "Numeric", std::to_string(o.size_bytes));
    write_tag(out, "#MIMEType", "Text", o.media_type);
    write_tag(out, "#Hash", "Text", o.sha256);
    write_tag(out, "#SHA256Hash", "Text", o.sha256);
    write_tag(out, "#ParentID", "Text", parent_id);
    write_tag(out, "#DocumentType", "Text", child_type(o.kind));
    // The zero-based page index becomes one-based (index 0 gives 1). The tag is empty when the
    // object has no page.
    write_tag(out, "#PageRef", "Numeric",
              o.page_index ? std::to_string(static_cast<std::uint64_t>(*o.page_index) + 1) : std::string());
    // OCR tags are written only when the object went through recognition.
    if (e.ocr) {
        write_tag(out, "#x_OCRLineCount", "Numeric", std::to_string(e.ocr->lines.size()));
        write_tag(out, "#x_OCRMeanConfidence", "Numeric", fixed(e.ocr->mean_confidence, 2));
    }
    out += "        </Tags>\n";
    out += "      </Document>\n";
}

}  // namespace

std::string render_edrm_xml(Sources sources, std::chrono::system_clock::time_point now) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    // The batch stamp is in UTC, e.g. 20240102T030405Z, so the batch name does not depend on the
    // local time zone.
    gmtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);

    std::string out;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    out += "<Root DataInterchangeType=\"Update\" MajorVersion=\"1\" MinorVersion=\"2\">\n";
    out += fmt::format("  <Batch BatchName=\"torvanel-ocr-{}\" BatchDateTime=\"{}\">\n", stamp, rfc3339(now));
    out += "    <Documents>\n";
    struct Triple {
        std::string parent, child;
    };
    std::vector<Triple> relations;
    std::uint64_t counter = 0;
    for (const SourceFile& src : sources) {
        // Parent IDs are numbered across all sources (DOC0001, DOC0002, …). Children restart for
        // each parent, as DOC0001-CHILD-001. The padding only sets a minimum width, so larger
        // counts still come out in full.
        const std::string doc_id = fmt::format("DOC{:04}", ++counter);
        write_parent(out, src, doc_id);
        std::uint64_t child = 0;
        for (const auto& e : src.embedded) {
            std::string child_id = fmt::format("{}-CHILD-{:03}", doc_id, ++child);
            write_child(out, src, e, doc_id, child_id);
            // Relations are kept until all documents are written, because they go in a section
            // after the Documents element.
            relations.push_back({doc_id, std::move(child_id)});
        }
    }
    out += "    </Documents>\n";
    // The Relationships element is left out entirely when no source has embedded objects.
    if (!relations.empty()) {
        out += "    <Relationships>\n";
        for (const auto& r : relations)
            out += fmt::format("      <Relationship Type=\"Container\" ParentDocID=\"{}\" ChildDocID=\"{}\" />\n",
                               xml_escape(r.parent), xml_escape(r.child));
        out += "    </Relationships>\n";
    }
    out += "  </Batch>\n";
    out += "</Root>\n";
    return out;
}

}  // namespace view_export
