/*
 * Builds small PDFs in memory with qpdf. A Builder owns one QPDF document, which starts empty.
 * add_page and add_type3_page each turn a Page into a content stream plus a font resource
 * dictionary, then hand both to append_page, which records the page in pages_ so annotations and
 * form fields can refer to it by 0-based index. Each standard Type 1 font is made at most once and
 * shared. write serializes the document with a static ID, optionally encrypted or linearized.
 */
#include "pdf_builder.hpp"

#include <qpdf/Buffer.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace pdf_builder {
namespace {

// Maps each Font to one of the standard PDF font names. The trailing return covers only values
// outside the enum.
const char* base_font(Font f) {
    switch (f) {
        case Font::helvetica: return "/Helvetica";
        case Font::times: return "/Times-Roman";
        case Font::courier: return "/Courier";
    }
    return "/Helvetica";
}

// Resource names are fixed per font, so texts in the same font on one page share a single /Fn
// entry.
const char* resource_name(Font f) {
    switch (f) {
        case Font::helvetica: return "/F1";
        case Font::times: return "/F2";
        case Font::courier: return "/F3";
    }
    return "/F1";
}

// Uses fixed notation with six decimals, so 72 becomes 72.000000. This keeps exponent forms, which
// PDF numbers do not allow, out of the content stream.
std::string num(double v) {
    std::ostringstream s;
    s.precision(6);
    s << std::fixed << v;
    return s.str();
}

// x and y are separate arguments so appearance() can draw the rectangle at its own origin rather
// than at its page position. The colour is set with rg, then a re rectangle is filled.
std::string rect_ops(const Rect& r, double x, double y) {
    return num(r.r) + " " + num(r.g) + " " + num(r.b) + " rg " + num(x) + " " + num(y) + " " + num(r.width) + " " +
           num(r.height) + " re f\n";
}

}  // namespace

// Only the three delimiters are escaped, and every other byte, newlines included, is copied raw.
// For example, a(b) becomes (a\(b\)).
std::string pdf_string(const std::string& s) {
    std::string out = "(";
    for (char c : s) {
        if (c == '(' || c == ')' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back(')');
    return out;
}

// emptyPDF gives a catalog and an empty page tree, which addPage needs.
Builder::Builder() : qpdf_(std::make_unique<QPDF>()) { qpdf_->emptyPDF(); }

QPDFObjectHandle Builder::font(Font f) {
    // fonts_ is indexed by the enum value, 0 to 2. An uninitialized handle means that font has not
    // been made yet.
    auto& slot = fonts_[static_cast<int>(f)];
    if (!slot.isInitialized()) {
        // Making the font indirect lets every page and form that uses it point to one shared
        // object.
        slot = qpdf_->makeIndirectObject(QPDFObjectHandle::parse(
            std::string("<< /Type /Font /Subtype /Type1 /BaseFont ") + base_font(f) +
            " /Encoding /WinAnsiEncoding >>"));
    }
    return slot;
}

QPDFObjectHandle Builder::append_page(const Page& page, QPDFObjectHandle fonts, const std::string& content) {
    auto resources = QPDFObjectHandle::newDictionary();
    resources.replaceKey("/Font", fonts);
    auto dict = QPDFObjectHandle::parse("<< /Type /Page >>");
    dict.replaceKey("/MediaBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, page.width,
                                                                                        page.height)));
    dict.replaceKey("/Resources", resources);
    dict.replaceKey("/Contents", QPDFObjectHandle::newStream(qpdf_.get(), content));
    auto oh = qpdf_->makeIndirectObject(dict);
    // false appends the page at the end of the page tree.
    QPDFPageDocumentHelper(*qpdf_).addPage(QPDFPageObjectHelper(oh), false);
    // pages_ stores the last page as the document's page list reports it, so it holds the object
    // that is actually in the page tree.
    auto added = QPDFPageDocumentHelper(*qpdf_).getAllPages().back().getObjectHandle();
    pages_.push_back(added);
    return added;
}

