/*
 * Each record type gets a `Fields` specialization whose `list` is a tuple of name and
 * member-pointer pairs, so code can walk a record's members in order at compile time without
 * naming them. Records that contain records, such as `PageOcrComplete` with its `preproc` and
 * `SessionStart` with its operator and engine identities, have tables of their own, so a walk can
 * descend into them. `KIND_NAMES` gives each event alternative its tag. `is_optional` and `Record`
 * let a walk tell optional members and nested records apart from plain values.
 */
#pragma once
// Field tables of the audit records, shared by the JSON writer and the strict
// reader: member names in their written order, with the member each maps to.

#include <array>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "app/audit/audit_log.hpp"

namespace audit_log::detail {

// `S` is the record type and `M` the member's type, so `obj.*ptr` reaches the value with its real
// static type.
template <class S, class M>
struct Field {
    std::string_view name;
    M S::*ptr;
};
// Deduces `S` and `M` from the member pointer, so table rows need no template arguments;
// `fld("dpi", &PreprocConfig::dpi)` yields `Field<PreprocConfig, uint32_t>`.
template <class S, class M>
constexpr Field<S, M> fld(std::string_view name, M S::*ptr) {
    return {name, ptr};
}

// The primary template is left undefined, so only types with a specialization below have a `list`,
// which is exactly what `Record` tests.
template <class T>
struct Fields;

template <>
struct Fields<PreprocConfig> {
    using S = PreprocConfig;
    // A tuple rather than an array because each row has a different `M`. The row order is the
    // written order, so reordering rows changes the text of every line written afterwards.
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
    // Reached only through the optional `engine` member of `SessionStart`.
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
    // `user_domain` and `locale` are `std::optional`, which `is_optional` lets a walk detect.
    static constexpr auto list = std::tuple{
        fld("username", &S::username), fld("user_domain", &S::user_domain), fld("host", &S::host),
        fld("os", &S::os),             fld("locale", &S::locale),
    };
};

template <>
struct Fields<AuditEvent::SessionStart> {
    using S = AuditEvent::SessionStart;
    // The member `operator_` is written as "operator", because the name cannot be a C++
    // identifier. `engine` is an optional record, so a walk has to check for an optional and for a
    // record.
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
    // `preproc` is itself a `Record`, with the table above.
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
    // `page_index` is optional here, unlike in the other page events.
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
    // The two source members are optional; the target members are not.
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
    // There is no `using S`, since there are no members: the event carries only its kind.
    static constexpr auto list = std::tuple{};
};

// The entry itself, in its member order; the event is read by its own rules.
template <>
struct Fields<AuditEntry> {
    using S = AuditEntry;
    // `AuditEvent` has no `Fields` specialization, so `Record<AuditEvent>` is false and a walk
    // cannot descend into `event` like a nested record.
    static constexpr auto list = std::tuple{
        fld("sequence", &S::sequence), fld("timestamp_unix_ms", &S::timestamp_unix_ms),
        fld("event", &S::event),       fld("prev_hash", &S::prev_hash),
        fld("hash", &S::hash),         fld("signature", &S::signature),
    };
};

// Indexed by the variant's alternative index, so its order must match `AuditEvent::Variant`: index
// 4 is `PageOcrComplete` and maps to "page_ocr_complete". The size comes from `variant_size_v`, so
// a surplus name fails to compile. A missing trailing name would compile and leave an empty view.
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

// True only for `std::optional<T>` itself: a const or reference-qualified optional does not match,
// so callers must remove qualifiers first. For example, `is_optional<std::optional<uint32_t>>` is
// true and `is_optional<uint32_t>` is false.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Satisfied by every type with a table above, including `SessionEnd` with its empty tuple and
// `AuditEntry`. It is false for strings, numbers, bools and `AuditEvent`.
template <class T>
concept Record = requires { Fields<T>::list; };

}  // namespace audit_log::detail
