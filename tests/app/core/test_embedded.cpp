#include "app/core/embedded.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "app/core/evidence.hpp"
#include "pdf_fixtures.hpp"
#include "test_support.hpp"

namespace {

using pdf_fixtures::Builder;
using testing::ElementsAre;

std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<EmbeddedObject> extract(const std::string& pdf) { return embedded::extract_from_pdf(as_bytes(pdf)); }

std::string text(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

QPDFObjectHandle name(const char* n) { return QPDFObjectHandle::newName(n); }
QPDFObjectHandle str(const std::string& s) { return QPDFObjectHandle::newString(s); }

// (page from 0, encoding) of every image row of `pdfimages -list`.
std::vector<std::pair<uint32_t, std::string>> pdfimages(const test_support::TempDir& dir, const std::string& pdf) {
    test_support::write_file(dir / "images.pdf", pdf);
    auto r = test_support::run_command({"pdfimages", "-list", (dir / "images.pdf").string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::pair<uint32_t, std::string>> rows;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream cols(line);
        uint32_t page = 0;
        std::string num, type, w, h, colour, comp, bpc, enc;
        if (!(cols >> page >> num >> type >> w >> h >> colour >> comp >> bpc >> enc)) continue;
        rows.emplace_back(page - 1, enc);
    }
    return rows;
}

std::string poppler_encoding(const EmbeddedObject& o) {
    if (o.media_type == "image/jpeg") return "jpeg";
    if (o.media_type == "image/jp2") return "jpx";
    if (o.media_type == "image/tiff") return "ccitt";
    return "image";
}

TEST(EmbeddedTest, UnparsablePdfGivesNothing) {
    for (const std::string& bad : {std::string(), std::string("%PDF-1.4\n"), std::string("hello")})
        EXPECT_TRUE(extract(bad).empty());
}

TEST(EmbeddedTest, ScannedPagesGiveOneJpegEach) {
    Builder b;
    std::vector<std::string> jpegs;
    for (uint32_t i = 0; i < 3; ++i) {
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
        EXPECT_EQ(objs[i].page_index, i);
        EXPECT_EQ(objs[i].sequence_in_parent, i);
        EXPECT_EQ(text(objs[i].bytes), jpegs[i]);
        EXPECT_EQ(objs[i].sha256, sha256_hex(jpegs[i]));
        EXPECT_EQ(objs[i].size_bytes, jpegs[i].size());
        EXPECT_EQ(objs[i].filename, std::nullopt);
    }
}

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
    const auto listed = pdfimages(dir, pdf);
    ASSERT_EQ(listed.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        const auto& o = objs[i];
        EXPECT_EQ(o.kind, c.kind) << c.name;
        EXPECT_EQ(o.label, c.label) << c.name;
        EXPECT_EQ(o.media_type, c.media) << c.name;
        EXPECT_EQ(o.size_bytes, c.stored.size()) << c.name;
        EXPECT_EQ(o.page_index, 0u) << c.name;
        EXPECT_EQ(o.sequence_in_parent, i) << c.name;
        if (c.kind == EmbeddedKind::Image) {
            EXPECT_EQ(text(o.bytes), c.stored) << c.name;
            EXPECT_EQ(o.sha256, sha256_hex(c.stored)) << c.name;
        } else {
            EXPECT_TRUE(o.bytes.empty()) << c.name;
            EXPECT_EQ(o.sha256, "") << c.name;
        }
        // Both list the page's images in name order.
        EXPECT_EQ(listed[i].first, 0u) << c.name;
        if (c.name != "flate then dct") {
            EXPECT_EQ(listed[i].second, poppler_encoding(o)) << c.name;
        }
    }
}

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

TEST(EmbeddedTest, ResourcesMustBeThePagesOwn) {
    // Resources inherited from the page tree, a page that is no dictionary and
    // an XObject that is no stream are skipped; page positions still count.
    const std::string jpeg = pdf_fixtures::make_jpeg(4, 4);
    const std::string pdf = pdf_fixtures::raw_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>",
         "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /Resources << /XObject << /Im0 6 0 R >> >> >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /XObject << /A 7 0 R /B 40 0 R >> >> >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources 8 0 R >>",
         "<< /Type /XObject /Subtype /Image /Width 4 /Height 4 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
         "/Filter /DCTDecode /Length " + std::to_string(jpeg.size()) + " >>\nstream\n" + jpeg + "\nendstream",
         "(not a stream)", "<< /XObject << /Im0 6 0 R /Sub 9 0 R >> >>",
         "<< /Subtype /Image /Filter 10 0 R /Length 3 >>\nstream\nabc\nendstream", "/DCTDecode"},
        "/Root 1 0 R");
    const auto objs = extract(pdf);
    ASSERT_EQ(objs.size(), 2u);
    EXPECT_EQ(objs[0].page_index, 2u);
    EXPECT_EQ(objs[0].label, "JPEG image");
    EXPECT_EQ(objs[0].sequence_in_parent, 0u);
    // A filter given by reference counts as no filter.
    EXPECT_EQ(objs[1].label, "Unsupported filter: raw");
    EXPECT_EQ(objs[1].size_bytes, 3u);
}

