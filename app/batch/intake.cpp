// The intake of a batch run's messages on the UI thread, their audit
// entries, and the time estimate of a running file.

#include <fmt/format.h>

#include <limits>

#include "app/app.hpp"
#include "app/batch/view_batch.hpp"
#include "app/core/evidence.hpp"
#include "base/text_util.hpp"
#include "app/noted_texts.hpp"

namespace view_batch {

namespace {

using Clock = std::chrono::steady_clock;
// The intake's share of one frame, its audit entries' write included: what
// is left waits for the next frame.
constexpr auto kFrameBudget = std::chrono::milliseconds(8);
// While only the running times move (they show whole seconds), the view is
// drawn when the run's elapsed time reaches its next whole second, and
// never more often than this.
constexpr auto kMinTick = std::chrono::milliseconds(100);
constexpr float kLowConfidence = 80.0f;

void bump(std::uint32_t& counter) {
    if (counter != std::numeric_limits<std::uint32_t>::max()) ++counter;
}

std::uint64_t whole_ms(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : std::uint64_t(ms);
}

PreprocConfig run_settings(const BatchState& b) {
    PreprocConfig c;
    c.languages = b.run_languages;
    c.dpi = b.run_dpi;
    c.psm = 3;
    c.oem = 1;
    c.low_conf_threshold = kLowConfidence;
    return c;
}

// The entry of a recognised page or image; the result keeps the languages
// and the resolution the entry records, for its exports.
AuditEvent::PageOcrComplete page_entry(const BatchState& b, const std::string& path, const std::string& digest,
                                       std::uint32_t index, OcrPageResult& r) {
    std::uint32_t low = 0;
    for (const TextLine& line : r.lines)
        if (line.confidence < kLowConfidence) bump(low);
    const auto lines = std::uint32_t(std::min<std::size_t>(r.lines.size(), std::numeric_limits<std::uint32_t>::max()));
    PreprocConfig settings = run_settings(b);
    r.recognised_with = RecognisedWith{settings.languages, settings.dpi};
    return AuditEvent::PageOcrComplete{path, digest, index, r.elapsed_ms, r.mean_confidence, lines, low,
                                       std::move(settings)};
}

// Applies one message to the state; the audit entries it causes go to `out`.
void apply(BatchState& b, BatchMsg msg, std::vector<AuditEvent>& out) {
    auto file_of = [&](std::size_t index) -> BatchFile* { return index < b.files.size() ? &b.files[index] : nullptr; };
    std::visit(
        [&](auto&& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, BatchMsg::BatchFinished>) {
                b.running = false;
                b.elapsed_ms = m.elapsed_ms;
                b.summary = BatchSummary{m.elapsed_ms, m.done, m.failed, m.pages, b.cancel->load()};
                out.emplace_back(AuditEvent::BatchCompleted{b.folder ? text_util::display(*b.folder) : std::string(),
                                                            m.done, m.failed, m.pages, m.elapsed_ms});
            } else {
                BatchFile* f = file_of(m.index);
                if (!f) return;
                const std::string digest = f->sha256.value_or(std::string());
                if constexpr (std::is_same_v<M, BatchMsg::Opened>) {
                    f->sha256 = m.sha256;
                    f->size_bytes = m.size_bytes;
                    f->pages_total = m.pages;
                    f->metadata = std::move(m.metadata);
                    if (f->metadata) noted_texts::note(*f->metadata);
                    out.emplace_back(AuditEvent::EvidenceVerified{
                        text_util::display(f->path), std::move(m.sha256), m.size_bytes,
                        std::string(evidence::kind_as_str(evidence::kind_from_path(f->path)))});
                } else if constexpr (std::is_same_v<M, BatchMsg::Started>) {
                    f->status = FileStatus::Running;
                    f->pages_total = m.pages;
                    f->started = m.at.value_or(Clock::now());
                } else if constexpr (std::is_same_v<M, BatchMsg::PageDone>) {
                    bump(f->pages_done);
                    if (f->page_times.size() >= BatchFile::kMaxPageTimes) f->page_times.pop_front();
                    f->page_times.push_back(m.at.value_or(Clock::now()));
                    out.emplace_back(page_entry(b, text_util::display(f->path), digest, m.page, m.result));
                    noted_texts::note(m.result);
                    f->pages.push_back(std::move(m.result));
                    bump(b.pages_ocrd);
                } else if constexpr (std::is_same_v<M, BatchMsg::ObjectsUnread>) {
                    f->note = f->note ? *f->note + "\n" + m.message : m.message;
                } else if constexpr (std::is_same_v<M, BatchMsg::EmbeddedList>) {
                    std::uint32_t images = 0;
                    for (const EmbeddedObject& o : m.objects)
                        if (o.kind == EmbeddedKind::Image && o.bytes.size() != 0) bump(images);
                    f->embedded_total = images;
                    f->embedded.clear();
                    f->embedded.reserve(m.objects.size());
                    // The rows and their entries follow one object at a time
                    // (take_embedded), so that thousands of attachments
                    // spread over frames like any other results.
                    if (!m.objects.empty()) b.embedded_intake = EmbeddedIntake{m.index, std::move(m.objects), 0};
                } else if constexpr (std::is_same_v<M, BatchMsg::EmbeddedDone>) {
                    bump(f->embedded_done);
                    if (m.object < f->embedded.size()) {
                        EmbeddedBatchRow& row = f->embedded[m.object];
                        out.emplace_back(page_entry(b, text_util::display(f->path), row.object.sha256, m.object, m.result));
                        noted_texts::note(m.result);
                        row.ocr = std::move(m.result);
                    }
                } else if constexpr (std::is_same_v<M, BatchMsg::EmbeddedFailed>) {
                    bump(f->embedded_done);
                    if (m.object < f->embedded.size()) f->embedded[m.object].error = std::move(m.message);
                } else if constexpr (std::is_same_v<M, BatchMsg::FileDone>) {
                    f->status = FileStatus::Done;
                    f->pages_total = m.pages;
                    f->elapsed_ms = m.elapsed_ms;
                    bump(b.done);
                } else if constexpr (std::is_same_v<M, BatchMsg::FileFailed>) {
                    f->status = FileStatus::Failed;
                    f->note = std::move(m.message);
                    bump(b.failed);
                } else if constexpr (std::is_same_v<M, BatchMsg::FileStopped>) {
                    f->status = FileStatus::Cancelled;
                    f->pages_done = m.pages;
                    f->elapsed_ms = m.elapsed_ms;
                    f->note = m.pages == 0
                                  ? std::string("cancelled before any pages were OCR'd")
                                  : fmt::format("cancelled after {} page(s) -- partial OCR results captured", m.pages);
                }
            }
        },
        std::move(msg.value));
}

// One object of a list being taken in: its row, and its entry to `out`.
void take_embedded(BatchState& b, std::vector<AuditEvent>& out) {
    EmbeddedIntake& in = *b.embedded_intake;
    if (in.index >= b.files.size() || in.next >= in.objects.size()) {
        b.embedded_intake.reset();
        return;
    }
    BatchFile& f = b.files[in.index];
    EmbeddedObject& o = in.objects[in.next++];
    noted_texts::note(o);
    out.emplace_back(AuditEvent::EmbeddedObjectExtracted{
        text_util::display(f.path), f.sha256.value_or(std::string()), std::string(embedded::kind_as_str(o.kind)),
        o.sha256, o.size_bytes, o.page_index, o.sequence_in_parent});
    f.embedded.push_back(EmbeddedBatchRow{std::move(o), std::nullopt, std::nullopt});
    if (in.next >= in.objects.size()) b.embedded_intake.reset();
}

}  // namespace

