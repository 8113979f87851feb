// Reading the engine's hOCR: lines and words with their boxes and confidences, and tag stripping.

#include "app/core/tesseract_hocr.hpp"

#include <cstdint>
#include <limits>

#include "base/strict_tokens.hpp"
#include "base/text_util.hpp"

namespace tesseract_subprocess {

namespace {

// The pattern is matched literally with single quotes, so a class attribute written with double
// quotes, or holding several class names, is not found.
constexpr std::string_view kLine = "class='ocr_line'";
constexpr std::string_view kWord = "class='ocrx_word'";
constexpr std::string_view kSpanOpen = "<span";
constexpr std::string_view kSpanClose = "</span>";
constexpr size_t npos = std::string_view::npos;

// Forward search for one pattern that remembers its last answer, so that
// searches from increasing positions never scan the same bytes twice.
class Finder {
public:
    // The cached answer stays valid for a later `from` as long as the last search began at or
    // before it and its match (or lack of one) lies at or after it, since no match exists between
    // the two. For example, in "a>b>c" with ">", next(0) scans and gives 1, next(1) reuses 1, and
    // next(2) scans again from 2 and gives 3. A smaller `from` than the last one still gives a
    // correct answer but scans again.
    Finder(std::string_view text, std::string_view pattern) : text_(text), pattern_(pattern) {}
    size_t next(size_t from) {
        if (valid_ && from_ <= from && (found_ == npos || found_ >= from)) return found_;
        from_ = from;
        // A start past the end gives npos without searching.
        found_ = from > text_.size() ? npos : text_.find(pattern_, from);
        valid_ = true;
        return found_;
    }

private:
    std::string_view text_;
    std::string_view pattern_;
    size_t from_ = 0;
    size_t found_ = npos;
    bool valid_ = false;
};

// The last '<' before a position, for positions that only grow.
class LastLt {
public:
    explicit LastLt(std::string_view text) : text_(text) {}
    // Each byte is looked at once over all calls, and the answer is the last '<' at an index below
    // `pos`, or npos when there is none. `pos` must not decrease and must not exceed the text's
    // size; a smaller `pos` than before would return a '<' found further on.
    size_t before(size_t pos) {
        for (; scanned_ < pos; ++scanned_)
            if (text_[scanned_] == '<') last_ = scanned_;
        return last_;
    }

private:
    std::string_view text_;
    size_t scanned_ = 0;
    size_t last_ = npos;
};

// The quoted value of a tag's title attribute.
std::optional<std::string_view> title_value(std::string_view tag) {
    // The first "title=" anywhere in the tag is taken, with no space allowed around '='. The value
    // runs to the next copy of the opening quote character. For example, `<span title='bbox 1 2 3
    // 4; x_wconf 90'>` gives `bbox 1 2 3 4; x_wconf 90`.
    const size_t t = tag.find("title=");
    if (t == npos) return std::nullopt;
    const size_t q = t + 6;
    if (q >= tag.size() || (tag[q] != '"' && tag[q] != '\'')) return std::nullopt;
    const size_t end = tag.find(tag[q], q + 1);
    if (end == npos) return std::nullopt;
    return tag.substr(q + 1, end - q - 1);
}

// What follows `key` in the first trimmed ";" piece that begins with it.
std::optional<std::string_view> title_property(std::string_view value, std::string_view key) {
    // Keys carry their trailing space, so "bbox " does not match a piece such as "bboxes 1". For
    // example, in "bbox 1 2 3 4; x_wconf 90" the key "x_wconf " gives "90". The rest is returned
    // untrimmed on its left, after the key.
    size_t pos = 0;
    while (true) {
        const size_t semi = value.find(';', pos);
        const std::string_view piece = text_util::trim(value.substr(pos, semi == npos ? npos : semi - pos));
        if (piece.starts_with(key)) return piece.substr(key.size());
        if (semi == npos) return std::nullopt;
        pos = semi + 1;
    }
}

// Optional sign, then decimal digits only.
bool parse_i64(std::string_view s, int64_t& out) {
    // The digit check runs before the conversion, so "12px", " 12" or a lone sign are refused. The
    // value must fit int64's range, or parsing fails.
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    for (const char c : s)
        if (c < '0' || c > '9') return false;
    const auto mag = strict_tokens::magnitude(s);
    if (!mag) return false;
    const auto v = strict_tokens::signed_value(neg, *mag, std::numeric_limits<int64_t>::min(),
                                               std::numeric_limits<int64_t>::max());
    if (!v) return false;
    out = *v;
    return true;
}

// A 128-bit argument lets the difference of two int64 values be computed without overflow.
// Negative results become 0, so a box with x1 below x0 gets width 0, and results above the uint32
// maximum become that maximum.
uint32_t clamp_u32(__int128 v) {
    if (v < 0) return 0;
    if (v > std::numeric_limits<uint32_t>::max()) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(v);
}

// Only `a` is lowered, and only in ASCII, so `b` must already be lower case.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != b[i]) return false;
    }
    return true;
}

