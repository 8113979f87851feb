/*
 * Checks how embedded objects are read out of PDF bytes through the renderer: images drawn on
 * pages, files in the catalog's name tree, and files on FileAttachment annotations. Each object
 * comes with a kind, label, media type, page, running sequence number, size, SHA-256 and, where
 * carried, its bytes. Most tests build a PDF with the fixtures' Builder or raw_pdf, pass it
 * through extract, which also fails the test when the reader reports an error, and compare the
 * list field by field. Several cross-check the result with poppler's pdfimages and pdfdetach, run
 * as commands on a copy written to a temporary folder. Others cover memory sharing of repeated
 * images, the decoding cap, encryption, and a renderer that goes down and is started again on the
 * next read.
 */
#include "app/core/embedded.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "app/core/evidence.hpp"
#include "app/core/pdf_render.hpp"
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include "pdf_fixtures.hpp"
#include "test_support.hpp"

namespace {

using pdf_fixtures::Builder;
using testing::ElementsAre;

// A view over the string's bytes with no copy; the string must outlive every use of the span.
std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Every test without its own renderer reads through this one shared handle.
const PdfiumHandle& pdfium() { return test_support::shared_pdfium(); }

// Through the renderer's object reader, as the program reads; a reader that
// fails fails the test.
std::vector<EmbeddedObject> extract(const std::string& pdf, const PdfiumHandle& reader = pdfium()) {
    auto objs = embedded::try_extract_from_pdf(reader, as_bytes(pdf));
    EXPECT_TRUE(objs) << objs.error().full();
    // On failure an empty list comes back, so the caller's size checks still run and report next
    // to the recorded failure.
    return objs ? std::move(*objs) : std::vector<EmbeddedObject>{};
}

// Bytes as a string, to compare with the fixtures' strings.
std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

QPDFObjectHandle name(const char* n) { return QPDFObjectHandle::newName(n); }
QPDFObjectHandle str(const std::string& s) { return QPDFObjectHandle::newString(s); }

// Root /Names /EmbeddedFiles: one leaf with the (key, /Filespec) pairs.
void set_leaf(Builder& b, const std::vector<std::pair<QPDFObjectHandle, QPDFObjectHandle>>& pairs) {
    // A name-tree leaf's /Names is one flat array of key, value, key, value.
    auto names = QPDFObjectHandle::newArray();
    for (const auto& [key, spec] : pairs) {
        names.appendItem(key);
        names.appendItem(spec);
    }
    auto leaf = QPDFObjectHandle::newDictionary();
    leaf.replaceKey("/Names", names);
    b.set_embedded_files(leaf);
}

// (page from 0, encoding) of every image row of `pdfimages -list`.
std::vector<std::pair<uint32_t, std::string>> pdfimages(const test_support::TempDir& dir, const std::string& pdf) {
    test_support::write_file(dir / "images.pdf", pdf);
    auto r = test_support::run_command({"pdfimages", "-list", (dir / "images.pdf").string()});
    // A failed pdfimages fails the test, but whatever rows it printed are still parsed.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::pair<uint32_t, std::string>> rows;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream cols(line);
        uint32_t page = 0;
        std::string num, type, w, h, colour, comp, bpc, enc;
        // Header and separator lines do not parse as nine columns led by a number, so only image
        // rows are kept; the ninth column is the encoding.
        if (!(cols >> page >> num >> type >> w >> h >> colour >> comp >> bpc >> enc)) continue;
        // pdfimages counts pages from 1, the extractor from 0.
        rows.emplace_back(page - 1, enc);
    }
    return rows;
}

// The name pdfimages gives in its encoding column for what the extractor made of an image;
// anything other than JPEG, JPEG 2000 or CCITT is expected there as "image".
std::string poppler_encoding(const EmbeddedObject& o) {
    if (o.media_type == "image/jpeg") return "jpeg";
    if (o.media_type == "image/jp2") return "jpx";
    if (o.media_type == "image/tiff") return "ccitt";
    return "image";
}

TEST(EmbeddedTest, UnparsablePdfGivesNothing) {
    // extract also expects the read to succeed, so empty, header-only and non-PDF input must each
    // give an empty list, not an error.
    for (const std::string& bad : {std::string(), std::string("%PDF-1.4\n"), std::string("hello")})
        EXPECT_TRUE(extract(bad).empty());
}

