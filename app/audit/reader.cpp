// The strict reader of one audit line.

#include <charconv>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "app/audit/event_fields.hpp"
#include "base/text_util.hpp"

namespace {

using namespace audit_log::detail;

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
                    text_util::append_utf8(out, cp);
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
    // The writer's form of a value that is not finite.
    if (r.peek() == 'n') {
        v = std::numeric_limits<float>::quiet_NaN();
        return r.literal("null");
    }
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

}  // namespace

namespace audit_log {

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

}  // namespace audit_log
