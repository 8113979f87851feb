#pragma once
// The export formats, the records the writers read, and the seven writers.
// No GUI: the panel builds the records from the workspace and the batch.

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/audit/audit_log.hpp"
#include "app/core/embedded.hpp"
#include "app/core/engine.hpp"
#include "app/core/metadata.hpp"
#include "app/core/tables.hpp"
#include "base/error.hpp"

namespace view_export {

enum class ExportFormat : std::uint8_t { PlainText, CsvSummary, Json, Hocr, EdrmXml, SearchablePdf, SignedReport };

// In the order of the panel's grid.
inline constexpr std::array<ExportFormat, 7> kFormats = {
    ExportFormat::PlainText, ExportFormat::CsvSummary,    ExportFormat::Json,        ExportFormat::Hocr,
    ExportFormat::EdrmXml,   ExportFormat::SearchablePdf, ExportFormat::SignedReport};

std::string_view id(ExportFormat f);         // "txt", ..., "signed-report"
std::string_view label(ExportFormat f);      // "Plain text", ...
std::string_view extension(ExportFormat f);  // without the dot
std::string_view name_suffix(ExportFormat f);  // "-searchable", "-report" or ""

struct EmbeddedExport {
    EmbeddedObject object;
    std::optional<OcrPageResult> ocr;
};

// One evidence file as the writers see it. Pages are numbered by their
// position in `pages`.
struct SourceFile {
    std::filesystem::path path;
    std::vector<OcrPageResult> pages;
    std::string sha256;  // "" when missing
    std::optional<FileMetadata> metadata;
    std::vector<EmbeddedExport> embedded;
    std::vector<DetectedTable> tables;
    std::uint64_t size_bytes = 0;
    std::uint32_t page_count = 0;
};

using Sources = std::span<const SourceFile>;

// What the signed report shows of the running program.
struct ReportContext {
    std::optional<std::string> engine_name;     // with its version below
    std::optional<std::string> engine_version;
    std::optional<std::filesystem::path> audit_log;  // the open log's path
    std::optional<std::string> public_key_hex;
};

// "{stem}{suffix}.{extension}"; the stem is "torvanel-ocr" for a path
// without a (UTF-8) stem and "torvanel-ocr-batch" for several sources.
std::string default_file_name(Sources sources, ExportFormat f);
// Longer than 15 characters: first 10, "…", last 6.
std::string short_sha(std::string_view digest);
// "{:.1}" of max(bytes / 1024, 0.1), ties to even.
std::string size_kb(std::uint64_t bytes);

// A value with a fixed number of decimals, rounded from the float's exact
// value with ties to even; "NaN", "inf", "-inf" when not finite.
std::string fixed(float v, int decimals);
// UTC time as RFC 3339 with "+00:00" and a 3-, 6- or 9-digit fraction
// only when not zero.
std::string rfc3339(std::int64_t unix_seconds, std::uint32_t nanos);
std::string rfc3339(std::chrono::system_clock::time_point t);

// Cells: quoted (quotes doubled) when holding a comma, a double quote, a
// line feed or a carriage return.
std::string csv_escape(std::string_view text);
// & < > " ' as entities; characters XML cannot hold (controls other than
// TAB, LF, CR; U+FFFE, U+FFFF) are dropped, invalid UTF-8 becomes U+FFFD.
std::string html_escape(std::string_view text);
// " & ' < > as entities; TAB and LF kept, other controls below U+0020
// (CR too) dropped, as are U+FFFE and U+FFFF; invalid UTF-8 becomes U+FFFD.
std::string xml_escape(std::string_view text);
// One `<Tag TagName=".." TagDataType=".." TagValue=".." />` line at indent 10.
void write_tag(std::string& out, std::string_view name, std::string_view data_type, std::string_view value);

// The files' contents, built whole in memory.
std::string render_txt(Sources sources);
std::string render_csv(Sources sources);
std::string render_hocr(Sources sources);
std::string render_json(Sources sources, std::chrono::system_clock::time_point now);
std::string render_edrm_xml(Sources sources, std::chrono::system_clock::time_point now);
Result<std::string> render_searchable_pdf(Sources sources);
Result<std::string> render_signed_report(const ReportContext& ctx, Sources sources,
                                         std::chrono::system_clock::time_point now);

// Text in the built-in fonts' WinAnsi encoding: characters it cannot hold,
// controls and invalid UTF-8 become "?".
std::string to_winansi(std::string_view utf8);
// The entries of an audit log that parse, in file order; empty when the
// file cannot be opened or read to its end.
std::vector<AuditEntry> read_audit_entries(const std::filesystem::path& log_path);

// Replaces `target` with `bytes`: written to a new file in the target's
// folder, flushed to disk, then renamed over the target, keeping its
// permission bits. Refuses a target that is not a regular file or that the
// user may not write. On failure the old file is left as it was; the
// message is "{step} {path}: {system message}".
Result<void> replace_file(const std::filesystem::path& target, std::string_view bytes);
// Fails when `target` is the same file (device and inode) as one of `kept`.
Result<void> refuse_overwrite(const std::filesystem::path& target, std::span<const std::filesystem::path> kept);

// The writers: build the file and replace the target with it.
Result<void> write_txt(Sources sources, const std::filesystem::path& target);
Result<void> write_csv(Sources sources, const std::filesystem::path& target);
Result<void> write_json(Sources sources, const std::filesystem::path& target);
Result<void> write_hocr(Sources sources, const std::filesystem::path& target);
Result<void> write_edrm_xml(Sources sources, const std::filesystem::path& target);
Result<void> write_searchable_pdf(Sources sources, const std::filesystem::path& target);
Result<void> write_signed_report(const ReportContext& ctx, Sources sources, const std::filesystem::path& target);

// The format's writer.
Result<void> write_format(ExportFormat f, const ReportContext& ctx, Sources sources,
                          const std::filesystem::path& target);

}  // namespace view_export