// A 32-bit float in the usual decimal syntax, or inf, infinity, nan in any case.
std::optional<float> parse_f32(std::string_view s) {
    // The sign is removed first, so "-inf" gives negative infinity, while "-nan" and "+nan" both
    // give a plain quiet NaN.
    bool neg = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (iequals(s, "inf") || iequals(s, "infinity"))
        return neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    if (iequals(s, "nan")) return std::numeric_limits<float>::quiet_NaN();
    // The accepted grammar is digits, an optional '.' with more digits, and at least one digit in
    // all. So "1." and ".5" pass and "." fails. An exponent needs at least one digit, and nothing
    // may follow.
    size_t i = 0, digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    float v = 0.0f;
    // Overflow saturates to infinity and underflow to zero before the sign is applied, so "-1e-99"
    // gives -0.
    switch (strict_tokens::to_float(s, v)) {
        case strict_tokens::Decimal::ok: break;
        case strict_tokens::Decimal::too_large: v = std::numeric_limits<float>::infinity(); break;
        case strict_tokens::Decimal::too_small: v = 0.0f; break;
        case strict_tokens::Decimal::invalid: return std::nullopt;
    }
    return neg ? -v : v;
}

// Matches are replaced left to right without overlapping, and the inserted text is not searched
// again. With no match, the string is left untouched and nothing is allocated.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    size_t p = s.find(from);
    if (p == std::string::npos) return;
    std::string out;
    out.reserve(s.size());
    size_t last = 0;
    while (p != std::string::npos) {
        out.append(s, last, p - last);
        out += to;
        last = p + from.size();
        p = s.find(from, last);
    }
    out.append(s, last);
    s = std::move(out);
}

}  // namespace

// The title holds corners x0 y0 x1 y1, and the result is the origin plus size. For example, "bbox
// 10 20 110 45" gives {10, 20, 100, 25}. The width and height come from the raw values, before the
// origin is clamped. Fewer than four words, or any word that is not an integer, gives nullopt.
std::optional<Bbox> extract_bbox(std::string_view tag) {
    const auto value = title_value(tag);
    if (!value) return std::nullopt;
    const auto rest = title_property(*value, "bbox ");
    if (!rest) return std::nullopt;
    const auto parts = strict_tokens::split_ws(*rest, 4);
    if (parts.size() < 4) return std::nullopt;
    int64_t v[4];
    for (int k = 0; k < 4; ++k)
        if (!parse_i64(parts[k], v[k])) return std::nullopt;
    return Bbox{clamp_u32(v[0]), clamp_u32(v[1]), clamp_u32(static_cast<__int128>(v[2]) - v[0]),
                clamp_u32(static_cast<__int128>(v[3]) - v[1])};
}

float extract_wconf(std::string_view tag) {
    const auto value = title_value(tag);
    if (!value) return 0.0f;
    const auto rest = title_property(*value, "x_wconf ");
    if (!rest) return 0.0f;
    // A readable value is returned as parsed, so NaN or infinity can come back, as well as numbers
    // outside 0 to 100.
    return parse_f32(text_util::trim(*rest)).value_or(0.0f);
}

std::string strip_tags(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_tag = false;
    // Everything from a '<' up to the next '>' is dropped, and so is a stray '>' outside a tag. An
    // unclosed '<' drops the rest of the text.
    for (const char c : text) {
        if (c == '<') in_tag = true;
        else if (c == '>') in_tag = false;
        else if (!in_tag) out += c;
    }
    // "&amp;" is decoded last, so "&amp;lt;" becomes "&lt;" and not "<". Other entities, such as
    // numeric hex forms, are kept as written.
    if (out.find('&') != std::string::npos) {
        replace_all(out, "&lt;", "<");
        replace_all(out, "&gt;", ">");
        replace_all(out, "&#39;", "'");
        replace_all(out, "&quot;", "\"");
        replace_all(out, "&amp;", "&");
    }
    return out;
}