QPDFObjectHandle Builder::add_page(const Page& page) {
    std::string content;
    // Rectangles are emitted before any text, so text paints over them.
    for (const auto& r : page.rects) content += rect_ops(r, r.x, r.y);
    auto fonts = QPDFObjectHandle::newDictionary();
    for (const auto& t : page.texts) {
        // Repeated fonts do no harm, because replaceKey overwrites the same name with the same
        // shared object.
        fonts.replaceKey(resource_name(t.font), font(t.font));
        // BT and ET bracket each run. 0 g sets a black fill, Tf selects the font and size, and Td
        // moves to the baseline origin.
        content += "BT 0 g " + std::string(resource_name(t.font)) + " " + num(t.size) + " Tf " + num(t.x) + " " +
                   num(t.y) + " Td " + pdf_string(t.text) + " Tj ET\n";
    }
    // extra_content comes last and is copied as it is, so it draws on top of everything else.
    content += page.extra_content;
    return append_page(page, fonts, content);
}

QPDFObjectHandle Builder::add_type3_page(const Page& page, Type3Map map, unsigned first_code,
                                         const std::vector<Text>& plain) {
    // Spaces are left out because code_of always maps a space to code 32 and the /space glyph.
    std::string letters;  // in order of first use
    for (const auto& t : page.texts)
        for (char c : t.text)
            if (c != ' ' && letters.find(c) == std::string::npos) letters.push_back(c);
    std::vector<unsigned> codes;  // codes[i] is the code of letters[i]
    // Codes are handed out from first_code upward, skipping 32. For example, first_code 30 with
    // three letters gives 30, 31 and 33. Past 255 a one-byte code cannot address the letter, so
    // the loop throws.
    for (unsigned code = first_code; codes.size() < letters.size(); ++code) {
        if (code > 255) throw std::runtime_error("too many letters for the Type 3 font");
        if (code != 32) codes.push_back(code);
    }
    // Finds a letter's code by its position in letters, so only characters collected above may be
    // passed in.
    auto code_of = [&](char c) { return c == ' ' ? 32u : codes[letters.find(c)]; };
    // FirstChar and LastChar must cover both the letter codes and 32. With first_code 65 and the
    // letters A to C, this gives 32 and 67.
    const unsigned first = std::min(32u, codes.empty() ? 32u : codes.front());
    const unsigned last = std::max(32u, codes.empty() ? 32u : codes.back());

    auto glyph_fonts = QPDFObjectHandle::newDictionary();
    glyph_fonts.replaceKey("/H", font(Font::helvetica));
    auto glyph_resources = QPDFObjectHandle::newDictionary();
    glyph_resources.replaceKey("/Font", glyph_fonts);
    auto procs = QPDFObjectHandle::newDictionary();
    std::string differences = "[";
    // Holds one width per code from first to last, and codes without a glyph stay 0. With first 32
    // and last 67, that is 36 entries.
    std::vector<int> widths(last - first + 1, 0);
    std::string cmap_entries;
    // The advance is in glyph units. With the 0.001 FontMatrix, 650 is 0.65 of the font size.
    constexpr int kWidth = 650;
    for (size_t i = 0; i < letters.size(); ++i) {
        const std::string name = "/g" + std::to_string(i + 1);
        // Each glyph procedure declares its width with d0, then draws its letter in Helvetica at
        // size 1000, which the FontMatrix scales to one text-space unit.
        const std::string glyph = std::to_string(kWidth) + " 0 d0 BT /H 1000 Tf 0 0 Td " +
                                  pdf_string(std::string(1, letters[i])) + " Tj ET";
        procs.replaceKey(name, qpdf_->makeIndirectObject(QPDFObjectHandle::newStream(qpdf_.get(), glyph)));
        // Differences names glyph /gN at each letter's code, with N counting from 1.
        differences += " " + std::to_string(codes[i]) + " " + name;
        widths[codes[i] - first] = kWidth;
        char entry[32];
        // Picks the Unicode value the ToUnicode map gives this letter: U+FFFD for every letter, a
        // private-use value counting up from U+E000, U+202E and U+200B in turn, or the letter's
        // own byte read as Latin-1. With none, the value is computed but never used.
        const unsigned to = map == Type3Map::replacement_character ? 0xFFFDu
                            : map == Type3Map::private_use          ? 0xE000u + static_cast<unsigned>(i)
                            : map == Type3Map::format_characters    ? (i % 2 == 0 ? 0x202Eu : 0x200Bu)
                                                                    : static_cast<unsigned char>(letters[i]);
        // Each bfchar line maps one byte code to one UTF-16 unit. For example, code 1 for the
        // letter A gives <01> <0041>.
        std::snprintf(entry, sizeof entry, "<%02X> <%04X>\n", codes[i], to);
        cmap_entries += entry;
    }
    // The space glyph draws nothing and only advances 300 units.
    procs.replaceKey("/space", qpdf_->makeIndirectObject(QPDFObjectHandle::newStream(qpdf_.get(), "300 0 d0")));
    differences += " 32 /space]";
    widths[32 - first] = 300;
    std::string width_list = "[";
    for (int w : widths) width_list += std::to_string(w) + " ";
    width_list += "]";

    auto t3 = QPDFObjectHandle::parse("<< /Type /Font /Subtype /Type3 /FontBBox [0 -250 1000 1000] "
                                      "/FontMatrix [0.001 0 0 0.001 0 0] >>");
    t3.replaceKey("/FirstChar", QPDFObjectHandle::newInteger(first));
    t3.replaceKey("/LastChar", QPDFObjectHandle::newInteger(last));
    t3.replaceKey("/CharProcs", procs);
    t3.replaceKey("/Encoding", QPDFObjectHandle::parse("<< /Type /Encoding /Differences " + differences + " >>"));
    t3.replaceKey("/Widths", QPDFObjectHandle::parse(width_list));
    t3.replaceKey("/Resources", glyph_resources);
    // With none, no ToUnicode is attached, so text extraction has only the codes and the glyph
    // names.
    if (map != Type3Map::none) {
        std::string cmap =
            "/CIDInit /ProcSet findresource begin 12 dict begin begincmap\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
            "/CMapName /Adobe-Identity-UCS def /CMapType 2 def\n"
            "1 begincodespacerange <00> <FF> endcodespacerange\n";
        // The count covers the letters plus the space entry, <20> <0020>, which is appended after
        // them.
        cmap += std::to_string(letters.size() + 1) + " beginbfchar\n" + cmap_entries + "<20> <0020>\n";
        cmap += "endbfchar\nendcmap CMapName currentdict /CMap defineresource pop end end\n";
        t3.replaceKey("/ToUnicode", QPDFObjectHandle::newStream(qpdf_.get(), cmap));
    }
    auto fonts = QPDFObjectHandle::newDictionary();
    fonts.replaceKey("/T3", qpdf_->makeIndirectObject(t3));

    std::string content;
    for (const auto& t : page.texts) {
        std::string hex_codes = "<";  // hex: codes 10 and 13 would be line ends in a literal string
        for (char c : t.text) {
            char hex[4];
            // Each character becomes two hex digits of its code. For example, "A B" with A as 1
            // and B as 2 gives <012002>.
            std::snprintf(hex, sizeof hex, "%02X", code_of(c));
            hex_codes += hex;
        }
        hex_codes += ">";
        content += "BT 0 g /T3 " + num(t.size) + " Tf " + num(t.x) + " " + num(t.y) + " Td " + hex_codes + " Tj ET\n";
    }
    // Plain texts use the standard fonts from the same resource dictionary as /T3, and are drawn
    // after the Type 3 runs.
    for (const auto& t : plain) {
        fonts.replaceKey(resource_name(t.font), font(t.font));
        content += "BT 0 g " + std::string(resource_name(t.font)) + " " + num(t.size) + " Tf " + num(t.x) + " " +
                   num(t.y) + " Td " + pdf_string(t.text) + " Tj ET\n";
    }
    return append_page(page, fonts, content);
}