TEST(EmbeddedTest, ScannedPagesGiveOneJpegEach) {
    Builder b;
    std::vector<std::string> jpegs;
    for (uint32_t i = 0; i < 3; ++i) {
        // Widths 20, 21 and 22 make the three JPEGs differ, so each page's bytes and hash can be
        // told apart.
        jpegs.push_back(pdf_fixtures::make_jpeg(20 + i, 10));
        b.draw(b.add_page(), "Im0", b.image(jpegs.back(), name("/DCTDecode"), 20 + i, 10));
    }
    const auto objs = extract(b.write());
    ASSERT_EQ(objs.size(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(objs[i].kind, EmbeddedKind::Image);
        EXPECT_EQ(embedded::kind_as_str(objs[i].kind), "image");
        EXPECT_EQ(objs[i].label, "JPEG image");
        EXPECT_EQ(objs[i].media_type, "image/jpeg");
        // With one image per page, the page index and the document-wide sequence number are both
        // i.
        EXPECT_EQ(objs[i].page_index, i);
        EXPECT_EQ(objs[i].sequence_in_parent, i);
        EXPECT_EQ(text(objs[i].bytes), jpegs[i]);
        EXPECT_EQ(objs[i].sha256, sha256_hex(jpegs[i]));
        EXPECT_EQ(objs[i].size_bytes, jpegs[i].size());
        EXPECT_EQ(objs[i].filename, std::nullopt);
    }
}

// Seven images, Im0 to Im6, sit on one page. Only DCTDecode, alone or in a one-element array, or
// JPXDecode is carried as an image. CCITT is reported unsupported but typed image/tiff, and the
// remaining filters, the chain with FlateDecode first, or no filter are named in the label, joined
// by "+" or as "raw".
TEST(EmbeddedTest, ClassifiedByFilterAndAgreeingWithPdfimages) {
    const std::string jpeg = pdf_fixtures::make_jpeg(12, 12);
    const std::string pixels(12, 'p');
    const std::string packed = pdf_fixtures::flate(pixels);
    struct Case {
        std::string name;
        std::string stored;
        QPDFObjectHandle filter;
        EmbeddedKind kind;
        std::string label;
        std::string media;
    };
    const std::vector<Case> cases = {
        {"dct", jpeg, name("/DCTDecode"), EmbeddedKind::Image, "JPEG image", "image/jpeg"},
        {"dct array", jpeg, QPDFObjectHandle::parse("[/DCTDecode]"), EmbeddedKind::Image, "JPEG image", "image/jpeg"},
        {"jpx", "jpx-tagged bytes", name("/JPXDecode"), EmbeddedKind::Image, "JPEG 2000 image", "image/jp2"},
        {"ccitt", std::string("\x26\xa0\x00", 3), name("/CCITTFaxDecode"), EmbeddedKind::Unsupported,
         "TIFF (CCITT G4) - bytes not yet wrapped as TIFF container", "image/tiff"},
        {"flate", packed, name("/FlateDecode"), EmbeddedKind::Unsupported, "Unsupported filter: FlateDecode",
         "application/octet-stream"},
        {"flate then dct", pdf_fixtures::flate(jpeg), QPDFObjectHandle::parse("[/FlateDecode /DCTDecode]"),
         EmbeddedKind::Unsupported, "Unsupported filter: FlateDecode+DCTDecode", "application/octet-stream"},
        {"no filter", pixels, QPDFObjectHandle::newNull(), EmbeddedKind::Unsupported, "Unsupported filter: raw",
         "application/octet-stream"},
    };
    Builder b;
    auto page = b.add_page();
    for (size_t i = 0; i < cases.size(); ++i) {
        // The CCITT image is declared as 8 by 8, 1-bit gray with /K -1 and /Columns 8 decode
        // parameters; the rest are 2 by 2, 8-bit RGB.
        const bool ccitt = cases[i].name == "ccitt";
        b.draw(page, "Im" + std::to_string(i),
               b.image(cases[i].stored, cases[i].filter, ccitt ? 8 : 2, ccitt ? 8 : 2,
                       ccitt ? "/DeviceGray" : "/DeviceRGB", ccitt ? 1 : 8,
                       ccitt ? QPDFObjectHandle::parse("<< /K -1 /Columns 8 >>") : QPDFObjectHandle::newNull()));
    }
    const std::string pdf = b.write();
    const auto objs = extract(pdf);
    ASSERT_EQ(objs.size(), cases.size());
    test_support::TempDir dir;
    // pdfimages must list the same number of images, so its rows can be paired with ours by index.
    const auto listed = pdfimages(dir, pdf);
    ASSERT_EQ(listed.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& o = objs[i];
        EXPECT_EQ(o.kind, c.kind) << c.name;
        EXPECT_EQ(o.label, c.label) << c.name;
        EXPECT_EQ(o.media_type, c.media) << c.name;
        // Here the size is the stored size whether or not the bytes are carried.
        EXPECT_EQ(o.size_bytes, c.stored.size()) << c.name;
        EXPECT_EQ(o.page_index, 0u) << c.name;
        EXPECT_EQ(o.sequence_in_parent, i) << c.name;
        if (c.kind == EmbeddedKind::Image) {
            EXPECT_EQ(text(o.bytes), c.stored) << c.name;
            EXPECT_EQ(o.sha256, sha256_hex(c.stored)) << c.name;
        } else {
            // Not carried, but hashed as stored.
            EXPECT_TRUE(o.bytes.empty()) << c.name;
            EXPECT_EQ(o.sha256, sha256_hex(c.stored)) << c.name;
        }
        // Both list the page's images in name order.
        EXPECT_EQ(listed[i].first, 0u) << c.name;
        // For this chain pdfimages names the last filter, jpeg, while poppler_encoding gives
        // "image" for an unsupported object, so the pair is left unchecked.
        if (c.name != "flate then dct") {
            EXPECT_EQ(listed[i].second, poppler_encoding(o)) << c.name;
        }
    }
}

// Page 1 draws a form whose own JPEG is not listed, then the image already drawn on page 0. That
// image is listed again for page 1, with the same hash and the next sequence number.
TEST(EmbeddedTest, FormXObjectsAreNotEnteredAndSharedImagesRepeat) {
    Builder b;
    const std::string jpeg = pdf_fixtures::make_jpeg(8, 8);
    auto shared = b.image(jpeg, name("/DCTDecode"), 8, 8);
    auto p0 = b.add_page();
    auto p1 = b.add_page();
    b.draw(p0, "Im0", shared);
    b.draw(p1, "Fm0", b.form(b.image(pdf_fixtures::make_jpeg(9, 9), name("/DCTDecode"), 9, 9)));
    b.draw(p1, "Im0", shared);
    const auto objs = extract(b.write());
    ASSERT_EQ(objs.size(), 2u);
    EXPECT_EQ(objs[0].page_index, 0u);
    EXPECT_EQ(objs[1].page_index, 1u);
    EXPECT_EQ(objs[0].sha256, objs[1].sha256);
    EXPECT_EQ(objs[0].sha256, sha256_hex(jpeg));
    EXPECT_EQ(objs[1].sequence_in_parent, 1u);
}

TEST(EmbeddedTest, InheritedResourcesAndIndirectSubtypeAndFilter) {
    // Pages 0 and 3 inherit resources from the page tree (page 3 from its
    // grandparent through a node without any); page 1's XObjects are unusable;
    // page 2 reaches images whose /Subtype, /Filter or filter array element is
    // a reference, and an indirect filter array.
    const std::string jpeg = pdf_fixtures::make_jpeg(4, 4);
    auto image = [](const std::string& dict, const std::string& data) {
        return "<< " + dict + " /Width 1 /Height 1 /ColorSpace /DeviceGray /BitsPerComponent 8 /Length " +
               std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
    };
    // Objects are numbered from 1 in list order: 6 is the inherited JPEG, 7 is not a stream, 40
    // does not exist, 10 is the indirect /DCTDecode, 12 and 18 are the indirect /Image and /Form
    // subtypes, 15 is an indirect filter array, and 19 and 20 are the content streams.
    const std::string pdf = pdf_fixtures::raw_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R 11 0 R] /Count 4 /Resources << /XObject << /Im0 6 0 R >> >> >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Contents 19 0 R >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /XObject << /A 7 0 R /B 40 0 R >> >> >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources 8 0 R /Contents 20 0 R >>",
         image("/Type /XObject /Subtype /Image /Filter /DCTDecode", jpeg), "(not a stream)",
         "<< /XObject << /S 9 0 R /T 13 0 R /U 14 0 R /V 16 0 R >> >>",
         image("/Subtype 12 0 R /Filter 10 0 R", "abc"), "/DCTDecode",
         "<< /Type /Pages /Parent 2 0 R /Kids [17 0 R] /Count 1 >>", "/Image",
         image("/Subtype /Image /Filter [10 0 R]", "def"), image("/Subtype /Image /Filter 15 0 R", "ghi"),
         "[/FlateDecode 10 0 R]", image("/Subtype 18 0 R /Filter /DCTDecode", "not an image"),
         "<< /Type /Page /Parent 11 0 R /MediaBox [0 0 10 10] /Contents 19 0 R >>", "/Form",
         "<< /Length 7 >>\nstream\n/Im0 Do\nendstream", "<< /Length 17 >>\nstream\n/S Do /T Do /U Do\nendstream"},
        "/Root 1 0 R");
    // Page 1 gives nothing: its /A is not a stream and its /B names an object that does not exist.
    // On page 2, /V has the /Form subtype and is left out.
    const auto objs = extract(pdf);
    struct Want {
        uint32_t page;
        std::string label;
        std::string bytes;
    };
    const std::vector<Want> want = {
        {0, "JPEG image", jpeg},
        {2, "JPEG image", "abc"},
        {2, "JPEG image", "def"},
        {2, "Unsupported filter: FlateDecode+DCTDecode", ""},
        {3, "JPEG image", jpeg},
    };
    ASSERT_EQ(objs.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(objs[i].page_index, want[i].page) << i;
        EXPECT_EQ(objs[i].label, want[i].label) << i;
        EXPECT_EQ(text(objs[i].bytes), want[i].bytes) << i;
        // Sequence numbers run on across pages, from 0 to 4.
        EXPECT_EQ(objs[i].sequence_in_parent, i) << i;
    }
    // The unsupported object is sized by its 3 stored bytes, though none are carried.
    EXPECT_EQ(objs[3].size_bytes, 3u);
    // An independent reader finds the same images on the same pages.
    test_support::TempDir dir;
    std::vector<std::pair<uint32_t, std::string>> ours;
    for (const auto& o : objs) ours.emplace_back(*o.page_index, poppler_encoding(o));
    ours[3].second = "jpeg";  // FlateDecode then DCTDecode: poppler names the last filter
    EXPECT_EQ(pdfimages(dir, pdf), ours);
}

