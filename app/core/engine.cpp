/*
 * Computes a digest of pixel data, keeps an image's encoded bytes with that digest, and writes
 * JSON through JsonWriter. JsonWriter keeps a stack with one value count per open container.
 * begin_object and begin_array push a zero, and each value or key raises the top count and is
 * preceded by a comma when it is not the first. close pops the count. key() sets after_key_ so
 * that the value after it skips its own separator and indentation. The write_json overloads and
 * to_json build Bbox, TextWord and TextLine output from these calls.
 */
#include "app/core/engine.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/text_util.hpp"

namespace engine {

uint64_t pixels_digest(std::span<const uint8_t> data) {
    // Seeding with the length keeps inputs that differ only in trailing zero bytes apart: 5 and 6
    // zero bytes both end in a zero tail word.
    uint64_t h = 0x243F6A8885A308D3ULL ^ data.size();
    const auto mix = [&h](uint64_t w) {
        h = (h ^ w) * 0x9E3779B97F4A7C15ULL;
        h ^= h >> 29;
    };
    // Whole 8-byte words are copied with memcpy, so the data needs no alignment and words are read
    // in host byte order.
    size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        uint64_t w;
        std::memcpy(&w, data.data() + i, 8);
        mix(w);
    }
    // The last 0 to 7 bytes are zero-padded into one more word, which is mixed even when it is
    // empty.
    uint64_t tail = 0;
    if (i < data.size()) std::memcpy(&tail, data.data() + i, data.size() - i);
    mix(tail);
    return h;
}

void keep_encoded(RgbaImage& image, std::span<const uint8_t> bytes) {
    auto e = std::make_shared<EncodedImage>();
    e->bytes.assign(bytes.begin(), bytes.end());
    e->pixels_digest = pixels_digest(image.data);
    image.encoded = std::move(e);
}

void JsonWriter::newline_indent(int depth) {
    // Compact mode (indent < 0) writes no newline and no indentation.
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(indent_) * static_cast<size_t>(depth), ' ');
}

void JsonWriter::before_value() {
    // key() has already written this value's comma and indentation, so the value only clears the
    // flag.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A top-level value has no container, so it gets no comma and no newline.
    if (counts_.empty()) return;
    if (counts_.back() > 0) out_ += ',';
    // The level is depth_ plus the open containers. With depth 0 and indent 2, a member of one
    // object is indented 2 spaces.
    newline_indent(depth_ + static_cast<int>(counts_.size()));
    ++counts_.back();
}

void JsonWriter::close(char bracket) {
    // An empty container closes on the same line, giving {} or []. Otherwise the bracket is
    // indented after the pop, at its opener's level.
    const uint32_t n = counts_.empty() ? 0 : counts_.back();
    if (!counts_.empty()) counts_.pop_back();
    if (n > 0) newline_indent(depth_ + static_cast<int>(counts_.size()));
    out_ += bracket;
}

JsonWriter& JsonWriter::begin_object() {
    before_value();
    out_ += '{';
    counts_.push_back(0);
    return *this;
}

JsonWriter& JsonWriter::end_object() {
    close('}');
    return *this;
}

JsonWriter& JsonWriter::begin_array() {
    before_value();
    out_ += '[';
    counts_.push_back(0);
    return *this;
}

JsonWriter& JsonWriter::end_array() {
    close(']');
    return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
    // Same separator rule as before_value. after_key_ then keeps the following value from writing
    // it a second time.
    if (!counts_.empty()) {
        if (counts_.back() > 0) out_ += ',';
        newline_indent(depth_ + static_cast<int>(counts_.size()));
        ++counts_.back();
    }
    append_string(out_, name);
    out_ += indent_ >= 0 ? ": " : ":";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
    before_value();
    append_string(out_, text);
    return *this;
}

JsonWriter& JsonWriter::number(uint64_t value) {
    before_value();
    // 24 bytes hold any uint64_t (20 digits) or int64_t (sign and 19 digits), so to_chars cannot
    // run out of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::number_i64(int64_t value) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, r.ptr);
    return *this;
}

JsonWriter& JsonWriter::float32(float value) {
    before_value();
    append_float32(out_, value);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}

void append_string(std::string& out, std::string_view text) {
    std::string repaired;
    // Only invalid text is copied, and `repaired` keeps that copy alive while `text` views it.
    if (!text_util::is_valid_utf8(text)) {
        repaired = text_util::utf8_lossy(text);
        text = repaired;
    }
    out += '"';
    text_util::append_json_escaped(out, text, text_util::JsonControls::short_escapes);
    out += '"';
}

void append_float32(std::string& out, float value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX.
    char buf[48];
    // For example, 12.5f gives "1.25e+01". The digits become "125", with exp 1 and n 3.
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const bool negative = !sci.empty() && sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const size_t e_pos = sci.find('e');
    std::string digits;
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.') digits += c;
    }
    const int exp = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    const int n = static_cast<int>(digits.size());

    if (negative) out += '-';
    if (exp >= -6 && exp <= 12) {
        // For 1e-6 the digits are "1" and exp is -6, so "0." is followed by five zeros and "1":
        // 0.000001.
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<size_t>(-exp - 1), '0');
            out += digits;
        } else if (exp < n - 1) {
            out.append(digits, 0, static_cast<size_t>(exp + 1));
            out += '.';
            out.append(digits, static_cast<size_t>(exp + 1));
        } else {
            out += digits;
            out.append(static_cast<size_t>(exp - n + 1), '0');
            out += ".0";
        }
    } else {
        out += digits[0];
        if (n >= 2) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        out += std::to_string(exp < 0 ? -exp : exp);
    }
}

void write_json(JsonWriter& w, const Bbox& box) {
    w.begin_array().number(box.x).number(box.y).number(box.width).number(box.height).end_array();
}

void write_json(JsonWriter& w, const TextWord& word) {
    w.begin_object();
    w.key("text").string(word.text);
    // The nested Bbox array follows the key because after_key_ stays set until begin_array's
    // before_value clears it.
    w.key("bbox");
    write_json(w, word.bbox);
    w.key("confidence").float32(word.confidence);
    w.end_object();
}

void write_json(JsonWriter& w, const TextLine& line) {
    w.begin_object();
    w.key("text").string(line.text);
    w.key("bbox");
    write_json(w, line.bbox);
    w.key("confidence").float32(line.confidence);
    w.key("line_number").number(line.line_number);
    // Words are written in their stored order, and a line with none gives [].
    w.key("words").begin_array();
    for (const auto& word : line.words) write_json(w, word);
    w.end_array();
    w.end_object();
}

std::string to_json(const TextWord& word, int indent) {
    std::string out;
    // A fresh writer at depth 0, so the string holds only this value.
    JsonWriter w(out, indent);
    write_json(w, word);
    return out;
}

std::string to_json(const TextLine& line, int indent) {
    std::string out;
    JsonWriter w(out, indent);
    write_json(w, line);
    return out;
}

}  // namespace engine
