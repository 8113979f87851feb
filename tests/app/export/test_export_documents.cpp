// The EDRM load file and the two PDF writers on results of the real engine,
// read back by xmllint, poppler (pdftotext, pdfinfo, pdffonts) and qpdf.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/audit/audit_log.hpp"
#include "export_fixtures.hpp"

namespace fs = std::filesystem;
using namespace view_export;
using export_fixtures::recognised;
using test_support::read_file;
using test_support::run_command;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

// Records a non-fatal failure naming the program and its stderr when the exit code is not zero,
// but still returns stdout, so callers go on parsing and report their own mismatches as well.
std::string run_ok(const std::vector<std::string>& argv) {
    const auto r = run_command(argv);
    EXPECT_EQ(r.exit_code, 0) << argv[0] << ": " << r.err;
    return r.out;
}

// Returns -1 when pdfinfo prints no "Pages:" field, so a comparison with the expected count fails
// cleanly instead of std::stoi throwing on an empty match.
int pdf_pages(const fs::path& p) {
    const std::string info = run_ok({"pdfinfo", p.string()});
    std::smatch m;
    if (!std::regex_search(info, m, std::regex("Pages:\\s+(\\d+)"))) return -1;
    return std::stoi(m[1]);
}

// Page 0 extracts the whole document; a positive page passes the same 1-based number to -f and -l,
// so only that page is read; "-" sends the text to stdout.
std::string pdf_text(const fs::path& p, int page = 0) {
    std::vector<std::string> argv = {"pdftotext", "-enc", "UTF-8"};
    if (page > 0) argv.insert(argv.end(), {"-f", std::to_string(page), "-l", std::to_string(page)});
    argv.insert(argv.end(), {p.string(), "-"});
    return run_ok(argv);
}

// Words with their boxes (points from the top left), as pdftotext -bbox gives them.
struct Word {
    // The word as pdftotext writes it inside the element, so a word containing markup characters
    // arrives in its escaped form.
    std::string text;
    // x is the box's left edge and y_max its bottom edge, both in points measured from the top
    // left, so a larger y_max is lower on the page.
    double x, y_max;
    // 1-based; a word found before any page element would get 0.
    int page;
};
// Walks the -bbox output by comparing the positions of the next page element and the next word
// element; a page element ahead of the word bumps the page counter, so each word is tagged with
// the page it sits in.
std::vector<Word> pdf_words(const fs::path& p) {
    const std::string html = run_ok({"pdftotext", "-bbox", "-enc", "UTF-8", p.string(), "-"});
    std::vector<Word> out;
    int page = 0;
    std::size_t pos = 0;
    // Captures xMin, yMax and the word's text; yMin and xMax must be present but are not kept.
    const std::regex word("<word xMin=\"([0-9.]+)\" yMin=\"[0-9.]+\" xMax=\"[0-9.]+\" yMax=\"([0-9.]+)\">([^<]*)</word>");
    for (;;) {
        const std::size_t next_page = html.find("<page ", pos);
        const std::size_t next_word = html.find("<word ", pos);
        // Page elements after the last word are never counted, which is harmless because no word
        // belongs to them.
        if (next_word == std::string::npos) break;
        if (next_page != std::string::npos && next_page < next_word) {
            ++page;
            // Skipping one character past the page element stops the same element from being found
            // again, while the words that follow it are still searched.
            pos = next_page + 1;
            continue;
        }
        const std::size_t end = html.find("</word>", next_word) + 7;
        std::smatch m;
        const std::string one = html.substr(next_word, end - next_word);
        // A fragment that does not fit the pattern is dropped silently, and the scan still moves
        // past it.
        if (std::regex_match(one, m, word)) out.push_back({m[3], std::stod(m[1]), std::stod(m[2]), page});
        pos = end;
    }
    return out;
}

// Returns the first exact match in document order; page 0 accepts any page. The pointer points
// into `words`, so it is valid only while that vector lives.
const Word* find_word(const std::vector<Word>& words, std::string_view text, int page = 0) {
    for (const auto& w : words)
        if (w.text == text && (page == 0 || w.page == page)) return &w;
    return nullptr;
}

// Font lines of pdffonts: name, type, encoding, embedded.
void expect_unembedded_winansi(const fs::path& p, std::vector<std::string> want) {
    // pdffonts prints one row per font; the pattern requires Type 1, WinAnsi, and "no" in the
    // embedded, subset and Unicode-map columns.
    const std::string out = run_ok({"pdffonts", p.string()});
    for (const auto& name : want) {
        // The \s+ right after the name stops "Helvetica" from matching the "Helvetica-Bold" row;
        // the name goes into the regex unescaped, which works for these names because they contain
        // no regex characters.
        const std::regex line(name + "\\s+Type 1\\s+WinAnsi\\s+no\\s+no\\s+no");
        EXPECT_TRUE(std::regex_search(out, line)) << name << "\n" << out;
    }
}

