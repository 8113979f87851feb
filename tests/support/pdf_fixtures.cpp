/*
 * Makes test inputs: JPEG, PNG and TIFF images with chosen metadata, and PDFs. The PDFs come from
 * three sources: a qpdf-based Builder, raw text with a computed cross-reference table, or cairo
 * output that is then altered. The Builder keeps one QPDF document. add_page gives a page with an
 * empty XObject dictionary and an empty content stream, which draw or image_only_pdf then fill,
 * and write passes stream bytes and filters through unchanged. JPEGs from make_jpeg feed
 * image_only_pdf and scanned_document, and cid_font_pdf removes chosen entries from the ToUnicode
 * maps cairo writes.
 */
#include "pdf_fixtures.hpp"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include <cairo-pdf.h>
#include <cairo.h>
#include <exiv2/exiv2.hpp>
#include <jpeglib.h>
#include <png.h>
#include <qpdf/Buffer.hh>
#include <qpdf/Pl_Buffer.hh>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <tiffio.h>
#include <unistd.h>

#include "test_support.hpp"

namespace pdf_fixtures {

namespace {

// Every fixture failure surfaces as a std::runtime_error whose message starts with "fixture: ".
[[noreturn]] void die(const std::string& what) { throw std::runtime_error("fixture: " + what); }

// Each value is parsed as the default type Exiv2 gives its key. A value that type cannot read
// throws, for example text given for a numeric tag.
Exiv2::ExifData exif_data(const ExifTags& tags) {
    Exiv2::ExifData data;
    for (const auto& [key, value] : tags) {
        Exiv2::ExifKey k(key);
        auto v = Exiv2::Value::create(k.defaultTypeId());
        if (v->read(value) != 0) die("exif value " + key);
        data.add(k, v.get());
    }
    return data;
}

}  // namespace

// Encodes the image's RGB channels and drops alpha. grey keeps only the red channel.
std::string jpeg_of(const RgbaImage& image, int quality, bool grey) {
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates out and grows it as needed. size holds the final length once
    // compression finishes.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = image.width;
    c.image_height = image.height;
    c.input_components = grey ? 1 : 3;
    c.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so the colour space must be set before this call.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    jpeg_start_compress(&c, TRUE);
    // One row buffer, with 1 or 3 bytes per pixel, is refilled for each scanline from the 4-byte
    // RGBA source.
    std::vector<unsigned char> row(static_cast<size_t>(image.width) * c.input_components);
    while (c.next_scanline < image.height) {
        // Row y of the source starts y * width * 4 bytes into the data.
        const uint8_t* src = image.data.data() + static_cast<size_t>(c.next_scanline) * image.width * 4;
        for (uint32_t x = 0; x < image.width; ++x) {
            if (grey) row[x] = src[x * 4];
            else std::memcpy(&row[x * 3], src + x * 4, 3);
        }
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::string bytes(reinterpret_cast<char*>(out), size);
    // The buffer from jpeg_mem_dest is allocated by libjpeg with malloc, so it is released with
    // free.
    free(out);
    return bytes;
}

// Draws a fixed diagonal gradient: channel k of pixel (x, y) is (7x + 3y + 60k) mod 256, so pixel
// (1, 2) is 13, 73, 133. components 1 gives greyscale, and any other value gives RGB.
std::string make_jpeg(uint32_t width, uint32_t height, int components) {
    RgbaImage img;
    img.width = width;
    img.height = height;
    img.data.resize(static_cast<size_t>(width) * height * 4);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x) {
            uint8_t* p = &img.data[(static_cast<size_t>(y) * width + x) * 4];
            for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>((x * 7 + y * 3 + k * 60) & 255);
            p[3] = 255;
        }
    return jpeg_of(img, 85, components == 1);
}

// Deflates the bytes through qpdf's Flate pipeline into the zlib form that /FlateDecode expects.
// finish flushes the compressor into buf.
std::string flate(const std::string& data) {
    Pl_Buffer buf("fixture");
    Pl_Flate f("fixture flate", &buf, Pl_Flate::a_deflate);
    f.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    f.finish();
    auto b = buf.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// Opens the JPEG from memory, replaces all of its Exif with tags, and rewrites it in Exiv2's
// in-memory io.
std::string jpeg_with_exif(const std::string& jpeg, const ExifTags& tags) {
    auto image = Exiv2::ImageFactory::open(reinterpret_cast<const Exiv2::byte*>(jpeg.data()),
                                           static_cast<long>(jpeg.size()));
    image->setExifData(exif_data(tags));
    image->writeMetadata();
    Exiv2::BasicIo& io = image->io();
    // Reopening the io and seeking to 0 makes the read return the rewritten file from its first
    // byte.
    io.open();
    io.seek(0, Exiv2::BasicIo::beg);
    Exiv2::DataBuf buf = io.read(static_cast<long>(io.size()));
    io.close();
    return std::string(reinterpret_cast<const char*>(buf.pData_), static_cast<size_t>(buf.size_));
}

namespace {
// libpng write callback that appends each chunk to the std::string passed as the io pointer.
void png_append(png_structp png, png_bytep data, png_size_t len) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}
// Output goes to a string, so flushing has nothing to do.
void png_noflush(png_structp) {}
}  // namespace

std::string png_with_exif(uint32_t width, uint32_t height, int colour_type, int bit_depth, const ExifTags& tags) {
    Exiv2::Blob blob;
    // Empty tags produce no eXIf chunk at all, rather than an empty one.
    if (!tags.empty()) Exiv2::ExifParser::encode(blob, nullptr, 0, Exiv2::littleEndian, exif_data(tags));
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::string out;
    // libpng reports errors by longjmp back to this point, where they become an exception.
    if (setjmp(png_jmpbuf(png))) die("png writer");
    png_set_write_fn(png, &out, png_append, png_noflush);
    png_set_IHDR(png, info, width, height, bit_depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // A two-entry palette of black and white, used only for palette images. Index 1 is white.
    png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
    if (colour_type == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 2);
    if (!blob.empty()) png_set_eXIf_1(png, info, static_cast<png_uint_32>(blob.size()), blob.data());
    png_write_info(png, info);
    int channels = 1;
    if (colour_type == PNG_COLOR_TYPE_RGB) channels = 3;
    if (colour_type == PNG_COLOR_TYPE_RGB_ALPHA) channels = 4;
    if (colour_type == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
    // Bits are rounded up to whole bytes. For example, a greyscale row of width 10 at 1 bit gives
    // (10 + 7) / 8 = 2 bytes.
    const size_t row_bytes = (static_cast<size_t>(width) * channels * bit_depth + 7) / 8;
    // Every row is the same fill: 0x01 for palette images and 0x40 for all others.
    std::vector<png_byte> row(row_bytes, colour_type == PNG_COLOR_TYPE_PALETTE ? 0x01 : 0x40);
    for (uint32_t y = 0; y < height; ++y) png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Writes a TIFF with libtiff to a temporary file and returns its bytes. The file holds a main
// image with descriptive tags, then an 8 by 8 reduced-image directory, then more_pages further 4
// by 4 reduced-image directories.
std::string tiff_with_thumbnail(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits,
                                const std::string& description, int more_pages) {
    test_support::TempDir dir;
    const auto path = dir / "fixture.tif";
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) die("tiff open");
    // Each call sets the tags of the current directory, writes its rows, and closes it with
    // TIFFWriteDirectory, so the next call starts a new directory.
    auto write_ifd = [&](uint32_t w, uint32_t h, bool thumb) {
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
        // Three or more samples are written as RGB, and one or two as greyscale.
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 16u);
        // The second or fourth sample is declared as unassociated alpha, which covers grey plus
        // alpha and RGBA.
        if (samples == 2 || samples == 4) {
            uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        if (thumb) {
            TIFFSetField(t, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE);
        } else {
            TIFFSetField(t, TIFFTAG_ARTIST, "Ada Examiner");
            TIFFSetField(t, TIFFTAG_MAKE, "Torvanel Scanner");
            TIFFSetField(t, TIFFTAG_MODEL, "TS-1");
            TIFFSetField(t, TIFFTAG_XRESOLUTION, 72.0f);
            TIFFSetField(t, TIFFTAG_YRESOLUTION, 72.0f);
            TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        }
        // Row size is width times samples times bits, divided by 8. For example, width 8 with 3
        // samples of 8 bits gives 24 bytes.
        const size_t row_bytes = static_cast<size_t>(w) * samples * bits / 8;
        std::vector<uint8_t> row(row_bytes);
        for (uint32_t y = 0; y < h; ++y) {
            // Byte i of row y is (3i + y) mod 256, so the rows differ from one another.
            for (size_t i = 0; i < row_bytes; ++i) row[i] = static_cast<uint8_t>(i * 3 + y);
            if (TIFFWriteScanline(t, row.data(), y, 0) < 0) die("tiff row");
        }
        if (!TIFFWriteDirectory(t)) die("tiff directory");
    };
    write_ifd(width, height, false);
    write_ifd(8, 8, true);
    for (int i = 0; i < more_pages; ++i) write_ifd(4, 4, true);
    TIFFClose(t);
    // TIFFClose flushes the file before it is read back.
    return test_support::read_file(path);
}

// ---- PDFs ----

Builder::Builder() : qpdf_(std::make_unique<QPDF>()) {
    qpdf_->emptyPDF();
    // Turns off qpdf's warning output for this document.
    qpdf_->setSuppressWarnings(true);
}

// Each page starts with an empty XObject dictionary and an empty content stream, so draw and
// image_only_pdf can fill them in place.
QPDFObjectHandle Builder::add_page() {
    auto page = qpdf_->makeIndirectObject(
        QPDFObjectHandle::parse("<< /Type /Page /MediaBox [0 0 612 792] /Resources << /XObject << >> >> >>"));
    page.replaceKey("/Contents", QPDFObjectHandle::newStream(qpdf_.get(), ""));
    qpdf_->addPage(page, false);
    return page;
}

// Stores the bytes as given and records filter and decode_parms in the dictionary, so stored must
// already be encoded for that filter, for example JPEG bytes with /DCTDecode.
QPDFObjectHandle Builder::image(const std::string& stored, QPDFObjectHandle filter, uint32_t width,
                                uint32_t height, const char* colour_space, int bits, QPDFObjectHandle decode_parms) {
    auto s = QPDFObjectHandle::newStream(qpdf_.get());
    s.replaceStreamData(stored, filter, decode_parms);
    auto d = s.getDict();
    d.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    d.replaceKey("/Subtype", QPDFObjectHandle::newName("/Image"));
    d.replaceKey("/Width", QPDFObjectHandle::newInteger(width));
    d.replaceKey("/Height", QPDFObjectHandle::newInteger(height));
    d.replaceKey("/ColorSpace", QPDFObjectHandle::newName(colour_space));
    d.replaceKey("/BitsPerComponent", QPDFObjectHandle::newInteger(bits));
    return s;
}

// Wraps an image in a page-sized form XObject that draws it as /Im0, scaled to 100 by 100 points
// at the origin.
QPDFObjectHandle Builder::form(QPDFObjectHandle inner) {
    auto s = QPDFObjectHandle::newStream(qpdf_.get(), "q 100 0 0 100 0 0 cm /Im0 Do Q\n");
    auto d = s.getDict();
    d.replaceKey("/Type", QPDFObjectHandle::newName("/XObject"));
    d.replaceKey("/Subtype", QPDFObjectHandle::newName("/Form"));
    d.replaceKey("/BBox", QPDFObjectHandle::parse("[0 0 612 792]"));
    auto xo = QPDFObjectHandle::newDictionary();
    xo.replaceKey("/Im0", inner);
    auto res = QPDFObjectHandle::newDictionary();
    res.replaceKey("/XObject", xo);
    d.replaceKey("/Resources", res);
    return s;
}

// Registers the XObject under name and appends a draw of it, 100 points square at (50, 50), to the
// existing content. The page needs /Resources /XObject, as add_page provides, because getKey does
// not create missing keys.
void Builder::draw(QPDFObjectHandle page, const std::string& name, QPDFObjectHandle xobject) {
    page.getKey("/Resources").getKey("/XObject").replaceKey("/" + name, xobject);
    auto contents = page.getKey("/Contents");
    // The raw data is read because add_page's contents carry no filter, and the rewritten stream
    // is stored with no filter either.
    auto old = contents.getRawStreamData();
    std::string text(reinterpret_cast<const char*>(old->getBuffer()), old->getSize());
    text += "q 100 0 0 100 50 50 cm /" + name + " Do Q\n";
    contents.replaceStreamData(text, QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
}

// flate_tagged only labels the stream /FlateDecode, so the bytes must already be compressed, for
// example by flate, to decode.
QPDFObjectHandle Builder::embedded_file(const std::string& stored, bool flate_tagged) {
    auto s = QPDFObjectHandle::newStream(qpdf_.get());
    s.replaceStreamData(stored,
                        flate_tagged ? QPDFObjectHandle::newName("/FlateDecode") : QPDFObjectHandle::newNull(),
                        QPDFObjectHandle::newNull());
    s.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/EmbeddedFile"));
    return s;
}

// Passing nullopt leaves out either name key, which gives specs with only /UF, only /F, or
// neither.
QPDFObjectHandle Builder::filespec(std::optional<QPDFObjectHandle> uf, std::optional<QPDFObjectHandle> f,
                                   QPDFObjectHandle file) {
    auto spec = QPDFObjectHandle::newDictionary();
    spec.replaceKey("/Type", QPDFObjectHandle::newName("/Filespec"));
    if (uf) spec.replaceKey("/UF", *uf);
    if (f) spec.replaceKey("/F", *f);
    auto ef = QPDFObjectHandle::newDictionary();
    ef.replaceKey("/F", file);
    spec.replaceKey("/EF", ef);
    return qpdf_->makeIndirectObject(spec);
}

// Replaces the whole /Names dictionary of the catalog, so any other name trees in it are dropped.
void Builder::set_embedded_files(QPDFObjectHandle tree) {
    auto names = QPDFObjectHandle::newDictionary();
    names.replaceKey("/EmbeddedFiles", tree);
    qpdf_->getRoot().replaceKey("/Names", names);
}

// Creates an empty indirect Info dictionary when the trailer has none or holds a non-dictionary
// there, and returns it for callers to fill.
QPDFObjectHandle Builder::info() {
    auto trailer = qpdf_->getTrailer();
    if (!trailer.getKey("/Info").isDictionary())
        trailer.replaceKey("/Info", qpdf_->makeIndirectObject(QPDFObjectHandle::newDictionary()));
    return trailer.getKey("/Info");
}

// With compressed, the packet is deflated and tagged /FlateDecode. Otherwise it is stored plain.
void Builder::set_xmp(const std::string& packet, bool compressed) {
    auto s = QPDFObjectHandle::newStream(qpdf_.get());
    s.replaceStreamData(compressed ? flate(packet) : packet,
                        compressed ? QPDFObjectHandle::newName("/FlateDecode") : QPDFObjectHandle::newNull(),
                        QPDFObjectHandle::newNull());
    s.getDict().replaceKey("/Type", QPDFObjectHandle::newName("/Metadata"));
    s.getDict().replaceKey("/Subtype", QPDFObjectHandle::newName("/XML"));
    qpdf_->getRoot().replaceKey("/Metadata", s);
}

std::string Builder::write(const WriteOptions& options) {
    QPDFWriter w(*qpdf_);
    w.setOutputMemory();
    // Preserve mode with no decode level keeps every stream's bytes and filters exactly as they
    // were built.
    w.setStreamDataMode(qpdf_s_preserve);
    w.setDecodeLevel(qpdf_dl_none);
    w.setStaticID(true);
    if (options.linearize) w.setLinearization(true);
    // Encryption is on only when an owner password is set, and a missing user password becomes
    // empty. Extraction and other modification are denied, the other permissions are allowed, and
    // metadata is encrypted.
    if (options.owner_password)
        w.setR6EncryptionParameters(options.user_password.value_or("").c_str(), options.owner_password->c_str(), true,
                                    false, true, true, true, false, qpdf_r3p_full, true);
    w.write();
    auto b = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(b->getBuffer()), b->getSize());
}

// Builds a PDF text string: the FE FF byte order mark, then each UTF-16 unit with its high byte
// first. u"A" gives FE FF 00 41.
std::string utf16be(const std::u16string& s) {
    std::string out = "\xfe\xff";
    for (char16_t u : s) {
        out += static_cast<char>(u >> 8);
        out += static_cast<char>(u & 0xff);
    }
    return out;
}

// Numbers the objects from 1 in order and records each one's byte offset for the xref table.
// trailer supplies the entries after /Size, such as /Root 1 0 R.
std::string raw_pdf(const std::vector<std::string>& objects, const std::string& trailer) {
    // The second line is a comment of high-bit bytes, the usual sign that the file holds binary
    // data.
    std::string s = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(s.size());
        s += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = s.size();
    // Entry 0 heads the free list and is included in the count, so three objects give "0 4".
    s += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t off : offsets) {
        char line[32];
        // Each xref entry is exactly 20 bytes: a 10-digit offset, a space, a 5-digit generation, a
        // space, n, a space and a newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        s += line;
    }
    // startxref holds the byte offset where the xref keyword begins.
    s += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " " + trailer + " >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
    return s;
}

// Each ScanPage becomes one page whose MediaBox is its size in points, with content that scales
// its JPEG to fill the page.
std::string image_only_pdf(const std::vector<ScanPage>& pages) {
    Builder b;
    for (const auto& p : pages) {
        auto page = b.add_page();
        page.replaceKey("/MediaBox", QPDFObjectHandle::parse(
                                         "[0 0 " + std::to_string(p.width_pt) + " " + std::to_string(p.height_pt) + "]"));
        auto img = b.image(p.jpeg, QPDFObjectHandle::newName("/DCTDecode"), p.width, p.height,
                           p.grey ? "/DeviceGray" : "/DeviceRGB");
        page.getKey("/Resources").getKey("/XObject").replaceKey("/Im0", img);
        page.getKey("/Contents")
            .replaceStreamData("q " + std::to_string(p.width_pt) + " 0 0 " + std::to_string(p.height_pt) +
                                   " 0 0 cm /Im0 Do Q\n",
                               QPDFObjectHandle::newNull(), QPDFObjectHandle::newNull());
    }
    return b.write();
}

// Every page draws a 16 by 16 JPEG through a separate image object carrying the same bytes. The
// document also gets one embedded file, notes.txt, named only by /F, and an Info title.
std::string scanned_document(uint32_t pages) {
    Builder b;
    const std::string jpeg = make_jpeg(16, 16);
    for (uint32_t i = 0; i < pages; ++i) {
        auto page = b.add_page();
        b.draw(page, "Im0", b.image(jpeg, QPDFObjectHandle::newName("/DCTDecode"), 16, 16));
    }
    // A single leaf node of the name tree, whose /Names array alternates key strings and
    // filespecs.
    auto leaf = QPDFObjectHandle::newDictionary();
    auto names = QPDFObjectHandle::newArray();
    names.appendItem(QPDFObjectHandle::newString("notes.txt"));
    names.appendItem(b.filespec(std::nullopt, QPDFObjectHandle::newString("notes.txt"), b.embedded_file("notes")));
    leaf.replaceKey("/Names", names);
    b.set_embedded_files(leaf);
    b.info().replaceKey("/Title", QPDFObjectHandle::newString("Scanned"));
    return b.write();
}

namespace {

// cairo write callback that collects the PDF output in the std::string passed as closure.
cairo_status_t append_to(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A ToUnicode CMap without the bfchar entries that map to one of `unmapped`.
std::string without_mappings(const std::string& cmap, const std::u32string& unmapped) {
    // Only bfchar blocks are rewritten, so a map that uses bfrange sections is rejected.
    if (cmap.find("beginbfrange") != std::string::npos) die("ToUnicode with ranges");
    std::istringstream in(cmap);
    std::vector<std::string> lines, block;
    bool in_block = false;
    // Lines outside bfchar blocks are copied as they are. Each block is collected and written
    // again with a new count, or dropped entirely when none of its entries remain.
    for (std::string line; std::getline(in, line);) {
        // ends_with is used because the entry count comes before the keyword on the same line.
        if (line.ends_with("beginbfchar")) {
            in_block = true;
            block.clear();
            continue;
        }
        if (in_block && line == "endbfchar") {
            in_block = false;
            if (block.empty()) continue;
            // The count must be rewritten because entries may have been removed. For example, a
            // block of 5 with 2 removed becomes "3 beginbfchar".
            lines.push_back(std::to_string(block.size()) + " beginbfchar");
            lines.insert(lines.end(), block.begin(), block.end());
            lines.push_back(line);
            continue;
        }
        if (!in_block) {
            lines.push_back(line);
            continue;
        }
        // "<cid> <utf16be>": one BMP character each here.
        const auto open = line.rfind('<'), close = line.rfind('>');
        // The destination must be exactly four hex digits, so the last '<' sits five characters
        // before the last '>'.
        if (open == std::string::npos || close != open + 5) die("ToUnicode entry " + line);
        // For example, "<0003> <0041>" gives U+0041, and the entry is kept unless that character
        // is in unmapped.
        const char32_t to = static_cast<char32_t>(std::stoul(line.substr(open + 1, 4), nullptr, 16));
        if (unmapped.find(to) == std::u32string::npos) block.push_back(line);
    }
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

// Draws the lines with cairo on an A4-sized page, then strips from every Type 0 font's ToUnicode
// the entries for characters in unmapped, so those characters lose their text mapping. The call
// fails if cairo wrote no Type 0 font.
std::string cid_font_pdf(const std::vector<std::string>& lines, const std::u32string& unmapped) {
    std::string drawn;
    cairo_surface_t* surface = cairo_pdf_surface_create_for_stream(append_to, &drawn, 595, 842);
    cairo_t* cr = cairo_create(surface);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 14);
    for (size_t i = 0; i < lines.size(); ++i) {
        // Baselines start 80 points from the top and step down 22 points per line, since cairo's y
        // axis runs downward.
        cairo_move_to(cr, 60, 80 + 22.0 * static_cast<double>(i));
        cairo_show_text(cr, lines[i].c_str());
    }
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);

    QPDF q;
    q.processMemoryFile("cairo", drawn.data(), drawn.size());
    size_t cid_fonts = 0;
    for (auto& page : QPDFPageDocumentHelper(q).getAllPages()) {
        // Only fonts in each page's own resources are visited, as resource-name and font pairs
        // from ditems.
        for (auto& [name, font] : page.getObjectHandle().getKey("/Resources").getKey("/Font").ditems()) {
            if (!font.getKey("/Subtype").isNameAndEquals("/Type0")) continue;
            ++cid_fonts;
            auto to_unicode = font.getKey("/ToUnicode");
            if (!to_unicode.isStream()) die("CID font without ToUnicode");
            // qpdf_dl_generalized removes the stream's filters so the CMap is plain text. The
            // replacement is stored with no filter.
            const auto data = to_unicode.getStreamData(qpdf_dl_generalized);
            const std::string cmap(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
            to_unicode.replaceStreamData(without_mappings(cmap, unmapped), QPDFObjectHandle::newNull(),
                                         QPDFObjectHandle::newNull());
        }
    }
    if (cid_fonts == 0) die("cairo wrote no CID font");
    QPDFWriter w(q);
    w.setOutputMemory();
    // A static ID keeps the trailer ID the same from run to run.
    w.setStaticID(true);
    w.write();
    auto buf = w.getBufferSharedPointer();
    return std::string(reinterpret_cast<const char*>(buf->getBuffer()), buf->getSize());
}

}  // namespace pdf_fixtures
