// The intake of recognition results: worker messages applied to the
// workspace, then their audit entries.

#include <limits>

#include "app/app.hpp"
#include "app/document/jobs.hpp"
#include "base/dbg_log.hpp"
#include "base/text_util.hpp"
#include "app/noted_texts.hpp"

namespace view_single {

namespace {

// Overloaded merges the per-message lambdas into a single visitor for std::visit.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Counts are capped at the largest uint32 instead of wrapping.
std::uint32_t saturate(std::size_t n) {
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// This counts UTF-8 scalars by skipping continuation bytes (10xxxxxx). For example, "é" is C3 A9;
// A9 & C0 is 80, so the two bytes count as 1.
std::uint32_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return saturate(n);
}

// A line without words counts as one item on its own confidence. The comparison is strict, so a
// confidence equal to the threshold is not low.
std::uint32_t low_confidence_words(const OcrPageResult& r, float threshold) {
    std::size_t n = 0;
    for (const auto& line : r.lines) {
        if (line.words.empty()) {
            if (line.confidence < threshold) ++n;
            continue;
        }
        for (const auto& word : line.words)
            if (word.confidence < threshold) ++n;
    }
    return saturate(n);
}

// A message naming an index past the end of the list changes no entry; only the counters move.
template <class Entry>
Entry* entry_at(std::vector<Entry>& list, std::uint32_t i) {
    return i < list.size() ? &list[i] : nullptr;
}

}  // namespace

// drain takes every pending worker message without blocking, updates page and embedded entries and
// the run counters, and gathers audit events. It logs those events only after the loop, then asks
// for a repaint.
void drain(App& app, toolkit::Ui& ui) {
    if (!app.ocr_rx) return;
    SingleState& s = app.single;
    std::vector<AuditEvent> events;

    // A job of the latest run was counted when the run queued it.
    auto start = [&] {
        // spawn_ocr already counted each queued job in in_flight, so a start first uses up
        // run_queued. Only a start beyond those counted raises in_flight, capped at the uint32
        // maximum.
        if (s.run_queued > 0) --s.run_queued;
        else if (s.in_flight < std::numeric_limits<std::uint32_t>::max()) ++s.in_flight;
    };
    auto finish = [&] {
        // When the count was 0 or 1, this was the run's last outstanding job, so run_all_active
        // drops.
        const std::uint32_t before = s.in_flight;
        if (before > 0) --s.in_flight;
        if (before <= 1) s.run_all_active = false;
    };
    auto take_page = [&](OcrMsg::PageDone& m) {
        // Without evidence, the audit events carry an empty path and digest.
        std::string path, sha;
        if (s.evidence) {
            path = text_util::display(s.evidence->path);
            sha = s.evidence->sha256_hex;
        }
        // Tables are detected from the lines before the result is moved into the entry.
        std::vector<DetectedTable> tables = tables::detect_from_lines(m.page, m.result.lines);
        const std::uint32_t low = low_confidence_words(m.result, s.low_conf_threshold);
        // The engine name "pdf-text-layer" marks pages answered by the text layer; the worker
        // sends those as PageDone with no PageStarted before them.
        const bool text_layer = m.result.engine == "pdf-text-layer";
        const std::uint64_t elapsed = m.result.elapsed_ms;
        const float mean = m.result.mean_confidence;
        const std::uint32_t line_count = saturate(m.result.lines.size());
        std::uint32_t chars = 0;
        if (PageEntry* page = entry_at(s.pages, m.page)) {
            page->status = PageStatus::done();
            page->result = std::move(m.result);
            noted_texts::note(*page->result);
            page->tables = tables;
            // A config DPI of 0 falls back to the workspace DPI.
            page->result_dpi = m.preproc.dpi != 0 ? m.preproc.dpi : s.dpi;
            // What the page's entry below records: its exports name the same.
            if (!text_layer) page->result->recognised_with = RecognisedWith{m.preproc.languages, m.preproc.dpi};
            // chars stays 0 when the page index has no entry.
            chars = scalar_count(page->result->plain_text);
        }
        // A page answered from its text layer never announced itself: it
        // counts only when its run queued it.
        if (!text_layer) {
            finish();
        } else if (s.run_queued > 0) {
            --s.run_queued;
            finish();
        }
        if (text_layer) {
            events.push_back(AuditEvent{AuditEvent::TextLayerExtracted{path, sha, m.page, chars, elapsed}});
        } else {
            // used_config leaves the low-confidence threshold unset, so it is filled here from the
            // workspace value.
            PreprocConfig preproc = std::move(m.preproc);
            preproc.low_conf_threshold = s.low_conf_threshold;
            events.push_back(AuditEvent{
                AuditEvent::PageOcrComplete{path, sha, m.page, elapsed, mean, line_count, low, std::move(preproc)}});
        }
        for (const auto& t : tables) {
            std::size_t cols = 0;
            // The column count is that of the widest row, so ragged tables still report their full
            // width.
            for (const auto& row : t.cells) cols = std::max(cols, row.size());
            events.push_back(AuditEvent{
                AuditEvent::TableExtracted{path, sha, m.page, t.sha256_hex, saturate(t.cells.size()), saturate(cols)}});
        }
    };

    // try_recv returns nothing once the queue is empty, which ends the loop for this frame.
    while (auto msg = app.ocr_rx->try_recv()) {
        std::visit(Overloaded{
                       [&](OcrMsg::PageStarted& m) {
                           if (PageEntry* p = entry_at(s.pages, m.page)) p->status = PageStatus::running();
                           start();
                       },
                       [&](OcrMsg::EmbeddedStarted& m) {
                           if (EmbeddedEntry* e = entry_at(s.embedded, m.index)) e->status = PageStatus::running();
                           start();
                       },
                       [&](OcrMsg::PageFailed& m) {
                           if (PageEntry* p = entry_at(s.pages, m.page)) p->status = PageStatus::failed(m.message);
                           finish();
                       },
                       [&](OcrMsg::EmbeddedFailed& m) {
                           if (EmbeddedEntry* e = entry_at(s.embedded, m.index)) e->status = PageStatus::failed(m.message);
                           finish();
                       },
                       [&](OcrMsg::EmbeddedDone& m) {
                           if (EmbeddedEntry* e = entry_at(s.embedded, m.index)) {
                               e->status = PageStatus::done();
                               e->result = std::move(m.result);
                               noted_texts::note(*e->result);
                           }
                           finish();
                       },
                       [&](OcrMsg::PageDone& m) { take_page(m); },
                   },
                   msg->value);
    }
    if (app.ocr_rx->disconnected()) {
        // Every worker has ended: nothing of the run is in flight any more.
        app.ocr_rx.reset();
        s.in_flight = 0;
        s.run_queued = 0;
        s.run_all_active = false;
        s.run_pages.clear();
        s.run_embedded.clear();
        ui.request_repaint();
    }
    if (events.empty()) return;
    // Without an audit log, the gathered events are discarded. A failed write is only written to
    // the debug log, and the remaining events are still tried.
    if (app.audit) {
        for (auto& e : events)
            if (auto r = app.audit->log(std::move(e)); !r) dbg_logf("drain audit write failed: {}", r.error().full());
    }
    ui.request_repaint();
}

}  // namespace view_single