// A page-less PDF whose name tree holds `files` (name, stream dictionary
// entries, stored bytes), each as its own object.
std::string attachments_pdf(const std::vector<std::tuple<std::string, std::string, std::string>>& files) {
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R /Names << /EmbeddedFiles 3 0 R >> >>",
                                     "<< /Type /Pages /Kids [] /Count 0 >>", ""};
    std::string names;
    for (const auto& [file, dict, stored] : files) {
        // Objects are numbered from 1, so the spec pushed next is number size + 1 and its file
        // stream the one after it; e.g. the first file gets spec 4 and stream 5.
        const size_t spec = objs.size() + 1;
        names += "(" + file + ") " + std::to_string(spec) + " 0 R ";
        objs.push_back("<< /Type /Filespec /F (" + file + ") /EF << /F " + std::to_string(spec + 1) + " 0 R >> >>");
        objs.push_back("<< /Type /EmbeddedFile " + dict + " /Length " + std::to_string(stored.size()) +
                       " >>\nstream\n" + stored + "\nendstream");
    }
    objs[2] = "<< /Names [" + names + "] >>";
    return pdf_fixtures::raw_pdf(objs, "/Root 1 0 R");
}

TEST(EmbeddedTest, OccurrencesOfOneImageShareOneBuffer) {
    // 300 pages drawing one 4 MB image: listed 300 times, held once.
    constexpr int pages = 300;
    // 4 MiB of bytes from a fixed linear congruential sequence, keeping the top byte of each
    // state, so every run builds the same PDF.
    std::string big(4 << 20, '\0');
    uint32_t x = 12345;
    for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    std::string pdf;
    {
        Builder b;
        // One image object is drawn on all 300 pages.
        auto shared = b.image(big, name("/DCTDecode"), 1000, 1000);
        for (int i = 0; i < pages; ++i) b.draw(b.add_page(), "Im0", shared);
        pdf = b.write();
    }
    // The reader itself, measured in a child process, so that what this
    // process held before does not count: the peak resident size may grow by
    // the image and the parsed document, not by a copy per page.
    const auto report = test_support::in_child_within(std::chrono::minutes(2), [&] {
        // Inside the child, the peak resident size is taken before and after the read; on Linux it
        // is counted in KiB.
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const auto objs = pdf_objects::read_embedded(as_bytes(pdf));
        ::getrusage(RUSAGE_SELF, &after);
        size_t shared = 0;
        // Counts objects that share the first one's buffer and hash; the first counts itself, so
        // 300 are expected.
        for (const auto& o : objs) shared += o.bytes.shares_with(objs[0].bytes) && o.sha256 == objs[0].sha256;
        // The child passes back four numbers as text: the count, the shared count, the peak growth
        // and the last page index.
        return fmt::format("{} {} {} {}", objs.size(), shared, after.ru_maxrss - before.ru_maxrss,
                           objs.empty() ? 0 : objs.back().page_index.value_or(0));
    });
    ASSERT_TRUE(report);
    size_t count = 0, shared = 0, last_page = 0;
    long grown_kb = 0;
    std::istringstream(*report) >> count >> shared >> grown_kb >> last_page;
    EXPECT_EQ(count, static_cast<size_t>(pages)) << *report;
    EXPECT_EQ(shared, static_cast<size_t>(pages)) << *report;
    EXPECT_EQ(last_page, static_cast<size_t>(pages - 1)) << *report;
    // 64 MiB is far below the 1200 MiB that 300 separate 4 MiB copies would take.
    EXPECT_LT(grown_kb, 64 * 1024) << "peak resident size grew by " << grown_kb << " KiB";
    std::cout << "peak resident size grew by " << grown_kb << " KiB\n";
}

