/*
 * Tests metadata::try_extract on PDFs and images, mostly through one shared PDFium handle,
 * checking results field by field or as their JSON form. PDFs come from a qpdf-backed Builder or
 * are laid out by hand with raw_pdf; images come from pdf_fixtures and gdk-pixbuf. Where poppler's
 * pdfinfo reads a file the same way, its output is the reference for pages, encryption,
 * linearization and titles. Further tests cover how image directories are named, silence on
 * standard error for damaged input, and agreement between concurrent and single calls.
 */
#include "app/core/metadata.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <span>
#include <thread>

#include "app/core/pdf_render.hpp"
#include "pdf_fixtures.hpp"
#include "test_support.hpp"

namespace {

using pdf_fixtures::Builder;
using testing::ElementsAre;
using testing::HasSubstr;

// Borrows the string's bytes without copying; valid only while the string lives.
std::span<const uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// One handle shared by every test, owned by test_support.
const PdfiumHandle& pdfium() { return test_support::shared_pdfium(); }

// Through the renderer's object reader, as the program reads; a reader that
// fails fails the test.
FileMetadata extract(const std::string& bytes, EvidenceKind kind, const PdfiumHandle& reader = pdfium()) {
    // An error result fails the test. Input that merely can't be read is expected to come back as
    // kind "none", not as an error. On error an empty FileMetadata is returned, so later checks
    // fail instead of dereferencing nothing.
    auto m = metadata::try_extract(reader, as_bytes(bytes), kind);
    EXPECT_TRUE(m) << m.error().full();
    return m ? std::move(*m) : FileMetadata{};
}

// Also fails the test if the kind is not "pdf". A default PdfMetadata then makes every field
// lookup come back empty.
PdfMetadata pdf_of(const std::string& bytes) {
    FileMetadata m = extract(bytes, EvidenceKind::Pdf);
    EXPECT_EQ(m.kind(), "pdf");
    return m.pdf() ? *m.pdf() : PdfMetadata{};
}

// Image counterpart of pdf_of, requiring kind "image".
ImageMetadata image_of(const std::string& bytes) {
    FileMetadata m = extract(bytes, EvidenceKind::Image);
    EXPECT_EQ(m.kind(), "image");
    return m.image() ? *m.image() : ImageMetadata{};
}

// Returns the first match. nullopt means the key is absent, which tests keep apart from an empty
// value.
std::optional<std::string> field(const std::vector<MetadataField>& fields, const std::string& key) {
    for (const auto& f : fields)
        if (f.key == key) return f.value;
    return std::nullopt;
}

// pdfinfo's value for one key ("Pages", "Encrypted", "Optimized").
std::string pdfinfo(const test_support::TempDir& dir, const std::string& pdf, const std::string& key) {
    // Writes to a fixed name, so each call overwrites the last file checked.
    const auto path = dir / "check.pdf";
    test_support::write_file(path, pdf);
    auto r = test_support::run_command({"pdfinfo", path.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Splits stdout into lines; a last line with no newline ends at the output's size.
    for (size_t pos = 0; pos < r.out.size();) {
        size_t end = r.out.find('\n', pos);
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(pos, end - pos);
        // Matches "Key:" at line start and drops the padding, e.g. "Pages:          3" gives "3".
        // Returns "" when the key is never printed.
        if (line.starts_with(key + ":")) {
            std::string v = line.substr(key.size() + 1);
            v.erase(0, v.find_first_not_of(' '));
            return v;
        }
        pos = end + 1;
    }
    return {};
}

std::string bmp_bytes(bool alpha) {
    // A 5 × 3 image filled with 0x336699ff, read as RGBA, then encoded by gdk-pixbuf as BMP.
    GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, 5, 3);
    gdk_pixbuf_fill(pix, 0x336699ff);
    gchar* buf = nullptr;
    gsize len = 0;
    // The buffer belongs to the caller, so it is copied into the string before g_free.
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pix, &buf, &len, "bmp", nullptr, nullptr));
    std::string out(buf, len);
    g_free(buf);
    g_object_unref(pix);
    return out;
}

// The Other kind gives "none" even for bytes that start like a PDF.
TEST(MetadataTest, OtherKindIsNoneInJson) {
    const FileMetadata m = extract("%PDF-1.4 anything", EvidenceKind::Other);
    EXPECT_EQ(metadata::to_json(m).dump(), R"({"kind":"none"})");
}