namespace {

// The kept words of one line's inner text, and the line text they make.
void read_words(std::string_view inner, std::vector<TextWord>& words, std::string& line_text) {
    // Each word's tag starts at the last '<' before its class text, or at the class text itself
    // when no '<' precedes it, and ends at the next '>'. The word's text runs to the first
    // "</span>" after that, so a span nested inside a word cuts it short. A missing '>' or
    // "</span>" ends reading, and the words found so far are kept.
    Finder word_at(inner, kWord), gt_at(inner, ">"), close_at(inner, kSpanClose);
    LastLt lt(inner);
    size_t pos = 0;
    while (true) {
        const size_t occ = word_at.next(pos);
        if (occ == npos) return;
        const size_t lt_pos = lt.before(occ);
        const size_t tag_start = lt_pos == npos ? occ : lt_pos;
        const size_t gt = gt_at.next(occ);
        if (gt == npos) return;
        const std::string_view tag = inner.substr(tag_start, gt + 1 - tag_start);
        const float conf = extract_wconf(tag);
        // A word without a readable box keeps a zero box, and one without a confidence gets 0.
        const Bbox box = extract_bbox(tag).value_or(Bbox{});
        const size_t close = close_at.next(gt + 1);
        if (close == npos) return;
        std::string text(text_util::trim(strip_tags(inner.substr(gt + 1, close - gt - 1))));
        // Words that are empty after stripping and trimming are left out, both from `words` and
        // from the line text. The space goes only between kept words.
        if (!text.empty()) {
            if (!words.empty()) line_text += ' ';
            line_text += text;
            words.push_back(TextWord{std::move(text), box, conf});
        }
        // The next search starts past this word's close, so every Finder is called with growing
        // positions.
        pos = close + kSpanClose.size();
    }
}

}  // namespace

// Lines that are empty after trimming are skipped and not counted, so line numbers run 1, 2, 3
// over the kept lines only. Because each search resumes after a line's end, an ocr_line nested
// inside another line is not read on its own.
std::vector<TextLine> parse_hocr_lines(std::string_view text) {
    std::vector<TextLine> lines;
    Finder line_at(text, kLine), gt_at(text, ">"), open_at(text, kSpanOpen), close_at(text, kSpanClose);
    LastLt lt(text);
    size_t pos = 0;
    uint32_t count = 0;
    while (true) {
        const size_t occ = line_at.next(pos);
        if (occ == npos) break;
        const size_t lt_pos = lt.before(occ);
        const size_t tag_start = lt_pos == npos ? occ : lt_pos;
        const size_t gt = gt_at.next(occ);
        if (gt == npos) break;
        const size_t body = gt + 1;
        const Bbox box = extract_bbox(text.substr(tag_start, body - tag_start)).value_or(Bbox{});
        // A tag ending at the last byte has no body, so parsing stops there.
        if (body >= text.size()) break;

        // The line ends at the "</span>" that brings the span depth to 0.
        size_t cur = body, depth = 1, end = npos;
        bool stop = false;
        while (true) {
            const size_t close = close_at.next(cur);
            if (close == npos) {
                stop = true;
                break;
            }
            const size_t open = open_at.next(cur);
            if (open != npos && open < close) {
                ++depth;
                cur = open + kSpanOpen.size();
            } else if (--depth == 0) {
                end = close;
                break;
            } else {
                cur = close + kSpanClose.size();
            }
            if (cur >= text.size()) {
                stop = true;
                break;
            }
        }
        // An unclosed line ends all parsing, and the lines already found are kept.
        if (stop) break;

        const std::string_view inner = text.substr(body, end - body);
        TextLine line;
        read_words(inner, line.words, line.text);
        // A line with no kept words takes its whole stripped inner text, and its confidence is
        // then 0.
        if (line.words.empty()) line.text = std::string(text_util::trim(strip_tags(inner)));
        // The position advances before the empty-line check, so a skipped line is not searched
        // again.
        pos = end + kSpanClose.size();
        if (text_util::trim(line.text).empty()) continue;

        float sum = 0.0f;
        for (const auto& w : line.words) sum += w.confidence;
        line.confidence = line.words.empty() ? 0.0f : sum / static_cast<float>(line.words.size());
        line.bbox = box;
        line.line_number = ++count;
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace tesseract_subprocess