// Every page uses the optional content group "L1" named in the catalogue.
// The version in the header as pdfinfo reads it: the layer needs 1.5.
void expect_pdf_version_for_layers(const fs::path& p) {
    const std::string info = run_ok({"pdfinfo", p.string()});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(info, m, std::regex("PDF version:\\s+(\\d+)\\.(\\d+)"))) << info;
    // Folds the version into one number, e.g. 1.4 gives 14 and fails, while 1.5 gives 15 and 1.7
    // gives 17, which both pass.
    EXPECT_GE(std::stoi(m[1]) * 10 + std::stoi(m[2]), 15) << m[0];
}

// qpdf's JSON maps object references such as "N 0 R" to objects; the first pass finds the optional
// content group and checks its name, the second checks the catalogue and every page against that
// reference.
void expect_layer_l1(const fs::path& p, int pages) {
    expect_pdf_version_for_layers(p);
    const auto j = nlohmann::json::parse(run_ok({"qpdf", "--json=1", "--json-key=objects", p.string()}));
    const auto& objects = j["objects"];
    std::string ocg_ref;
    int with_layer = 0;
    for (const auto& [ref, obj] : objects.items()) {
        // Entries that are not dictionaries cannot carry /Type or /OCProperties, and value() on
        // them would throw.
        if (!obj.is_object()) continue;
        if (obj.value("/Type", "") == "/OCG") {
            EXPECT_EQ(obj["/Name"], "L1");
            ocg_ref = ref;  // "N 0 R"
        }
    }
    ASSERT_FALSE(ocg_ref.empty());
    for (const auto& [ref, obj] : objects.items()) {
        if (!obj.is_object()) continue;
        if (obj.contains("/OCProperties")) {
            // Compared with a one-element array, so a second group listed in /OCGs fails as well.
            EXPECT_EQ(obj["/OCProperties"]["/OCGs"], nlohmann::json::array({ocg_ref}));
        }
        if (obj.value("/Type", "") == "/Page") {
            // Every page must be US letter in points, whatever size its source had.
            EXPECT_EQ(obj["/MediaBox"], nlohmann::json::parse("[0, 0, 612, 792]"));
            EXPECT_EQ(obj["/Resources"]["/Properties"]["/L1"], ocg_ref);
            ++with_layer;
        }
    }
    // Every /Page object is counted, so an extra page fails here, and a page without the L1
    // property fails the check above.
    EXPECT_EQ(with_layer, pages);
}

void expect_valid_pdf(const fs::path& p) {
    const auto r = run_command({"qpdf", "--check", p.string()});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // Both must hold: the exit code alone would pass output that lacks the success sentence.
    EXPECT_NE(r.out.find("No syntax or stream encoding errors found"), std::string::npos) << r.out;
}

// Builds a synthetic result of n lines "line001", "line002", … with line numbers from 1; the
// three-digit padding makes each text a single distinct word, so "line050" cannot match inside
// another word. n = 0 gives a page without lines.
OcrPageResult lines_page(int n, std::string prefix = "line") {
    OcrPageResult r;
    for (int i = 1; i <= n; ++i) {
        TextLine l;
        l.text = fmt::format("{}{:03}", prefix, i);
        l.line_number = i;
        r.lines.push_back(l);
    }
    return r;
}

constexpr double kMm = 72.0 / 25.4;

}  // namespace