// Empty input, a bare header, a 12-byte prefix and plain text must each give "none" rather than an
// error.
TEST(MetadataTest, PdfThatCannotBeLoadedIsNone) {
    Builder b;
    b.add_page();
    const std::string good = b.write();
    for (const std::string& bad : {std::string(), std::string("%PDF-1.7\n"), good.substr(0, 12),
                                   std::string("not a pdf at all, just text\n")}) {
        EXPECT_EQ(extract(bad, EvidenceKind::Pdf).kind(), "none") << bad.size();
    }
}

// Colour is reported at the depth the decoder delivers: 1-bit grey becomes L8 and a palette image
// becomes Rgb8, while 16-bit samples stay 16-bit.
TEST(MetadataTest, ColourTypeIsWhatTheDecoderReports) {
    using pdf_fixtures::png_with_exif;
    struct Case {
        std::string name;
        std::string bytes;
        uint32_t width, height;
        const char* colour;
    };
    const std::vector<Case> cases = {
        {"png grey 8", png_with_exif(7, 5, PNG_COLOR_TYPE_GRAY, 8, {}), 7, 5, "L8"},
        {"png grey 1", png_with_exif(9, 2, PNG_COLOR_TYPE_GRAY, 1, {}), 9, 2, "L8"},
        {"png grey 16", png_with_exif(3, 3, PNG_COLOR_TYPE_GRAY, 16, {}), 3, 3, "L16"},
        {"png grey alpha", png_with_exif(4, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {}), 4, 4, "La8"},
        {"png grey alpha 16", png_with_exif(4, 4, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {}), 4, 4, "La16"},
        {"png rgb", png_with_exif(11, 6, PNG_COLOR_TYPE_RGB, 8, {}), 11, 6, "Rgb8"},
        {"png rgb 16", png_with_exif(2, 2, PNG_COLOR_TYPE_RGB, 16, {}), 2, 2, "Rgb16"},
        {"png rgba", png_with_exif(2, 9, PNG_COLOR_TYPE_RGB_ALPHA, 8, {}), 2, 9, "Rgba8"},
        {"png rgba 16", png_with_exif(2, 2, PNG_COLOR_TYPE_RGB_ALPHA, 16, {}), 2, 2, "Rgba16"},
        {"png palette", png_with_exif(6, 6, PNG_COLOR_TYPE_PALETTE, 8, {}), 6, 6, "Rgb8"},
        {"jpeg grey", pdf_fixtures::make_jpeg(17, 9, 1), 17, 9, "L8"},
        {"jpeg rgb", pdf_fixtures::make_jpeg(33, 20, 3), 33, 20, "Rgb8"},
        {"tiff rgb", pdf_fixtures::tiff_with_thumbnail(20, 10, 3, 8, "x"), 20, 10, "Rgb8"},
        {"tiff rgba", pdf_fixtures::tiff_with_thumbnail(20, 10, 4, 8, "x"), 20, 10, "Rgba8"},
        {"tiff grey 16", pdf_fixtures::tiff_with_thumbnail(12, 30, 1, 16, "x"), 12, 30, "L16"},
        {"tiff grey alpha", pdf_fixtures::tiff_with_thumbnail(12, 30, 2, 8, "x"), 12, 30, "La8"},
        {"bmp rgb", bmp_bytes(false), 5, 3, "Rgb8"},
    };
    for (const auto& c : cases) {
        const ImageMetadata m = image_of(c.bytes);
        EXPECT_EQ(m.width, c.width) << c.name;
        EXPECT_EQ(m.height, c.height) << c.name;
        EXPECT_EQ(m.color_type, c.colour) << c.name;
    }
}

// Kind stays "image" but every size and colour field is null and exif is empty, down to empty
// input.
TEST(MetadataTest, UndecodableImageKeepsKindImageWithNullLayout) {
    const std::string png = pdf_fixtures::png_with_exif(40, 40, PNG_COLOR_TYPE_RGB, 8, {});
    const std::string jpeg = pdf_fixtures::make_jpeg(64, 64);
    for (const std::string& bad : {std::string("plain text, no image"), png.substr(0, png.size() / 2),
                                   jpeg.substr(0, jpeg.size() / 2), std::string()}) {
        const FileMetadata m = extract(bad, EvidenceKind::Image);
        EXPECT_EQ(metadata::to_json(m).dump(), R"({"kind":"image","exif":[],"width":null,"height":null,)"
                                               R"("color_type":null})");
    }
}

