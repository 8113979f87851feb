// The batch worker pool: starting a run, the workers, the supervisor, and the
// run-wide and per-file stop actions.

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "app/app.hpp"
#include "app/batch/view_batch.hpp"
#include "app/core/embedded.hpp"
#include "app/core/evidence.hpp"
#include "app/core/metadata.hpp"
#include "app/core/pdf_render.hpp"
#include "app/document/jobs.hpp"
#include "base/dbg_log.hpp"
#include "base/process.hpp"
#include "base/text_util.hpp"

namespace view_batch {

namespace {

using Clock = std::chrono::steady_clock;
// While a run is paused, the pause and stop flags are read once per interval, so a resume or a
// cancel can take up to this long to be noticed.
constexpr auto kPausePoll = std::chrono::milliseconds(50);

// Clamps at the largest uint32 value instead of wrapping. Example: with a counter at max − 1,
// adding 5 leaves it at max.
void add_saturating(std::uint32_t& counter, std::uint32_t n) {
    counter = n > std::numeric_limits<std::uint32_t>::max() - counter ? std::numeric_limits<std::uint32_t>::max()
                                                                      : counter + n;
}

// A missing flag counts as unset. The load is relaxed because only the flag's own value is read.
bool is_set(const std::shared_ptr<std::atomic<bool>>& f) { return f && f->load(std::memory_order_relaxed); }

// A negative difference is clamped to 0, so the unsigned result cannot wrap.
std::uint64_t ms_since(Clock::time_point t) {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    return d < 0 ? 0 : std::uint64_t(d);
}

std::string innermost(const Error& e) { return e.messages().back(); }

// One file in a worker's hands.
struct FileRun {
    const WorkerContext& ctx;
    std::size_t index;
    Clock::time_point start = Clock::now();
    // The number of pages recognised so far. It is reported in FileDone or FileStopped and added
    // to the worker's page total.
    std::uint32_t pages = 0;