TEST(EdrmXml, RecognisedDocumentWithChildrenAndAnImage) {
    const auto& r = recognised();
    std::vector<SourceFile> sources = {r.document, r.image};
    TempDir dir;
    ASSERT_TRUE(write_edrm_xml(sources, dir / "load.xml"));
    const auto lint = run_command({"xmllint", "--noout", (dir / "load.xml").string()});
    ASSERT_EQ(lint.exit_code, 0) << lint.err;
    const std::string x = read_file(dir / "load.xml");
    EXPECT_TRUE(x.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                              "<Root DataInterchangeType=\"Update\" MajorVersion=\"1\" MinorVersion=\"2\">\n"));
    // The batch name is a compact UTC stamp; BatchDateTime may carry no fraction, or 3, 6 or 9
    // fractional digits, and always ends in +00:00.
    EXPECT_TRUE(std::regex_search(x, std::regex("\n  <Batch BatchName=\"torvanel-ocr-\\d{8}T\\d{6}Z\" BatchDateTime=\""
                                                "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{3}|\\.\\d{6}|\\.\\d{9})?"
                                                "\\+00:00\">\n")));
    EXPECT_TRUE(x.ends_with("    </Relationships>\n  </Batch>\n</Root>\n"));
    // No carriage return anywhere: the file uses LF line endings only.
    EXPECT_EQ(x.find('\r'), std::string::npos);

    // Tags per document, in order: the PDF, its two children, the image.
    std::vector<std::pair<std::string, int>> docs;
    // The six-space indent anchors the pattern on Document elements at their nesting level; each
    // body runs from the match to the next closing Document tag.
    const std::regex doc_line("      <Document DocID=\"([^\"]+)\" MimeType=\"([^\"]+)\">");
    for (auto it = std::sregex_iterator(x.begin(), x.end(), doc_line); it != std::sregex_iterator(); ++it) {
        const std::size_t start = it->position();
        const std::size_t end = x.find("      </Document>", start);
        const std::string body = x.substr(start, end - start);
        int tags = 0;
        // Searching again from p + 1 moves past the tag just counted without skipping the next
        // one.
        for (std::size_t p = body.find("<Tag "); p != std::string::npos; p = body.find("<Tag ", p + 1)) ++tags;
        docs.emplace_back((*it)[1].str() + " " + (*it)[2].str(), tags);
    }
    ASSERT_EQ(r.document.embedded.size(), 2u);
    const auto& img = r.document.embedded[0].object;
    const auto& att = r.document.embedded[1].object;
    // Each top-level source carries 35 tags; the image child, which has an OCR result in the
    // fixture, carries 11 and the attachment child 9, so a tag added to or dropped from any kind
    // of document changes these counts.
    EXPECT_EQ(docs, (std::vector<std::pair<std::string, int>>{{"DOC0001 application/pdf", 35},
                                                              {"DOC0001-CHILD-001 " + img.media_type, 11},
                                                              {"DOC0001-CHILD-002 " + att.media_type, 9},
                                                              {"DOC0002 image/png", 35}}));
    const auto tag = [&](std::string name, std::string type, std::string value) {
        return fmt::format("<Tag TagName=\"{}\" TagDataType=\"{}\" TagValue=\"{}\" />", name, type, xml_escape(value));
    };
    // Expected OCR values are recomputed from the fixture: the lines of both pages, words below 80
    // confidence, and the sum of the pages' mean confidences.
    std::size_t lines = 0, low = 0;
    float sum = 0;
    for (const auto& p : r.document.pages) {
        lines += p.lines.size();
        sum += p.mean_confidence;
        for (const auto& l : p.lines)
            for (const auto& w : l.words) low += w.confidence < 80.0f;
    }
    struct statx sx{};
    // statx gives the same birth and modification times the writer reports; a file system that
    // keeps no birth time leaves STATX_BTIME out of stx_mask, and `created` is then empty.
    ASSERT_EQ(statx(AT_FDCWD, r.pdf.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx), 0);
    const std::string created = (sx.stx_mask & STATX_BTIME) ? rfc3339(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec) : "";
    // Each string only has to appear somewhere in the file, so order is not checked; the mean is
    // the sum over the two pages, shown with two decimals, and the MD5 tag stays empty.
    for (const std::string& want : {
             tag("#FileName", "Text", "case-17 scan.pdf"), tag("#FilePath", "Text", r.pdf.string()),
             tag("#FileExtension", "Text", "pdf"), tag("#ParentFolder", "Text", r.dir.path.string()),
             tag("#FileSize", "Numeric", std::to_string(fs::file_size(r.pdf))), tag("#PageCount", "Numeric", "2"),
             tag("#DocumentType", "Text", "document"), tag("#SHA256Hash", "Text", r.document.sha256),
             tag("#MD5Hash", "Text", ""), tag("#DateCreated", "DateTime", created),
             tag("#DateLastModified", "DateTime", rfc3339(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec)),
             tag("#Author", "Text", "Clerk Ode"), tag("#Title", "Text", "Harbour invoice"),
             tag("#x_OCRLineCount", "Numeric", std::to_string(lines)),
             tag("#x_OCRMeanConfidence", "Numeric", fixed(sum / 2.0f, 2)),
             tag("#x_LowConfidenceWordCount", "Numeric", std::to_string(low)),
             tag("#x_OCREngine", "Text", "Tesseract"), tag("#x_OCREngineVersion", "Text", "0.1.0"),
             tag("#FileName", "Text", "embedded-" + std::to_string(img.sequence_in_parent) + ".bin"),
             tag("#FilePath", "Text", r.pdf.string() + "#embedded-" + std::to_string(img.sequence_in_parent)),
             tag("#PageRef", "Numeric", "1"), tag("#ParentID", "Text", "DOC0001"),
             tag("#DocumentType", "Text", "embedded-image"), tag("#DocumentType", "Text", "embedded-attachment"),
             tag("#x_OCRLineCount", "Numeric", std::to_string(r.document.embedded[0].ocr->lines.size())),
             tag("#FileName", "Text", *att.filename), tag("#PageRef", "Numeric", ""),
             tag("#DocumentType", "Text", "image"), tag("#MIMEType", "Text", "image/png"),
             std::string("<ExternalFile FilePath=\"" + xml_escape(r.pdf.string()) +
                         "\" FileName=\"case-17 scan.pdf\" Hash=\"" + r.document.sha256 + "\" HashType=\"SHA-256\" />"),
             std::string("      <Relationship Type=\"Container\" ParentDocID=\"DOC0001\" ChildDocID=\"DOC0001-CHILD-002\" />\n"
                         "    </Relationships>\n")}) {
        EXPECT_NE(x.find(want), std::string::npos) << want;
    }
    // Checked last, so the other tags are still verified on a file system without birth times,
    // where the DateCreated tag holds the empty string.
    EXPECT_FALSE(created.empty()) << "this file system records birth times";
}