TEST(EmbeddedTest, AttachmentsFollowImagesAndAgreeWithPdfdetach) {
    // Two image pages come first, so the two name-tree files take sequence numbers 2 and 3.
    Builder b;
    for (int i = 0; i < 2; ++i)
        b.draw(b.add_page(), "Im0", b.image(pdf_fixtures::make_jpeg(6, 6), name("/DCTDecode"), 6, 6));
    const std::string report = "%PDF-1.4 attached report";
    const std::string notes(500, 'z');
    // Name-tree keys in sorted order.
    set_leaf(b, {{str("1-report"), b.filespec(str("Report.PDF"), str("old-name.txt"), b.embedded_file(report))},
                 {str("2-notes"), b.filespec(std::nullopt, str("notes.bin"),
                                             b.embedded_file(pdf_fixtures::flate(notes), true))}});
    // The first spec has /UF "Report.PDF" and /F "old-name.txt", and the name shown is Report.PDF;
    // the second has only /F and a flate-compressed stream.
    const std::string pdf = b.write();
    const auto objs = extract(pdf);
    ASSERT_EQ(objs.size(), 4u);
    const auto& a = objs[2];
    EXPECT_EQ(a.kind, EmbeddedKind::Attachment);
    EXPECT_EQ(embedded::kind_as_str(a.kind), "attachment");
    EXPECT_EQ(a.sequence_in_parent, 2u);
    EXPECT_EQ(a.label, "Attached file: Report.PDF");
    // The media type comes from the suffix regardless of case, so .PDF gives application/pdf.
    EXPECT_EQ(a.media_type, "application/pdf");
    EXPECT_EQ(a.filename, "Report.PDF");
    // A name-tree file belongs to no page.
    EXPECT_EQ(a.page_index, std::nullopt);
    EXPECT_EQ(text(a.bytes), report);
    EXPECT_EQ(a.sha256, sha256_hex(report));
    // A compressed file is carried, hashed and sized decompressed.
    EXPECT_EQ(objs[3].sequence_in_parent, 3u);
    EXPECT_EQ(text(objs[3].bytes), notes);
    EXPECT_EQ(objs[3].size_bytes, notes.size());
    EXPECT_EQ(objs[3].sha256, sha256_hex(notes));
    EXPECT_EQ(objs[3].media_type, "application/octet-stream");

    test_support::TempDir dir;
    test_support::write_file(dir / "att.pdf", pdf);
    auto listed = test_support::run_command({"pdfdetach", "-list", (dir / "att.pdf").string()});
    EXPECT_EQ(listed.exit_code, 0);
    // pdfdetach also names the first file Report.PDF, not by its /F name.
    EXPECT_EQ(listed.out, "2 embedded files\n1: Report.PDF\n2: notes.bin\n");
    for (int i = 0; i < 2; ++i) {
        const auto saved = dir / ("saved" + std::to_string(i));
        ASSERT_EQ(test_support::run_command({"pdfdetach", "-save", std::to_string(i + 1), "-o", saved.string(),
                                             (dir / "att.pdf").string()})
                      .exit_code,
                  0);
        const std::string file = test_support::read_file(saved);
        // pdfdetach saves each file decoded, so its hash and size must match ours for both the
        // plain and the compressed file.
        EXPECT_EQ(objs[2 + i].sha256, sha256_hex(file)) << i;
        EXPECT_EQ(objs[2 + i].size_bytes, file.size()) << i;
    }
}

