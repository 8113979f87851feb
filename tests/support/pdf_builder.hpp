#pragma once
// Builds small PDFs for tests and benchmarks through qpdf: pages with text in
// the standard fonts, filled rectangles, annotations and form fields, written
// plain, encrypted or linearized.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

namespace pdf_builder {

enum class Font { helvetica, times, courier };

// A run of text; x, y is the baseline origin in points from the bottom left.
struct Text {
    std::string text;  // WinAnsi bytes
    double x = 72;
    double y = 720;
    double size = 12;
    Font font = Font::helvetica;
};

// A filled rectangle in points from the bottom left; colour 0..1 each.
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    double r = 0, g = 0, b = 0;
};

struct Page {
    double width = 612;
    double height = 792;
    std::vector<Text> texts;
    std::vector<Rect> rects;
    std::string extra_content;  // appended to the content stream as it is
};

inline Page us_letter(std::vector<Text> texts = {}) { return Page{612, 792, std::move(texts), {}, {}}; }
inline Page a4(std::vector<Text> texts = {}) { return Page{595, 842, std::move(texts), {}, {}}; }

struct WriteOptions {
    bool encrypt = false;           // AES-256 with the two passwords below
    std::string user_password;      // empty: opens without a password
    std::string owner_password;
    bool linearize = false;

    static WriteOptions linearized() {
        WriteOptions o;
        o.linearize = true;
        return o;
    }
    static WriteOptions encrypted(std::string user, std::string owner) {
        WriteOptions o;
        o.encrypt = true;
        o.user_password = std::move(user);
        o.owner_password = std::move(owner);
        return o;
    }
};

class Builder {
public:
    Builder();
    // Appends a page and returns its page object.
    QPDFObjectHandle add_page(const Page& page);
    // Appends a page whose texts are drawn in a Type 3 font: each glyph draws
    // its letter in Helvetica, and the letters take the codes `first_code`,
    // `first_code` + 1, ... in order of first use, passing over 32 (the
    // space is code 32, /space). `map` is what its ToUnicode map gives the
    // letters; with none, the glyph names map to nothing, and the page's text
    // layer holds the codes themselves: control characters from code 1, ASCII
    // or Latin-1 letters from 65 or 192. `format_characters` maps the letters
    // in turn to U+202E (right-to-left override) and U+200B (zero-width
    // space). `plain` texts are drawn beside them in the standard fonts.
    enum class Type3Map { none, letters, replacement_character, private_use, format_characters };
    QPDFObjectHandle add_type3_page(const Page& page, Type3Map map, unsigned first_code = 1,
                                    const std::vector<Text>& plain = {});
    // A square annotation on `page` (0-based) whose appearance fills `area`.
    void add_square_annotation(size_t page, const Rect& area);
    // A text form field on `page` whose appearance fills `area` and shows `value`.
    void add_text_field(size_t page, const std::string& name, const std::string& value, const Rect& area);
    std::string write(const WriteOptions& options = {});
    QPDF& qpdf() { return *qpdf_; }

private:
    QPDFObjectHandle font(Font f);
    QPDFObjectHandle page_at(size_t page);
    // A page of the given size, fonts and content stream, appended.
    QPDFObjectHandle append_page(const Page& page, QPDFObjectHandle fonts, const std::string& content);
    QPDFObjectHandle appearance(const Rect& area, const std::string& text);

    std::unique_ptr<QPDF> qpdf_;
    QPDFObjectHandle fonts_[3];
    std::vector<QPDFObjectHandle> pages_;
    std::vector<QPDFObjectHandle> fields_;
};

// One call for the common case: the pages, written with `options`.
std::string build(const std::vector<Page>& pages, const WriteOptions& options = {});

// The bytes of a built PDF as the PDF modules take them.
inline std::span<const uint8_t> bytes(const std::string& pdf) {
    return {reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size()};
}

// Escapes a byte string for a PDF literal string: (, ) and backslash.
std::string pdf_string(const std::string& s);

}  // namespace pdf_builder