TEST(EdrmXml, EdgeCasesOfNamesCountersAndValues) {
    // A source with only a path: no pages, metadata, children or digest.
    const auto make = [](std::string path) {
        SourceFile s;
        s.path = std::move(path);
        return s;
    };
    struct Case {
        const char* name;
        std::vector<SourceFile> sources;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    };
    SourceFile titled = make("/cases/t.pdf");
    PdfMetadata pm;
    // The keys differ only in case: "Ann" must win over "second", and the CR in the title is
    // removed while the tab and newline stay.
    pm.info = {{"AUTHOR", "Ann"}, {"Title", "a\rb\tc\nd"}, {"author", "second"}};
    titled.metadata = FileMetadata{pm};
    // An apostrophe, angle brackets, an ampersand and quotes test all five XML escapes; the
    // upper-case extension must still map to application/pdf.
    SourceFile named = make("/cases/o'b <&> \"q\".PDF");
    SourceFile img_meta = make("/cases/i.png");
    // Carries an artist entry, which must not reach #Author.
    img_meta.metadata = FileMetadata{ImageMetadata{{{"Exif.Image.Artist", "Bo"}}, 1, 1, "Rgb8"}};
    std::vector<SourceFile> two;
    // Two sources with two unsupported children each, numbered 1 and 2 within each parent, so
    // child IDs and file names must restart per parent.
    for (int s = 0; s < 2; ++s) {
        SourceFile f = make(fmt::format("/c/{}.pdf", s));
        for (uint32_t k = 0; k < 2; ++k) {
            EmbeddedObject o;
            o.sequence_in_parent = k + 1;
            o.kind = EmbeddedKind::Unsupported;
            o.media_type = "application/octet-stream";
            f.embedded.push_back({o, std::nullopt});
        }
        two.push_back(f);
    }
    const std::string rels =
        "    <Relationships>\n"
        "      <Relationship Type=\"Container\" ParentDocID=\"DOC0001\" ChildDocID=\"DOC0001-CHILD-001\" />\n"
        "      <Relationship Type=\"Container\" ParentDocID=\"DOC0001\" ChildDocID=\"DOC0001-CHILD-002\" />\n"
        "      <Relationship Type=\"Container\" ParentDocID=\"DOC0002\" ChildDocID=\"DOC0002-CHILD-001\" />\n"
        "      <Relationship Type=\"Container\" ParentDocID=\"DOC0002\" ChildDocID=\"DOC0002-CHILD-002\" />\n"
        "    </Relationships>\n  </Batch>\n</Root>\n";
    // IDs are padded to four digits but grow past them: DOC9999 is followed by DOC10000.
    std::vector<SourceFile> many(10000, make("/c/x.tif"));
    SourceFile kids = make("/c/k.pdf");
    // Child numbers are padded to three digits and grow past them, so the 1000th child is
    // DOC0001-CHILD-1000.
    for (uint32_t k = 0; k < 1000; ++k) kids.embedded.push_back({EmbeddedObject{}, std::nullopt});
    const std::vector<Case> cases = {
        {"no pages",
         {make("/cases/empty.pdf")},
         {"\"#x_OCRLineCount\" TagDataType=\"Numeric\" TagValue=\"0\"",
          "\"#x_OCRMeanConfidence\" TagDataType=\"Numeric\" TagValue=\"0.00\"",
          "\"#x_LowConfidenceWordCount\" TagDataType=\"Numeric\" TagValue=\"0\"",
          "    </Documents>\n  </Batch>\n</Root>\n",
          // a file that does not exist has no times
          "\"#DateCreated\" TagDataType=\"DateTime\" TagValue=\"\"",
          "\"#DateLastModified\" TagDataType=\"DateTime\" TagValue=\"\""},
         {"<Relationships>"}},
        {"upper-case JPEG",
         {make("/cases/SCAN.JPEG")},
         {"MimeType=\"image/jpeg\"", "\"#DocumentType\" TagDataType=\"Text\" TagValue=\"image\"",
          "\"#FileExtension\" TagDataType=\"Text\" TagValue=\"JPEG\""},
         {}},
        {"no extension",
         {make("/cases/README")},
         {"MimeType=\"application/octet-stream\"", "\"#DocumentType\" TagDataType=\"Text\" TagValue=\"file\"",
          "\"#FileExtension\" TagDataType=\"Text\" TagValue=\"\""},
         {}},
        {"information keys without regard to case; CR dropped",
         {titled},
         {"\"#Author\" TagDataType=\"Text\" TagValue=\"Ann\"", "\"#Title\" TagDataType=\"Text\" TagValue=\"ab\tc\nd\""},
         {"second"}},
        {"image metadata fills no information tags",
         {img_meta},
         {"\"#Author\" TagDataType=\"Text\" TagValue=\"\""},
         {"Bo"}},
        {"escaped names",
         {named},
         {"\"#FileName\" TagDataType=\"Text\" TagValue=\"o&apos;b &lt;&amp;&gt; &quot;q&quot;.PDF\"",
          "FilePath=\"/cases/o&apos;b &lt;&amp;&gt; &quot;q&quot;.PDF\" FileName=\"o&apos;b &lt;&amp;&gt; &quot;q&quot;.PDF\"",
          "MimeType=\"application/pdf\""},
         {}},
        {"children of two sources",
         two,
         {"DOC0001-CHILD-002\" MimeType=\"application/octet-stream\">\n", rels,
          "\"#DocumentType\" TagDataType=\"Text\" TagValue=\"embedded-unknown\"",
          "\"#FileName\" TagDataType=\"Text\" TagValue=\"embedded-2.bin\"",
          "\"#FilePath\" TagDataType=\"Text\" TagValue=\"/c/1.pdf#embedded-2\""},
         {}},
        {"parent folders",
         {make("/scan.pdf"), make("/cases/a/b.pdf"), make("rel.pdf")},
         {"TagValue=\"scan.pdf\" />\n          <Tag TagName=\"#FilePath\" TagDataType=\"Text\" TagValue=\"/scan.pdf\" />\n"
          "          <Tag TagName=\"#FileExtension\" TagDataType=\"Text\" TagValue=\"pdf\" />\n"
          "          <Tag TagName=\"#ParentFolder\" TagDataType=\"Text\" TagValue=\"\" />\n",
          "\"#ParentFolder\" TagDataType=\"Text\" TagValue=\"/cases/a\" />\n",
          "TagValue=\"rel.pdf\" />\n          <Tag TagName=\"#FileExtension\" TagDataType=\"Text\" TagValue=\"pdf\" />\n"
          "          <Tag TagName=\"#ParentFolder\" TagDataType=\"Text\" TagValue=\"\" />\n"},
         {"TagValue=\"/\""}},
        {"ten thousand sources", many, {"DocID=\"DOC9999\"", "DocID=\"DOC10000\" MimeType=\"image/tiff\""}, {}},
        {"a thousand children", {kids}, {"DocID=\"DOC0001-CHILD-999\"", "ChildDocID=\"DOC0001-CHILD-1000\" />"}, {}},
    };
    TempDir dir;
    // Each case overwrites the same file and reads it back, so stale content from an earlier case
    // would show up here; an ASSERT failure stops the remaining cases.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path out = dir / "edge.xml";
        ASSERT_TRUE(write_edrm_xml(c.sources, out));
        const std::string x = read_file(out);
        EXPECT_EQ(run_command({"xmllint", "--noout", out.string()}).exit_code, 0);
        for (const auto& p : c.present) EXPECT_NE(x.find(p), std::string::npos) << p;
        for (const auto& a : c.absent) EXPECT_EQ(x.find(a), std::string::npos) << a;
    }
    // The children's order between the documents.
    ASSERT_TRUE(write_edrm_xml(two, dir / "order.xml"));
    const std::string x = read_file(dir / "order.xml");
    std::vector<std::string> order;
    const std::regex id("<Document DocID=\"([^\"]+)\"");
    for (auto it = std::sregex_iterator(x.begin(), x.end(), id); it != std::sregex_iterator(); ++it)
        order.push_back((*it)[1]);
    // Children follow their parent directly, before the next source.
    EXPECT_EQ(order, (std::vector<std::string>{"DOC0001", "DOC0001-CHILD-001", "DOC0001-CHILD-002", "DOC0002",
                                               "DOC0002-CHILD-001", "DOC0002-CHILD-002"}));
}