    // With no skip flags, or an index past their end, the file counts as not skipped.
    bool skipped() const {
        if (!ctx.skip_flags || index >= ctx.skip_flags->size()) return false;
        return (*ctx.skip_flags)[index]->load(std::memory_order_relaxed);
    }
    bool stop_requested() const { return is_set(ctx.cancel) || skipped(); }
    // Waits while the run is paused; false when the file is to stop meanwhile.
    bool wait_while_paused() const {
        // Returns as soon as the file is stopped, even if the pause is still on, so a skip or a
        // cancel does not wait for Resume.
        while (is_set(ctx.pause)) {
            if (stop_requested()) return false;
            std::this_thread::sleep_for(kPausePoll);
        }
        return true;
    }
    template <class M>
    void send(M m) const {
        ctx.tx.send(BatchMsg{std::move(m)});
    }
};

void recognise_embedded(FileRun& run, const std::vector<EmbeddedObject>& objects) {
    const WorkerContext& ctx = run.ctx;
    // position is the object's index in the whole list, not a count of images, so results match
    // the entries sent in EmbeddedList. A failure to decode or recognise one object is reported
    // for that object alone, and the loop goes on.
    for (std::size_t j = 0; j < objects.size(); ++j) {
        if (run.stop_requested() || !run.wait_while_paused()) return;
        const EmbeddedObject& o = objects[j];
        if (o.kind != EmbeddedKind::Image || o.bytes.size() == 0) continue;
        const auto position = std::uint32_t(j);
        auto image = view_single::load_image_from_bytes(std::span<const std::uint8_t>(o.bytes.data(), o.bytes.size()));
        if (!image) {
            run.send(BatchMsg::EmbeddedFailed{fmt::format("decode: {}", innermost(image.error())), run.index, position});
            continue;
        }
        auto result = ctx.engine->recognize(*image, ctx.options);
        // A failure that comes after a stop request is taken as the stop itself, and nothing is
        // reported for the object.
        if (!result && run.stop_requested()) return;  // its engine run was ended
        if (!result) {
            run.send(BatchMsg::EmbeddedFailed{fmt::format("ocr: {}", result.error().full()), run.index, position});
            continue;
        }
        run.send(BatchMsg::EmbeddedDone{std::move(*result), run.index, position});
    }
}

// The steps of one file up to its end; an error fails it, an early return
// stops it (the caller tells stopped from finished by the flags).
Result<void> process_file(FileRun& run) {
    const WorkerContext& ctx = run.ctx;
    // Opened as the file the folder walk found, never through a link put there since.
    const auto* walked = ctx.identities && run.index < ctx.identities->size() ? &(*ctx.identities)[run.index] : nullptr;
    // An identity recorded by the folder walk is used when one is present. Otherwise the path is
    // opened as it stands.
    auto opened = walked && *walked ? VerifiedEvidence::open((*ctx.paths)[run.index], **walked)
                                    : VerifiedEvidence::open((*ctx.paths)[run.index]);
    if (!opened) return std::unexpected(std::move(opened.error()));
    const VerifiedEvidence ev = std::move(*opened);
    const std::span<const std::uint8_t> bytes(ev.bytes.data(), ev.bytes.size());

    // A non-PDF file is one page. Opened is sent before Started, and only an image gets metadata.
    // Any failure to decode or recognise it fails the whole file.
    if (ev.kind != EvidenceKind::Pdf) {
        FileMetadata metadata;
        if (ev.kind == EvidenceKind::Image) metadata.value = metadata::image_metadata(bytes);
        run.send(BatchMsg::Opened{ev.sha256_hex, std::move(metadata), run.index, ev.size_bytes, 1});
        run.send(BatchMsg::Started{run.index, 1, run.start});
        auto image = view_single::load_image_from_bytes(bytes);
        if (!image) return fail(innermost(image.error()));
        auto result = ctx.engine->recognize(*image, ctx.options);
        if (!result) return std::unexpected(std::move(result.error()));
        // Releases the pixels before the result is sent.
        image = RgbaImage{};
        run.send(BatchMsg::PageDone{std::move(*result), run.index, 0, Clock::now()});
        run.pages = 1;
        return {};
    }

    auto counted =
        ctx.renderer->with([&](const PdfiumHandle& pdfium) { return pdf_render::page_count(pdfium, bytes); });
    // Opened is still sent, with 0 pages, so the row shows the digest and size before the failure.
    if (!counted) {
        // Its bytes were read: the record names them before the failure.
        run.send(BatchMsg::Opened{ev.sha256_hex, FileMetadata{}, run.index, ev.size_bytes, 0});
        return std::unexpected(std::move(counted.error()));
    }
    const std::uint32_t n = *counted;
    // Read by the worker's renderer once the file has pages; a read that
    // fails leaves the metadata empty.
    FileMetadata metadata;
    // Metadata that cannot be read never fails the file. It is reported through ObjectsUnread, and
    // the file goes on with empty metadata.
    auto read = ctx.renderer->with(
        [&](const PdfiumHandle& pdfium) { return metadata::try_extract(pdfium, bytes, ev.kind); });
    if (read) {
        metadata = std::move(*read);
    } else {
        dbg_logf("batch worker file={} metadata not read: {}", run.index, read.error().full());
        run.send(BatchMsg::ObjectsUnread{fmt::format("Metadata could not be read: {}", read.error().shown()), run.index});
    }
    run.send(BatchMsg::Opened{ev.sha256_hex, std::move(metadata), run.index, ev.size_bytes, n});
    run.send(BatchMsg::Started{run.index, n, run.start});

    for (std::uint32_t p = 0; p < n; ++p) {
        // A stop between pages returns success. process_one then sees the stop flag and sends
        // FileStopped with the pages done so far.
        if (run.stop_requested() || !run.wait_while_paused()) return {};
        auto image = ctx.renderer->with([&](const PdfiumHandle& pdfium) {
            return pdf_render::render_page_to_rgba(pdfium, bytes, std::uint16_t(p), ctx.options.dpi);
        });
        if (!image) return std::unexpected(std::move(image.error()));
        auto result = ctx.engine->recognize(*image, ctx.options);
        if (!result) return std::unexpected(std::move(result.error()));
        image = RgbaImage{};
        run.send(BatchMsg::PageDone{std::move(*result), run.index, p, Clock::now()});
        run.pages += 1;
    }

    // Objects that cannot be read are reported and treated as an empty list. EmbeddedList is sent
    // only when at least one object exists.
    if (ctx.extract_embedded && !run.stop_requested()) {
        auto read = ctx.renderer->with(
            [&](const PdfiumHandle& pdfium) { return embedded::try_extract_from_pdf(pdfium, bytes); });
        if (!read) {
            dbg_logf("batch worker file={} embedded objects not read: {}", run.index, read.error().full());
            run.send(BatchMsg::ObjectsUnread{
                fmt::format("Embedded objects could not be read: {}", read.error().shown()), run.index});
        }
        const std::vector<EmbeddedObject> objects = read ? std::move(*read) : std::vector<EmbeddedObject>{};
        if (!objects.empty()) run.send(BatchMsg::EmbeddedList{objects, run.index});
        recognise_embedded(run, objects);
    }
    return {};
}

void process_one(const WorkerContext& ctx, std::size_t index, WorkerTotals& totals) {
    FileRun run{ctx, index};
    const auto start = run.start;
    // A cancelled or skipped file ends its engine processes at once.
    const process::StopWhen stop([&run] { return run.stop_requested(); });
    Result<void> outcome;
    // Exceptions become failures here, so one file cannot end the worker's loop.
    try {
        outcome = process_file(run);
    } catch (const std::exception& e) {
        outcome = fail("batch worker error: {}", e.what());
    } catch (...) {
        outcome = fail("batch worker error: unknown exception");
    }
    // A failure after a stop request counts as stopped, not failed. Example: a cancel during
    // recognition makes recognize fail, and the file gets FileStopped.
    if (!outcome && !run.stop_requested()) {
        dbg_logf("batch worker file={} failed: {}", index, outcome.error().full());
        run.send(BatchMsg::FileFailed{outcome.error().shown(), index});
        add_saturating(totals.failed, 1);
        return;
    }
    const std::uint64_t elapsed = ms_since(start);
    if (!run.stop_requested()) {
        run.send(BatchMsg::FileDone{index, elapsed, run.pages});
        add_saturating(totals.done, 1);
    } else {
        run.send(BatchMsg::FileStopped{index, elapsed, run.pages});
    }
    // Pages are counted for stopped files as well as finished ones.
    add_saturating(totals.pages, run.pages);
}

// Hands out indices first in, first out, under the queue's mutex, so no two workers take the same
// file.
std::optional<std::size_t> take_next(BatchQueue& queue) {
    std::lock_guard lock(queue.mu);
    if (queue.indices.empty()) return std::nullopt;
    const std::size_t i = queue.indices.front();
    queue.indices.pop_front();
    return i;
}

std::vector<std::size_t> take_all(BatchQueue& queue) {
    std::lock_guard lock(queue.mu);
    std::vector<std::size_t> out(queue.indices.begin(), queue.indices.end());
    queue.indices.clear();
    return out;
}

// Ends the run for files nobody will take: each fails with `why`, then the
// run's final message, so that the intake closes the run as usual.
void fail_unclaimed(const Sender<BatchMsg>& tx, const std::vector<std::size_t>& unclaimed, const std::string& why,
                    Clock::time_point start, WorkerTotals sums) {
    // sums is a copy, so the failures added here change only the totals in the final message.
    for (std::size_t i : unclaimed) {
        tx.send(BatchMsg{BatchMsg::FileFailed{why, i}});
        add_saturating(sums.failed, 1);
    }
    tx.send(BatchMsg{BatchMsg::BatchFinished{ms_since(start), sums.done, sums.failed, sums.pages}});
}

// Example: {"eng", "deu"} gives "eng+deu". An empty list gives "".
std::string join_languages(const std::vector<std::string>& languages) {
    std::string out;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        if (i) out += '+';
        out += languages[i];
    }
    return out;
}

WorkerTotals collect(std::vector<WorkerHandle>& workers) {
    WorkerTotals sum;
    for (WorkerHandle& w : workers) {
        // Each thread is joined before its totals are read. A worker that threw leaves its slot
        // empty and adds nothing.
        if (w.thread.joinable()) w.thread.join();
        if (w.totals && *w.totals) {
            add_saturating(sum.done, (*w.totals)->done);
            add_saturating(sum.failed, (*w.totals)->failed);
            add_saturating(sum.pages, (*w.totals)->pages);
        }
    }
    return sum;
}

}  // namespace

