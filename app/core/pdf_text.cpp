/*
 * Turns a PDF page's own text layer into the same OcrPageResult that recognition fills, or reports
 * that the layer is not worth using. try_extract asks the renderer for the page's characters with
 * a TextChars request and unpacks the reply into PageChar values. It rejects layers where more
 * than half of the non-space characters stand for no text, or where fewer than eight are readable.
 * collect_words cuts the characters into words with pixel boxes at the requested dpi, and
 * group_lines sorts those words into lines by vertical centre and left edge. An empty optional
 * tells the caller to recognise the page instead; an error means the request or its answer failed.
 */
#include "app/core/pdf_text.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <limits>

#include <fmt/format.h>

#include "base/dbg_log.hpp"
#include "base/text_util.hpp"

namespace pdf_text {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// A Unicode scalar value: at most U+10FFFF and not a surrogate; collect_words drops anything else
// and stands_for_no_text counts it as no text.
bool is_scalar(uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// PDFium's code for a hyphen that it found at the end of a line.
constexpr uint32_t kLineEndHyphen = 0x02;

// A Unicode control character (general category Cc).
bool is_control(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Tab through carriage return are also control characters, so callers that test is_control must
// test this as well to keep them.
bool is_white_space(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Unicode 15.0's format characters (general category Cf), as ranges.
struct Range {
    uint32_t first, last;
};
// Sorted and non-overlapping, which the binary search in is_format_char relies on.
constexpr Range kFormatChars[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

}  // namespace

bool is_format_char(uint32_t c) {
    const Range* end = std::end(kFormatChars);
    // Finds the first range whose last is at least c, then checks that it starts at or below c:
    // for U+200D that is {0x200B, 0x200F}, a match; for U+2010 it is {0x202A, 0x202E}, which
    // starts above it, so no match.
    const Range* r = std::lower_bound(std::begin(kFormatChars), end, c,
                                      [](const Range& range, uint32_t v) { return range.last < v; });
    return r != end && r->first <= c;
}

bool stands_for_no_text(const PageChar& ch) {
    const uint32_t c = ch.code;
    // A glyph without a Unicode map, a surrogate or out-of-range code, or the replacement
    // character U+FFFD carries no known text.
    if (ch.unmapped || !is_scalar(c) || c == 0xFFFD) return true;
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;  // the planes above U+F0000 are private use
    if (is_format_char(c)) return true;
    // Any other control character counts as no text, except the line-end hyphen and white-space
    // controls such as tab and line feed.
    return c != kLineEndHyphen && is_control(c) && !is_white_space(c);
}

namespace {

// Characters that stand for text, the space among them; no control
// character counts but the line-end hyphen.
size_t readable_char_count(std::span<const PageChar> chars) {
    // Control characters are left out even when they are white space, so tab and line feed do not
    // count but U+0020 does.
    return static_cast<size_t>(std::count_if(chars.begin(), chars.end(), [](const PageChar& ch) {
        return (ch.code == kLineEndHyphen || !is_control(ch.code)) && !stands_for_no_text(ch);
    }));
}

// The characters that stand for no text, and all but white space, of a page.
struct Mapping {
    size_t unmapped = 0;
    size_t total = 0;
};
Mapping mapping_of(std::span<const PageChar> chars) {
    Mapping m;
    for (const PageChar& ch : chars) {
        // White space is left out of both counts, so a page is judged by its glyphs alone.
        if (is_scalar(ch.code) && is_white_space(ch.code)) continue;
        ++m.total;
        if (stands_for_no_text(ch)) ++m.unmapped;
    }
    return m;
}

// Negative and NaN become 0; rounded half away from zero; saturated.
uint32_t to_px(float v) {
    // The negated test also catches NaN, for which every comparison is false.
    if (!(v > 0.0f)) return 0;
    const float r = std::round(v);
    // 2^32 is exact as a float, so every rounded value at or above it saturates instead of
    // overflowing the cast.
    if (r >= 4294967296.0f) return kU32Max;
    return static_cast<uint32_t>(r);
}

// Rounded down; used both to order words and to decide whether two words share a line.
uint32_t centre(const Bbox& b) { return b.y + b.height / 2; }

// Keeps a merged width or height from wrapping below zero.
uint32_t sub_or_zero(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// Grows one span to cover each added span; start kU32Max with extent 0 marks an empty axis, so the
// first add takes its span as is.
struct Axis {
    uint32_t start = kU32Max;
    uint32_t extent = 0;
    void add(uint32_t s, uint32_t e) {
        // Ends are computed in 64 bits and the extent clamped to uint32: add(10,5) then add(3,4)
        // gives start 3, end max(15,7) = 15, extent 12.
        const int64_t word_end = int64_t{s} + e;
        const uint32_t new_start = start == kU32Max ? s : std::min(start, s);
        const int64_t end = extent == 0 ? word_end : std::max(int64_t{start} + extent, word_end);
        const int64_t ext = end - new_start;
        start = new_start;
        extent = ext > 0 ? static_cast<uint32_t>(std::min<int64_t>(ext, kU32Max)) : 0;
    }
};

}  // namespace

// Scales points by dpi / 72 and flips y to count down from the page top: at 144 dpi on a 792-point
// page, a character spanning 10–16 across and 700–712 up becomes x 20, y 160, width 12, height 24.
std::vector<TextWord> collect_words(std::span<const PageChar> chars, float page_height, uint32_t dpi) {
    const float s = static_cast<float>(dpi) / 72.0f;
    std::vector<TextWord> words;
    std::string text;
    Bbox box;  // meaningful once `text` is not empty
    auto end_word = [&] {
        if (text.empty()) return;
        // Every word from the text layer gets confidence 100; resetting the box lets the next word
        // start from its first character's box.
        words.push_back(TextWord{std::move(text), box, 100.0f});
        text.clear();
        box = Bbox{};
    };
    for (const PageChar& ch : chars) {
        // An invalid code is dropped without ending the current word.
        if (!is_scalar(ch.code)) continue;
        // A character with no box cannot be placed, so it ends the word.
        if (!ch.box) {
            end_word();
            continue;
        }
        const float left = static_cast<float>(std::min(ch.box->left, ch.box->right));
        const float right = static_cast<float>(std::max(ch.box->left, ch.box->right));
        const float bottom = static_cast<float>(std::min(ch.box->bottom, ch.box->top));
        const float top = static_cast<float>(std::max(ch.box->bottom, ch.box->top));
        const Bbox cb{to_px(left * s), to_px((page_height - top) * s), to_px((right - left) * s),
                      to_px((top - bottom) * s)};
        if (is_white_space(ch.code)) {
            end_word();
            continue;
        }
        // A line-end hyphen is the "-" the page shows, and ends its word.
        const bool hyphen = ch.code == kLineEndHyphen;
        // The word's box is the union of its characters' boxes.
        if (text.empty()) {
            box = cb;
        } else {
            const uint32_t x = std::min(box.x, cb.x);
            const uint32_t y = std::min(box.y, cb.y);
            const uint32_t r = std::max(box.x + box.width, cb.x + cb.width);
            const uint32_t b = std::max(box.y + box.height, cb.y + cb.height);
            box = Bbox{x, y, sub_or_zero(r, x), sub_or_zero(b, y)};
        }
        // The hyphen's control code is written as a visible '-'; other codes are appended as
        // UTF-8.
        text_util::append_utf8(text, hyphen ? '-' : ch.code);
        if (hyphen) end_word();
    }
    end_word();
    return words;
}

uint32_t line_tolerance(std::span<const TextWord> words) {
    std::vector<uint32_t> heights;
    for (const auto& w : words) {
        if (w.bbox.height != 0) heights.push_back(w.bbox.height);
    }
    if (heights.empty()) return 8;
    std::sort(heights.begin(), heights.end());
    // Half the median nonzero word height, at least 4: heights {10, 20, 30} give 10, a single
    // height 6 gives 4; 8 when no word has height.
    return std::max<uint32_t>(heights[heights.size() / 2] / 2, 4);
}

std::vector<TextLine> group_lines(std::vector<TextWord> words) {
    // A stable sort keeps PDFium's order among words with the same centre and left edge.
    std::stable_sort(words.begin(), words.end(), [](const TextWord& a, const TextWord& b) {
        const uint32_t ca = centre(a.bbox), cb = centre(b.bbox);
        if (ca != cb) return ca < cb;
        return a.bbox.x < b.bbox.x;
    });
    const uint32_t tol = line_tolerance(words);
    std::vector<std::vector<TextWord>> groups;
    for (auto& w : words) {
        if (!groups.empty()) {
            // Each word is compared with the last word placed in the current line, not its first,
            // so a slanting line stays one group while every step is within the tolerance.
            const uint32_t c_last = centre(groups.back().back().bbox);
            const uint32_t c = centre(w.bbox);
            const uint32_t diff = c > c_last ? c - c_last : c_last - c;
            if (diff <= tol) {
                groups.back().push_back(std::move(w));
                continue;
            }
        }
        groups.emplace_back();
        groups.back().push_back(std::move(w));
    }
    std::vector<TextLine> lines;
    lines.reserve(groups.size());
    for (auto& g : groups) {
        // Words are reordered left to right before their text is joined with single spaces.
        std::stable_sort(g.begin(), g.end(), [](const TextWord& a, const TextWord& b) { return a.bbox.x < b.bbox.x; });
        TextLine line;
        Axis ax, ay;
        for (const auto& w : g) {
            if (!line.text.empty()) line.text.push_back(' ');
            line.text += w.text;
            ax.add(w.bbox.x, w.bbox.width);
            ay.add(w.bbox.y, w.bbox.height);
        }
        line.bbox = Bbox{ax.start, ay.start, ax.extent, ay.extent};
        line.confidence = 100.0f;
        // Numbers count from 1 in top-to-bottom order of the groups.
        line.line_number = static_cast<uint32_t>(lines.size() + 1);
        line.words = std::move(g);
        lines.push_back(std::move(line));
    }
    return lines;
}

Result<std::optional<OcrPageResult>> extract_inner(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf,
                                                   uint16_t page_index, uint32_t dpi) {
    // Timing starts before the request, so elapsed_ms includes the renderer's round trip.
    const auto started = std::chrono::steady_clock::now();
    pdfium_protocol::Request req;
    req.op = pdfium_protocol::Op::TextChars;
    req.page = page_index;
    auto reply = pdf_render::detail::request(pdfium, pdf, req);
    if (!reply) return std::unexpected(std::move(reply.error()));
    using pdfium_protocol::Status;
    // NoText returns an empty optional, meaning recognise the page; statuses not listed throw, and
    // try_extract turns that into its error.
    switch (reply->answer.status) {
        case Status::Ok: break;
        case Status::NoText: return std::optional<OcrPageResult>{};
        case Status::LoadFailed: return fail("load pdf: {}", reply->payload);
        case Status::PageFailed: return fail("get page {}: {}", page_index, reply->payload);
        case Status::TooLarge: return fail("text layer of page {} too large: {}", page_index, reply->payload);
        default: throw std::runtime_error("renderer failure");
    }
    pdfium_protocol::TextHeader header;
    const std::string& payload = reply->payload;
    if (payload.size() < sizeof header) throw std::runtime_error("short text answer");
    std::memcpy(&header, payload.data(), sizeof header);
    // A negative count is read as zero; the payload must then hold exactly the header and that
    // many records, and any other size throws.
    const size_t count = header.count > 0 ? static_cast<size_t>(header.count) : 0;
    if (payload.size() != sizeof header + count * sizeof(pdfium_protocol::TextChar))
        throw std::runtime_error("malformed text answer");
    const float page_height = header.page_height;

    std::vector<PageChar> chars;
    chars.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        pdfium_protocol::TextChar c;
        // Each record is copied out with memcpy because the payload string gives no alignment for
        // the struct.
        std::memcpy(&c, payload.data() + sizeof header + i * sizeof c, sizeof c);
        PageChar ch{c.code, std::nullopt, (c.flags & pdfium_protocol::kCharUnmapped) != 0};
        if (c.flags & pdfium_protocol::kCharHasBox) ch.box = CharBoxPts{c.left, c.right, c.bottom, c.top};
        chars.push_back(ch);
    }
    // A layer that is mostly glyph codes without a Unicode map, or format
    // characters, is no text: the page is recognised instead.
    if (const Mapping m = mapping_of(chars); m.unmapped * 2 > m.total) {
        // With 10 counted characters, 6 without text make 12 > 10 and the page goes to
        // recognition; 5 make 10, not more, so the layer is kept.
        dbg_logf("pdf_text::try_extract page={} text layer not used: {} of {} characters stand for no text "
                 "(no Unicode mapping, or format characters)",
                 page_index, m.unmapped, m.total);
        return std::optional<OcrPageResult>{};
    }
    // Only readable characters make a usable text layer.
    if (readable_char_count(chars) < 8) return std::optional<OcrPageResult>{};
    auto words = collect_words(chars, page_height, dpi);
    if (words.empty()) return std::optional<OcrPageResult>{};

    OcrPageResult result;
    result.lines = group_lines(std::move(words));
    for (const auto& line : result.lines) {
        // Each line's text is followed by a newline, the last line included.
        result.plain_text += line.text;
        result.plain_text.push_back('\n');
    }
    result.elapsed_ms = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    result.engine = "pdf-text-layer";
    result.mean_confidence = 100.0f;
    return result;
}

Result<std::optional<OcrPageResult>> try_extract(const PdfiumHandle& pdfium, std::span<const uint8_t> pdf,
                                                 uint16_t page_index, uint32_t dpi) {
    // Every exception from extract_inner, including the malformed-answer and unexpected-status
    // throws, becomes this one error.
    try {
        return extract_inner(pdfium, pdf, page_index, dpi);
    } catch (...) {
        return fail("pdfium panicked extracting text from page {}", page_index);
    }
}

}  // namespace pdf_text
