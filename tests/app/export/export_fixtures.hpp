#pragma once
// Sources for the export tests with results of the real engine: a two-page
// PDF rendered by PDFium, a text image, a page without any text, and the
// objects embedded in a scanned-document PDF.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/core/embedded.hpp"
#include "app/core/evidence.hpp"
#include "app/core/metadata.hpp"
#include "app/core/pdf_render.hpp"
#include "app/core/tables.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "app/export/writers.hpp"
#include "pdf_builder.hpp"
#include "pdf_fixtures.hpp"
#include "test_support.hpp"

namespace export_fixtures {

namespace fs = std::filesystem;
using view_export::SourceFile;

inline const OcrEngine& engine() {
    static const auto found = tesseract_subprocess::discover();
    if (!found) throw std::runtime_error("no tesseract");
    return *found->engine;
}

inline OcrPageResult recognise(const RgbaImage& img) {
    RecognizeOptions o;
    o.languages = {"eng"};
    auto r = engine().recognize(img, o);
    if (!r) throw std::runtime_error(r.error().full());
    // As the intake of a page records it.
    r->recognised_with = RecognisedWith{"eng", o.dpi};
    return std::move(*r);
}

// A source as the document workspace would give it: the file opened as
// evidence with its digest, metadata and page results.
inline SourceFile source_of(const PdfiumHandle& pdfium, const fs::path& p, std::vector<OcrPageResult> pages,
                            uint32_t page_count) {
    auto ev = VerifiedEvidence::open(p);
    if (!ev) throw std::runtime_error(ev.error().full());
    SourceFile s;
    s.path = p;
    s.sha256 = ev->sha256_hex;
    s.size_bytes = ev->size_bytes;
    s.page_count = page_count;
    s.metadata = metadata::extract(pdfium, ev->bytes, ev->kind);
    s.pages = std::move(pages);
    return s;
}

// Lines of the two PDF pages; wide gaps make the engine see table columns.
inline const std::vector<std::string> kPage1 = {"Invoice 4471 Harbour Freight", "Item    Qty    Price",
                                                "Bolts    40    12.50", "Nuts    90    7.25", "Washers    25    3.10"};
inline const std::vector<std::string> kPage2 = {"Second page of evidence", "Delivered to Quay Seven"};

struct Recognised {
    test_support::TempDir dir;
    fs::path pdf, png, scan;
    SourceFile document;  // the PDF with tables and embedded objects
    SourceFile image;     // the PNG
    OcrPageResult blank;  // a page without lines

    // Batch sources: files with results only, nothing embedded.
    std::vector<SourceFile> batch() const {
        SourceFile a = document;
        a.embedded.clear();
        a.tables.clear();
        return {a, image};
    }
};

inline std::unique_ptr<Recognised> make_recognised() {
    auto r = std::make_unique<Recognised>();
    r->pdf = r->dir / "case-17 scan.pdf";
    std::vector<pdf_builder::Page> pages;
    for (const auto* lines : {&kPage1, &kPage2}) {
        pdf_builder::Page p = pdf_builder::us_letter();
        double y = 700;
        for (const auto& l : *lines) {
            p.texts.push_back({l, 72, y, 20});
            y -= 40;
        }
        pages.push_back(p);
    }
    pdf_builder::Builder b;
    for (const auto& p : pages) b.add_page(p);
    b.qpdf().getTrailer().replaceKey("/Info", b.qpdf().makeIndirectObject(QPDFObjectHandle::parse(
                                                  "<< /Title (Harbour invoice) /Author (Clerk Ode) >>")));
    test_support::write_file(r->pdf, b.write());

    auto pdfium = pdf_render::init_pdfium();
    if (!pdfium) throw std::runtime_error(pdfium.error().full());
    const std::string bytes = test_support::read_file(r->pdf);
    std::vector<OcrPageResult> results;
    for (uint16_t i = 0; i < 2; ++i) {
        auto img = pdf_render::render_page_to_rgba(**pdfium, pdf_builder::bytes(bytes), i, 100);
        if (!img) throw std::runtime_error(img.error().full());
        results.push_back(recognise(*img));
    }
    r->document = source_of(**pdfium, r->pdf, results, 2);
    for (uint32_t i = 0; i < r->document.pages.size(); ++i) {
        auto t = tables::detect_from_lines(i, r->document.pages[i].lines);
        r->document.tables.insert(r->document.tables.end(), t.begin(), t.end());
    }

    r->scan = r->dir / "scan.pdf";
    const std::string scan = pdf_fixtures::scanned_document(1);
    test_support::write_file(r->scan, scan);
    const auto objects = embedded::extract_from_pdf(**pdfium, pdf_builder::bytes(scan));
    r->png = r->dir / "receipt.png";
    const RgbaImage text = test_support::render_text(640, 110, {{"Receipt total 88.40", 20, 70, 40}});
    test_support::write_png(text, r->png);
    const OcrPageResult image_result = recognise(text);
    for (const auto& o : objects)
        r->document.embedded.push_back({o, o.kind == EmbeddedKind::Image ? std::optional(image_result) : std::nullopt});

    r->image = source_of(**pdfium, r->png, {image_result}, 1);
    r->blank = recognise(test_support::render_text(200, 100, {}));
    return r;
}

// One recognition per test program.
inline const Recognised& recognised() {
    static const std::unique_ptr<Recognised> r = make_recognised();
    return *r;
}

// Joins the texts of a result's lines.
inline std::string all_text(const OcrPageResult& r) {
    std::string out;
    for (const auto& l : r.lines) out += l.text + "\n";
    return out;
}

}  // namespace export_fixtures