// The batch drops the children and tables, and a blank result is appended to the PDF source, so
// the output holds three pages for the PDF and one for the PNG.
TEST(SearchablePdf, RecognisedPagesAsSelectableText) {
    const auto& r = recognised();
    auto batch = r.batch();
    batch[0].pages.push_back(r.blank);
    TempDir dir;
    const fs::path out = dir / "s.pdf";
    ASSERT_TRUE(write_searchable_pdf(batch, out));
    expect_valid_pdf(out);
    EXPECT_EQ(pdf_pages(out), 4);  // two pages, the blank one, the image
    expect_layer_l1(out, 4);
    expect_unembedded_winansi(out, {"Helvetica"});
    const std::string info = run_ok({"pdfinfo", out.string()});
    EXPECT_NE(info.find("Torvanel OCR Searchable Text"), std::string::npos) << info;
    EXPECT_NE(info.find("612 x 792 pts (letter)"), std::string::npos) << info;

    const std::string p1 = pdf_text(out, 1), p2 = pdf_text(out, 2), p3 = pdf_text(out, 3), p4 = pdf_text(out, 4);
    // Each recognised line of page 1 is searched by a four-byte prefix of its WinAnsi form.
    for (const auto& l : r.document.pages[0].lines) EXPECT_NE(p1.find(to_winansi(l.text).substr(0, 4)), std::string::npos);
    EXPECT_NE(p1.find("Harbour"), std::string::npos);
    EXPECT_NE(p2.find("Quay"), std::string::npos);
    EXPECT_NE(p2.find("page 2"), std::string::npos);
    EXPECT_NE(p3.find("page 3"), std::string::npos);
    EXPECT_NE(p4.find(r.png.string()), std::string::npos);
    // The header shows the source's path and its page number within that source.
    EXPECT_NE(p4.find("page 1"), std::string::npos);  // counted within its source
    EXPECT_NE(p4.find("88.40"), std::string::npos);

    // Positions: the header at 17.6 mm from the left and 265 mm up; lines 4.6 mm apart.
    const auto words = pdf_words(out);
    const Word* header = find_word(words, "page", 1);
    ASSERT_TRUE(header);
    EXPECT_NEAR(header->x, 17.6 * kMm, 0.5);
    // The first word is the text up to the first space; for a line without a space, find returns
    // npos and substr keeps the whole line.
    const Word* first = find_word(words, r.document.pages[0].lines[0].text.substr(0, r.document.pages[0].lines[0].text.find(' ')), 1);
    const Word* second = find_word(words, r.document.pages[0].lines[1].text.substr(0, r.document.pages[0].lines[1].text.find(' ')), 1);
    ASSERT_TRUE(first && second);
    EXPECT_NEAR(first->x, 17.6 * kMm, 0.5);
    // The distance between the bottoms of two line boxes is the line pitch, 4.6 mm or about 13.0
    // pt.
    EXPECT_NEAR(second->y_max - first->y_max, 4.6 * kMm, 0.3);
}