// Directory 0 is named Primary and directory 1 Thumbnail; ResolutionUnit 2 renders as "inch".
TEST(MetadataTest, TiffGivesPrimaryAndThumbnailTags) {
    const ImageMetadata m = image_of(pdf_fixtures::tiff_with_thumbnail(20, 10, 3, 8, ""));
    EXPECT_EQ(field(m.exif, "Primary.ImageWidth"), "20");
    EXPECT_EQ(field(m.exif, "Primary.ImageLength"), "10");
    EXPECT_EQ(field(m.exif, "Primary.Artist"), "Ada Examiner");
    EXPECT_EQ(field(m.exif, "Primary.Make"), "Torvanel Scanner");
    EXPECT_EQ(field(m.exif, "Primary.XResolution"), "72");
    EXPECT_EQ(field(m.exif, "Primary.ResolutionUnit"), "inch");
    EXPECT_EQ(field(m.exif, "Thumbnail.ImageWidth"), "8");
    EXPECT_EQ(field(m.exif, "Thumbnail.NewSubfileType"), "Thumbnail/Preview image");
    // The empty description is left out.
    EXPECT_EQ(field(m.exif, "Primary.ImageDescription"), std::nullopt);
    // No tag may surface with an empty value or a "(none)" placeholder.
    for (const auto& f : m.exif) {
        EXPECT_FALSE(f.value.empty()) << f.key;
        EXPECT_NE(f.value, "(none)") << f.key;
    }
    // The reader's order: IFD 0 before IFD 1.
    EXPECT_EQ(m.exif.front().key, "Primary.ImageWidth");
    EXPECT_THAT(m.exif.back().key, testing::StartsWith("Thumbnail."));
}

// The fixture's extra directory, 4 wide, comes after the thumbnail and is named Other.
TEST(MetadataTest, IfdsAfterTheThumbnailAreOther) {
    const ImageMetadata m = image_of(pdf_fixtures::tiff_with_thumbnail(20, 10, 1, 8, "d", 1));
    EXPECT_EQ(field(m.exif, "Primary.ImageWidth"), "20");
    EXPECT_EQ(field(m.exif, "Thumbnail.ImageWidth"), "8");
    EXPECT_EQ(field(m.exif, "Other.ImageWidth"), "4");
    EXPECT_EQ(m.color_type, "L8");
}

// Keys in exiv2's Group.Section.Tag form with raw values: rationals as n/d and units as codes.
const pdf_fixtures::ExifTags kCameraTags = {
    {"Exif.Image.Make", "Torvanel Optics"},
    {"Exif.Image.Model", "TO-9"},
    {"Exif.Image.XResolution", "300/1"},
    {"Exif.Image.ResolutionUnit", "2"},
    {"Exif.Image.ImageDescription", ""},
    {"Exif.Photo.ExposureTime", "1/60"},
    {"Exif.Photo.FNumber", "28/10"},
    {"Exif.Photo.FocalLength", "50/1"},
    {"Exif.GPSInfo.GPSLatitudeRef", "N"},
    {"Exif.Iop.InteroperabilityIndex", "R98"},
    {"Exif.Thumbnail.XResolution", "72/1"},
    {"Exif.Thumbnail.ResolutionUnit", "2"},
};

// Expected renderings: 300/1 gives "300", unit 2 gives "inch", 28/10 gives "F2.8", 50/1 gives
// "50.0 mm" and N gives "North". Photo, GPS and Interop tags all land under Primary, and the empty
// description is dropped.
void expect_camera_fields(const std::vector<MetadataField>& exif, const std::string& name) {
    EXPECT_EQ(field(exif, "Primary.Make"), "Torvanel Optics") << name;
    EXPECT_EQ(field(exif, "Primary.Model"), "TO-9") << name;
    EXPECT_EQ(field(exif, "Primary.XResolution"), "300") << name;
    EXPECT_EQ(field(exif, "Primary.ResolutionUnit"), "inch") << name;
    EXPECT_EQ(field(exif, "Primary.ExposureTime"), "1/60 s") << name;
    EXPECT_EQ(field(exif, "Primary.FNumber"), "F2.8") << name;
    EXPECT_EQ(field(exif, "Primary.FocalLength"), "50.0 mm") << name;
    EXPECT_EQ(field(exif, "Primary.GPSLatitudeRef"), "North") << name;
    EXPECT_EQ(field(exif, "Primary.InteroperabilityIndex"), "R98") << name;
    EXPECT_EQ(field(exif, "Thumbnail.XResolution"), "72") << name;
    EXPECT_EQ(field(exif, "Thumbnail.ResolutionUnit"), "inch") << name;
    EXPECT_EQ(field(exif, "Primary.ImageDescription"), std::nullopt) << name;
}