// at() throws std::out_of_range for an index past the last page added through this Builder.
QPDFObjectHandle Builder::page_at(size_t page) { return pages_.at(page); }

// Makes a form XObject for an annotation appearance: the area's colour filled over a box at origin
// 0 0, plus optional text in Helvetica.
QPDFObjectHandle Builder::appearance(const Rect& area, const std::string& text) {
    Rect local = area;
    std::string content = rect_ops(local, 0, 0);
    auto resources = QPDFObjectHandle::newDictionary();
    if (!text.empty()) {
        auto fonts = QPDFObjectHandle::newDictionary();
        fonts.replaceKey("/Helv", font(Font::helvetica));
        resources.replaceKey("/Font", fonts);
        // The text starts 4 points in from the left and 4 points below the vertical middle. For
        // example, height 20 puts the baseline at 6.
        content += "BT 0 g /Helv 12 Tf 4 " + num(area.height / 2 - 4) + " Td " + pdf_string(text) + " Tj ET\n";
    }
    auto ap = QPDFObjectHandle::newStream(qpdf_.get(), content);
    auto d = ap.getDict();
    d.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    d.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    d.replaceKey("/BBox", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(0, 0, area.width, area.height)));
    d.replaceKey("/Resources", resources);
    return ap;
}

static void append_annot(QPDFObjectHandle page, QPDFObjectHandle annot) {
    // /Annots is created on first use, so later annotations append to the same array.
    if (!page.hasKey("/Annots")) page.replaceKey("/Annots", QPDFObjectHandle::newArray());
    page.getKey("/Annots").appendItem(annot);
}

