/*
 * Renders the text-based exports: plain text, a per-page CSV summary and hOCR, each built whole as
 * one string from the Sources span. Each renderer walks the sources in order and their pages by
 * position within SourceFile::pages. hOCR page ids come from a counter that runs across all
 * sources. Paths go through text_util::display and then through the format's own escaping.
 */
#include <cmath>

#include <fmt/format.h>

#include "app/export/utf8_walk.hpp"
#include "app/export/writers.hpp"
#include "base/text_util.hpp"

namespace view_export {

namespace {

// Words below 80 are counted; a NaN confidence is never counted.
std::uint32_t low_conf_words(const OcrPageResult& page) {
    std::uint32_t n = 0;
    for (const auto& line : page.lines)
        for (const auto& w : line.words)
            if (w.confidence < 80.0f) ++n;  // NaN compares false
    return n;
}

// A name inside an hOCR title property: a double quote could end the quoted
// value, a semicolon start a new property, a backslash escape the closing
// quote; they and control characters become U+FFFD.
std::string title_name(const std::filesystem::path& p) {
    const std::string text = text_util::display(p);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = utf8::next(text, i);
        const bool unsafe = c == '"' || c == ';' || c == '\\' || c < 0x20 || (c >= 0x7F && c < 0xA0);
        utf8::append(out, unsafe ? utf8::kReplacement : c);
    }
    return html_escape(out);
}

}  // namespace

// A blank line separates sources, and a form-feed line separates pages. Every page text ends in a
// newline, so an empty page still leaves one empty line.
std::string render_txt(Sources sources) {
    std::string out;
    for (std::size_t s = 0; s < sources.size(); ++s) {
        const SourceFile& src = sources[s];
        if (s > 0) out += '\n';
        out += fmt::format("===== {} =====\n", text_util::display(src.path));
        for (std::size_t p = 0; p < src.pages.size(); ++p) {
            if (p > 0) out += "\f\n";
            out += fmt::format("--- page {} ---\n", p + 1);
            const std::string& text = src.pages[p].plain_text;
            out += text;
            if (text.empty() || text.back() != '\n') out += '\n';
        }
    }
    return out;
}

// page_index is 0-based here, while the text and PDF exports print n + 1. Confidence has two
// decimals.
std::string render_csv(Sources sources) {
    std::string out =
        "source_path,source_sha256,page_index,language,mean_confidence,line_count,low_conf_word_count,elapsed_ms\n";
    for (const SourceFile& src : sources) {
        const std::string path = csv_escape(text_util::display(src.path));
        const std::string sha = csv_escape(src.sha256);
        for (std::size_t p = 0; p < src.pages.size(); ++p) {
            const OcrPageResult& page = src.pages[p];
            // Empty for a page that was not recognised (its PDF text layer).
            const std::string language = page.recognised_with ? csv_escape(page.recognised_with->languages) : "";
            out += fmt::format("{},{},{},{},{},{},{},{}\n", path, sha, p, language, fixed(page.mean_confidence, 2),
                               page.lines.size(), low_conf_words(page), page.elapsed_ms);
        }
    }
    return out;
}

// ppageno counts from 0 within each source, while the page_N id keeps counting across sources.
// After a two-page first source, the next source's first page is page_2 with ppageno 0.
std::string render_hocr(Sources sources) {
    std::string out =
        "<!DOCTYPE html>\n"
        "<html>\n"
        "<head>\n"
        "  <meta charset='utf-8' />\n"
        "  <meta name='ocr-system' content='torvanel-ocr 0.1.0' />\n"
        "  <meta name='ocr-capabilities' content='ocr_page ocr_line' />\n"
        "  <title>torvanel-ocr hOCR</title>\n"
        "</head>\n"
        "<body>\n";
    std::uint32_t counter = 0;
    for (const SourceFile& src : sources) {
        const std::string path = title_name(src.path);
        out += fmt::format("  <div class='ocr_document' title='source {}'>\n", path);
        for (std::size_t i = 0; i < src.pages.size(); ++i) {
            // The path sits inside double quotes in the title, which title_name keeps intact by
            // replacing any quote, semicolon or backslash.
            out += fmt::format("    <div class='ocr_page' id='page_{}' title='image \"{}\"; ppageno {}'>\n", counter,
                               path, i);
            for (const TextLine& line : src.pages[i].lines) {
                const Bbox& b = line.bbox;
                // Line ids join the running page counter with the line's own number. The bbox end
                // is the start plus the size, converted to an unsigned integer, and confidence is
                // rounded to a whole number.
                out += fmt::format(
                    "      <span class='ocr_line' id='line_{}_{}' title='bbox {} {} {} {}; x_wconf {}'>{}</span>\n",
                    counter, line.line_number, b.x, b.y, static_cast<std::uint32_t>(b.x + b.width),
                    static_cast<std::uint32_t>(b.y + b.height), fixed(line.confidence, 0), html_escape(line.text));
            }
            out += "    </div>\n";
            ++counter;
        }
        out += "  </div>\n";
    }
    out += "</body>\n</html>\n";
    return out;
}

}  // namespace view_export