// From the cases: the first page holds 50 lines under its header, a continuation page holds 54
// (104 lines fit on two pages, 105 need a third), and a result without lines still gives one page.
TEST(SearchablePdf, LineRuleCutsAndCharacters) {
    struct Case {
        const char* name;
        std::vector<OcrPageResult> pages;
        int want_pages;
    };
    OcrPageResult wide = lines_page(0);
    // A 250-character line and a 180-character line; the digits in positions 171 to 180 mark where
    // the cut must fall.
    wide.lines.push_back({std::string(170, 'a') + "0123456789" + std::string(70, 'z'), {}, 0, 1, {}});
    wide.lines.push_back({std::string(170, 'b') + "0123456789", {}, 0, 2, {}});
    const std::vector<Case> cases = {
        {"50 lines fit the first page", {lines_page(50)}, 1},
        {"51 lines continue", {lines_page(51)}, 2},
        {"60 lines: 50 and 10", {lines_page(60)}, 2},
        {"104 lines: 50 and 54", {lines_page(104)}, 2},
        {"105 lines: a third page", {lines_page(105)}, 3},
        {"two pages without lines", {lines_page(0), lines_page(0)}, 2},
        {"wide lines", {wide}, 1},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceFile s;
        s.path = "/cases/lines.pdf";
        s.pages = c.pages;
        const fs::path out = dir / "l.pdf";
        ASSERT_TRUE(write_searchable_pdf(std::span(&s, 1), out));
        expect_valid_pdf(out);
        EXPECT_EQ(pdf_pages(out), c.want_pages);
    }
    // 60 lines: the continuation starts at the top with no header.
    SourceFile s;
    s.path = "/cases/lines.pdf";
    s.pages = {lines_page(60)};
    ASSERT_TRUE(write_searchable_pdf(std::span(&s, 1), dir / "60.pdf"));
    const auto words = pdf_words(dir / "60.pdf");
    const Word* l50 = find_word(words, "line050", 1);
    const Word* l51 = find_word(words, "line051", 2);
    ASSERT_TRUE(l50 && l51);
    // A continuation page has no "page" header word.
    EXPECT_EQ(find_word(words, "page", 2), nullptr);
    EXPECT_NEAR(l51->y_max, find_word(words, "/cases/lines.pdf", 1)->y_max, 1.5);  // at 265 mm
    // 792 minus y_max is the distance from the bottom of the page to the bottom of the box.
    EXPECT_NEAR(792 - l50->y_max, 22.6 * kMm, 2.5);  // the box reaches below the baseline
    EXPECT_EQ(pdf_text(dir / "60.pdf", 2).find("line050"), std::string::npos);

    s.pages = {wide};
    ASSERT_TRUE(write_searchable_pdf(std::span(&s, 1), dir / "w.pdf"));
    // The lines run past the page's edge: read them from the content stream.
    run_ok({"qpdf", "--qdf", "--object-streams=disable", (dir / "w.pdf").string(), (dir / "w.qdf").string()});
    const std::string t = read_file(dir / "w.qdf");
    EXPECT_NE(t.find("(" + std::string(170, 'a') + "0123456789) Tj"), std::string::npos);  // cut at 180
    // No "zz" proves the 70 trailing z characters of the wide line were dropped.
    EXPECT_EQ(t.find("zz"), std::string::npos);
    EXPECT_NE(t.find("(" + std::string(170, 'b') + "0123456789) Tj"), std::string::npos);

    // Characters outside WinAnsi become "?", PDF string syntax is escaped.
    OcrPageResult odd = lines_page(0);
    // The expectation below shows that WinAnsi characters survive the round trip through
    // pdftotext, every other character becomes a single "?", and parentheses and backslashes come
    // back literally, so the writer must escape them in the PDF string.
    odd.lines.push_back({"caf\xc3\xa9 \xe2\x82\xac 5 \xe2\x80\x94 \xce\xa9mega \xe4\xb8\xad (a) \\b\\ )(", {}, 0, 1, {}});
    // Control bytes and a byte that is not valid UTF-8 each become "?".
    odd.lines.push_back({"ctl\x01\x7f end \xff", {}, 0, 2, {}});
    // The path goes through the same conversion as the line text, because it appears in the page
    // header.
    s.path = "/cases/\xce\xa3 (paren).pdf";
    s.pages = {odd};
    ASSERT_TRUE(write_searchable_pdf(std::span(&s, 1), dir / "odd.pdf"));
    expect_valid_pdf(dir / "odd.pdf");
    const std::string o = pdf_text(dir / "odd.pdf");
    EXPECT_NE(o.find("caf\xc3\xa9 \xe2\x82\xac 5 \xe2\x80\x94 ?mega ? (a) \\b\\ )("), std::string::npos) << o;
    EXPECT_NE(o.find("ctl?? end ?"), std::string::npos) << o;
    EXPECT_NE(o.find("/cases/? (paren).pdf"), std::string::npos) << o;
    EXPECT_EQ(to_winansi("\xe2\x80\x98q\xe2\x80\x99 \xc5\xbd \xc2\xa0x"), "\x91q\x92 \x8e \xa0x");
}