// Each file's filters are applied where they can be; otherwise its stored bytes are carried as
// they are. A single Flate and an ASCIIHex-then-Flate chain are decoded, and a filter naming a
// missing object counts as none. Broken Flate data or an unsupported filter leaves the stored
// bytes.
TEST(EmbeddedTest, AttachmentFiltersAppliedWhereTheyCanBe) {
    const std::string text_file = "line one\nline two\n";
    struct Case {
        std::string name;
        std::string dict;
        std::string stored;
        std::string carried;
    };
    const std::vector<Case> cases = {
        {"flate", "/Filter /FlateDecode", pdf_fixtures::flate(text_file), text_file},
        {"chain", "/Filter [/ASCIIHexDecode /FlateDecode]", "", text_file},
        {"indirect filter", "/Filter 40 0 R", "kept", "kept"},  // a missing object: no filter
        {"broken flate", "/Filter /FlateDecode", "not deflated at all", "not deflated at all"},
        {"unsupported filter", "/Filter /JBIG2Decode", "jbig2 bytes", "jbig2 bytes"},
    };
    std::vector<std::tuple<std::string, std::string, std::string>> files;
    for (const auto& c : cases) {
        std::string stored = c.stored;
        if (c.name == "chain") {
            static constexpr char hex[] = "0123456789abcdef";
            // Hex-encodes the deflated text as two digits per byte; the '>' ends ASCIIHex data.
            for (unsigned char ch : pdf_fixtures::flate(text_file)) stored += {hex[ch >> 4], hex[ch & 15]};
            stored += '>';
        }
        files.emplace_back(c.name + ".txt", c.dict, stored);
    }
    // Size and hash follow the carried bytes in every case.
    const auto objs = extract(attachments_pdf(files));
    ASSERT_EQ(objs.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(text(objs[i].bytes), cases[i].carried) << cases[i].name;
        EXPECT_EQ(objs[i].size_bytes, cases[i].carried.size()) << cases[i].name;
        EXPECT_EQ(objs[i].sha256, sha256_hex(cases[i].carried)) << cases[i].name;
    }
}

TEST(EmbeddedTest, AttachmentDecodingPastTheCapKeepsTheStoredBytes) {
    // Flate inside Flate: 300 MiB of zeros in a few hundred bytes.
    Pl_Buffer inner_buf("inner");
    {
        // 300 MiB of zeros is deflated once here and deflated again below, giving the nested Flate
        // data.
        Pl_Flate inner("inner flate", &inner_buf, Pl_Flate::a_deflate);
        const std::string mib(1 << 20, '\0');
        for (int i = 0; i < 300; ++i) inner.write(reinterpret_cast<const unsigned char*>(mib.data()), mib.size());
        inner.finish();
    }
    auto inner = inner_buf.getBufferSharedPointer();
    const std::string stored =
        pdf_fixtures::flate(std::string(reinterpret_cast<const char*>(inner->getBuffer()), inner->getSize()));
    const std::string small = "a small file\n";
    const std::string pdf = attachments_pdf({{"bomb.bin", "/Filter [/FlateDecode /FlateDecode]", stored},
                                             {"small.txt", "/Filter /FlateDecode", pdf_fixtures::flate(small)}});

    test_support::TempDir tmp;
    test_support::ScopedEnv env("TMPDIR", tmp.path.string());
    // A renderer started now writes its debug log there, and has more time
    // than reads usually get: decoding to the cap takes seconds on a busy
    // machine.
    struct Limits {
        // Saves the renderer limits, raises the objects request time to two minutes, and puts the
        // saved limits back when the test leaves, even through a failed ASSERT.
        pdf_render::detail::Limits saved = pdf_render::detail::limits();
        Limits() {
            auto l = saved;
            l.objects_request = std::chrono::minutes(2);
            pdf_render::detail::set_limits(l);
        }
        ~Limits() { pdf_render::detail::set_limits(saved); }
    } limits;
    const auto reader = pdf_render::new_renderer(pdfium());
    // Two reads go through one renderer: the capped result repeats, and the renderer stays usable
    // after reaching the cap.
    for (int run = 0; run < 2; ++run) {
        const auto objs = extract(pdf, *reader);
        ASSERT_EQ(objs.size(), 2u);
        EXPECT_EQ(objs[0].kind, EmbeddedKind::Attachment);
        EXPECT_EQ(text(objs[0].bytes), stored);
        EXPECT_EQ(objs[0].size_bytes, stored.size());
        EXPECT_EQ(objs[0].sha256, sha256_hex(stored));
        // Its row says what is shown: the stored bytes, of no file type.
        EXPECT_EQ(objs[0].label, "Attached file: bomb.bin (stored bytes, not decoded: over 256 MiB)");
        EXPECT_EQ(objs[0].media_type, "application/octet-stream");
        // A file within the cap is still decoded.
        EXPECT_EQ(text(objs[1].bytes), small);
        EXPECT_EQ(objs[1].label, "Attached file: small.txt");
        EXPECT_EQ(objs[1].media_type, "text/plain");
    }
    // TMPDIR pointed at tmp before the renderer was made, so its debug log lands there.
    const std::string log = test_support::read_file(tmp / "torvanel-ocr-debug.log");
    EXPECT_NE(log.find("its stored bytes are kept"), std::string::npos) << log;
}

