/*
 * Keeps the single-document workspace's state and installs newly read documents into the app.
 * `load_file` reads a file and passes the result to `install_document`. `install_document` swaps
 * the recognition channel, notes the texts, writes one audit entry per embedded object and
 * replaces `app.single` with a fresh state under a new serial. `status_line` builds the footer
 * text from the run counters, the batch warning and the current page's status. `follow_dpi` must
 * run after `dpi` changes so that regions and textures match the new resolution.
 */
#include "app/document/view_single.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>

#include "app/app.hpp"
#include "app/noted_texts.hpp"
#include "base/dbg_log.hpp"
#include "base/text_util.hpp"
#include "ui/fonts.hpp"

// The vector is taken by value so each object can be moved into its entry; the order is kept and
// every entry starts queued with no result.
std::vector<EmbeddedEntry> EmbeddedEntry::from_object(std::vector<EmbeddedObject> objects) {
    std::vector<EmbeddedEntry> out;
    out.reserve(objects.size());
    for (auto& o : objects) out.push_back(EmbeddedEntry{std::move(o), PageStatus::queued(), std::nullopt});
    return out;
}

SingleState SingleState::make_default() { return SingleState{}; }

std::string SingleState::status_line() const {
    // Order of precedence: no document, then a run-all's progress, then any other run, then the
    // batch warning, then the current page's own status.
    if (!evidence) return "Ready";
    // A run-all counts Done pages against `page_count`, not against the size of `pages`.
    if (in_flight != 0 && run_all_active) {
        std::uint32_t done = 0;
        for (const auto& p : pages)
            if (p.status.kind == PageStatus::Kind::Done) ++done;
        return fmt::format("OCR running: {} / {} pages complete", done, page_count);
    }
    if (in_flight != 0) {
        // The shown page defaults to the current page, 1-based; the first Running page overrides
        // it, so with pages[2] running the text is "OCR'ing page 3 of N".
        std::uint64_t shown = std::uint64_t(current_page) + 1;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            if (pages[i].status.kind == PageStatus::Kind::Running) {
                shown = i + 1;
                break;
            }
        }
        return fmt::format("OCR'ing page {} of {}", shown, page_count);
    }
    if (!batch_warning.empty()) return batch_warning;
    // An index past the end of `pages` (for example, an empty vector) falls back to "Ready" rather
    // than indexing out of range.
    if (current_page >= pages.size()) return "Ready";
    const PageEntry& page = pages[current_page];
    const std::uint64_t n = std::uint64_t(current_page) + 1;
    switch (page.status.kind) {
        case PageStatus::Kind::Queued:
            // A queued page shows the workspace's status message, such as the load prompt, when
            // there is one.
            if (!status.empty()) return status;
            return fmt::format("Page {} of {} (queued)", n, page_count);
        case PageStatus::Kind::Running:
            return fmt::format("OCR'ing page {} of {}", n, page_count);
        case PageStatus::Kind::Done:
            if (page.result) return fmt::format("Page {} done in {} ms", n, page.result->elapsed_ms);
            return fmt::format("Page {} done", n);
        case PageStatus::Kind::Failed:
            return fmt::format("Page {} failed: {}", n, view_single::truncate(page.status.message, 80));
    }
    return "Ready";
}

void SingleState::follow_dpi() {
    // `view_dpi` is updated even when nothing is rescaled (images, no document, a zero dpi), so a
    // later call with the same `dpi` does nothing.
    if (view_dpi == dpi) return;
    const std::uint32_t from = view_dpi;
    view_dpi = dpi;
    if (!evidence || evidence->kind != EvidenceKind::Pdf || from == 0 || dpi == 0) return;
    // Both edges are scaled and the size is taken from their difference; from 300 to 150 dpi (k =
    // 0.5), x = 100 and width = 50 become x0 = 50, x1 = at(150) = 75, width 25.
    const double k = double(dpi) / double(from);
    auto at = [&](std::uint64_t v) {
        // The edge sum is formed in 64 bits so x + width cannot wrap, and the rounded result is
        // clamped to UINT32_MAX.
        return static_cast<std::uint32_t>(std::min<long long>(std::llround(double(v) * k), UINT32_MAX));
    };
    for (RoiRect& r : rois) {
        const std::uint32_t x0 = at(r.x), y0 = at(r.y);
        const std::uint32_t x1 = at(std::uint64_t(r.x) + r.width), y1 = at(std::uint64_t(r.y) + r.height);
        r = RoiRect{x0, y0, x1 - x0, y1 - y0, r.page};
    }
    // A drag in progress is in the old pixels, so it is dropped rather than scaled.
    roi_drag.reset();
    for (PageEntry& p : pages) {
        // Clearing the render failures as well lets pages that failed at the old resolution be
        // tried again at the new one.
        p.texture.reset();
        p.render_failure.reset();
    }
}