void Builder::add_square_annotation(size_t page, const Rect& area) {
    auto p = page_at(page);
    // /F 4 is the Print flag.
    auto annot = QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Square /F 4 >>");
    // The annotation's Rect gives the lower-left and upper-right corners in page space, while the
    // appearance BBox starts at 0 0.
    annot.replaceKey("/Rect", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(
                                  area.x, area.y, area.x + area.width, area.y + area.height)));
    annot.replaceKey("/C", QPDFObjectHandle::parse("[" + num(area.r) + " " + num(area.g) + " " + num(area.b) + "]"));
    auto ap = QPDFObjectHandle::newDictionary();
    ap.replaceKey("/N", appearance(area, ""));
    annot.replaceKey("/AP", ap);
    // /P links the annotation back to its page.
    annot.replaceKey("/P", p);
    append_annot(p, qpdf_->makeIndirectObject(annot));
}

void Builder::add_text_field(size_t page, const std::string& name, const std::string& value, const Rect& area) {
    auto p = page_at(page);
    auto field = QPDFObjectHandle::parse("<< /Type /Annot /Subtype /Widget /FT /Tx /F 4 /DA (/Helv 12 Tf 0 g) >>");
    field.replaceKey("/T", QPDFObjectHandle::newString(name));
    field.replaceKey("/V", QPDFObjectHandle::newString(value));
    field.replaceKey("/Rect", QPDFObjectHandle::newArray(QPDFObjectHandle::Rectangle(
                                  area.x, area.y, area.x + area.width, area.y + area.height)));
    auto ap = QPDFObjectHandle::newDictionary();
    ap.replaceKey("/N", appearance(area, value));
    field.replaceKey("/AP", ap);
    field.replaceKey("/P", p);
    auto oh = qpdf_->makeIndirectObject(field);
    append_annot(p, oh);
    fields_.push_back(oh);
    auto root = qpdf_->getRoot();
    // The first field creates the AcroForm, with its /Fields array and a default Helvetica
    // resource. Later fields only append to /Fields.
    if (!root.hasKey("/AcroForm")) {
        auto form = QPDFObjectHandle::parse("<< /DA (/Helv 0 Tf 0 g) >>");
        form.replaceKey("/Fields", QPDFObjectHandle::newArray());
        auto dr_fonts = QPDFObjectHandle::newDictionary();
        dr_fonts.replaceKey("/Helv", font(Font::helvetica));
        auto dr = QPDFObjectHandle::newDictionary();
        dr.replaceKey("/Font", dr_fonts);
        form.replaceKey("/DR", dr);
        root.replaceKey("/AcroForm", qpdf_->makeIndirectObject(form));
    }
    root.getKey("/AcroForm").getKey("/Fields").appendItem(oh);
}

std::string Builder::write(const WriteOptions& options) {
    QPDFWriter w(*qpdf_);
    w.setOutputMemory();
    // A static ID keeps the trailer ID the same from run to run.
    w.setStaticID(true);
    if (options.encrypt) {
        // R6 is AES-256. Every permission flag is set to allow, printing is full, and metadata is
        // encrypted as well.
        w.setR6EncryptionParameters(options.user_password.c_str(), options.owner_password.c_str(), true, true, true,
                                    true, true, true, qpdf_r3p_full, true);
    }
    if (options.linearize) w.setLinearization(true);
    w.write();
    auto buf = w.getBufferSharedPointer();
    // The writer's buffer is copied into a string, which outlives the writer.
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

// Each call uses a fresh Builder, so no fonts or pages are shared between builds.
std::string build(const std::vector<Page>& pages, const WriteOptions& options) {
    Builder b;
    for (const auto& p : pages) b.add_page(p);
    return b.write(options);
}

}  // namespace pdf_builder
