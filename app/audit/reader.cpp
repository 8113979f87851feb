#include "app/audit/audit_log.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

#include "ui/base/dbg_log.hpp"
#include "app/core/engine.hpp"
#include "app/core/evidence.hpp"
#include "ui/base/installation.hpp"
#include "ui/base/text_util.hpp"

namespace {

// ---------------------------------------------------------------------------
// Field tables shared by the writer and the reader.

template <class S, class M>
struct Field {
    std::string_view name;
    M S::*ptr;
};
template <class S, class M>
constexpr Field<S, M> fld(std::string_view name, M S::*ptr) {
    return {name, ptr};
}

template <class T>
struct Fields;

template <>
struct Fields<PreprocConfig> {
    using S = PreprocConfig;
    static constexpr auto list = std::tuple{
        fld("languages", &S::languages),
        fld("dpi", &S::dpi),
        fld("psm", &S::psm),
        fld("oem", &S::oem),
        fld("binarize", &S::binarize),
        fld("deskew", &S::deskew),
        fld("rotate_degrees", &S::rotate_degrees),
        fld("low_conf_threshold", &S::low_conf_threshold),
        fld("line_drop_threshold", &S::line_drop_threshold),
        fld("upscale_factor_applied", &S::upscale_factor_applied),
        fld("auto_rotate_degrees", &S::auto_rotate_degrees),
        fld("deskew_degrees_applied", &S::deskew_degrees_applied),
        fld("char_whitelist", &S::char_whitelist),
        fld("char_blacklist", &S::char_blacklist),
        fld("user_words_path", &S::user_words_path),
        fld("user_patterns_path", &S::user_patterns_path),
    };
};

template <>
struct Fields<EngineIdentity> {
    using S = EngineIdentity;
    static constexpr auto list = std::tuple{
        fld("name", &S::name),
        fld("version", &S::version),
        fld("exe_path", &S::exe_path),
        fld("exe_sha256_hex", &S::exe_sha256_hex),
        fld("language_count", &S::language_count),
    };
};

template <>
struct Fields<OperatorIdentity> {
    using S = OperatorIdentity;
    static constexpr auto list = std::tuple{
        fld("username", &S::username), fld("user_domain", &S::user_domain), fld("host", &S::host),
        fld("os", &S::os),             fld("locale", &S::locale),
    };
};

template <>
struct Fields<AuditEvent::SessionStart> {
    using S = AuditEvent::SessionStart;
    static constexpr auto list = std::tuple{
        fld("product_id", &S::product_id),
        fld("version", &S::version),
        fld("operator", &S::operator_),
        fld("engine", &S::engine),
    };
};

template <>
struct Fields<AuditEvent::EvidenceVerified> {
    using S = AuditEvent::EvidenceVerified;
    static constexpr auto list = std::tuple{
        fld("path", &S::path),
        fld("sha256_hex", &S::sha256_hex),
        fld("size_bytes", &S::size_bytes),
        fld("evidence_kind", &S::evidence_kind),
    };
};

template <>
struct Fields<AuditEvent::FileOpened> {
    using S = AuditEvent::FileOpened;
    static constexpr auto list = std::tuple{fld("path", &S::path), fld("sha256_hex", &S::sha256_hex)};
};

template <>
struct Fields<AuditEvent::FolderOpened> {
    using S = AuditEvent::FolderOpened;
    static constexpr auto list = std::tuple{fld("path", &S::path), fld("file_count", &S::file_count)};
};

template <>
struct Fields<AuditEvent::PageOcrComplete> {
    using S = AuditEvent::PageOcrComplete;
    static constexpr auto list = std::tuple{
        fld("path", &S::path),
        fld("source_sha256_hex", &S::source_sha256_hex),
        fld("page_index", &S::page_index),
        fld("elapsed_ms", &S::elapsed_ms),
        fld("mean_confidence", &S::mean_confidence),
        fld("line_count", &S::line_count),
        fld("low_confidence_word_count", &S::low_confidence_word_count),
        fld("preproc", &S::preproc),
    };
};

template <>
struct Fields<AuditEvent::BatchStarted> {
    using S = AuditEvent::BatchStarted;
    static constexpr auto list =
        std::tuple{fld("path", &S::path), fld("file_count", &S::file_count), fld("languages", &S::languages)};
};

template <>
struct Fields<AuditEvent::BatchCompleted> {
    using S = AuditEvent::BatchCompleted;
    static constexpr auto list = std::tuple{
        fld("path", &S::path),
        fld("files_done", &S::files_done),
        fld("files_failed", &S::files_failed),
        fld("total_pages", &S::total_pages),
        fld("elapsed_ms", &S::elapsed_ms),
    };
};

template <>
struct Fields<AuditEvent::EmbeddedObjectExtracted> {
    using S = AuditEvent::EmbeddedObjectExtracted;
    static constexpr auto list = std::tuple{
        fld("parent_path", &S::parent_path),
        fld("parent_sha256_hex", &S::parent_sha256_hex),
        fld("child_kind", &S::child_kind),
        fld("child_sha256_hex", &S::child_sha256_hex),
        fld("child_size_bytes", &S::child_size_bytes),
        fld("page_index", &S::page_index),
        fld("sequence_in_parent", &S::sequence_in_parent),
    };
};

template <>
struct Fields<AuditEvent::TextLayerExtracted> {
    using S = AuditEvent::TextLayerExtracted;
    static constexpr auto list = std::tuple{
        fld("path", &S::path),
        fld("source_sha256_hex", &S::source_sha256_hex),
        fld("page_index", &S::page_index),
        fld("char_count", &S::char_count),
        fld("elapsed_ms", &S::elapsed_ms),
    };
};

template <>
struct Fields<AuditEvent::TableExtracted> {
    using S = AuditEvent::TableExtracted;
    static constexpr auto list = std::tuple{
        fld("path", &S::path),
        fld("source_sha256_hex", &S::source_sha256_hex),
        fld("page_index", &S::page_index),
        fld("table_sha256_hex", &S::table_sha256_hex),
        fld("rows", &S::rows),
        fld("cols", &S::cols),
    };
};

template <>
struct Fields<AuditEvent::ExportWritten> {
    using S = AuditEvent::ExportWritten;
    static constexpr auto list = std::tuple{
        fld("format", &S::format),
        fld("target_path", &S::target_path),
        fld("target_sha256_hex", &S::target_sha256_hex),
        fld("target_size_bytes", &S::target_size_bytes),
        fld("page_count", &S::page_count),
        fld("source_path", &S::source_path),
        fld("source_sha256_hex", &S::source_sha256_hex),
    };
};

template <>
struct Fields<AuditEvent::LanguagePackInstalled> {
    using S = AuditEvent::LanguagePackInstalled;
    static constexpr auto list = std::tuple{
        fld("code", &S::code),
        fld("variant", &S::variant),
        fld("size_bytes", &S::size_bytes),
        fld("sha256_hex", &S::sha256_hex),
        fld("source_url", &S::source_url),
    };
};

template <>
struct Fields<AuditEvent::LanguagePackRemoved> {
    using S = AuditEvent::LanguagePackRemoved;
    static constexpr auto list = std::tuple{fld("code", &S::code)};
};

template <>
struct Fields<AuditEvent::LanguagePackDownloadRejected> {
    using S = AuditEvent::LanguagePackDownloadRejected;
    static constexpr auto list =
        std::tuple{fld("code", &S::code), fld("variant", &S::variant), fld("reason", &S::reason)};
};

template <>
struct Fields<AuditEvent::SessionEnd> {
    static constexpr auto list = std::tuple{};
};

// The entry itself, in its member order; the event is read by its own rules.
template <>
struct Fields<AuditEntry> {
    using S = AuditEntry;
    static constexpr auto list = std::tuple{
        fld("sequence", &S::sequence), fld("timestamp_unix_ms", &S::timestamp_unix_ms),
        fld("event", &S::event),       fld("prev_hash", &S::prev_hash),
        fld("hash", &S::hash),         fld("signature", &S::signature),
    };
};

constexpr std::array<std::string_view, std::variant_size_v<AuditEvent::Variant>> KIND_NAMES = {
    "session_start",
    "evidence_verified",
    "file_opened",
    "folder_opened",
    "page_ocr_complete",
    "batch_started",
    "batch_completed",
    "embedded_object_extracted",
    "text_layer_extracted",
    "table_extracted",
    "export_written",
    "language_pack_installed",
    "language_pack_removed",
    "language_pack_download_rejected",
    "session_end",
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
concept Record = requires { Fields<T>::list; };

// ---------------------------------------------------------------------------
// Writer.

struct Writer {
    std::string out;
    bool bad_text = false;

    void str(std::string_view s) {
        if (!text_util::is_valid_utf8(s)) bad_text = true;
        append_string(out, s);
    }

    // Texts are checked for UTF-8 by str(), so nothing is repaired here.
    static void append_string(std::string& out, std::string_view s) { engine::append_string(out, s); }

    template <class I>
    void integer(I v) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        out.append(buf, r.ptr);
    }

    void value(const std::string& s) { str(s); }
    void value(uint32_t v) { integer(v); }
    void value(uint64_t v) { integer(v); }
    void value(int32_t v) { integer(v); }
    void value(int64_t v) { integer(v); }
    void value(bool v) { out += v ? "true" : "false"; }
    void value(float v) { out += audit_log::float_json(v); }
    template <class T>
    void value(const std::optional<T>& v) {
        if (v) value(*v);
        else out += "null";
    }
    void value(const AuditEvent& e) {
        out += "{\"kind\":";
        str(e.kind_name());
        std::visit([&](const auto& k) { members(k, true); }, e.value);
        out.push_back('}');
    }
    template <Record T>
    void value(const T& rec) {
        out.push_back('{');
        members(rec, false);
        out.push_back('}');
    }

    // The members of a record, each preceded by "," when `comma_first`.
    template <class T>
    void members(const T& rec, bool comma_first) {
        bool first = !comma_first;
        std::apply(
            [&](const auto&... f) {
                (
                    [&] {
                        if (!first) out.push_back(',');
                        first = false;
                        out.push_back('"');
                        out += f.name;
                        out += "\":";
                        value(rec.*(f.ptr));
                    }(),
                    ...);
            },
            Fields<T>::list);
    }

    // The first four members of an entry, without the closing brace.
    void entry_head(const AuditEntry& e) {
        out += "{\"sequence\":";
        integer(e.sequence);
        out += ",\"timestamp_unix_ms\":";
        integer(e.timestamp_unix_ms);
        out += ",\"event\":";
        value(e.event);
        out += ",\"prev_hash\":";
        str(e.prev_hash);
    }
};

Error invalid_data() { return Error("invalid data: audit text is not valid UTF-8"); }

// ---------------------------------------------------------------------------
// Reader: a strict tokenizer over one line.

constexpr int MAX_DEPTH = 127;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
int hex_val(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct Number {
    const char* begin = nullptr;
    const char* end = nullptr;
    bool negative = false;
    bool integral = true;  // no fraction, no exponent
};

struct Span {
    const char* begin;
    const char* end;
};

struct HeldMember {
    std::string key;
    Span value;
};

class Reader {
public:
    Reader(const char* b, const char* e, int depth) : p_(b), end_(e), depth_(depth), start_(b) {}

    std::string error;

    bool fail(std::string_view msg) {
        if (error.empty()) error = fmt::format("{} at offset {}", msg, p_ - start_);
        return false;
    }
    const char* pos() const { return p_; }
    int depth() const { return depth_; }
    bool at_end() const { return p_ == end_; }
    char peek() const { return p_ < end_ ? *p_ : '\0'; }

    void ws() {
        while (p_ < end_ && is_ws(*p_)) ++p_;
    }
    bool expect(char c) {
        ws();
        if (p_ < end_ && *p_ == c) {
            ++p_;
            return true;
        }
        return fail(fmt::format("expected '{}'", c));
    }
    bool literal(std::string_view word) {
        if (static_cast<size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word) {
            p_ += word.size();
            return true;
        }
        return fail("invalid literal");
    }

    bool enter() {
        if (++depth_ > MAX_DEPTH) return fail("nesting too deep");
        return true;
    }
    void leave() { --depth_; }

    // A string, decoded; surrogates must pair. The cursor stands on '"'.
    bool string(std::string& out) {
        ws();
        if (p_ >= end_ || *p_ != '"') return fail("expected a string");
        ++p_;
        out.clear();
        while (true) {
            const char* run = p_;
            while (p_ < end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            out.append(run, p_);
            if (p_ >= end_) return fail("unterminated string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return fail("control character in string");
            if (c >= 0x80) {
                const size_t n = utf8_len(p_);
                if (!n) return fail("invalid UTF-8");
                out.append(p_, n);
                p_ += n;
                continue;
            }
            // Escape.
            ++p_;
            if (p_ >= end_) return fail("unterminated escape");
            switch (*p_++) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    uint32_t cp = 0;
                    if (!hex4(cp)) return false;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        uint32_t lo = 0;
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("unpaired surrogate");
                        p_ += 2;
                        if (!hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail("unpaired surrogate");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    // Checks a string without decoding it; `strict` also pairs surrogates.
    bool skip_string(bool strict) {
        if (strict) {
            std::string scratch;
            return string(scratch);
        }
        ws();
        if (p_ >= end_ || *p_ != '"') return fail("expected a string");
        ++p_;
        while (true) {
            while (p_ < end_) {
                const auto c = static_cast<unsigned char>(*p_);
                if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
                ++p_;
            }
            if (p_ >= end_) return fail("unterminated string");
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) return fail("control character in string");
            if (c >= 0x80) {
                const size_t n = utf8_len(p_);
                if (!n) return fail("invalid UTF-8");
                p_ += n;
                continue;
            }
            ++p_;
            if (p_ >= end_) return fail("unterminated escape");
            const char e = *p_++;
            if (e == 'u') {
                uint32_t cp = 0;
                if (!hex4(cp)) return false;
            } else if (!std::strchr("\"\\/bfnrt", e) || e == '\0') {
                return fail("invalid escape");
            }
        }
    }

    // A number in the JSON grammar.
    bool number(Number& n) {
        ws();
        n.begin = p_;
        n.negative = false;
        n.integral = true;
        if (p_ < end_ && *p_ == '-') {
            n.negative = true;
            ++p_;
        }
        if (p_ >= end_ || !is_digit(*p_)) return fail("expected a number");
        if (*p_ == '0') {
            ++p_;
        } else {
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (p_ < end_ && *p_ == '.') {
            n.integral = false;
            ++p_;
            if (p_ >= end_ || !is_digit(*p_)) return fail("expected a digit after '.'");
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            n.integral = false;
            ++p_;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
            if (p_ >= end_ || !is_digit(*p_)) return fail("expected an exponent");
            while (p_ < end_ && is_digit(*p_)) ++p_;
        }
        n.end = p_;
        return true;
    }

    bool u64(uint64_t& out, uint64_t max) {
        Number n;
        if (!number(n)) return false;
        if (!n.integral) return fail("expected an integer");
        if (n.negative) return fail("expected an unsigned integer");
        uint64_t mag;
        if (!magnitude(n, mag) || mag > max) return fail("integer out of range");
        out = mag;
        return true;
    }

    bool i64(int64_t& out, int64_t min, int64_t max) {
        Number n;
        if (!number(n)) return false;
        if (!n.integral) return fail("expected an integer");
        uint64_t mag;
        if (!magnitude(n, mag)) return fail("integer out of range");
        if (n.negative) {
            if (mag == 0) return fail("negative zero");
            if (mag - 1 > static_cast<uint64_t>(-(min + 1))) return fail("integer out of range");
            out = -static_cast<int64_t>(mag - 1) - 1;
        } else {
            if (mag > static_cast<uint64_t>(max)) return fail("integer out of range");
            out = static_cast<int64_t>(mag);
        }
        return true;
    }

    bool f64(double& out) {
        Number n;
        if (!number(n)) return false;
        return to_double(n, out);
    }

    bool to_double(const Number& n, double& out) {
        auto r = std::from_chars(n.begin, n.end, out);
        if (r.ec == std::errc::result_out_of_range) {
            if (overflows(n)) return fail("number out of range");
            out = n.negative ? -0.0 : 0.0;
            return true;
        }
        if (r.ec != std::errc() || r.ptr != n.end) return fail("invalid number");
        return true;
    }

    // Any JSON value, checked in full: depth, surrogate pairs, number range.
    bool skip_strict() {
        ws();
        if (p_ >= end_) return fail("expected a value");
        switch (*p_) {
            case '{': {
                ++p_;
                if (!enter()) return false;
                ws();
                if (peek() == '}') {
                    ++p_;
                    leave();
                    return true;
                }
                while (true) {
                    if (!skip_string(true) || !expect(':') || !skip_strict()) return false;
                    ws();
                    if (peek() == ',') {
                        ++p_;
                        continue;
                    }
                    if (!expect('}')) return false;
                    leave();
                    return true;
                }
            }
            case '[': {
                ++p_;
                if (!enter()) return false;
                ws();
                if (peek() == ']') {
                    ++p_;
                    leave();
                    return true;
                }
                while (true) {
                    if (!skip_strict()) return false;
                    ws();
                    if (peek() == ',') {
                        ++p_;
                        continue;
                    }
                    if (!expect(']')) return false;
                    leave();
                    return true;
                }
            }
            case '"': return skip_string(true);
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: {
                Number n;
                if (!number(n)) return false;
                if (n.integral && n.end - n.begin <= 19) return true;
                double d;
                return to_double(n, d);
            }
        }
    }

    // Any JSON value, checked for syntax only, without recursion.
    bool skip_loose() {
        std::vector<char> stack;  // the closing bracket of each open container
        while (true) {
            ws();
            if (p_ >= end_) return fail("expected a value");
            const char c = *p_;
            bool closed_scalar = true;
            if (c == '{' || c == '[') {
                ++p_;
                ws();
                const char close = c == '{' ? '}' : ']';
                if (peek() == close) {
                    ++p_;
                } else {
                    stack.push_back(close);
                    if (close == '}' && (!skip_string(false) || !expect(':'))) return false;
                    closed_scalar = false;
                }
            } else if (c == '"') {
                if (!skip_string(false)) return false;
            } else if (c == 't') {
                if (!literal("true")) return false;
            } else if (c == 'f') {
                if (!literal("false")) return false;
            } else if (c == 'n') {
                if (!literal("null")) return false;
            } else {
                Number n;
                if (!number(n)) return false;
            }
            if (!closed_scalar) continue;
            // After a complete value: close containers or move to the next element.
            while (true) {
                if (stack.empty()) return true;
                ws();
                if (peek() == ',') {
                    ++p_;
                    if (stack.back() == '}' && (!skip_string(false) || !expect(':'))) return false;
                    break;
                }
                if (!expect(stack.back())) return false;
                stack.pop_back();
            }
        }
    }

private:
    bool hex4(uint32_t& cp) {
        if (end_ - p_ < 4) return fail("short \\u escape");
        cp = 0;
        for (int i = 0; i < 4; ++i) {
            const int v = hex_val(p_[i]);
            if (v < 0) return fail("invalid \\u escape");
            cp = cp * 16 + static_cast<uint32_t>(v);
        }
        p_ += 4;
        return true;
    }

    // Length of a valid UTF-8 sequence at p, or 0.
    size_t utf8_len(const char* p) const {
        return text_util::utf8_sequence_length(std::string_view(p, static_cast<size_t>(end_ - p)), 0);
    }

    static void append_utf8(std::string& out, uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // The integer literal's magnitude; false above 2^64 - 1.
    static bool magnitude(const Number& n, uint64_t& out) {
        uint64_t v = 0;
        for (const char* q = n.begin + (n.negative ? 1 : 0); q < n.end; ++q) {
            const auto d = static_cast<uint64_t>(*q - '0');
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
        }
        out = v;
        return true;
    }

    // Whether a literal that the double parser rejected is too large (rather
    // than too small) for a double.
    static bool overflows(const Number& n) {
        const char* q = n.begin + (n.negative ? 1 : 0);
        // Decimal exponent of the first non-zero digit, before the written exponent.
        long long lead = 0;
        bool seen_point = false, found = false;
        long long int_digits = 0, zeros_after_point = 0;
        for (; q < n.end && *q != 'e' && *q != 'E'; ++q) {
            if (*q == '.') {
                seen_point = true;
                continue;
            }
            if (!found) {
                if (*q != '0') {
                    found = true;
                    if (seen_point) lead = -(zeros_after_point + 1);
                    else int_digits = 1;
                } else if (seen_point) {
                    ++zeros_after_point;
                }
            } else if (!seen_point) {
                ++int_digits;
            }
        }
        if (!found) return false;  // zero
        if (int_digits > 0) lead = int_digits - 1;
        long long exp = 0;
        bool exp_neg = false;
        if (q < n.end) {
            ++q;
            if (*q == '+' || *q == '-') exp_neg = *q++ == '-';
            for (; q < n.end; ++q) {
                if (exp < 1000000000LL) exp = exp * 10 + (*q - '0');
            }
        }
        const long long e = lead + (exp_neg ? -exp : exp);
        return e >= 0;
    }

    const char* p_;
    const char* end_;
    int depth_;
    const char* start_;
};

// ---------------------------------------------------------------------------
// Typed reading of values and records.

bool read_value(Reader& r, std::string& v) { return r.string(v); }
bool read_value(Reader& r, uint64_t& v) { return r.u64(v, UINT64_MAX); }
bool read_value(Reader& r, uint32_t& v) {
    uint64_t x = 0;
    if (!r.u64(x, UINT32_MAX)) return false;
    v = static_cast<uint32_t>(x);
    return true;
}
bool read_value(Reader& r, int64_t& v) { return r.i64(v, INT64_MIN, INT64_MAX); }
bool read_value(Reader& r, int32_t& v) {
    int64_t x = 0;
    if (!r.i64(x, INT32_MIN, INT32_MAX)) return false;
    v = static_cast<int32_t>(x);
    return true;
}
bool read_value(Reader& r, float& v) {
    r.ws();
    if (r.peek() == 'n') return r.fail("null where a number is required");
    double d;
    if (!r.f64(d)) return false;
    v = static_cast<float>(d);  // beyond the float range: infinity of the same sign
    return true;
}
bool read_value(Reader& r, bool& v) {
    r.ws();
    if (r.peek() == 't') {
        v = true;
        return r.literal("true");
    }
    if (r.peek() == 'f') {
        v = false;
        return r.literal("false");
    }
    return r.fail("expected true or false");
}
template <class T>
bool read_value(Reader& r, std::optional<T>& v) {
    r.ws();
    if (r.peek() == 'n') {
        v.reset();
        return r.literal("null");
    }
    T inner{};
    if (!read_value(r, inner)) return false;
    v = std::move(inner);
    return true;
}
bool read_value(Reader& r, AuditEvent& v);
template <Record T>
bool read_value(Reader& r, T& rec);

template <class T>
constexpr size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;
}

// Index of the field named `key`, or -1.
template <class T>
int field_index(std::string_view key) {
    int found = -1;
    std::apply(
        [&](const auto&... f) {
            [[maybe_unused]] int i = 0;
            ((f.name == key && found < 0 ? found = i : 0, ++i), ...);
        },
        Fields<T>::list);
    return found;
}

template <class T>
bool read_field(Reader& r, T& rec, int idx) {
    bool ok = false;
    std::apply(
        [&](const auto&... f) {
            [[maybe_unused]] int i = 0;
            ((i++ == idx ? (ok = read_value(r, rec.*(f.ptr)), 0) : 0), ...);
        },
        Fields<T>::list);
    return ok;
}

// Fails when a required field is missing; missing optionals read as none.
template <class T>
bool check_required(Reader& r, const T& rec, uint32_t seen) {
    std::string_view missing;
    std::apply(
        [&](const auto&... f) {
            [[maybe_unused]] int i = 0;
            (
                [&] {
                    using M = std::remove_cvref_t<decltype(rec.*(f.ptr))>;
                    if (!is_optional<M>::value && !(seen & (1u << i)) && missing.empty()) missing = f.name;
                    ++i;
                }(),
                ...);
        },
        Fields<T>::list);
    if (!missing.empty()) return r.fail(fmt::format("missing field {}", missing));
    return true;
}

// Reads the fields of a record by position, each after a ",", up to "]".
template <class T>
bool read_positional(Reader& r, T& rec, bool comma_first) {
    constexpr int n = static_cast<int>(field_count<T>());
    for (int i = 0; i < n; ++i) {
        if ((comma_first || i > 0) && !r.expect(',')) return false;
        if (!read_field(r, rec, i)) return false;
    }
    return r.expect(']');
}

// A record in object or array form. `loose_unknown` skips unknown members by
// syntax only (the entry's own level).
template <class T>
bool read_record(Reader& r, T& rec, bool loose_unknown) {
    static_assert(field_count<T>() <= 32);
    r.ws();
    if (r.peek() == '[') {
        r.expect('[');
        if (!r.enter()) return false;
        if constexpr (field_count<T>() == 0) {
            if (!r.expect(']')) return false;
        } else if (!read_positional(r, rec, false)) {
            return false;
        }
        r.leave();
        return true;
    }
    if (r.peek() != '{') return r.fail("expected an object or an array");
    r.expect('{');
    if (!r.enter()) return false;
    uint32_t seen = 0;
    r.ws();
    if (r.peek() == '}') {
        r.expect('}');
    } else {
        std::string key;
        while (true) {
            if (!r.string(key) || !r.expect(':')) return false;
            const int idx = field_index<T>(key);
            if (idx < 0) {
                if (!(loose_unknown ? r.skip_loose() : r.skip_strict())) return false;
            } else {
                if (seen & (1u << idx)) return r.fail(fmt::format("duplicate field {}", key));
                seen |= 1u << idx;
                if (!read_field(r, rec, idx)) return false;
            }
            r.ws();
            if (r.peek() == ',') {
                r.expect(',');
                continue;
            }
            if (!r.expect('}')) return false;
            break;
        }
    }
    if (!check_required(r, rec, seen)) return false;
    r.leave();
    return true;
}

template <Record T>
bool read_value(Reader& r, T& rec) {
    return read_record(r, rec, false);
}

int kind_index(std::string_view name) {
    for (size_t i = 0; i < KIND_NAMES.size(); ++i)
        if (KIND_NAMES[i] == name) return static_cast<int>(i);
    return -1;
}

// The fields of kind `K` from the members held from an event object.
template <class K>
bool read_held(Reader& outer, K& rec, const std::vector<HeldMember>& held, int depth) {
    uint32_t seen = 0;
    for (const auto& m : held) {
        const int idx = field_index<K>(m.key);
        if (idx < 0) continue;
        if (seen & (1u << idx)) return outer.fail(fmt::format("duplicate field {}", m.key));
        seen |= 1u << idx;
        Reader sub(m.value.begin, m.value.end, depth);
        if (!read_field(sub, rec, idx)) {
            outer.error = std::move(sub.error);
            return false;
        }
    }
    return check_required(outer, rec, seen);
}

template <size_t... I>
bool read_kind(int kind, AuditEvent& ev, const auto& fill, std::index_sequence<I...>) {
    bool ok = false;
    (
        [&] {
            if (static_cast<int>(I) != kind) return;
            std::variant_alternative_t<I, AuditEvent::Variant> rec{};
            ok = fill(rec);
            if (ok) ev.value.template emplace<I>(std::move(rec));
        }(),
        ...);
    return ok;
}

constexpr auto KIND_SEQ = std::make_index_sequence<std::variant_size_v<AuditEvent::Variant>>{};

bool read_tag(Reader& r, int& kind) {
    r.ws();
    if (r.peek() != '"') return r.fail("kind is not a string");
    std::string name;
    if (!r.string(name)) return false;
    kind = kind_index(name);
    if (kind < 0) return r.fail("unknown kind");
    return true;
}

bool read_value(Reader& r, AuditEvent& ev) {
    r.ws();
    if (r.peek() == '[') {
        r.expect('[');
        if (!r.enter()) return false;
        r.ws();
        if (r.peek() == ']') return r.fail("empty event array");
        int kind;
        if (!read_tag(r, kind)) return false;
        const bool ok = read_kind(
            kind, ev,
            [&](auto& rec) {
                using K = std::remove_cvref_t<decltype(rec)>;
                if constexpr (field_count<K>() == 0) return r.expect(']');
                else return read_positional(r, rec, true);
            },
            KIND_SEQ);
        if (!ok) return false;
        r.leave();
        return true;
    }
    if (r.peek() != '{') return r.fail("event is not an object or an array");
    r.expect('{');
    if (!r.enter()) return false;
    int kind = -1;
    std::vector<HeldMember> held;
    r.ws();
    if (r.peek() == '}') {
        r.expect('}');
    } else {
        std::string key;
        while (true) {
            if (!r.string(key) || !r.expect(':')) return false;
            if (key == "kind") {
                if (kind >= 0) return r.fail("duplicate kind");
                if (!read_tag(r, kind)) return false;
            } else {
                r.ws();
                const char* b = r.pos();
                if (!r.skip_strict()) return false;
                held.push_back({key, {b, r.pos()}});
            }
            r.ws();
            if (r.peek() == ',') {
                r.expect(',');
                continue;
            }
            if (!r.expect('}')) return false;
            break;
        }
    }
    if (kind < 0) return r.fail("event without kind");
    // The held members sit at this event's level.
    const bool ok = read_kind(
        kind, ev, [&](auto& rec) { return read_held(r, rec, held, r.depth()); }, KIND_SEQ);
    if (!ok) return false;
    r.leave();
    return true;
}

// ---------------------------------------------------------------------------
// Files.

struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Reads everything from `fd`; false with errno set on failure.
bool read_all(int fd, std::string& out) {
    struct stat st{};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        out.append(buf, static_cast<size_t>(n));
    }
}

// Writes all of `data`; returns 0 or the errno, with the count written so far.
int write_all(int fd, std::string_view data, size_t& written) {
    written = 0;
    while (written < data.size()) {
        const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        written += static_cast<size_t>(n);
    }
    return 0;
}

void sync_folder(const std::filesystem::path& file) {
    const auto parent = file.parent_path();
    const int d = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0) return;
    ::fsync(d);
    ::close(d);
}

std::string to_hex(const unsigned char* p, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(n * 2, '\0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0xf];
    }
    return out;
}

[[noreturn]] void signature_failed() {
    std::fputs("signature operation failed\n", stderr);
    std::abort();
}

int64_t now_unix_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::filesystem::path user_data_home() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home && home[0]) return std::filesystem::path(home) / ".local" / "share";
    // No HOME: the account database's home folder.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* res = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && pw.pw_dir && pw.pw_dir[0])
        return std::filesystem::path(pw.pw_dir) / ".local" / "share";
    return std::filesystem::path(".local") / "share";
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view AuditEvent::kind_name() const { return KIND_NAMES[value.index()]; }

namespace audit_log {

std::string float_json(float v) {
    std::string out;
    engine::append_float32(out, v);
    return out;
}

std::string string_json(std::string_view s) {
    std::string out;
    Writer::append_string(out, s);
    return out;
}

Result<std::string> to_json(const AuditEvent& event) {
    Writer w;
    w.value(event);
    if (w.bad_text) return std::unexpected(invalid_data());
    return std::move(w.out);
}

Result<std::string> canonical_json(const AuditEntry& entry) {
    Writer w;
    w.entry_head(entry);
    w.out.push_back('}');
    if (w.bad_text) return std::unexpected(invalid_data());
    return std::move(w.out);
}

Result<std::string> entry_line(const AuditEntry& entry) {
    Writer w;
    w.entry_head(entry);
    w.out += ",\"hash\":";
    w.str(entry.hash);
    w.out += ",\"signature\":";
    w.str(entry.signature);
    w.out += "}\n";
    if (w.bad_text) return std::unexpected(invalid_data());
    return std::move(w.out);
}

Result<AuditEntry> parse_entry(std::string_view line) {
    Reader r(line.data(), line.data() + line.size(), 0);
    AuditEntry entry;
    if (!read_record(r, entry, true)) return fail(r.error.empty() ? "unreadable entry" : r.error);
    r.ws();
    if (!r.at_end()) {
        r.fail("trailing characters");
        return fail(r.error);
    }
    return entry;
}

std::filesystem::path default_log_path() {
    std::string base;
    std::filesystem::path dir;
    if (text_util::env_unicode("PROGRAMDATA", base)) dir = std::filesystem::path(base);
    else dir = user_data_home();
    return dir / "Torvanel" / "ocr" / "audit.jsonl";
}

Result<void> quarantine_log(const std::filesystem::path& log_path) {
    int64_t ms = now_unix_ms();
    const std::string file = log_path.filename().native();
    const std::string name = text_util::is_valid_utf8(file) && !file.empty() ? file : "audit.jsonl";
    const auto folder = log_path.parent_path();
    std::filesystem::path moved;
    // Never replace an earlier quarantined log: on a clash take the next millisecond.
    for (int attempt = 0;; ++attempt) {
        moved = folder / fmt::format("{}.broken-{}", name, ms);
        if (::renameat2(AT_FDCWD, log_path.c_str(), AT_FDCWD, moved.c_str(), RENAME_NOREPLACE) == 0) break;
        const int err = errno;
        if (err == EEXIST && attempt < 1000) {
            ++ms;
            continue;
        }
        if (err == EINVAL || err == ENOSYS) {
            // No RENAME_NOREPLACE here: check, then rename.
            struct stat st{};
            if (::lstat(moved.c_str(), &st) == 0) {
                ++ms;
                continue;
            }
            if (::rename(log_path.c_str(), moved.c_str()) == 0) break;
            return std::unexpected(Error::from_errno(errno));
        }
        return std::unexpected(Error::from_errno(err));
    }
    sync_folder(log_path);

    const auto recovery = folder / "audit-recovery.log";
    Fd fd(::open(recovery.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
    if (fd.fd < 0) return std::unexpected(Error::from_errno(errno));
    const std::string line = fmt::format("{} corrupt-tail-quarantined original={} moved_to={}\n", ms,
                                         text_util::display(log_path), text_util::display(moved));
    size_t written;
    if (const int err = write_all(fd.fd, line, written)) return std::unexpected(Error::from_errno(err));
    if (::fsync(fd.fd) != 0) return std::unexpected(Error::from_errno(errno));
    const int closing = fd.fd;
    fd.fd = -1;
    if (::close(closing) != 0) return std::unexpected(Error::from_errno(errno));
    return {};
}

AuditEvent session_start(const std::optional<EngineDescriptor>& engine) {
    AuditEvent::SessionStart ev;
    if (engine) ev.engine = EngineIdentity::from_descriptor(*engine);
    ev.operator_ = OperatorIdentity::from_env();
    ev.product_id = "torvanel-ocr";
    ev.version = "0.1.0";
    return ev;
}

// ---------------------------------------------------------------------------
// Logger.

Result<Logger> Logger::open() {
    Logger lg;
    lg.path_ = default_log_path();
    const auto parent = lg.path_.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return std::unexpected(Error::from_errno(ec.value()));
    }

    bool quarantine = false, resumed = false;
    {
        Fd fd(::open(lg.path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (fd.fd < 0) {
            if (errno != ENOENT) return std::unexpected(Error::from_errno(errno));
        } else {
            struct stat st{};
            if (::fstat(fd.fd, &st) != 0) return std::unexpected(Error::from_errno(errno));
            std::string text;
            if (st.st_size > 0 || !S_ISREG(st.st_mode)) {
                if (!read_all(fd.fd, text)) return std::unexpected(Error::from_errno(errno));
            }
            if (!text_util::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
            // The last non-blank line, walking back from the end.
            size_t end = text.size();
            bool terminated = false;  // the piece [start, end) is followed by a line feed
            while (true) {
                const size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
                const size_t start = nl == std::string::npos ? 0 : nl + 1;
                std::string_view piece(text.data() + start, end - start);
                if (terminated && !piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
                if (!text_util::trim(piece).empty()) {
                    auto entry = parse_entry(piece);
                    if (entry) {
                        lg.last_sequence_ = entry->sequence;
                        lg.prev_hash_ = std::move(entry->hash);
                        resumed = true;
                    } else {
                        quarantine = true;
                    }
                    break;
                }
                if (nl == std::string::npos) break;
                end = nl;
                terminated = true;
            }
        }
    }
    if (quarantine) {
        if (auto q = quarantine_log(lg.path_); !q) return std::unexpected(std::move(q.error()));
    }
    if (!resumed) {
        lg.prev_hash_ = std::string(GENESIS_PREV_HASH);
        lg.last_sequence_ = 0;
    }

    lg.fd_ = ::open(lg.path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (lg.fd_ < 0) return std::unexpected(Error::from_errno(errno));
    sync_folder(lg.path_);
    return lg;
}

Logger::Logger(Logger&& o) noexcept
    : path_(std::move(o.path_)),
      prev_hash_(std::move(o.prev_hash_)),
      last_sequence_(o.last_sequence_),
      fd_(std::exchange(o.fd_, -1)),
      key_(std::exchange(o.key_, nullptr)),
      public_key_(o.public_key_) {}

Logger& Logger::operator=(Logger&& o) noexcept {
    if (this != &o) {
        drop_key();
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(o.path_);
        prev_hash_ = std::move(o.prev_hash_);
        last_sequence_ = o.last_sequence_;
        fd_ = std::exchange(o.fd_, -1);
        key_ = std::exchange(o.key_, nullptr);
        public_key_ = o.public_key_;
    }
    return *this;
}

Logger::~Logger() {
    drop_key();
    if (fd_ >= 0) ::close(fd_);
}

void Logger::drop_key() {
    // OpenSSL wipes the private key when the key object is freed.
    if (key_) EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
    key_ = nullptr;
    OPENSSL_cleanse(public_key_.data(), public_key_.size());
}

void Logger::set_signing_key(const std::array<uint8_t, 32>& seed) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
    if (!key) signature_failed();
    std::array<uint8_t, 32> pub{};
    size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != pub.size()) {
        EVP_PKEY_free(key);
        signature_failed();
    }
    drop_key();
    key_ = key;
    public_key_ = pub;
}

std::optional<std::string> Logger::public_key_hex() const {
    if (!key_) return std::nullopt;
    return to_hex(public_key_.data(), public_key_.size());
}

Result<AuditEntry> Logger::log(AuditEvent event) {
    if (fd_ < 0) return std::unexpected(Error::from_errno(EBADF));
    AuditEntry entry;
    entry.timestamp_unix_ms = now_unix_ms();
    entry.sequence = last_sequence_ + 1;
    entry.event = std::move(event);
    entry.prev_hash = prev_hash_;

    Writer w;
    w.entry_head(entry);
    if (w.bad_text) return std::unexpected(invalid_data());
    w.out.push_back('}');
    entry.hash = sha256_hex(std::string_view(w.out));

    if (key_) {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        unsigned char sig[64];
        size_t sig_len = sizeof sig;
        const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
                        EVP_DigestSign(ctx, sig, &sig_len, reinterpret_cast<const unsigned char*>(entry.hash.data()),
                                       entry.hash.size()) == 1 &&
                        sig_len == sizeof sig;
        EVP_MD_CTX_free(ctx);
        if (!ok) signature_failed();
        entry.signature = to_hex(sig, sig_len);
    }

    // The line: the canonical form without its "}", then hash and signature.
    std::string line;
    line.reserve(w.out.size() + 230);
    // A line torn by an earlier failed write is ended first, so that every
    // complete entry stays on a line of its own.
    struct stat st{};
    if (::fstat(fd_, &st) != 0) return std::unexpected(Error::from_errno(errno));
    if (st.st_size > 0) {
        char last = '\n';
        const ssize_t n = ::pread(fd_, &last, 1, st.st_size - 1);
        if (n < 0) return std::unexpected(Error::from_errno(errno));
        if (n == 1 && last != '\n') line.push_back('\n');
    }
    line.append(w.out, 0, w.out.size() - 1);
    line += ",\"hash\":\"";
    line += entry.hash;
    line += "\",\"signature\":\"";
    line += entry.signature;
    line += "\"}\n";

    size_t written;
    if (const int err = write_all(fd_, line, written)) return std::unexpected(Error::from_errno(err));
    if (::fsync(fd_) != 0) return std::unexpected(Error::from_errno(errno));
    last_sequence_ = entry.sequence;
    prev_hash_ = entry.hash;
    return entry;
}

bool install_signing_key(Logger& logger, const installation::Settings& settings) {
    if (!settings.audit_signing_key_file) {
        dbg_log("audit log unsigned: the installation names no signing key file");
        return false;
    }
    auto seed = installation::read_signing_seed(settings);
    if (!seed) {
        dbg_logf("audit log unsigned: {}", seed.error().full());
        return false;
    }
    logger.set_signing_key(*seed);
    OPENSSL_cleanse(seed->data(), seed->size());
    dbg_log("audit log signing key installed");
    return true;
}

}  // namespace audit_log

// ---------------------------------------------------------------------------
// Session identities.

OperatorIdentity OperatorIdentity::from_env() {
    OperatorIdentity id;
    std::string v;
    if (text_util::env_unicode("USERNAME", v) || text_util::env_unicode("USER", v)) id.username = v;
    else id.username = "unknown";
    if (text_util::env_unicode("USERDOMAIN", v)) id.user_domain = v;
    if (text_util::env_unicode("COMPUTERNAME", v) || text_util::env_unicode("HOSTNAME", v)) id.host = v;
    else id.host = "unknown";
#if defined(__linux__)
    constexpr std::string_view os = "linux";
#elif defined(__APPLE__)
    constexpr std::string_view os = "macos";
#else
    constexpr std::string_view os = "unknown";
#endif
#if defined(__x86_64__)
    constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view arch = "aarch64";
#elif defined(__i386__)
    constexpr std::string_view arch = "x86";
#elif defined(__arm__)
    constexpr std::string_view arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    constexpr std::string_view arch = "riscv64";
#else
    constexpr std::string_view arch = "unknown";
#endif
    id.os = fmt::format("{} {}", os, arch);
    if (text_util::env_unicode("LANG", v) || text_util::env_unicode("LC_ALL", v)) id.locale = v;
    return id;
}

EngineIdentity EngineIdentity::from_descriptor(const EngineDescriptor& d) {
    EngineIdentity id;
    id.name = d.name;
    id.version = d.version;
    id.exe_path = text_util::display(d.exe_path);
    Fd fd(::open(d.exe_path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string bytes;
    if (fd.fd >= 0 && read_all(fd.fd, bytes)) id.exe_sha256_hex = sha256_hex(std::string_view(bytes));
    id.language_count = static_cast<uint32_t>(d.languages.size());
    return id;
}
