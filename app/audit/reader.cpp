// The strict reader of one audit line: values skipped strictly (or, at the
// entry's own level, by syntax only) and records and events read by their
// field tables, over the strict cursor of base/strict_tokens.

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
#include "base/strict_tokens.hpp"

namespace {

using namespace audit_log::detail;

// ---------------------------------------------------------------------------
// Reader: the strict cursor over one line, with nesting depth and skipping.

constexpr int MAX_DEPTH = 127;

using strict_tokens::Number;

// A pair of pointers delimiting raw text inside the buffer a Reader walks; a span is only
// meaningful while that buffer is alive.
struct Span {
    const char* begin;
    const char* end;
};

// One member of an event object whose value text is kept unread. The kind can come after it, so
// its fields are known only at the closing brace.
struct HeldMember {
    std::string key;
    Span value;
};

// depth_ counts the containers open above the cursor. Values read through a sub-reader inherit the
// depth of the reader that found them.
class Reader : public strict_tokens::Cursor {
public:
    Reader(const char* b, const char* e, int depth) : Cursor(b, e), depth_(depth) {}

    int depth() const { return depth_; }

    // Called right after consuming an opening bracket. Starting from depth 0, 127 nested
    // containers pass and the 128th fails here.
    bool enter() {
        if (++depth_ > MAX_DEPTH) return fail("nesting too deep");
        return true;
    }
    // Must pair with every successful enter on the success path, so sibling containers see the
    // same depth.
    void leave() { --depth_; }

