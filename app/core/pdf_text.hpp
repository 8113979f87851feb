#pragma once
// A PDF page's own text layer, read through PDFium and shaped like an engine
// result: words with pixel boxes at a given dpi, lines in reading order.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "app/core/engine.hpp"
#include "base/error.hpp"
#include "app/core/pdf_render.hpp"

namespace pdf_text {

// The page's text as an OcrPageResult (engine "pdf-text-layer", confidence
// 100), or nothing when the page has no usable text layer: fewer than 8
// readable characters, no words, or more than half of its characters
// standing for no text (see `stands_for_no_text`; the debug log says so).
// Errors: "load pdf: {}", "get page {}: {}", "text layer of page {} too
// large: {}", "pdfium panicked extracting text from page {}".
Result<std::optional<OcrPageResult>> try_extract(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf,
                                                 uint16_t page_index, uint32_t dpi);

// The body of try_extract, without the failure guard: the characters come
// from the handle's renderer, words and lines are built here.
Result<std::optional<OcrPageResult>> extract_inner(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf,
                                                   uint16_t page_index, uint32_t dpi);

// One character as PDFium reports it: its code and, unless reading it failed,
// its box in page points.
struct CharBoxPts {
    double left = 0, right = 0, bottom = 0, top = 0;
};
struct PageChar {
    uint32_t code = 0;
    std::optional<CharBoxPts> box;
    // PDFium found no Unicode mapping for the glyph: `code` is then its
    // glyph code, which may well look like a letter.
    bool unmapped = false;
};

// Whether a character is Unicode's format character (category Cf: soft
// hyphen, zero-width and bidirectional controls, tags and the like).
bool is_format_char(uint32_t code);

// A character that stands for no text: one PDFium could not map, the
// replacement character, a private-use code, a control character other than
// PDFium's line-end hyphen, a format character, or no scalar value at all.
bool stands_for_no_text(const PageChar& ch);

// Words from the characters in order, boxes in pixels at `dpi` with y running
// down from the top of a page `page_height` points high.
std::vector<TextWord> collect_words(std::span<const PageChar> chars, float page_height, uint32_t dpi);

// Vertical distance within which two words share a line: half the median
// non-zero word height, at least 4; 8 when no word has a height.
uint32_t line_tolerance(std::span<const TextWord> words);

// Words sorted into reading order and grouped into numbered lines.
std::vector<TextLine> group_lines(std::vector<TextWord> words);

}  // namespace pdf_text