namespace {

// A real audit log in a private data folder.
struct Log {
    // Declared before `programdata`, whose initializer uses it; the environment is restored before
    // the folder is removed, because members are destroyed in reverse order.
    TempDir dir;
    ScopedEnv programdata{"PROGRAMDATA", (dir / "pd").string()};
    std::optional<audit_log::Logger> logger;
    // The logger is opened only after PROGRAMDATA points into the temporary folder, so the log
    // goes there; `keyed` installs a fixed non-zero seed, so the log has a public key.
    Log(int entries, bool keyed) {
        auto l = audit_log::Logger::open();
        if (!l) throw std::runtime_error(l.error().full());
        logger.emplace(std::move(*l));
        if (keyed) {
            std::array<uint8_t, 32> seed{};
            seed[0] = 7;
            logger->set_signing_key(seed);
        }
        for (int i = 0; i < entries; ++i) {
            AuditEvent::FolderOpened e;
            e.path = fmt::format("/f{}", i);
            if (!logger->log(AuditEvent(e))) throw std::runtime_error("log");
        }
    }
    // The engine fields are filled only on request, which lets tests compare the report's layout
    // with and without the Engine row.
    ReportContext context(bool engine) const {
        ReportContext c;
        if (engine) {
            c.engine_name = "tesseract 5.3.0";
            c.engine_version = "5.3.0";
        }
        c.audit_log = logger->path();
        c.public_key_hex = logger->public_key_hex();
        return c;
    }
};

}  // namespace

TEST(SignedReport, RecognisedBatchWithAKeyedAuditLog) {
    const auto& r = recognised();
    Log log(3, true);
    std::vector<SourceFile> batch = r.batch();
    // The empty digest must make the report print "(unhashed)" for that source.
    batch[1].sha256.clear();
    TempDir dir;
    const fs::path out = dir / "report.pdf";
    // A fixed instant with 250 ms, so the report's timestamp text can be checked exactly,
    // millisecond fraction included.
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1772356502)) +
                     std::chrono::milliseconds(250);
    auto pdf = render_signed_report(log.context(true), batch, now);
    ASSERT_TRUE(pdf) << pdf.error().full();
    test_support::write_file(out, *pdf);
    expect_valid_pdf(out);
    EXPECT_EQ(pdf_pages(out), 3);
    expect_layer_l1(out, 3);
    expect_unembedded_winansi(out, {"Helvetica", "Helvetica-Bold", "Courier"});
    EXPECT_NE(run_ok({"pdfinfo", out.string()}).find("Torvanel OCR Forensic Report"), std::string::npos);

    const std::string p1 = pdf_text(out, 1);
    for (const std::string& want :
         {std::string("Torvanel OCR Reader"), std::string("Forensic export report"), std::string("Tool version:"),
          std::string("2026-03-01T09:15:02.250+00:00"), std::string("tesseract 5.3.0 5.3.0"), r.pdf.string(),
          r.document.sha256, std::string("(unhashed)"), std::string("2 OCR'd of 2"), std::string("1 OCR'd of 1")})
        EXPECT_NE(p1.find(want), std::string::npos) << want << "\n" << p1;
    // pdftotext gives the two-space gaps as one.
    const std::string p2 = std::regex_replace(pdf_text(out, 2), std::regex(" +"), " ");
    EXPECT_NE(p2.find("Per-page summary"), std::string::npos);
    const auto& pg = r.document.pages[1];
    // A summary row: file name, page number within its source, confidence to one decimal with %,
    // line count and elapsed milliseconds.
    EXPECT_NE(p2.find(fmt::format("case-17 scan.pdf page 2 conf {}% lines {} {} ms", fixed(pg.mean_confidence, 1),
                                  pg.lines.size(), pg.elapsed_ms)),
              std::string::npos)
        << p2;
    EXPECT_NE(p2.find("receipt.png page 1 conf"), std::string::npos);
    const std::string p3 = pdf_text(out, 3);
    // The audit page must show the first and last sequence numbers, the last entry's hash and the
    // signing key.
    const auto entries = read_audit_entries(log.logger->path());
    ASSERT_EQ(entries.size(), 3u);
    for (const std::string& want :
         {std::string("Audit chain"), std::string("Audit log:"), log.logger->path().string(), std::string("Entries:"),
          fmt::format("{} .. {}", entries.front().sequence, entries.back().sequence), entries.back().hash,
          std::string("Signing key:"), *log.logger->public_key_hex()})
        EXPECT_NE(p3.find(want), std::string::npos) << want << "\n" << p3;

    // Positions: "Engine" row at 230.5 mm; "Sources" at 222 mm with an engine, 227.5 mm without.
    const auto words = pdf_words(out);
    const Word* sources = find_word(words, "Sources", 1);
    ASSERT_TRUE(sources);
    auto without = render_signed_report(log.context(false), batch, now);
    ASSERT_TRUE(without);
    test_support::write_file(dir / "noengine.pdf", *without);
    const auto words2 = pdf_words(dir / "noengine.pdf");
    const Word* sources2 = find_word(words2, "Sources", 1);
    ASSERT_TRUE(sources2);
    // With an engine the Sources row sits 5.5 mm lower, which is about 15.6 pt more y_max measured
    // from the top.
    EXPECT_NEAR(sources->y_max - sources2->y_max, 5.5 * kMm, 0.2);
    EXPECT_EQ(find_word(words2, "Engine:", 1), nullptr);
    ASSERT_TRUE(find_word(words, "Engine:", 1));
    EXPECT_NEAR(find_word(words, "Engine:", 1)->x, 17.6 * kMm, 0.5);
    // The label starts at the left margin, and its value starts in a column at 60 mm.
    EXPECT_NEAR(find_word(words, "tesseract", 1)->x, 60 * kMm, 0.5);
}