Result<std::thread> launch_thread(std::function<void()> body) {
    try {
        // std::thread throws system_error when no thread can be started. That becomes an error
        // result here.
        return std::thread(std::move(body));
    } catch (const std::system_error& e) {
        return fail("start thread: {}", e.what());
    }
}

WorkerTotals worker_loop(const WorkerContext& run_ctx) {
    WorkerTotals totals;
    // A run cancelled before this worker starts ends it with zero totals and no messages.
    if (is_set(run_ctx.cancel)) return totals;
    // Renders side by side with the other workers, through a renderer of its own.
    WorkerContext ctx = run_ctx;
    // The per-worker copy of the context gets its own renderer. The run-wide context is left
    // unchanged.
    if (run_ctx.renderer) ctx.renderer = run_ctx.renderer->for_worker();
    for (;;) {
        // Pause is checked between files, before a new one is taken.
        while (is_set(ctx.pause)) {
            if (is_set(ctx.cancel)) return totals;
            std::this_thread::sleep_for(kPausePoll);
        }
        const auto index = take_next(*ctx.queue);
        // An empty queue ends the worker. It also ends the run's share of work, since indices are
        // only added before the workers start.
        if (!index) return totals;
        // An index past the path list is dropped without a message.
        if (*index >= ctx.paths->size()) {
            if (is_set(ctx.cancel)) return totals;
            continue;
        }
        // A file skipped while still queued is reported stopped with 0 ms and 0 pages, without
        // being opened.
        if (FileRun{ctx, *index}.skipped()) {
            ctx.tx.send(BatchMsg{BatchMsg::FileStopped{*index, 0, 0}});
        } else {
            process_one(ctx, *index, totals);
        }
        if (is_set(ctx.cancel)) return totals;
    }
}

