#include <limits>

#include <fmt/format.h>

#include "app/app.hpp"
#include "app/export/view_export.hpp"
#include "ui/base/dbg_log.hpp"
#include "ui/base/text_util.hpp"
#include "ui/fonts.hpp"

namespace view_export {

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
    for (const EmbeddedEntry& e : s.embedded) src.embedded.push_back(EmbeddedExport{e.object, e.result});
    for (const PageEntry& p : s.pages) src.tables.insert(src.tables.end(), p.tables.begin(), p.tables.end());
    return src;
}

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

void handle_export(App& app, ExportFormat format) {
    ExportState& st = app.export_;
    st.last_error.reset();

    std::vector<SourceFile> sources;
    if (st.source == ExportSource::SingleFile) {
        if (auto one = single_source(app)) sources.push_back(std::move(*one));
    } else {
        sources = batch_sources(app);
    }
    if (sources.empty()) {
        st.last_error = std::string(kNoSource);
        return;
    }

    const std::string suggested = default_file_name(sources, format);
    if (!app.dialogs) return;
    const dialogs::FileFilter filter{std::string(label(format)), {std::string(extension(format))}};
    const std::optional<std::filesystem::path> target = app.dialogs->save_file("", filter, suggested);
    if (!target) return;

    // Evidence and the audit log are never export targets.
    std::vector<std::filesystem::path> kept;
    for (const auto& s : sources) kept.push_back(s.path);
    if (app.audit) kept.push_back(app.audit->path());
    Result<void> written = refuse_overwrite(*target, kept);
    if (written) written = write_format(format, report_context(app), sources, *target);
    if (!written) {
        dbg_log(fmt::format("handle_export {} failed: {}", id(format), written.error().full()));
        st.last_error = fmt::format("{} failed: {}", label(format), written.error().outermost());
        fonts::note_text(*st.last_error);
        return;
    }

    auto artifact = OutputArtifact::hash_now(*target, std::string(id(format)));
    if (!artifact) {
        st.last_error =
            fmt::format("{} wrote, but post-write hashing failed: {}", label(format), artifact.error().outermost());
        return;
    }
    const std::string shown = text_util::display(*target);
    st.last_result = fmt::format("{} -> {} ({} KB, sha256 {})", label(format), shown, size_kb(artifact->size_bytes),
                                 short_sha(artifact->sha256_hex));
    fonts::note_text(*st.last_result);

    if (!app.audit) return;
    std::uint64_t pages = 0;
    for (const auto& s : sources) pages += s.pages.size();
    AuditEvent::ExportWritten ev;
    ev.format = std::string(id(format));
    ev.target_path = shown;
    ev.target_sha256_hex = artifact->sha256_hex;
    ev.target_size_bytes = artifact->size_bytes;
    ev.page_count = static_cast<std::uint32_t>(std::min<std::uint64_t>(pages, std::numeric_limits<std::uint32_t>::max()));
    if (sources.size() == 1) {
        ev.source_path = text_util::display(sources[0].path);
        if (!sources[0].sha256.empty()) ev.source_sha256_hex = sources[0].sha256;
    } else {
        ev.source_path = fmt::format("{} files (batch)", sources.size());
    }
    (void)app.audit->log(AuditEvent(std::move(ev)));
}

}  // namespace view_export
