// What the renderer process answers is what PDFium gives in this process:
// the same pixels at 72, 150 and 300 dpi and in thumbnails, the same
// characters and boxes, and the same words and lines, on PDFs of different
// producers.

#include <cairo-pdf.h>
#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>

#include "app/core/pdf_render.hpp"
#include "app/core/pdf_text.hpp"
#include "app/renderer/pdfium_engine.hpp"
#include "pdf_builder.hpp"
#include "pdf_fixtures.hpp"
#include "test_support.hpp"

using pdf_builder::bytes;

namespace {

// The handle that pdf_render calls go through, shared across tests; each test compares what comes
// back through it with in_process().
const PdfiumHandle& pdfium() { return test_support::shared_pdfium(); }

// PDFium loaded into this test process: the in-process form.
const pdfium_engine::Library& in_process() {
    // Loaded once, on the first call, by the static initialiser; a failed load throws with the
    // loader's error text, so each test that needs the reference fails with that message.
    static const std::unique_ptr<pdfium_engine::Library> lib = [] {
        auto r = pdfium_engine::Library::load();
        if (!r) throw std::runtime_error(r.error());
        return std::move(*r);
    }();
    return *lib;
}

// Cairo's write callback: each chunk is appended to the std::string passed as closure, and success
// is always reported, so cairo never sees a write error.
cairo_status_t append(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// A PDF written by cairo: embedded font subsets, a curve, a gradient.
std::string cairo_pdf() {
    std::string out;
    cairo_surface_t* s = cairo_pdf_surface_create_for_stream(append, &out, 595, 842);
    cairo_t* cr = cairo_create(s);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 14);
    // Twelve baselines 22 points apart, from y 80 to 80 + 11 * 22 = 322, numbered 1 to 12 in the
    // text.
    for (int line = 0; line < 12; ++line) {
        cairo_move_to(cr, 60, 80 + line * 22);
        const std::string text = "Ledger line " + std::to_string(line + 1) + ": transfer of 1,250.00 received";
        cairo_show_text(cr, text.c_str());
    }
    cairo_pattern_t* g = cairo_pattern_create_linear(60, 400, 500, 600);
    cairo_pattern_add_color_stop_rgb(g, 0, 0.9, 0.2, 0.1);
    cairo_pattern_add_color_stop_rgb(g, 1, 0.1, 0.3, 0.9);
    cairo_set_source(cr, g);
    // An arc from 0 to 6.2832 radians, a little past 2π, closes the circle of radius 120 around
    // (280, 520), which is filled with the gradient from (60, 400) to (500, 600).
    cairo_arc(cr, 280, 520, 120, 0, 6.2832);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    // Order matters: the page is emitted, the context drops its reference to the surface, and
    // destroying the surface finishes the document, so out holds the whole PDF only after that.
    cairo_show_page(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return out;
}

// A qpdf-built page with the three standard fonts, an annotation and a form field.
std::string qpdf_pdf() {
    pdf_builder::Builder b;
    b.add_page(pdf_builder::us_letter({{"Statement of account", 72, 720, 18, pdf_builder::Font::helvetica},
                                       {"Period ending 31 March, balance carried", 72, 690, 11, pdf_builder::Font::times},
                                       {"REF-2024-0042  witness record", 72, 670, 10, pdf_builder::Font::courier}}));
    b.add_square_annotation(0, {100, 100, 80, 80, 0, 0.8, 0});
    b.add_text_field(0, "name", "Filled", {300, 100, 160, 40, 0, 0, 1});
    return b.write();
}

// A scanned page: a JPEG filling the page, no text layer.
std::string scan_pdf() {
    // Only an image on the page, so the in-process text reference gives no text layer for this
    // producer, and the renderer must give none either.
    const RgbaImage scan = test_support::read_jpeg(test_support::scans_dir() / "manual_gray300.jpg");
    return pdf_fixtures::image_only_pdf({{pdf_fixtures::jpeg_of(scan, 85, true), scan.width, scan.height, true}});
}

struct Producer {
    const char* name;
    std::string pdf;
};

// Built once for the whole run, so every test sees the same bytes; the name labels failure
// messages.
const std::vector<Producer>& producers() {
    static const std::vector<Producer> all = {{"qpdf", qpdf_pdf()}, {"cairo", cairo_pdf()}, {"scan", scan_pdf()}};
    return all;
}

}  // namespace

TEST(PdfIdentity, PixelsAreThoseOfPdfiumInThisProcess) {
    // Like the program (through GTK), this process has the system's FreeType,
    // which PDFium's glyph drawing takes over here.
    ASSERT_NE(test_support::read_file("/proc/self/maps").find("libfreetype.so"), std::string::npos);
    for (const auto& p : producers()) {
        for (const uint32_t dpi : {72u, 150u, 300u}) {
            auto ours = pdf_render::render_page_to_rgba(pdfium(), bytes(p.pdf), 0, dpi);
            ASSERT_TRUE(ours) << p.name << " " << dpi << ": " << ours.error().full();
            // The same page through PDFium in this process; false here, against true for the
            // thumbnail below, asks for a full page at this dpi.
            auto ref = pdfium_engine::render(in_process(), bytes(p.pdf), 0, false, dpi, 0, {});
            ASSERT_TRUE(ref) << p.name << " " << dpi;
            EXPECT_EQ(ours->width, ref->width) << p.name << " " << dpi;
            EXPECT_EQ(ours->height, ref->height) << p.name << " " << dpi;
            // Exact equality of the whole pixel buffer, with no tolerance: one differing byte,
            // such as from glyphs drawn by another FreeType, fails that producer at that dpi.
            EXPECT_TRUE(ours->data == ref->own) << p.name << " at " << dpi << " dpi: pixels differ";
        }
        auto thumb = pdf_render::render_thumbnail(pdfium(), bytes(p.pdf), 0, 120);
        ASSERT_TRUE(thumb) << p.name;
        auto ref = pdfium_engine::render(in_process(), bytes(p.pdf), 0, true, 0, 120, {});
        ASSERT_TRUE(ref);
        // Only the width is fixed by the request; the height follows from the page and must match
        // the reference.
        EXPECT_EQ(thumb->width, 120u);
        EXPECT_EQ(thumb->height, ref->height);
        EXPECT_TRUE(thumb->data == ref->own) << p.name << " thumbnail";
    }
}

TEST(PdfIdentity, TextLayerIsThatOfPdfiumInThisProcess) {
    size_t with_text = 0;
    for (const auto& p : producers()) {
        auto ref = pdfium_engine::text_chars(in_process(), bytes(p.pdf), 0);
        ASSERT_TRUE(ref) << p.name;
        for (const uint32_t dpi : {72u, 150u, 300u}) {
            auto ours = pdf_text::try_extract(pdfium(), bytes(p.pdf), 0, dpi);
            ASSERT_TRUE(ours) << p.name << ": " << ours.error().full();
            // No text layer in the reference, as for the scan: the renderer must report none too,
            // and there is nothing to group.
            if (!*ref) {
                EXPECT_FALSE(*ours) << p.name;
                continue;
            }
            // Words and lines from the characters PDFium gives here.
            std::vector<pdf_text::PageChar> chars;
            for (const auto& c : (*ref)->chars) {
                // The box stays empty unless kCharHasBox is set; kCharUnmapped becomes the
                // unmapped mark.
                pdf_text::PageChar ch{c.code, std::nullopt, (c.flags & pdfium_protocol::kCharUnmapped) != 0};
                if (c.flags & pdfium_protocol::kCharHasBox) ch.box = pdf_text::CharBoxPts{c.left, c.right, c.bottom, c.top};
                chars.push_back(ch);
            }
            // The expected layout is pdf_text's own grouping run on the reference characters at
            // the same dpi, so a mismatch points at the characters that crossed the channel, not
            // at the grouping.
            const auto lines = pdf_text::group_lines(pdf_text::collect_words(chars, (*ref)->page_height, dpi));
            ASSERT_TRUE(*ours) << p.name;
            const OcrPageResult& r = **ours;
            // Counts are asserted before the index loops so these cannot run past either list; the
            // word count below works the same way.
            ASSERT_EQ(r.lines.size(), lines.size()) << p.name;
            for (size_t i = 0; i < lines.size(); ++i) {
                EXPECT_EQ(r.lines[i].text, lines[i].text) << p.name;
                EXPECT_EQ(r.lines[i].bbox, lines[i].bbox) << p.name << " line " << i;
                EXPECT_EQ(r.lines[i].line_number, lines[i].line_number);
                ASSERT_EQ(r.lines[i].words.size(), lines[i].words.size());
                for (size_t w = 0; w < lines[i].words.size(); ++w) {
                    EXPECT_EQ(r.lines[i].words[w].text, lines[i].words[w].text);
                    EXPECT_EQ(r.lines[i].words[w].bbox, lines[i].words[w].bbox);
                }
            }
            ++with_text;
        }
        // The characters themselves, code and box, through the channel.
        pdfium_protocol::Request req;
        req.op = pdfium_protocol::Op::TextChars;
        auto raw = pdf_render::detail::request(pdfium(), bytes(p.pdf), req);
        ASSERT_TRUE(raw);
        // Compared only where there are reference characters; for the scan the raw request still
        // has to succeed.
        if (!*ref) continue;
        // The payload must be one TextHeader followed directly by one TextChar per reference
        // character; the records are then compared byte for byte, codes, flags and boxes alike.
        ASSERT_EQ(raw->payload.size(),
                  sizeof(pdfium_protocol::TextHeader) + (*ref)->chars.size() * sizeof(pdfium_protocol::TextChar));
        EXPECT_EQ(std::memcmp(raw->payload.data() + sizeof(pdfium_protocol::TextHeader), (*ref)->chars.data(),
                              (*ref)->chars.size() * sizeof(pdfium_protocol::TextChar)),
                  0)
            << p.name;
    }
    EXPECT_EQ(with_text, 6u);  // the qpdf and the cairo page at three resolutions
}
