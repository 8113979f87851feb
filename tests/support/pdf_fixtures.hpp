#pragma once
// Fixture files for the metadata and embedded-object tests: PDFs with image
// XObjects, form XObjects, attachments, information dictionaries and XMP,
// built through qpdf; raw PDFs with hand-laid objects and a computed xref
// table for structures qpdf will not write; JPEG, TIFF and PNG files with
// known EXIF tags.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/engine.hpp"

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace pdf_fixtures {

// ---- images ----

// A real baseline JPEG (libjpeg) of a colour gradient; `components` 1 or 3.
std::string make_jpeg(uint32_t width, uint32_t height, int components = 3);
// A baseline JPEG (libjpeg) of an RGBA image: RGB, or grey when `grey`.
std::string jpeg_of(const RgbaImage& image, int quality = 90, bool grey = false);
// zlib-compressed bytes (qpdf's Flate pipeline).
std::string flate(const std::string& data);

// EXIF entries by Exiv2 key ("Exif.Image.Make") and value text as Exiv2 reads it.
using ExifTags = std::map<std::string, std::string>;
// The JPEG with `tags` written into its APP1 segment by Exiv2.
std::string jpeg_with_exif(const std::string& jpeg, const ExifTags& tags);
// A PNG (libpng) whose eXIf chunk holds `tags` as a TIFF structure made by Exiv2.
// `colour_type` and `bit_depth` are libpng's.
std::string png_with_exif(uint32_t width, uint32_t height, int colour_type, int bit_depth, const ExifTags& tags);
// A TIFF (libtiff) of two IFDs: the image with Artist, Make, Model, 72 dpi and
// `description`, then an 8 x 8 reduced-resolution thumbnail; `more_pages`
// further 4 x 4 IFDs follow.
std::string tiff_with_thumbnail(uint32_t width, uint32_t height, uint16_t samples, uint16_t bits,
                                const std::string& description, int more_pages = 0);

// ---- PDFs through qpdf ----

struct WriteOptions {
    bool linearize = false;
    std::optional<std::string> user_password;   // set with owner_password: AES-256
    std::optional<std::string> owner_password;
};

class Builder {
public:
    Builder();
    QPDF& qpdf() { return *qpdf_; }

    // Appends a US-letter page with its own Resources << /XObject << >> >>.
    QPDFObjectHandle add_page();
    // An image XObject stream with the stored bytes and filter given (a name,
    // an array or null), 8 bits per component.
    QPDFObjectHandle image(const std::string& stored, QPDFObjectHandle filter, uint32_t width, uint32_t height,
                           const char* colour_space = "/DeviceRGB", int bits = 8,
                           QPDFObjectHandle decode_parms = QPDFObjectHandle::newNull());
    // A form XObject that draws `inner` as /Im0.
    QPDFObjectHandle form(QPDFObjectHandle inner);
    // Puts `xobject` into the page's XObject dictionary under `name` and draws it.
    void draw(QPDFObjectHandle page, const std::string& name, QPDFObjectHandle xobject);

    // An embedded file stream with `stored` bytes (optionally Flate-tagged).
    QPDFObjectHandle embedded_file(const std::string& stored, bool flate_tagged = false);
    // A filespec dictionary with the given UF and F entries and EF << /F file >>.
    QPDFObjectHandle filespec(std::optional<QPDFObjectHandle> uf, std::optional<QPDFObjectHandle> f,
                              QPDFObjectHandle file);
    // Root /Names /EmbeddedFiles = `tree`.
    void set_embedded_files(QPDFObjectHandle tree);
    // The trailer's Info dictionary (made indirect on first use).
    QPDFObjectHandle info();
    // Root /Metadata: an XMP stream, stored plain or Flate-compressed.
    void set_xmp(const std::string& packet, bool compressed);

    std::string write(const WriteOptions& options = {});

private:
    std::unique_ptr<QPDF> qpdf_;
};

// A PDF text string of UTF-16BE units behind FE FF.
std::string utf16be(const std::u16string& s);

// A PDF with `objects` as objects 1..n (bodies between "N 0 obj" and
// "endobj"), a correct xref table and `trailer` entries added to /Size.
std::string raw_pdf(const std::vector<std::string>& objects, const std::string& trailer);

// A scanned PDF without a text layer: one page per JPEG, the image filling
// a page of `width_pt` x `height_pt` points.
struct ScanPage {
    std::string jpeg;
    uint32_t width = 0;   // pixels
    uint32_t height = 0;
    bool grey = false;
    double width_pt = 612;
    double height_pt = 792;
};
std::string image_only_pdf(const std::vector<ScanPage>& pages);

// `pages` pages, each drawing its own 16 x 16 JPEG, with one attachment;
// the shape of a scanned document for the benchmarks.
std::string scanned_document(uint32_t pages);

// A page written by cairo in DejaVu Sans, 14 pt, one UTF-8 line of `lines`
// under the other. Letters outside Latin-1 (Greek, Cyrillic) are drawn
// from a CID-keyed font (Type0, Identity-H, an embedded TrueType subset);
// its ToUnicode map lacks the characters of `unmapped`, as a producer's
// incomplete map would.
std::string cid_font_pdf(const std::vector<std::string>& lines, const std::u32string& unmapped = {});

}  // namespace pdf_fixtures