// Two pages, an image on the first, one name-tree attachment, and on the
// second page a Text annotation with a file, a FileAttachment annotation with
// a compressed file and, when `unnamed`, one whose file has no name.
std::string annotated_pdf(const std::string& clipped, bool unnamed) {
    Builder b;
    auto p0 = b.add_page();
    auto p1 = b.add_page();
    b.draw(p0, "Im0", b.image(pdf_fixtures::make_jpeg(6, 6), name("/DCTDecode"), 6, 6));
    set_leaf(b, {{str("tree.txt"), b.filespec(std::nullopt, str("tree.txt"), b.embedded_file("from the tree"))}});
    // Builds an indirect annotation with the given subtype and with the file spec at /FS.
    auto annot = [&](const char* subtype, QPDFObjectHandle spec) {
        auto a = QPDFObjectHandle::parse("<< /Type /Annot /Rect [10 10 30 30] >>");
        a.replaceKey("/Subtype", name(subtype));
        a.replaceKey("/FS", spec);
        return b.qpdf().makeIndirectObject(a);
    };
    auto annots = QPDFObjectHandle::newArray();
    // A /Text annotation carries a file but is not a file attachment, so it is not listed.
    annots.appendItem(annot("/Text", b.filespec(std::nullopt, str("not-an-attachment.txt"), b.embedded_file("x"))));
    annots.appendItem(annot("/FileAttachment", b.filespec(str("clip.txt"), std::nullopt,
                                                          b.embedded_file(pdf_fixtures::flate(clipped), true))));
    if (unnamed)
        annots.appendItem(annot("/FileAttachment", b.filespec(std::nullopt, std::nullopt, b.embedded_file("anon"))));
    // Only the second page holds annotations.
    p1.replaceKey("/Annots", annots);
    return b.write();
}

TEST(EmbeddedTest, AnnotationAttachmentsFollowTheNameTreeWithTheirPage) {
    const std::string clipped = "clipped to page two";
    // Expected order: the page-0 image, the name-tree file, then the annotation files of page 1.
    const auto objs = extract(annotated_pdf(clipped, true));
    ASSERT_EQ(objs.size(), 4u);
    EXPECT_EQ(objs[1].filename, "tree.txt");
    EXPECT_EQ(objs[1].page_index, std::nullopt);
    EXPECT_EQ(objs[2].kind, EmbeddedKind::Attachment);
    EXPECT_EQ(objs[2].filename, "clip.txt");
    EXPECT_EQ(objs[2].label, "Attached file: clip.txt");
    EXPECT_EQ(objs[2].media_type, "text/plain");
    EXPECT_EQ(objs[2].page_index, 1u);
    EXPECT_EQ(objs[2].sequence_in_parent, 2u);
    EXPECT_EQ(text(objs[2].bytes), clipped);
    EXPECT_EQ(objs[2].sha256, sha256_hex(clipped));
    // A file without a name is called after its annotation's position.
    EXPECT_EQ(objs[3].filename, "annotation-2");
    // The 2 in its name is its index in the page's /Annots array from 0; the skipped /Text
    // annotation still counts.
    EXPECT_EQ(text(objs[3].bytes), "anon");
    EXPECT_EQ(objs[3].page_index, 1u);
    EXPECT_EQ(objs[3].sequence_in_parent, 3u);

    // poppler lists and saves the annotation's file after the name tree's too.
    test_support::TempDir dir;
    // This copy has no unnamed annotation file; pdfdetach's second entry, clip.txt, is saved and
    // compared.
    test_support::write_file(dir / "annot.pdf", annotated_pdf(clipped, false));
    auto listed = test_support::run_command({"pdfdetach", "-list", (dir / "annot.pdf").string()});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    EXPECT_THAT(listed.out, testing::HasSubstr("1: tree.txt\n2: clip.txt\n"));
    ASSERT_EQ(test_support::run_command(
                  {"pdfdetach", "-save", "2", "-o", (dir / "clip").string(), (dir / "annot.pdf").string()})
                  .exit_code,
              0);
    EXPECT_EQ(test_support::read_file(dir / "clip"), clipped);
}

