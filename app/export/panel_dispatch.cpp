/*
 * Gathers what the export panel hands to the writers and runs one export from start to finish.
 * single_source and batch_sources turn the open document or the batch into SourceFile records, and
 * report_context adds the engine and audit details. handle_export chains them: it clears old
 * outcome lines, picks the sources, asks for a target through the save dialog, calls write_format,
 * hashes the written file, posts the outcome and, when an audit log is open, records the export.
 * Outcome lines are tagged with the document's serial, so forget_closed_outcome can drop them once
 * another document is loaded.
 */
#include <limits>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/export/view_export.hpp"
#include "base/dbg_log.hpp"
#include "base/text_util.hpp"
#include "ui/fonts.hpp"

namespace view_export {

// Returns nullopt both without evidence and when no page is Done with a result. Pages still
// running or failed are skipped, while page_count keeps the document's total, so a report can show
// "2 OCR'd of 3".
std::optional<SourceFile> single_source(const App& app) {
    const SingleState& s = app.single;
    if (!s.evidence) return std::nullopt;
    SourceFile src;
    for (const PageEntry& p : s.pages)
        if (p.status.kind == PageStatus::Kind::Done && p.result) src.pages.push_back(*p.result);
    if (src.pages.empty()) return std::nullopt;
    src.path = s.evidence->path;
    src.sha256 = s.evidence->sha256_hex;
    src.size_bytes = s.evidence->size_bytes;
    src.page_count = s.page_count;
    src.metadata = s.metadata;
    // Embedded objects are copied whatever their OCR result. Tables are gathered from every page
    // entry, not only from the Done pages kept above.
    for (const EmbeddedEntry& e : s.embedded) src.embedded.push_back(EmbeddedExport{e.object, e.result});
    for (const PageEntry& p : s.pages) src.tables.insert(src.tables.end(), p.tables.begin(), p.tables.end());
    return src;
}

// Files with no page results are skipped. A missing digest becomes "", which the writers treat as
// unhashed. Embedded objects and tables stay empty for batch files.
std::vector<SourceFile> batch_sources(const App& app) {
    std::vector<SourceFile> out;
    for (const BatchFile& f : app.batch.files) {
        if (f.pages.empty()) continue;
        SourceFile src;
        src.path = f.path;
        src.pages = f.pages;
        src.sha256 = f.sha256.value_or("");
        src.metadata = f.metadata;
        src.size_bytes = f.size_bytes;
        src.page_count = f.pages_total;
        out.push_back(std::move(src));
    }
    return out;
}

// A field stays nullopt when no engine or no audit log is present, and the report then leaves out
// or marks that row.
ReportContext report_context(const App& app) {
    ReportContext ctx;
    if (app.engine) {
        ctx.engine_name = app.engine->name;
        ctx.engine_version = app.engine->version;
    }
    if (app.audit) {
        ctx.audit_log = app.audit->path();
        ctx.public_key_hex = app.audit->public_key_hex();
    }
    return ctx;
}

// A line is dropped only when it carries a serial other than the open document's. Batch outcomes
// carry none, so they survive a change of document.
void forget_closed_outcome(ExportState& st, const SingleState& s) {
    if (st.result_document && *st.result_document != s.serial) {
        st.last_result.reset();
        st.result_document.reset();
    }
    if (st.error_document && *st.error_document != s.serial) {
        st.last_error.reset();
        st.error_document.reset();
    }
}

void handle_export(App& app, ExportFormat format) {
    ExportState& st = app.export_;
    forget_closed_outcome(st, app.single);
    // Each attempt starts with no error, while a result line for the current document stays until
    // a new outcome replaces it.
    st.last_error.reset();
    st.error_document.reset();
    // The document open now, or none for the batch.
    const std::optional<std::uint64_t> about =
        st.source == ExportSource::SingleFile ? std::optional(app.single.serial) : std::nullopt;

    // Results carried over from a batch run of an earlier version of the file
    // would be recorded against the digest of the file now open.
    if (st.source == ExportSource::SingleFile && app.single.evidence && !app.single.carried_batch_sha256.empty()) {
        // The refusal is tagged with the open document, so forget_closed_outcome drops it once
        // another file is loaded.
        st.error_document = about;
        st.last_error = fmt::format(
            "Export refused: the results of {} come from a batch run of an earlier version of the file (sha256 {} "
            "then, {} now). Open the file again and run OCR, or export the batch.",
            text_util::display(app.single.evidence->path), short_sha(app.single.carried_batch_sha256),
            short_sha(app.single.evidence->sha256_hex));
        return;
    }

    std::vector<SourceFile> sources;
    if (st.source == ExportSource::SingleFile) {
        // A nullopt from single_source leaves sources empty, and the kNoSource failure below
        // reports it.
        if (auto one = single_source(app)) sources.push_back(std::move(*one));
    } else {
        sources = batch_sources(app);
    }
    // The outcome also goes to the footer, and the panel brings its card
    // into view.
    const auto failed = [&](std::string line) {
        st.error_document = about;
        fonts::note_text(line);
        st.last_error = line;
        app.status = std::move(line);
        st.reveal_outcome = true;
    };
    if (sources.empty()) {
        failed(std::string(kNoSource));
        return;
    }

    const std::string suggested = default_file_name(sources, format);
    if (!app.dialogs || !app.dialogs->available()) {
        failed(fmt::format("{} failed: {}", label(format), kNoDialog));
        return;
    }
    const dialogs::FileFilter filter{std::string(label(format)), {std::string(extension(format))}};
    const std::optional<std::filesystem::path> target = app.dialogs->save_file("", filter, suggested);
    // A cancelled dialog returns nullopt: no outcome line, no status change, and the error cleared
    // above stays cleared.
    if (!target) return;

    // The writers never replace evidence of the session or a file the
    // program keeps, whatever the source.
    Result<void> written = write_format(format, report_context(app), sources, *target);
    if (!written) {
        // The full error chain goes only to the debug log. The panel and footer show just the
        // outermost message.
        dbg_log(fmt::format("handle_export {} failed: {}", id(format), written.error().full()));
        failed(fmt::format("{} failed: {}", label(format), written.error().outermost()));
        return;
    }

    // Hashing reads the file as stored after the write, so the digest in the result line and in
    // the audit entry describes the bytes on disk.
    auto artifact = OutputArtifact::hash_now(*target, std::string(id(format)));
    if (!artifact) {
        failed(fmt::format("{} wrote, but post-write hashing failed: {}", label(format), artifact.error().outermost()));
        return;
    }
    const std::string shown = text_util::display(*target);
    st.result_document = about;
    st.last_result = fmt::format("{} -> {} ({} KB, sha256 {})", label(format), shown, size_kb(artifact->size_bytes),
                                 short_sha(artifact->sha256_hex));
    fonts::note_text(*st.last_result);
    app.status = *st.last_result;
    st.reveal_outcome = true;

    if (!app.audit) return;
    std::uint64_t pages = 0;
    for (const auto& s : sources) pages += s.pages.size();
    AuditEvent::ExportWritten ev;
    ev.format = std::string(id(format));
    ev.target_path = shown;
    ev.target_sha256_hex = artifact->sha256_hex;
    ev.target_size_bytes = artifact->size_bytes;
    // Pages are summed in 64 bits and then clamped, so the count never wraps around when it is
    // narrowed to 32 bits.
    ev.page_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, std::numeric_limits<std::uint32_t>::max()));
    // One source records its path and, when known, its digest. Several sources record only a
    // count, such as "3 files (batch)".
    if (sources.size() == 1) {
        ev.source_path = text_util::display(sources[0].path);
        if (!sources[0].sha256.empty()) ev.source_sha256_hex = sources[0].sha256;
    } else {
        ev.source_path = fmt::format("{} files (batch)", sources.size());
    }
    (void)app.audit->log(AuditEvent(std::move(ev)));
}

}  // namespace view_export
