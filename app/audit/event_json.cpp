// The exact JSON form of events and entries, which every hash covers.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/audit/audit_log.hpp"
#include "app/audit/event_fields.hpp"
#include "app/core/engine.hpp"
#include "base/text_util.hpp"

namespace {

using namespace audit_log::detail;

// Builds JSON text in `out`. Bad UTF-8 only sets `bad_text` and does not stop the writing, so each
// caller builds the whole text and then checks the flag once.
struct Writer {
    std::string out;
    bool bad_text = false;

    // Text that is not UTF-8 is still appended. The callers throw away `out` whenever `bad_text`
    // is set, so that text never reaches a caller's result.
    void str(std::string_view s) {
        if (!text_util::is_valid_utf8(s)) bad_text = true;
        append_string(out, s);
    }

    // Texts are checked for UTF-8 by str(), so nothing is repaired here.
    static void append_string(std::string& out, std::string_view s) { engine::append_string(out, s); }

    template <class I>
    void integer(I v) {
        // 24 bytes hold any 64-bit integer: at most 20 digits, or 19 digits and a minus sign. So
        // to_chars cannot run out of room here.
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
        // An empty optional is written as null, so the member still appears and the member order
        // stays fixed.
        if (v) value(*v);
        else out += "null";
    }
    // Writes one object with "kind" first, followed by the members of whichever alternative the
    // variant holds.
    void value(const AuditEvent& e) {
        out += "{\"kind\":";
        str(e.kind_name());
        // comma_first is true because "kind" has already been written, so every member of the
        // alternative is preceded by a comma.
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
                        // The member is reached through its pointer-to-member. Overload resolution
                        // on its type picks the matching value(), so nested records and optionals
                        // are written recursively.
                        value(rec.*(f.ptr));
                    }(),
                    ...);
            },
            Fields<T>::list);
    }

    // The first four members of an entry, without the closing brace.
    void entry_head(const AuditEntry& e) {
        // Both canonical_json and entry_line start from this text. So an entry line, up to
        // prev_hash, is exactly the canonical form without its closing brace.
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

}  // namespace

// The variant's index selects the name, so KIND_NAMES must list names in the same order as the
// variant's alternatives.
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
    // On bad text only the error is returned and the partial JSON is discarded.
    if (w.bad_text) return std::unexpected(invalid_data());
    return std::move(w.out);
}

Result<std::string> canonical_json(const AuditEntry& entry) {
    Writer w;
    w.entry_head(entry);
    // The canonical form closes right after prev_hash, so neither the hash nor the signature is
    // part of what gets hashed.
    w.out.push_back('}');
    if (w.bad_text) return std::unexpected(invalid_data());
    return std::move(w.out);
}

Result<std::string> entry_line(const AuditEntry& entry) {
    Writer w;
    w.entry_head(entry);
    // Hash and signature follow prev_hash, and the line feed makes the result one line of the log.
    w.out += ",\"hash\":";
    w.str(entry.hash);
    w.out += ",\"signature\":";
    w.str(entry.signature);
    w.out += "}\n";
    if (w.bad_text) return std::unexpected(invalid_data());
    return std::move(w.out);
}

}  // namespace audit_log