// The name comes from /UF if it is a string, else from /F if it is a string, else from the
// name-tree key. A /UF that is present but not a string skips /F and goes straight to the key, and
// a non-string key gives "entry-0" for this first entry.
TEST(EmbeddedTest, FileNameFromUfThenFThenKey) {
    struct Case {
        std::string name;
        QPDFObjectHandle key;
        std::optional<QPDFObjectHandle> uf, f;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"uf and f", str("key.txt"), str("uf.png"), str("f.jpg"), "uf.png"},
        {"only f", str("key.txt"), std::nullopt, str("f.jpg"), "f.jpg"},
        {"non-string f", str("key.txt"), std::nullopt, name("/f.jpg"), "key.txt"},
        {"non-string uf not replaced by f", str("key.txt"), QPDFObjectHandle::newInteger(3), str("f.jpg"), "key.txt"},
        {"neither", str("key.tiff"), std::nullopt, std::nullopt, "key.tiff"},
        {"non-string key", QPDFObjectHandle::newInteger(7), std::nullopt, std::nullopt, "entry-0"},
        {"utf-16 uf", str("key"), str(pdf_fixtures::utf16be(u"r\u00e9sum\u00e9.docx")), std::nullopt,
         "r\xc3\xa9sum\xc3\xa9.docx"},
        // A lone surrogate is invalid text: U+FFFD, never nothing.
        {"utf-16 lone high surrogate", str("key"), str(std::string("\xfe\xff\xd8\x3d\x00.\x00t", 8)),
         std::nullopt, "\xef\xbf\xbd.t"},
        {"utf-16 lone low surrogate key", str(std::string("\xfe\xff\x00" "a\xde\x00\x00.\x00t", 10)),
         std::nullopt, std::nullopt, "a\xef\xbf\xbd.t"},
        {"utf-16 high surrogate at the end", str("key"), str(std::string("\xfe\xff\x00.\x00t\xd8\x3d", 8)),
         std::nullopt, ".t\xef\xbf\xbd"},
    };
    // UTF-16BE text, marked by its byte order mark, comes out as UTF-8, and a lone or trailing
    // surrogate becomes U+FFFD in place while the rest is kept.
    for (const auto& c : cases) {
        Builder b;
        b.add_page();
        set_leaf(b, {{c.key, b.filespec(c.uf, c.f, b.embedded_file("data"))}});
        const auto objs = extract(b.write());
        ASSERT_EQ(objs.size(), 1u) << c.name;
        EXPECT_EQ(objs[0].filename, c.expected) << c.name;
        EXPECT_EQ(objs[0].label, "Attached file: " + c.expected) << c.name;
        // The label and media type follow whichever name was chosen.
        EXPECT_EQ(objs[0].media_type, embedded::media_type_for(c.expected)) << c.name;
    }
}

// Only the last suffix counts, in any letter case: a bare "pdf", "x.pdf.gz" and an empty name all
// get application/octet-stream.
TEST(EmbeddedTest, MediaTypeBySuffix) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a.pdf", "application/pdf"},
        {"A.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
        {"b.Xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"c.png", "image/png"},
        {"d.JPG", "image/jpeg"},
        {"e.jpeg", "image/jpeg"},
        {"f.tif", "image/tiff"},
        {"g.TIFF", "image/tiff"},
        {"h.txt", "text/plain"},
        {"pdf", "application/octet-stream"},
        {"x.pdf.gz", "application/octet-stream"},
        {"", "application/octet-stream"},
    };
    for (const auto& [file, media] : cases) EXPECT_EQ(embedded::media_type_for(file), media) << file;
}

// Objects for a name tree: catalog 1, pages 2, Names dict 3, then the given nodes from 4.
std::string tree_pdf(const std::vector<std::string>& nodes) {
    std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R /Names 3 0 R >>",
                                     "<< /Type /Pages /Kids [] /Count 0 >>", "<< /EmbeddedFiles 4 0 R >>"};
    objs.insert(objs.end(), nodes.begin(), nodes.end());
    return pdf_fixtures::raw_pdf(objs, "/Root 1 0 R");
}

// "?" marks an object with no file name.
std::vector<std::string> names_of(const std::vector<EmbeddedObject>& objs) {
    std::vector<std::string> out;
    for (const auto& o : objs) out.push_back(o.filename.value_or("?"));
    return out;
}

// A node's own /Names come before its /Kids, and kids are walked depth first. A node already
// visited is not entered again, so cycles end. Kids that are direct dictionaries, missing, not
// dictionaries, or whose /Names is a reference are skipped, as are unpaired keys and values that
// are not usable file specs.
TEST(EmbeddedTest, NameTreeKidsWalkedDepthFirstAndCyclesCut) {
    const std::string file = "<< /Type /EmbeddedFile /Length 4 >>\nstream\nDATA\nendstream";
    auto spec = [](const std::string& n, int file_obj) {
        return "<< /Type /Filespec /F (" + n + ") /EF << /F " + std::to_string(file_obj) + " 0 R >> >>";
    };
    struct Case {
        std::string name;
        std::vector<std::string> nodes;  // objects 4, 5, ...
        std::vector<std::string> expected;
    };
    // In the last case (c) is dropped because its spec's /EF /F points at object 5, a file spec,
    // not a stream.
    const std::vector<Case> cases = {
        {"kids only",
         {"<< /Kids [5 0 R 6 0 R] >>", "<< /Names [(a) 7 0 R (b) 8 0 R] >>", "<< /Names [(c) 9 0 R] >>",
          spec("a.txt", 10), spec("b.txt", 10), spec("c.txt", 10), file},
         {"a.txt", "b.txt", "c.txt"}},
        {"own names before kids, depth first",
         {"<< /Names [(r) 8 0 R] /Kids [5 0 R 7 0 R] >>", "<< /Kids [6 0 R] >>", "<< /Names [(d) 9 0 R] >>",
          "<< /Names [(e) 10 0 R] >>", spec("r.txt", 11), spec("d.txt", 11), spec("e.txt", 11), file},
         {"r.txt", "d.txt", "e.txt"}},
        {"kid leads back to the root",
         {"<< /Names [(a) 6 0 R] /Kids [5 0 R] >>", "<< /Names [(b) 7 0 R] /Kids [4 0 R 5 0 R] >>",
          spec("a.txt", 8), spec("b.txt", 8), file},
         {"a.txt", "b.txt"}},
        {"node that is its own kid", {"<< /Names [(a) 5 0 R] /Kids [4 0 R] >>", spec("a.txt", 6), file}, {"a.txt"}},
        {"direct kids, indirect names and broken pairs are skipped",
         {"<< /Kids [<< /Names [(x) 6 0 R] >> 40 0 R 5 0 R 7 0 R] >>", "<< /Names 8 0 R >>",
          spec("x.txt", 10), "(not a node)", "[(y) 6 0 R]", "", file},
         {}},
        {"unpaired and unusable entries",
         {"<< /Names [(a) 5 0 R (b) (not a spec) (c) 6 0 R (d)] >>", spec("a.txt", 7),
          "<< /F (c.txt) /EF << /F 5 0 R >> >>", file},
         {"a.txt"}},
    };
    for (const auto& c : cases) EXPECT_EQ(names_of(extract(tree_pdf(c.nodes))), c.expected) << c.name;
}