// The same tags must read alike from a JPEG's EXIF and a PNG's.
TEST(MetadataTest, ExifInsideJpegAndPngIsFound) {
    const std::string jpeg = pdf_fixtures::jpeg_with_exif(pdf_fixtures::make_jpeg(24, 16), kCameraTags);
    const ImageMetadata j = image_of(jpeg);
    expect_camera_fields(j.exif, "jpeg");
    EXPECT_EQ(j.width, 24u);
    EXPECT_EQ(j.color_type, "Rgb8");

    const ImageMetadata p = image_of(pdf_fixtures::png_with_exif(5, 4, PNG_COLOR_TYPE_RGB, 8, kCameraTags));
    expect_camera_fields(p.exif, "png");
    EXPECT_EQ(p.width, 5u);
}

// "/Linearized" is 11 bytes and must end by byte 1024. At offset 1013 it ends exactly at 1024
// (true); at 1014 it ends at 1025 (false). A 10-byte file can't hold it, while 11 bytes at offset
// 0 can.
TEST(MetadataTest, LinearizedMarkerMustEndWithinFirst1024Bytes) {
    struct Case {
        size_t file_size;
        std::optional<size_t> offset;
        bool expected;
    };
    const std::vector<Case> cases = {
        {2000, 1013, true}, {2000, 1014, false}, {2000, 0, true},   {10, std::nullopt, false},
        {11, 0, true},      {500, 489, true},    {2000, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // Spaces only, so the marker is the sole content that can match.
        std::string bytes(c.file_size, ' ');
        if (c.offset) bytes.replace(*c.offset, 11, "/Linearized");
        EXPECT_EQ(metadata::linearized_marker(as_bytes(bytes)), c.expected) << c.file_size << " " << c.offset.value_or(0);
    }
}

// Keys come out sorted by name. UTF-16 and UTF-8 strings are decoded, the real 2.0 prints as "2",
// the name loses its slash, and the indirect Producer is followed. The byte 0xff, invalid as
// UTF-8, is read as PDFDocEncoding and becomes U+00FF (c3 bf). The empty Keywords, the array and
// the dictionary are left out.
TEST(MetadataTest, InfoEntriesSortedRenderedAndFiltered) {
    Builder b;
    b.add_page();
    auto info = b.info();
    auto& q = b.qpdf();
    info.replaceKey("/Title", QPDFObjectHandle::newString(pdf_fixtures::utf16be(u"Test")));
    info.replaceKey("/Author", QPDFObjectHandle::newString("Ada Ex\xc3\xa4miner"));
    info.replaceKey("/CreationDate", QPDFObjectHandle::newString("D:20240102030405Z"));
    info.replaceKey("/Subject", QPDFObjectHandle::newString(pdf_fixtures::utf16be(u"Case \U0001F600 7")));
    info.replaceKey("/Keywords", QPDFObjectHandle::newString(""));
    info.replaceKey("/Pages", QPDFObjectHandle::newInteger(-42));
    info.replaceKey("/Scale", QPDFObjectHandle::newReal("0.5"));
    info.replaceKey("/Whole", QPDFObjectHandle::newReal("2.0"));
    info.replaceKey("/Trapped", QPDFObjectHandle::newName("/False"));
    info.replaceKey("/Flag", QPDFObjectHandle::newBool(true));
    info.replaceKey("/List", QPDFObjectHandle::parse("[1 2 3]"));
    info.replaceKey("/Dict", QPDFObjectHandle::parse("<< /A 1 >>"));
    info.replaceKey("/Bad", QPDFObjectHandle::newString("ok\xff"));
    info.replaceKey("/Producer", q.makeIndirectObject(QPDFObjectHandle::newString("Indirect Producer")));
    const PdfMetadata m = pdf_of(b.write());
    EXPECT_THAT(m.info, ElementsAre(MetadataField{"Author", "Ada Ex\xc3\xa4miner"}, MetadataField{"Bad", "ok\xc3\xbf"},
                                    MetadataField{"CreationDate", "D:20240102030405Z"}, MetadataField{"Flag", "true"},
                                    MetadataField{"Pages", "-42"}, MetadataField{"Producer", "Indirect Producer"},
                                    MetadataField{"Scale", "0.5"}, MetadataField{"Subject", "Case \U0001F600 7"},
                                    MetadataField{"Title", "Test"}, MetadataField{"Trapped", "False"},
                                    MetadataField{"Whole", "2"}));
    // The Builder writes a 1.3 header with a single page.
    EXPECT_EQ(m.pdf_version, "1.3");
    EXPECT_EQ(m.page_count, 1u);
    EXPECT_FALSE(m.encrypted);
    EXPECT_FALSE(m.linearized);
}

TEST(MetadataTest, InfoStringsDecodedAsUtf16Utf8OrPdfDocEncoding) {
    struct Case {
        std::string name;
        std::string stored;
        std::string text;
        // Strings that are valid UTF-8 stay as they are, ASCII controls included. Otherwise, with
        // no FE FF mark, each byte maps through PDFDocEncoding, and undefined codes become U+FFFD.
        // With the mark the text is UTF-16BE, and an unpaired surrogate becomes U+FFFD.
        bool poppler_agrees;  // poppler reads every string without a mark as PDFDocEncoding
    };
    const std::vector<Case> cases = {
        {"pdfdoc latin-1 range", "Copyright \xa9 1998 \xe9t\xe9", "Copyright \u00a9 1998 \u00e9t\u00e9", true},
        {"pdfdoc own range", "\x93nancial \x84 \x80 \xa0 \x8d\x8e \x92", "\ufb01nancial \u2014 \u2022 \u20ac \u201c\u201d \u2122",
         true},
        {"pdfdoc accents", "a\x18\x1f\xe9", "a\u02d8\u02dc\u00e9", true},
        {"ascii controls are valid utf-8", "a\x18\x1f", "a\x18\x1f", false},
        {"pdfdoc undefined codes", "x\x7f\x9f\xad", "x\ufffd\ufffd\ufffd", false},
        {"valid utf-8 stays", "Ex\xc3\xa4miner \xe2\x82\xac", "Ex\u00e4miner \u20ac", false},
        {"surrogate pair", pdf_fixtures::utf16be(u"Case \U0001F600 7"), "Case \U0001F600 7", true},
        {"lone high surrogate", std::string("\xfe\xff\xd8\x3d\x00\x41", 6), "\ufffdA", false},
        {"lone low surrogate", std::string("\xfe\xff\x00\x41\xde\x00\x00\x42", 8), "A\ufffdB", false},
        {"high surrogate at the end", std::string("\xfe\xff\x00\x41\xd8\x3d", 6), "A\ufffd", false},
    };
    test_support::TempDir dir;
    for (const auto& c : cases) {
        Builder b;
        b.add_page();
        b.info().replaceKey("/Title", QPDFObjectHandle::newString(c.stored));
        const std::string pdf = b.write();
        // pdfinfo is consulted only where poppler decodes the string the same way.
        EXPECT_EQ(field(pdf_of(pdf).info, "Title"), c.text) << c.name;
        if (c.poppler_agrees) EXPECT_EQ(pdfinfo(dir, pdf, "Title"), c.text) << c.name;
    }
}

// /Info counts only as a direct dictionary or a reference that resolves to one. A string, a
// dangling reference or an array each give zero entries.
TEST(MetadataTest, InfoLookupFollowsOnlyReferencesToDictionaries) {
    using pdf_fixtures::raw_pdf;
    const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
    const std::string pages = "<< /Type /Pages /Kids [] /Count 0 >>";
    struct Case {
        std::string name;
        std::string pdf;
        size_t entries;
    };
    const std::vector<Case> cases = {
        {"direct", raw_pdf({catalog, pages}, "/Root 1 0 R /Info << /Title (Direct) >>"), 1},
        {"reference", raw_pdf({catalog, pages, "<< /Title (R) /Author (A) >>"}, "/Root 1 0 R /Info 3 0 R"), 2},
        {"missing", raw_pdf({catalog, pages}, "/Root 1 0 R"), 0},
        {"to a string", raw_pdf({catalog, pages, "(no dictionary)"}, "/Root 1 0 R /Info 3 0 R"), 0},
        {"dangling", raw_pdf({catalog, pages}, "/Root 1 0 R /Info 9 0 R"), 0},
        {"array", raw_pdf({catalog, pages}, "/Root 1 0 R /Info [ (x) ]"), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(pdf_of(c.pdf).info.size(), c.entries) << c.name;
}

TEST(MetadataTest, ReferenceChainsThatReturnToThemselvesEnd) {
    // qpdf reads an object whose body is a reference as the reference's first
    // integer (it warns "expected endobj"), so no chain can loop; a dangling
    // reference renders as "" and is left out.
    const std::string pdf = pdf_fixtures::raw_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
         "<< /Self 4 0 R /Loop 5 0 R /Dangling 40 0 R /Good 7 0 R >>", "4 0 R", "6 0 R", "5 0 R", "(end)"},
        "/Root 1 0 R /Info 3 0 R");
    // Dangling is dropped because its reference renders as ""; the rest are sorted by key.
    const PdfMetadata m = pdf_of(pdf);
    EXPECT_THAT(m.info, ElementsAre(MetadataField{"Good", "end"}, MetadataField{"Loop", "6"},
                                    MetadataField{"Self", "4"}));
}

// The first /ID element is the original and the second the modified identifier, each as lowercase
// hex of its raw bytes. Objects 3 and 4 are an array and a string, so "/ID 3 0 R" and "4 0 R" both
// point at values that would qualify, yet neither reference is followed. An element that isn't a
// string gives nullopt, and "(A)" gives "41".
TEST(MetadataTest, FileIdentifiersAsLowercaseHex) {
    using pdf_fixtures::raw_pdf;
    const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
    const std::string pages = "<< /Type /Pages /Kids [] /Count 0 >>";
    struct Case {
        std::string name;
        std::string trailer;
        std::optional<std::string> original, modified;
    };
    const std::vector<Case> cases = {
        {"two", "/ID [<0123ABCDEF> <ff00>]", "0123abcdef", "ff00"},
        {"three", "/ID [<01> (A) <03>]", "01", "41"},
        {"one", "/ID [<0a0b>]", "0a0b", std::nullopt},
        {"empty string", "/ID [() <11>]", "", "11"},
        {"not strings", "/ID [1 /Name]", std::nullopt, std::nullopt},
        {"reference", "/ID 3 0 R", std::nullopt, std::nullopt},
        {"element reference", "/ID [4 0 R <22>]", std::nullopt, "22"},
        {"missing", "", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const PdfMetadata m =
            pdf_of(raw_pdf({catalog, pages, "[<aa> <bb>]", "<cc>"}, "/Root 1 0 R " + c.trailer));
        EXPECT_EQ(m.id_original, c.original) << c.name;
        EXPECT_EQ(m.id_modified, c.modified) << c.name;
    }
}

// The packet is compared byte for byte, including its BOM inside the xpacket header.
const std::string kXmp =
    "<?xpacket begin=\"\xef\xbb\xbf\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\"/>"
    "</x:xmpmeta>\n<?xpacket end=\"w\"?>";

// xmp_raw is set only when the stream is unfiltered and holds an xmpmeta element. A compressed
// copy or a bare rdf:RDF gives nullopt.
TEST(MetadataTest, XmpPacketOnlyWhenStoredPlain) {
    struct Case {
        std::string name;
        std::string packet;
        bool compressed;
        bool present;
    };
    const std::vector<Case> cases = {
        {"plain", kXmp, false, true},
        {"compressed", kXmp, true, false},
        {"only xmpmeta", "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>", false, true},
        {"no marker", "<rdf:RDF/>", false, false},
    };
    for (const auto& c : cases) {
        // Laid out by hand: qpdf's writer would store the root metadata stream uncompressed.
        const std::string stored = c.compressed ? pdf_fixtures::flate(c.packet) : c.packet;
        // /Length is the stored size, so the stream parses whether or not it is compressed.
        const std::string pdf = pdf_fixtures::raw_pdf(
            {"<< /Type /Catalog /Pages 2 0 R /Metadata 3 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>",
             "<< /Type /Metadata /Subtype /XML /Length " + std::to_string(stored.size()) +
                 (c.compressed ? " /Filter /FlateDecode" : "") + " >>\nstream\n" + stored + "\nendstream"},
            "/Root 1 0 R");
        const PdfMetadata m = pdf_of(pdf);
        if (c.present)
            EXPECT_EQ(m.xmp_raw, c.packet) << c.name;
        else
            EXPECT_EQ(m.xmp_raw, std::nullopt) << c.name;
    }
}

// Each case writes a 3-page file. Page count, encryption and linearization are checked against
// pdfinfo's "Pages", "Encrypted" and "Optimized" lines.
TEST(MetadataTest, EncryptionLinearizationAndPagesAgreeWithPdfinfo) {
    test_support::TempDir dir;
    struct Case {
        std::string name;
        pdf_fixtures::WriteOptions options;
        bool encrypted, linearized;
    };
    // As used here, the options are a linearize flag followed by the user and owner passwords.
    const std::vector<Case> cases = {
        {"plain", {}, false, false},
        {"owner password only", {false, std::string(), std::string("owner-secret")}, true, false},
        {"linearized", {true, std::nullopt, std::nullopt}, false, true},
    };
    for (const auto& c : cases) {
        Builder b;
        for (int i = 0; i < 3; ++i) b.add_page();
        b.info().replaceKey("/Title", QPDFObjectHandle::newString("Sealed"));
        b.set_xmp(kXmp, false);
        const std::string pdf = b.write(c.options);
        const PdfMetadata m = pdf_of(pdf);
        EXPECT_EQ(m.page_count, 3u) << c.name;
        EXPECT_EQ(pdfinfo(dir, pdf, "Pages"), "3") << c.name;
        EXPECT_EQ(m.encrypted, c.encrypted) << c.name;
        EXPECT_THAT(pdfinfo(dir, pdf, "Encrypted"), testing::StartsWith(c.encrypted ? "yes" : "no")) << c.name;
        EXPECT_EQ(m.linearized, c.linearized) << c.name;
        EXPECT_EQ(pdfinfo(dir, pdf, "Optimized"), c.linearized ? "yes" : "no") << c.name;
        // Strings of an owner-only file are read decrypted.
        EXPECT_EQ(field(m.info, "Title"), "Sealed") << c.name;
        // XMP, stored uncompressed, must read back identically in every case.
        EXPECT_EQ(m.xmp_raw, kXmp) << c.name;
    }
}

// With a user password the file can't be opened; that is kind "none", not an error.
TEST(MetadataTest, UserPasswordFileCannotBeLoadedAndIsNone) {
    Builder b;
    b.add_page();
    const std::string pdf = b.write({false, std::string("user-secret"), std::string("owner-secret")});
    EXPECT_EQ(extract(pdf, EvidenceKind::Pdf).kind(), "none");
    // poppler refuses it too without the password.
    test_support::TempDir dir;
    test_support::write_file(dir / "locked.pdf", pdf);
    EXPECT_NE(test_support::run_command({"pdfinfo", (dir / "locked.pdf").string()}).exit_code, 0);
}

// A PDF whose xref offsets all point to the wrong place: qpdf repairs it.
std::string damaged_pdf() {
    // The trailer's /Info points to object 4, whose title shows the repair found it.
    std::string pdf = pdf_fixtures::raw_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
         "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] >>", "<< /Title (Repaired) >>"},
        "/Root 1 0 R /Info 4 0 R");
    // Overwrites the first three digits of the startxref offset.
    pdf.replace(pdf.find("startxref\n") + 10, 3, "999");
    // Each in-use entry is a 10-digit offset followed by " 00000 n"; every offset is set to 1, so
    // no entry points to its object.
    for (size_t p = pdf.find(" 00000 n"); p != std::string::npos; p = pdf.find(" 00000 n", p + 1))
        pdf.replace(p - 10, 10, "0000000001");
    return pdf;
}

