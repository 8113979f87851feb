/*
 * Builds the two PDF exports in memory with QPDF and reads the audit log that the signed report
 * summarises. Document wraps a QPDF object. Its constructor sets up the info dictionary, one
 * optional-content layer and the requested Type1 fonts, then opens the first page. text appends
 * operators to a pending content stream, and new_page or save flushes that stream into a real
 * page, so save must come last. Text reaches a page through to_winansi and literal, which map
 * UTF-8 to the fonts' single-byte encoding and escape it for a PDF string. Both renderers lay out
 * lines from the top down in millimetres and start a new page when y falls below a floor.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <memory>

#include <fmt/format.h>
#ifndef POINTERHOLDER_TRANSITION
// The qpdf headers read this macro, so it must be defined before they are included.
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/Buffer.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include "app/export/utf8_walk.hpp"
#include "app/export/writers.hpp"
#include "base/text_util.hpp"

namespace view_export {

namespace {

// Millimetre coordinates, with y measured upwards from the bottom of the page as in PDF. kLeft is
// the left margin, and kTop is the y at which a continuation page restarts.
constexpr double kLeft = 17.6;
constexpr double kTop = 265.0;

double pt(double mm) { return mm * 72.0 / 25.4; }

// Unicode code points of WinAnsi bytes 0x80..0x9F (0: unused).
constexpr char32_t kHigh[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Printable ASCII and U+00A0..U+00FF keep their value as the byte. Any other value is looked up in
// kHigh, where index i gives byte 0x80 + i. Zero entries are skipped so that U+0000 cannot match
// them. Controls, U+007F and anything unlisted become '?'.
char winansi_byte(char32_t c) {
    if (c >= 0x20 && c < 0x7F) return static_cast<char>(c);
    if (c >= 0xA0 && c <= 0xFF) return static_cast<char>(c);
    for (int i = 0; i < 32; ++i)
        if (kHigh[i] != 0 && kHigh[i] == c) return static_cast<char>(0x80 + i);
    return '?';
}

// A PDF literal string of WinAnsi bytes: ( ) \ escaped, bytes above 0x7E
// in octal, so content streams stay ASCII.
std::string literal(std::string_view winansi) {
    std::string out = "(";
    for (char ch : winansi) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20 || c > 0x7E) {
            out += fmt::format("\\{:03o}", c);
        } else {
            out += ch;
        }
    }
    out += ')';
    return out;
}

// The first `n` characters of a text.
std::string_view first_chars(std::string_view text, std::size_t n) {
    // The text is counted by scalar values, so the cut never splits a multibyte sequence, and an
    // invalid byte counts as one character. 180 two-byte characters give 360 bytes.
    std::size_t i = 0;
    for (std::size_t k = 0; k < n && i < text.size(); ++k) utf8::next(text, i);
    return text.substr(0, i);
}

// The enumerator order indexes kBase and sets the /F number in font_name, so Helvetica is /F1 and
// Courier is /F3.
enum class Font { Helvetica, HelveticaBold, Courier };

// A document of US Letter pages, each holding the layer "L1", drawn with
// text runs in the standard fonts.
class Document {
public:
    // The layer is listed in both /Order and /ON of the default configuration, so viewers show it
    // switched on. Each key gets its own shallow copy of the array. The font dictionaries become
    // indirect objects that every page shares through fonts_.
    Document(std::string_view title, std::span<const Font> fonts) {
        pdf_.emptyPDF();
        QPDFObjectHandle info = pdf_.makeIndirectObject(QPDFObjectHandle::newDictionary());
        info.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(std::string(title)));
        info.replaceKey("/Producer", QPDFObjectHandle::newUnicodeString("torvanel-ocr 0.1.0"));
        pdf_.getTrailer().replaceKey("/Info", info);
        ocg_ = pdf_.makeIndirectObject(QPDFObjectHandle::parse("<< /Type /OCG /Name (L1) >>"));
        QPDFObjectHandle props = QPDFObjectHandle::newDictionary();
        QPDFObjectHandle ocgs = QPDFObjectHandle::newArray();
        ocgs.appendItem(ocg_);
        props.replaceKey("/OCGs", ocgs);
        QPDFObjectHandle d = QPDFObjectHandle::newDictionary();
        d.replaceKey("/Name", QPDFObjectHandle::newString("L1"));
        d.replaceKey("/Order", ocgs.shallowCopy());
        d.replaceKey("/ON", ocgs.shallowCopy());
        props.replaceKey("/D", d);
        pdf_.getRoot().replaceKey("/OCProperties", props);
        fonts_ = QPDFObjectHandle::newDictionary();
        for (Font f : fonts) {
            // Indexed by the Font value, so this array must follow the enum's order.
            static constexpr const char* kBase[] = {"/Helvetica", "/Helvetica-Bold", "/Courier"};
            QPDFObjectHandle font = QPDFObjectHandle::newDictionary();
            font.replaceKey("/Type", QPDFObjectHandle::newName("/Font"));
            font.replaceKey("/Subtype", QPDFObjectHandle::newName("/Type1"));
            font.replaceKey("/BaseFont", QPDFObjectHandle::newName(kBase[static_cast<int>(f)]));
            font.replaceKey("/Encoding", QPDFObjectHandle::newName("/WinAnsiEncoding"));
            fonts_.replaceKey(font_name(f), pdf_.makeIndirectObject(font));
        }
        new_page();
    }

    // Appends a page; drawing continues on it.
    void new_page() {
        flush();
        content_ = "/OC /L1 BDC\n";
    }

    // Each run is its own BT..ET block, so Td places it from the page origin. Example: size 9 at
    // (17.6, 265) gives "BT /F1 9 Tf 49.890 751.181 Td (...) Tj ET".
    void text(Font f, double size, double x_mm, double y_mm, std::string_view utf8_text) {
        content_ += fmt::format("BT {} {} Tf {:.3f} {:.3f} Td {} Tj ET\n", font_name(f), size, pt(x_mm), pt(y_mm),
                                literal(to_winansi(utf8_text)));
    }

    // QPDF errors surface as exceptions, which the renderers' try blocks turn into failures. The
    // memory buffer is copied out into the returned string.
    Result<std::string> save() {
        flush();
        QPDFWriter w(pdf_);
        w.setOutputMemory();
        // Optional content (the layer) needs PDF 1.5.
        w.setMinimumPDFVersion("1.5");
        w.write();
        std::shared_ptr<Buffer> buf = w.getBufferSharedPointer();
        return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
    }

private:
    static std::string font_name(Font f) { return fmt::format("/F{}", static_cast<int>(f) + 1); }

    // Closes the layer's marked-content section and appends the page at the end of the document.
    // Each page gets its own resources dictionary, pointing at the shared fonts and the single
    // layer. An empty content_ adds nothing, so repeated flushes are harmless.
    void flush() {
        if (content_.empty()) return;
        content_ += "EMC\n";
        QPDFObjectHandle resources = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Font", fonts_);
        QPDFObjectHandle layers = QPDFObjectHandle::newDictionary();
        layers.replaceKey("/L1", ocg_);
        resources.replaceKey("/Properties", layers);
        QPDFObjectHandle page = QPDFObjectHandle::newDictionary();
        page.replaceKey("/Type", QPDFObjectHandle::newName("/Page"));
        page.replaceKey("/MediaBox", QPDFObjectHandle::parse("[0 0 612 792]"));
        page.replaceKey("/Resources", resources);
        page.replaceKey("/Contents", QPDFObjectHandle::newStream(&pdf_, content_));
        QPDFPageDocumentHelper(pdf_).addPage(QPDFPageObjectHelper(pdf_.makeIndirectObject(page)), false);
        content_.clear();
    }

    QPDF pdf_;
    // The single optional-content group that every page's content is tagged with.
    QPDFObjectHandle ocg_;
    QPDFObjectHandle fonts_;
    // The pending page's operators; empty when no page is open.
    std::string content_;
};

// A new document; the PDF library's refusal is a font error.
Result<std::unique_ptr<Document>> new_document(std::string_view title, std::span<const Font> fonts) {
    try {
        return std::make_unique<Document>(title, fonts);
    } catch (const std::exception& e) {
        return fail("start the PDF \"{}\": font: {}", title, e.what());
    }
}

// Only the final path component is used. A name that is not valid UTF-8 becomes "", so the summary
// lines then start with an empty name.
std::string name_of(const std::filesystem::path& p) {
    const std::string n = p.filename().native();
    return text_util::is_valid_utf8(n) ? n : std::string();
}

}  // namespace

// One byte per scalar value: "café" is 5 bytes of UTF-8 and 4 bytes here, with é becoming 0xE9.
std::string to_winansi(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) out += winansi_byte(utf8::next(text, i));
    return out;
}

// Each source page starts a page headed by the path at 265 mm and "page n" at 258 mm. Lines run
// from 248 mm in steps of 4.6 mm, so 50 lines fit (the last at 22.6 mm), and the 51st, at 18 mm,
// moves to a new page at kTop without a header. The first flag reuses the page the constructor
// opened. With no pages at all, save still flushes that page, so the file holds one empty page.
Result<std::string> render_searchable_pdf(Sources sources) {
    constexpr Font kFonts[] = {Font::Helvetica};
    auto made = new_document("Torvanel OCR Searchable Text", kFonts);
    if (!made) return std::unexpected(std::move(made.error()));
    std::unique_ptr<Document> doc = std::move(*made);
    try {
        bool first = true;
        for (const SourceFile& src : sources) {
            const std::string path = text_util::display(src.path);
            for (std::size_t n = 0; n < src.pages.size(); ++n) {
                if (!first) doc->new_page();
                first = false;
                doc->text(Font::Helvetica, 9, kLeft, 265, path);
                doc->text(Font::Helvetica, 9, kLeft, 258, fmt::format("page {}", n + 1));
                double y = 248;
                for (const TextLine& line : src.pages[n].lines) {
                    if (y < 20) {
                        doc->new_page();
                        y = kTop;
                    }
                    doc->text(Font::Helvetica, 10, kLeft, y, first_chars(line.text, 180));
                    y -= 4.6;
                }
            }
        }
        return doc->save();
    } catch (const std::exception& e) {
        return fail("pdf save: {}", e.what());
    }
}

// Three parts in order: a header with the source list, a per-page summary starting on a new page,
// and the audit chain on the last page.
Result<std::string> render_signed_report(const ReportContext& ctx, Sources sources,
                                         std::chrono::system_clock::time_point now) {
    constexpr Font kFonts[] = {Font::Helvetica, Font::HelveticaBold, Font::Courier};
    auto made = new_document("Torvanel OCR Forensic Report", kFonts);
    if (!made) return std::unexpected(std::move(made.error()));
    std::unique_ptr<Document> doc = std::move(*made);
    try {
        Document& d = *doc;
        // A bold label at kLeft and its value at 60 mm on the same y. Digests and keys use
        // Courier.
        const auto row = [&](std::string_view label, std::string_view value, double y, bool courier = false) {
            d.text(Font::HelveticaBold, 9, kLeft, y, fmt::format("{}:", label));
            d.text(courier ? Font::Courier : Font::Helvetica, 9, 60, y, value);
        };
        d.text(Font::HelveticaBold, 18, kLeft, 265, "Torvanel OCR Reader");
        d.text(Font::Helvetica, 12, kLeft, 257, "Forensic export report");
        row("Tool version", "0.1.0", 247);
        row("Generated (UTC)", rfc3339(now), 241.5);
        double heading = 227.5;
        // With an engine row, the "Sources" heading moves down from 227.5 to 222 mm to make room.
        if (ctx.engine_name) {
            row("Engine", fmt::format("{} {}", *ctx.engine_name, ctx.engine_version.value_or("")), 230.5);
            heading = 222;
        }
        d.text(Font::HelveticaBold, 12, kLeft, heading, "Sources");

        // Each source uses three 5.5 mm rows plus a 1.5 mm gap, 18 mm in all. The check runs
        // before a source, so its three rows always stay on one page.
        double y = heading - 6.5;
        for (const SourceFile& src : sources) {
            if (y < 30) {
                d.new_page();
                y = kTop;
            }
            row("Path", text_util::display(src.path), y);
            y -= 5.5;
            row("SHA-256", src.sha256.empty() ? std::string("(unhashed)") : src.sha256, y, true);
            y -= 5.5;
            row("Pages", fmt::format("{} OCR'd of {}", src.pages.size(), src.page_count), y);
            y -= 5.5 + 1.5;
        }

        d.new_page();
        d.text(Font::HelveticaBold, 14, kLeft, 265, "Per-page summary");
        y = 257;
        for (const SourceFile& src : sources) {
            const std::string name = name_of(src.path);
            for (std::size_t n = 0; n < src.pages.size(); ++n) {
                if (y < 20) {
                    d.new_page();
                    y = kTop;
                }
                const OcrPageResult& p = src.pages[n];
                // Pages are numbered by position, starting at 1. Confidence is shown with one
                // decimal.
                d.text(Font::Helvetica, 9, kLeft, y,
                       fmt::format("{}  page {}  conf {}%  lines {}  {} ms", name, n + 1, fixed(p.mean_confidence, 1),
                                   p.lines.size(), p.elapsed_ms));
                y -= 4.6;
            }
        }

        d.new_page();
        d.text(Font::HelveticaBold, 14, kLeft, 265, "Audit chain");
        // The log is read at render time. When it cannot be read, the path is still shown, but the
        // rows show 0 entries, "0 .. 0" and "(empty)".
        const std::vector<AuditEntry> entries =
            ctx.audit_log ? read_audit_entries(*ctx.audit_log) : std::vector<AuditEntry>{};
        y = 257;
        row("Audit log", ctx.audit_log ? text_util::display(*ctx.audit_log) : std::string("(none)"), y);
        y -= 5.5;
        row("Entries", std::to_string(entries.size()), y);
        y -= 5.5;
        // The range and chain head come from the first and last parsed entries in file order.
        // Lines that do not parse are not counted.
        row("Sequence range",
            entries.empty() ? std::string("0 .. 0")
                            : fmt::format("{} .. {}", entries.front().sequence, entries.back().sequence),
            y);
        y -= 5.5;
        row("Chain head", entries.empty() ? std::string("(empty)") : entries.back().hash, y, true);
        y -= 5.5;
        // The signing key row appears only when a key is known, so it is the last row and may be
        // missing.
        if (ctx.public_key_hex) row("Signing key", *ctx.public_key_hex, y, true);
        return d.save();
    } catch (const std::exception& e) {
        return fail("pdf save: {}", e.what());
    }
}

std::vector<AuditEntry> read_audit_entries(const std::filesystem::path& log_path) {
    // Without blocking: a FIFO or a device at the log's path is no log.
    const int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return {};
    struct stat st {};
    // Anything other than a regular file, or a failed fstat, yields an empty list, as an
    // unreadable log does.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    std::vector<AuditEntry> out;
    std::string pending;
    char buf[65536];
    // Blank lines are skipped and lines that do not parse are dropped without notice.
    const auto take_line = [&](std::string_view line) {
        const std::string_view t = text_util::trim(line);
        if (t.empty()) return;
        if (auto e = audit_log::parse_entry(t)) out.push_back(std::move(*e));
    };
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried. Any other read error throws away what was parsed and
            // returns an empty list.
            if (errno == EINTR) continue;
            ::close(fd);
            return {};
        }
        if (n == 0) break;
        // Only the new bytes are searched for line ends, so a long line costs
        // its length once.
        std::size_t scan = pending.size();
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        // Example: pending "ab" plus a read of "c\nd" gives scan 2, a newline found at 3, the line
        // "abc" and start 4. Then "d" stays pending for the next read.
        for (std::size_t nl; (nl = pending.find('\n', scan)) != std::string::npos; start = scan = nl + 1)
            take_line(std::string_view(pending).substr(start, nl - start));
        if (start > 0) pending.erase(0, start);
    }
    ::close(fd);
    // A last line without a closing newline is still parsed here.
    take_line(pending);
    return out;
}

}  // namespace view_export