// Takes messages in order and applies each; their entries, in the same
// order, are written together once the frame's messages are applied (one
// turn of the log's lock, one flush). With a budget, stops once it is spent,
// the write of the entries gathered so far counted as the earlier writes
// cost, and leaves the rest waiting in the channel.
Intake take_in(App& app, std::optional<std::chrono::steady_clock::duration> budget) {
    Intake in;
    if (!app.batch_rx) return in;
    Receiver<BatchMsg> rx = std::move(*app.batch_rx);
    app.batch_rx.reset();
    BatchState& b = app.batch;
    const bool was_running = b.running;
    const auto start = Clock::now();
    const bool logging = app.audit.has_value();
    std::vector<AuditEvent> entries;
    for (;;) {
        if (budget && in.taken != 0) {
            auto spent = Clock::now() - start;
            if (logging && !entries.empty())
                spent += b.audit_cost.fixed + b.audit_cost.per_entry * std::int64_t(entries.size());
            if (spent >= *budget) {
                in.more = true;
                break;
            }
        }
        if (b.embedded_intake) {
            take_embedded(b, entries);
        } else {
            auto msg = rx.try_recv();
            if (!msg) break;
            apply(b, std::move(*msg), entries);
        }
        ++in.taken;
    }
    if (logging && !entries.empty()) {
        const auto n = std::int64_t(entries.size());
        const auto t0 = Clock::now();
        (void)app.audit->log_all(std::move(entries));
        b.audit_cost.learn(Clock::now() - t0, n);
    }
    // The shell's line ("Queued ... files from ...") says how the run ended.
    if (was_running && !b.running) app.status = b.status_line();
    if (in.more || b.embedded_intake || !rx.disconnected()) app.batch_rx = std::move(rx);
    return in;
}