TEST(MetadataTest, DamagedPdfThatQpdfRepairsIsReported) {
    // A correct page count and title show the file was reconstructed rather than refused.
    const PdfMetadata m = pdf_of(damaged_pdf());
    EXPECT_EQ(m.page_count, 1u);
    EXPECT_EQ(field(m.info, "Title"), "Repaired");
}

TEST(MetadataTest, NothingIsPrintedForDamagedInput) {
    const std::string jpeg = pdf_fixtures::jpeg_with_exif(pdf_fixtures::make_jpeg(16, 16), kCameraTags);
    std::string broken_exif = jpeg;
    // Point IFD 0 far outside the EXIF block.
    const size_t tiff = broken_exif.find("II*");
    ASSERT_NE(tiff, std::string::npos);
    // "II*" starts a little-endian TIFF header, whose bytes 4 to 7 hold IFD 0's offset; these
    // bytes make it 0x0FFFFFF0.
    broken_exif.replace(tiff + 4, 4, std::string("\xf0\xff\xff\x0f", 4));
    const std::string tiff_file = pdf_fixtures::tiff_with_thumbnail(16, 16, 3, 8, "t");
    test_support::TempDir dir;
    const auto path = dir / "stderr.txt";
    // Flushes first, so earlier output isn't written into the file.
    fflush(stderr);
    // Keeps a copy of the real standard error to restore afterwards.
    const int saved = dup(2);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // A renderer started now writes to the same standard error.
    const auto reader = pdf_render::new_renderer(pdfium());
    (void)extract(damaged_pdf(), EvidenceKind::Pdf, *reader);
    (void)extract(damaged_pdf(), EvidenceKind::Image);
    (void)extract(broken_exif, EvidenceKind::Image);
    (void)extract(jpeg.substr(0, jpeg.size() - 40), EvidenceKind::Image);
    (void)extract(tiff_file.substr(0, tiff_file.size() - 100), EvidenceKind::Image);
    // Flushes again, so anything buffered during extraction reaches the file before it is checked.
    fflush(stderr);
    dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    // Repaired PDFs, a PDF read as an image, broken EXIF, and truncated JPEG and TIFF must all
    // leave standard error empty.
    EXPECT_EQ(test_support::read_file(path), "");
}