TEST(EmbeddedTest, EncryptedAndLinearizedFilesStillList) {
    const std::string jpeg = pdf_fixtures::make_jpeg(10, 10);
    // The first options set their flag with no passwords; the second give an empty user password
    // and an owner password.
    for (const pdf_fixtures::WriteOptions& options :
         {pdf_fixtures::WriteOptions{true, std::nullopt, std::nullopt},
          pdf_fixtures::WriteOptions{false, std::string(), std::string("owner")}}) {
        Builder b;
        b.draw(b.add_page(), "Im0", b.image(jpeg, name("/DCTDecode"), 10, 10));
        set_leaf(b, {{str("n.txt"), b.filespec(std::nullopt, str("n.txt"), b.embedded_file("attached text"))}});
        const auto objs = extract(b.write(options));
        ASSERT_EQ(objs.size(), 2u);
        // Streams of an owner-only file come out decrypted.
        EXPECT_EQ(objs[0].sha256, sha256_hex(jpeg));
        EXPECT_EQ(text(objs[1].bytes), "attached text");
    }
    Builder locked;
    locked.draw(locked.add_page(), "Im0", locked.image(jpeg, name("/DCTDecode"), 10, 10));
    // With a user password set, extract still expects success, so this locked file must give an
    // empty list rather than an error.
    EXPECT_TRUE(extract(locked.write({false, std::string("user"), std::string("owner")})).empty());
}

}  // namespace

namespace {

// Found by fuzzing: an AES-256 encrypted PDF whose attachment stream is
// damaged makes qpdf 11.3 crash inside its GnuTLS cipher (a null pointer in
// gnutls_cipher_decrypt2) while the stream is decrypted; the only crypto
// provider Debian's qpdf has. Only the renderer that reads it goes down: the
// list is empty, the cause is logged, and the next PDF reads in a new one.
TEST(EmbeddedTest, DamagedAes256AttachmentDoesNotCrash) {
    const std::string pdf =
        test_support::read_file(test_support::source_dir() / "tests/app/core/fixtures/aes256-damaged-attachment.pdf");
    test_support::TempDir tmp;
    test_support::ScopedEnv env("TMPDIR", tmp.path.string());
    const auto reader = pdf_render::new_renderer(pdfium());
    auto failed = embedded::try_extract_from_pdf(*reader, as_bytes(pdf));
    ASSERT_FALSE(failed) << failed->size() << " objects";
    // The renderer's stop comes back as an error whose outermost message starts with "PDF renderer
    // stopped: ".
    EXPECT_TRUE(failed.error().outermost().starts_with("PDF renderer stopped: ")) << failed.error().full();
    const pid_t crashed = pdf_render::detail::renderer_pid(*reader);
    // After the crash renderer_pid reports -1; after the next good read it reports a positive pid.
    EXPECT_EQ(crashed, -1);

    // extract_from_pdf turns the same failure into an empty list and writes the cause to the debug
    // log in TMPDIR.
    EXPECT_TRUE(embedded::extract_from_pdf(*reader, as_bytes(pdf)).empty());
    const std::string log = test_support::read_file(tmp / "torvanel-ocr-debug.log");
    EXPECT_NE(log.find("embedded objects not read: " + failed.error().full()), std::string::npos) << log;

    // The next PDF on the same handle reads whole.
    Builder b;
    const std::string jpeg = pdf_fixtures::make_jpeg(8, 8);
    b.draw(b.add_page(), "Im0", b.image(jpeg, name("/DCTDecode"), 8, 8));
    set_leaf(b, {{str("after.txt"), b.filespec(std::nullopt, str("after.txt"), b.embedded_file("read after the crash"))}});
    const auto objs = extract(b.write(), *reader);
    ASSERT_EQ(objs.size(), 2u);
    EXPECT_EQ(text(objs[0].bytes), jpeg);
    EXPECT_EQ(text(objs[1].bytes), "read after the crash");
    // A positive pid shows a renderer was started again for this read.
    EXPECT_GT(pdf_render::detail::renderer_pid(*reader), 0);
}

}  // namespace