void drain(App& app, toolkit::Ui& ui) {
    if (!app.batch_rx) return;
    const Intake in = take_in(app, kFrameBudget);
    BatchState& b = app.batch;
    if (b.running && b.started_at) b.elapsed_ms = whole_ms(Clock::now() - *b.started_at);
    if (in.taken != 0) {
        ui.request_repaint();  // new state, or more waiting for the next frame
    } else if (b.running) {
        const std::uint64_t into_second = b.started_at ? whole_ms(Clock::now() - *b.started_at) % 1000 : 0;
        ui.request_repaint_after(std::max(std::chrono::milliseconds(1000 - into_second), kMinTick));
    }
}

void abandon_run(App& app) {
    BatchState& b = app.batch;
    if (!b.running) return;
    request_cancel(b);
    (void)take_in(app, std::nullopt);
    app.batch_rx.reset();
    if (!b.running) return;  // its own end had arrived
    std::uint32_t pages = 0;
    for (const BatchFile& f : b.files)
        if (f.status != FileStatus::Failed)
            pages = f.pages_done > std::numeric_limits<std::uint32_t>::max() - pages ? std::numeric_limits<std::uint32_t>::max()
                                                                                      : pages + f.pages_done;
    const std::uint64_t elapsed = b.started_at ? whole_ms(Clock::now() - *b.started_at) : b.elapsed_ms;
    b.running = false;
    b.elapsed_ms = elapsed;
    b.summary = BatchSummary{elapsed, b.done, b.failed, pages, true};
    if (app.audit)
        (void)app.audit->log(AuditEvent::BatchCompleted{b.folder ? text_util::display(*b.folder) : std::string(),
                                                        b.done, b.failed, pages, elapsed});
}

std::optional<std::uint64_t> estimate_remaining_ms(const BatchFile& file) {
    if (file.pages_total <= file.pages_done || file.page_times.size() < 2) return std::nullopt;
    const std::uint64_t span = whole_ms(file.page_times.back() - file.page_times.front());
    if (span == 0) return std::nullopt;
    const std::uint64_t gap = span / (file.page_times.size() - 1);
    return std::uint64_t(file.pages_total - file.pages_done) * gap;
}

std::string running_time_text(const BatchFile& file, std::chrono::steady_clock::time_point now) {
    std::string text = format_elapsed(file.started ? whole_ms(now - *file.started) : 0);
    if (auto left = estimate_remaining_ms(file)) text += "  \u2192  " + format_elapsed(*left);
    return text;
}

}  // namespace view_batch