void join_workers(Sender<BatchMsg> tx, std::vector<WorkerHandle> workers, std::chrono::steady_clock::time_point start) {
    const WorkerTotals sum = collect(workers);
    // Sent only after every worker has been joined, so it follows every message those workers
    // sent.
    tx.send(BatchMsg{BatchMsg::BatchFinished{ms_since(start), sum.done, sum.failed, sum.pages}});
}

void start_batch(App& app, toolkit::Ui& ui) { start_batch(app, ui, launch_thread); }

void start_batch(App& app, toolkit::Ui& ui, const ThreadLauncher& launch) {
    // Without a renderer or an engine, nothing is reset and no run starts.
    if (!app.pdfium || !app.engine || !app.engine->engine) return;
    BatchState& b = app.batch;
    auto renderer = std::make_shared<RenderLock>(app.pdfium);
    const std::string folder = b.folder ? text_util::display(*b.folder) : std::string();

    // Every file is reset to Queued and its skip flag cleared, so the queue built below holds
    // every index in list order.
    for (std::size_t i = 0; i < b.files.size(); ++i) {
        BatchFile& f = b.files[i];
        f.status = FileStatus::Queued;
        if (i < b.skip_flags->size()) (*b.skip_flags)[i]->store(false);
        f.pages_done = 0;
        f.elapsed_ms = 0;
        f.embedded_total = 0;
        f.embedded_done = 0;
        f.note.reset();
        f.pages.clear();
        f.embedded.clear();
        f.page_times.clear();  // an earlier run's pages would skew the first estimates
    }
    b.done = b.failed = b.pages_ocrd = 0;
    b.elapsed_ms = 0;
    b.summary.reset();
    b.pause->store(false);
    b.cancel->store(false);
    // The bump marks the file list as changed.
    b.generation += 1;
    b.running = true;
    b.started_at = Clock::now();
    b.run_languages = join_languages(b.languages);
    b.run_dpi = b.dpi;
    {
        std::lock_guard lock(b.queue->mu);
        b.queue->indices.clear();
        for (std::size_t i = 0; i < b.files.size(); ++i)
            if (b.files[i].status == FileStatus::Queued) b.queue->indices.push_back(i);
    }
    // The workers get their own copies of the paths and identities. They do not read b.files,
    // which the view goes on changing.
    auto paths = std::make_shared<std::vector<std::filesystem::path>>();
    paths->reserve(b.files.size());
    for (const BatchFile& f : b.files) paths->push_back(f.path);
    auto identities = std::make_shared<std::vector<std::optional<evidence::FileIdentity>>>();
    for (const BatchFile& f : b.files) identities->push_back(f.identity);

    // Every message of this run, including its final one, arrives on the new receiver.
    auto [tx, rx] = make_channel<BatchMsg>();
    app.batch_rx = std::move(rx);

    const auto file_count =
        std::uint32_t(std::min<std::size_t>(b.files.size(), std::numeric_limits<std::uint32_t>::max()));
    if (app.audit) (void)app.audit->log(AuditEvent::BatchStarted{folder, file_count, b.run_languages});

    // A worker count of 0 is raised to 1.
    const unsigned worker_count = std::max<std::uint32_t>(b.workers, 1);
    WorkerContext ctx;
    ctx.tx = tx;
    ctx.queue = b.queue;
    ctx.paths = std::move(paths);
    ctx.identities = std::move(identities);
    ctx.engine = app.engine->engine;
    ctx.renderer = std::move(renderer);
    ctx.options.languages = b.languages;
    ctx.options.psm = 3;
    ctx.options.oem = 1;
    ctx.options.dpi = b.run_dpi;
    ctx.pause = b.pause;
    ctx.cancel = b.cancel;
    ctx.skip_flags = b.skip_flags;
    ctx.extract_embedded = b.extract_embedded;
    dbg_logf("start_batch files={} workers={} langs={} dpi={}", b.files.size(), worker_count, b.run_languages,
             b.run_dpi);

    auto workers = std::make_shared<std::vector<WorkerHandle>>();
    for (unsigned k = 0; k < worker_count; ++k) {
        auto totals = std::make_shared<std::optional<WorkerTotals>>();
        // Each worker gets a copy of the context and its own totals slot. An exception that
        // escapes worker_loop leaves the slot empty.
        auto started = launch([ctx, totals] {
            try {
                *totals = worker_loop(ctx);
            } catch (...) {
                dbg_log("batch worker ended abnormally");
            }
        });
        // If the first worker cannot start, every queued file fails with the reason and the run
        // finishes at once. If a later worker cannot start, the run goes on with the workers
        // already running.
        if (!started) {
            dbg_logf("start_batch could not start worker {}: {}", k, started.error().full());
            if (workers->empty()) {
                // Releases this function's copy of the sender and the shared run state.
                ctx = WorkerContext{};
                fail_unclaimed(tx, take_all(*b.queue),
                               fmt::format("could not start a batch worker: {}", started.error().outermost()),
                               *b.started_at, {});
                ui.request_repaint();
                return;
            }
            break;  // the workers already running share the queue
        }
        workers->push_back(WorkerHandle{std::move(*started), std::move(totals)});
    }
    ctx = WorkerContext{};
    app.status = b.status_line();

    // The supervisor measures the run's elapsed time from here, after the workers have started.
    const auto start = Clock::now();
    auto supervisor = launch([tx, workers, start] { join_workers(tx, std::move(*workers), start); });
    // Detached, the supervisor alone owns the worker handles, and it ends by sending
    // BatchFinished.
    if (supervisor) {
        supervisor->detach();
    } else {
        // Nobody could wait for the workers: stop the run, give the files
        // nobody has taken their reason, and wait here for the files in hand
        // (each worker stops at its next check).
        dbg_logf("start_batch could not start the supervisor: {}", supervisor.error().full());
        // The pause is cleared so paused workers see the cancel. The queue is drained so no new
        // file is taken. collect then blocks this thread until each file in hand has stopped.
        b.cancel->store(true);
        b.pause->store(false);
        const std::vector<std::size_t> unclaimed = take_all(*b.queue);
        const WorkerTotals sums = collect(*workers);
        fail_unclaimed(tx, unclaimed,
                       fmt::format("could not start the batch supervisor: {}", supervisor.error().outermost()), start,
                       sums);
    }
    ui.request_repaint();
}