TEST(EmbeddedTest, AttachmentsFollowImagesAndAgreeWithPdfdetach) {
    Builder b;
    for (int i = 0; i < 2; ++i)
        b.draw(b.add_page(), "Im0", b.image(pdf_fixtures::make_jpeg(6, 6), name("/DCTDecode"), 6, 6));
    const std::string report = "%PDF-1.4 attached report";
    const std::string packed = pdf_fixtures::flate(std::string(500, 'z'));
    auto names = QPDFObjectHandle::newArray();
    names.appendItem(str("1-report"));  // name-tree keys in sorted order
    names.appendItem(b.filespec(str("Report.PDF"), str("old-name.txt"), b.embedded_file(report)));
    names.appendItem(str("2-notes"));
    names.appendItem(b.filespec(std::nullopt, str("notes.bin"), b.embedded_file(packed, true)));
    auto leaf = QPDFObjectHandle::newDictionary();
    leaf.replaceKey("/Names", names);
    b.set_embedded_files(leaf);
    const std::string pdf = b.write();
    const auto objs = extract(pdf);
    ASSERT_EQ(objs.size(), 4u);
    const auto& a = objs[2];
    EXPECT_EQ(a.kind, EmbeddedKind::Attachment);
    EXPECT_EQ(embedded::kind_as_str(a.kind), "attachment");
    EXPECT_EQ(a.sequence_in_parent, 2u);
    EXPECT_EQ(a.label, "Attached file: Report.PDF");
    EXPECT_EQ(a.media_type, "application/pdf");
    EXPECT_EQ(a.filename, "Report.PDF");
    EXPECT_EQ(a.page_index, std::nullopt);
    EXPECT_EQ(text(a.bytes), report);
    EXPECT_EQ(a.sha256, sha256_hex(report));
    // A compressed file is hashed and sized as stored.
    EXPECT_EQ(objs[3].sequence_in_parent, 3u);
    EXPECT_EQ(objs[3].size_bytes, packed.size());
    EXPECT_EQ(objs[3].sha256, sha256_hex(packed));
    EXPECT_EQ(objs[3].media_type, "application/octet-stream");

    test_support::TempDir dir;
    test_support::write_file(dir / "att.pdf", pdf);
    auto listed = test_support::run_command({"pdfdetach", "-list", (dir / "att.pdf").string()});
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_EQ(listed.out, "2 embedded files\n1: Report.PDF\n2: notes.bin\n");
    ASSERT_EQ(test_support::run_command({"pdfdetach", "-save", "1", "-o", (dir / "saved").string(),
                                         (dir / "att.pdf").string()})
                  .exit_code,
              0);
    EXPECT_EQ(std::filesystem::file_size(dir / "saved"), a.size_bytes);
}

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
    };
    for (const auto& c : cases) {
        Builder b;
        b.add_page();
        auto names = QPDFObjectHandle::newArray();
        names.appendItem(c.key);
        names.appendItem(b.filespec(c.uf, c.f, b.embedded_file("data")));
        auto leaf = QPDFObjectHandle::newDictionary();
        leaf.replaceKey("/Names", names);
        b.set_embedded_files(leaf);
        const auto objs = extract(b.write());
        ASSERT_EQ(objs.size(), 1u) << c.name;
        EXPECT_EQ(objs[0].filename, c.expected) << c.name;
        EXPECT_EQ(objs[0].label, "Attached file: " + c.expected) << c.name;
        EXPECT_EQ(objs[0].media_type, embedded::media_type_for(c.expected)) << c.name;
    }
}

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

std::vector<std::string> names_of(const std::vector<EmbeddedObject>& objs) {
    std::vector<std::string> out;
    for (const auto& o : objs) out.push_back(o.filename.value_or("?"));
    return out;
}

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
    for (const pdf_fixtures::WriteOptions& options :
         {pdf_fixtures::WriteOptions{true, std::nullopt, std::nullopt},
          pdf_fixtures::WriteOptions{false, std::string(), std::string("owner")}}) {
        Builder b;
        b.draw(b.add_page(), "Im0", b.image(jpeg, name("/DCTDecode"), 10, 10));
        auto names = QPDFObjectHandle::newArray();
        names.appendItem(str("n.txt"));
        names.appendItem(b.filespec(std::nullopt, str("n.txt"), b.embedded_file("attached text")));
        auto leaf = QPDFObjectHandle::newDictionary();
        leaf.replaceKey("/Names", names);
        b.set_embedded_files(leaf);
        const auto objs = extract(b.write(options));
        ASSERT_EQ(objs.size(), 2u);
        // Streams of an owner-only file come out decrypted.
        EXPECT_EQ(objs[0].sha256, sha256_hex(jpeg));
        EXPECT_EQ(text(objs[1].bytes), "attached text");
    }
    Builder locked;
    locked.draw(locked.add_page(), "Im0", locked.image(jpeg, name("/DCTDecode"), 10, 10));
    EXPECT_TRUE(extract(locked.write({false, std::string("user"), std::string("owner")})).empty());
}

}  // namespace