namespace view_single {

std::string truncate(std::string_view text, std::size_t n) {
    // Characters start at every byte that is not a UTF-8 continuation byte.
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Continuation bytes are skipped; for "héllo" with n = 2, h and é are counted and the
        // start byte of the first l returns "hé...".
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        // The check fires only at a start byte beyond the n-th character, so a text of exactly n
        // characters is returned whole, without "...".
        if (count == n) return std::string(text.substr(0, i)) + "...";
        ++count;
    }
    return std::string(text);
}

Result<void> load_file(App& app, std::filesystem::path path) {
    auto loaded = read_document(app.pdfium.get(), std::move(path));
    // A read failure returns before `install_document`, leaving `app` as it was.
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    install_document(app, std::move(*loaded));
    return {};
}

void install_document(App& app, LoadedDocument doc) {
    // Shared by all loads; the pre-increment below makes the first serial 1, while the default
    // state has serial 0.
    static std::atomic<std::uint64_t> serials{0};
    VerifiedEvidence ev = std::move(doc.evidence);
    const std::filesystem::path path = ev.path;
    const std::uint32_t page_count = doc.page_count;
    std::vector<PageEntry> pages(page_count);

    // Jobs of the previous document can no longer deliver.
    auto [tx, rx] = make_channel<OcrMsg>();
    app.ocr_rx = std::move(rx);
    (void)tx;

    FileMetadata meta = std::move(doc.metadata);
    std::vector<EmbeddedObject> objects = std::move(doc.objects);
    // `unread` is appended to the load prompt in the status text.
    const std::string unread = std::move(doc.unread);
    noted_texts::note(meta);
    for (const auto& o : objects) noted_texts::note(o);
    std::vector<EmbeddedEntry> entries = EmbeddedEntry::from_object(std::move(objects));

    // Audit entries are written only when there are embedded objects and an audit log; a failed
    // write is only logged and does not stop the load.
    if (!entries.empty() && app.audit) {
        const std::string parent = text_util::display(path);
        for (const auto& e : entries) {
            AuditEvent::EmbeddedObjectExtracted ev_audit;
            ev_audit.parent_path = parent;
            ev_audit.parent_sha256_hex = ev.sha256_hex;
            ev_audit.child_kind = std::string(embedded::kind_as_str(e.object.kind));
            ev_audit.child_sha256_hex = e.object.sha256;
            ev_audit.child_size_bytes = e.object.size_bytes;
            ev_audit.page_index = e.object.page_index;
            ev_audit.sequence_in_parent = e.object.sequence_in_parent;
            if (auto r = app.audit->log(std::move(ev_audit)); !r)
                dbg_logf("load_file audit embedded_object_extracted failed: {}", r.error().full());
        }
    }

    // Set when any embedded image carries bytes; `draw` acts on it once, when an engine exists and
    // nothing is in flight.
    bool auto_ocr = false;
    for (const auto& e : entries)
        if (e.object.kind == EmbeddedKind::Image && !e.object.bytes.empty()) auto_ocr = true;

    SingleState s = SingleState::make_default();
    fonts::note_text(text_util::display(ev.path));
    s.evidence = std::move(ev);
    s.metadata = std::move(meta);
    s.pages = std::move(pages);
    s.embedded = std::move(entries);
    s.page_count = page_count;
    // Run OCR is off without an engine: the prompt says why.
    s.status = std::string(app.engine ? kLoaded : kLoadedNoEngine) + unread;
    s.auto_ocr_embedded = auto_ocr;
    s.serial = ++serials;
    // The whole state is replaced, so languages, dpi, regions and the other settings return to
    // their defaults with each load.
    app.single = std::move(s);
    dbg_logf("load_file ok path={} pages={}", text_util::display(path), page_count);
}

}  // namespace view_single