// The reference JSON comes from single calls made before any thread starts.
TEST(MetadataTest, ConcurrentCallsAgreeWithASingleCall) {
    const std::string jpeg = pdf_fixtures::jpeg_with_exif(pdf_fixtures::make_jpeg(32, 32), kCameraTags);
    Builder b;
    b.add_page();
    b.info().replaceKey("/Title", QPDFObjectHandle::newString("Shared"));
    const std::string pdf = b.write();
    const std::string image_json = metadata::to_json(extract(jpeg, EvidenceKind::Image)).dump();
    const std::string pdf_json = metadata::to_json(extract(pdf, EvidenceKind::Pdf)).dump();
    std::vector<std::thread> threads;
    // Each thread adds only to its own slot, so the counters need no lock.
    std::vector<int> mismatches(4, 0);
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Four threads, each running 25 rounds of one image and one PDF extraction, 200 calls
            // in all.
            for (int i = 0; i < 25; ++i) {
                mismatches[t] += metadata::to_json(extract(jpeg, EvidenceKind::Image)).dump() != image_json;
                mismatches[t] += metadata::to_json(extract(pdf, EvidenceKind::Pdf)).dump() != pdf_json;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_THAT(mismatches, testing::Each(0));
}

// Null and arrays stringify to "". An integer past 2^53 stays exact, while a real prints at single
// precision, as 0.33333334 shows. A name's #20 escape is decoded, and a reference is followed.
// Strings decode as in the Info tests, and an odd-length UTF-16 body drops its last byte. Only
// strings give hex: their raw bytes, including any FE FF mark.
TEST(MetadataTest, StringifyAndHexByObjectKind) {
    QPDF q;
    q.emptyPDF();
    auto indirect = q.makeIndirectObject(QPDFObjectHandle::newString("via reference"));
    struct Case {
        std::string name;
        QPDFObjectHandle obj;
        std::string text;
        std::optional<std::string> hex;
    };
    const std::vector<Case> cases = {
        {"null", QPDFObjectHandle::newNull(), "", std::nullopt},
        {"false", QPDFObjectHandle::newBool(false), "false", std::nullopt},
        {"integer", QPDFObjectHandle::newInteger(-9007199254740993LL), "-9007199254740993", std::nullopt},
        {"real third", QPDFObjectHandle::newReal("0.333333333"), "0.33333334", std::nullopt},
        {"real whole", QPDFObjectHandle::newReal("-7.000"), "-7", std::nullopt},
        {"name", QPDFObjectHandle::parse("/A#20B"), "A B", std::nullopt},
        {"string", QPDFObjectHandle::newString(std::string("\x01\xab", 2)), "\x01\xc2\xab", "01ab"},
        {"odd utf16", QPDFObjectHandle::newString(std::string("\xfe\xff\x00" "A\x00", 5)), "A", "feff004100"},
        {"empty string", QPDFObjectHandle::newString(""), "", ""},
        {"array", QPDFObjectHandle::parse("[(a)]"), "", std::nullopt},
        {"reference", indirect, "via reference", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(metadata::stringify_object(q, c.obj), c.text) << c.name;
        EXPECT_EQ(metadata::object_to_hex(c.obj), c.hex) << c.name;
    }
}

TEST(MetadataTest, PdfJsonForm) {
    const std::string pdf = pdf_fixtures::raw_pdf(
        {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>", "<< /Title (T) >>"},
        "/Root 1 0 R /Info 3 0 R /ID [<ab> <cd>]");
    // Fixes the key order and null form. raw_pdf writes a 1.4 header, and an empty page tree
    // counts 0 pages.
    EXPECT_EQ(metadata::to_json(extract(pdf, EvidenceKind::Pdf)).dump(),
              R"({"kind":"pdf","info":[{"key":"Title","value":"T"}],"xmp_raw":null,"id_original":"ab",)"
              R"("id_modified":"cd","pdf_version":"1.4","page_count":0,"encrypted":false,"linearized":false})");
}

}  // namespace