void request_cancel(App& app) { request_cancel(app.batch); }

void request_cancel(BatchState& state) {
    // The pause is cleared with the cancel, so loops waiting out a pause see the cancel at their
    // next poll.
    state.cancel->store(true);
    state.pause->store(false);
    {
        std::lock_guard lock(state.queue->mu);
        // Emptying the queue means no worker takes another file. The statuses below are changed at
        // once, before the workers report.
        state.queue->indices.clear();
    }
    for (BatchFile& f : state.files) {
        if (f.status == FileStatus::Queued)
            f.status = FileStatus::Skipped;
        else if (f.status == FileStatus::Running)
            f.status = FileStatus::Cancelling;
    }
}

void cancel_running_file(BatchState& state, std::size_t index) {
    // Only a Running file is affected. Its own skip flag makes stop_requested true for that file
    // alone, and the stop guard in process_one ends its engine work.
    if (index >= state.files.size() || state.files[index].status != FileStatus::Running) return;
    state.files[index].status = FileStatus::Cancelling;
    if (index < state.skip_flags->size()) (*state.skip_flags)[index]->store(true);
}

void skip_queued_file(BatchState& state, std::size_t index) {
    // Only a Queued file is affected. The index stays in the queue: the worker that takes it sees
    // the flag and reports it stopped without opening it.
    if (index >= state.files.size() || state.files[index].status != FileStatus::Queued) return;
    state.files[index].status = FileStatus::Skipped;
    if (index < state.skip_flags->size()) (*state.skip_flags)[index]->store(true);
    state.generation += 1;
    // The rows follow in the view's next rebuild, not here: while the
    // pointer is on the table they keep their order, so that the next click
    // lands on the row it was aimed at.
}

}  // namespace view_batch