    // Any JSON value, checked in full: depth, surrogate pairs, number range.
    bool skip_strict() {
        // Recurses once per nesting level; enter bounds that recursion at MAX_DEPTH.
        ws();
        if (p_ >= end_) return fail("expected a value");
        switch (*p_) {
            case '{': {
                ++p_;
                if (!enter()) return false;
                ws();
                // An empty container is closed at once; the member loop below expects at least one
                // element.
                if (peek() == '}') {
                    ++p_;
                    leave();
                    return true;
                }
                while (true) {
                    // Object keys go through skip_string with the same flag the strict path uses
                    // for string values.
                    if (!skip_string(true) || !expect(':') || !skip_strict()) return false;
                    ws();
                    if (peek() == ',') {
                        ++p_;
                        continue;
                    }
                    // Anything other than "," or the closing brace fails here, so trailing commas
                    // such as {"a":1,} are rejected by the key read on the next pass.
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
                // Integers of at most 19 characters are accepted without conversion; longer ones
                // and any with a fraction or exponent must pass to_double.
                if (n.integral && n.end - n.begin <= 19) return true;
                double d;
                return to_double(n, d);
            }
        }
    }

    // Any JSON value, checked for syntax only, without recursion.
    bool skip_loose() {
        // Replaces recursion, so this path has no depth limit. Each open container pushes the
        // character that will close it.
        std::vector<char> stack;  // the closing bracket of each open container
        while (true) {
            ws();
            if (p_ >= end_) return fail("expected a value");
            const char c = *p_;
            // Set to false when a non-empty container was just opened: its first element has not
            // been read yet, so the loop restarts to read it instead of closing anything.
            bool closed_scalar = true;
            if (c == '{' || c == '[') {
                ++p_;
                ws();
                const char close = c == '{' ? '}' : ']';
                if (peek() == close) {
                    ++p_;
                } else {
                    stack.push_back(close);
                    // For a non-empty object the first key and its colon are consumed here,
                    // leaving the cursor at the first value.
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
                // An empty stack after a complete value means the outermost value has ended; the
                // cursor stays right after it.
                if (stack.empty()) return true;
                ws();
                if (peek() == ',') {
                    ++p_;
                    // After a comma inside an object, the next key and colon are consumed, so the
                    // loop resumes at a value just as after an opening brace.
                    if (stack.back() == '}' && (!skip_string(false) || !expect(':'))) return false;
                    break;
                }
                // Without a comma the innermost container must close; the loop then retries at the
                // next outer level, so "]]}" closes three levels in turn.
                if (!expect(stack.back())) return false;
                stack.pop_back();
            }
        }
    }

private:
    int depth_;
};

// ---------------------------------------------------------------------------
// Typed reading of values and records.

bool read_value(Reader& r, std::string& v) { return r.string(v); }
// The u64 call takes an upper bound; the narrower overloads below pass their own type's maximum.
bool read_value(Reader& r, uint64_t& v) { return r.u64(v, UINT64_MAX); }
bool read_value(Reader& r, uint32_t& v) {
    uint64_t x = 0;
    // A value such as 4294967296 fails the bound here instead of wrapping when cast.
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
    // Reading into a temporary leaves v unchanged when the inner read fails.
    T inner{};
    if (!read_value(r, inner)) return false;
    v = std::move(inner);
    return true;
}
// Declared ahead because records and events can contain each other, and the templates below must
// see both overloads.
bool read_value(Reader& r, AuditEvent& v);
template <Record T>
bool read_value(Reader& r, T& rec);

// Number of entries in the record's field table; the bitmasks below need it to be at most 32.
template <class T>
constexpr size_t field_count() {
    return std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::list)>>;
}

// Index of the field named `key`, or -1.
template <class T>
int field_index(std::string_view key) {
    // Every field is compared, but only the first match is kept, so if positions 1 and 3 had the
    // same name, 1 would be returned.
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
    // Only the field whose position equals idx is read. If idx matches no position, ok stays false
    // and no error message is set.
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
    // Bit i of seen marks field i as read. The first absent non-optional field is reported; absent
    // optionals keep the value the record was constructed with.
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
    // Every field, optionals included, needs its slot in table order, so an optional is written as
    // null. A shorter or longer array fails at a comma or at the closing bracket.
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
    // seen is a 32-bit mask indexed by field position.
    static_assert(field_count<T>() <= 32);
    r.ws();
    if (r.peek() == '[') {
        r.expect('[');
        if (!r.enter()) return false;
        // A record with no fields has only the array form "[]".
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
                // Only the entry's own level takes the loose path; nested records pass false, so
                // their unknown members are still checked strictly.
                if (!(loose_unknown ? r.skip_loose() : r.skip_strict())) return false;
            } else {
                // Duplicates are detected only for known keys; a repeated unknown key is skipped
                // each time.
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
    // Runs only for the object form; the array form already requires every field by position.
    if (!check_required(r, rec, seen)) return false;
    r.leave();
    return true;
}

template <Record T>
bool read_value(Reader& r, T& rec) {
    return read_record(r, rec, false);
}

// The position in KIND_NAMES is used as the variant alternative index, so the two must list kinds
// in the same order.
int kind_index(std::string_view name) {
    for (size_t i = 0; i < KIND_NAMES.size(); ++i)
        if (KIND_NAMES[i] == name) return static_cast<int>(i);
    return -1;
}

// The fields of kind `K` from the members held from an event object.
template <class K>
bool read_held(Reader& outer, K& rec, const std::vector<HeldMember>& held, int depth) {
    // Held members with keys foreign to this kind are ignored; their text was already checked
    // strictly when held.
    uint32_t seen = 0;
    for (const auto& m : held) {
        const int idx = field_index<K>(m.key);
        if (idx < 0) continue;
        if (seen & (1u << idx)) return outer.fail(fmt::format("duplicate field {}", m.key));
        seen |= 1u << idx;
        // Each value is re-read from its span at the event's depth, so nesting limits count from
        // the event as if read in place.
        Reader sub(m.value.begin, m.value.end, depth);
        if (!read_field(sub, rec, idx)) {
            // The sub-reader's message is moved to the outer reader, which is the one parse_entry
            // reports from.
            outer.error = std::move(sub.error);
            return false;
        }
    }
    return check_required(outer, rec, seen);
}

template <size_t... I>
bool read_kind(int kind, AuditEvent& ev, const auto& fill, std::index_sequence<I...>) {
    // The fold visits every alternative, but only the one at index kind builds a record. ev
    // changes only when fill succeeds.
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
    // The tag must be a string naming a known kind; any other value fails before any field is
    // read.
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
        // The array form is ["name", field, ...], so an empty array has no tag to dispatch on.
        if (r.peek() == ']') return r.fail("empty event array");
        int kind;
        if (!read_tag(r, kind)) return false;
        const bool ok = read_kind(
            kind, ev,
            [&](auto& rec) {
                using K = std::remove_cvref_t<decltype(rec)>;
                // A kind with no fields is just ["name"]; otherwise each field follows a comma
                // after the tag.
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
            // "kind" may appear anywhere among the members, so the others are held as spans until
            // the closing brace.
            if (key == "kind") {
                if (kind >= 0) return r.fail("duplicate kind");
                if (!read_tag(r, kind)) return false;
            } else {
                r.ws();
                const char* b = r.pos();
                // Held values are validated strictly now, so a malformed member fails even if the
                // kind never reads it.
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
    // This also rejects "{}", which has no tag.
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
    // The entry starts at depth 0 and reads its unknown members loosely; nested records and events
    // stay strict.
    Reader r(line.data(), line.data() + line.size(), 0);
    AuditEntry entry;
    // When a failing step left no message, a generic one is reported instead.
    if (!read_record(r, entry, true)) return fail(Error::Kind::format, r.error.empty() ? "unreadable entry" : r.error);
    r.ws();
    // Only whitespace may follow the entry, so a second value on the same line is rejected.
    if (!r.at_end()) {
        r.fail("trailing characters");
        return fail(Error::Kind::format, r.error);
    }
    return entry;
}

}  // namespace audit_log