// From the cases, the report has three pages without overflow; 12 sources push the 12th onto an
// extra page, and the per-page summary takes 52 rows on its first page and 54 on a continuation (2
// × 53 = 106 = 52 + 54).
TEST(SignedReport, AuditRowsSourcePagingAndSummaryPaging) {
    struct Case {
        const char* name;
        int sources;
        int pages_each;
        int log;  // -1: no log; -2: log cannot be read; else garbage lines mixed in
        int want_pages;
        std::vector<std::string> want_last;
        std::vector<std::string> not_last;
    };
    const std::vector<Case> cases = {
        {"no audit log", 1, 1, -1, 3, {"Audit log:", "(none)", "Entries:", "0 .. 0", "(empty)"}, {"Signing key"}},
        {"unreadable log", 1, 1, -2, 3, {"0 .. 0", "(empty)"}, {}},
        {"log with garbage lines", 1, 1, 2, 3, {"Chain head:"}, {"(empty)", "Signing key"}},
        {"11 sources fit the first page", 11, 1, -1, 3, {}, {}},
        {"12 sources need a second", 12, 1, -1, 4, {}, {}},
        {"52 summary lines fit", 1, 52, -1, 3, {}, {}},
        {"53 summary lines continue", 1, 53, -1, 4, {}, {}},
        {"52 + 54 summary lines", 2, 53, -1, 4, {}, {}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SourceFile> sources;
        for (int s = 0; s < c.sources; ++s) {
            SourceFile f;
            f.path = fmt::format("/cases/src{:02}.pdf", s);
            f.pages.assign(c.pages_each, lines_page(1));
            f.page_count = c.pages_each;
            sources.push_back(f);
        }
        ReportContext ctx;
        std::unique_ptr<Log> log;
        // A directory can be opened but not read as a log, so the report must still render and
        // show 0 .. 0 and (empty).
        if (c.log == -2) ctx.audit_log = dir.path;  // a folder: opens, cannot be read
        if (c.log >= 0) {
            log = std::make_unique<Log>(c.log, false);
            ctx = log->context(false);
            std::string text = read_file(log->logger->path());
            // Surrounds the real entries with a line that is not JSON, a blank line and a
            // malformed object; the reader must skip all three.
            test_support::write_file(log->logger->path(), "not json\n\n" + text + "{\"sequence\": oops}\n");
        }
        auto pdf = render_signed_report(ctx, sources, std::chrono::system_clock::now());
        ASSERT_TRUE(pdf);
        const fs::path out = dir / "r.pdf";
        test_support::write_file(out, *pdf);
        EXPECT_EQ(pdf_pages(out), c.want_pages);
        // The last page is the audit page, so the audit rows are checked there.
        const std::string last = pdf_text(out, c.want_pages);
        for (const auto& w : c.want_last) EXPECT_NE(last.find(w), std::string::npos) << w << "\n" << last;
        for (const auto& w : c.not_last) EXPECT_EQ(last.find(w), std::string::npos) << w;
        if (log) {
            const auto entries = read_audit_entries(log->logger->path());
            // The garbage lines add no entries: the count equals the number logged.
            EXPECT_EQ(entries.size(), std::size_t(c.log));
            EXPECT_NE(last.find(fmt::format("{} .. {}", entries.front().sequence, entries.back().sequence)),
                      std::string::npos);
        }
        // The twelfth source, src11, moves whole onto page 2.
        if (c.sources == 12) {
            EXPECT_NE(pdf_text(out, 2).find("/cases/src11.pdf"), std::string::npos);
            EXPECT_EQ(pdf_text(out, 1).find("/cases/src11.pdf"), std::string::npos);
        }
    }
    // A path that does not exist gives an empty list instead of an error.
    EXPECT_TRUE(read_audit_entries(dir / "missing.jsonl").empty());
}
