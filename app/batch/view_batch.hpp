#pragma once
// The batch view: its state, the loading of a folder, the progress table's
// model, the footer texts, the intake of worker messages and the view.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "app/core/embedded.hpp"
#include "app/core/engine.hpp"
#include "app/core/evidence.hpp"
#include "app/core/metadata.hpp"
#include "app/core/pdf_render.hpp"
#include "base/channel.hpp"
#include "base/error.hpp"
#include "ui/theme.hpp"
#include "ui/toolkit.hpp"

struct App;
namespace view_single {
struct OpenAnswer;
}

enum class FileStatus : std::uint8_t {
    Queued = 0,
    Running = 1,
    Done = 2,
    Failed = 3,
    Skipped = 4,
    Cancelled = 5,
    Cancelling = 6,
};

struct EmbeddedBatchRow {
    EmbeddedObject object;
    std::optional<OcrPageResult> ocr;
    std::optional<std::string> error;
};

struct BatchFile {
    using Instant = std::chrono::steady_clock::time_point;
    std::filesystem::path path;
    std::optional<evidence::FileIdentity> identity;  // the file the walk found
    std::uint64_t size_bytes = 0;
    FileStatus status = FileStatus::Queued;
    std::optional<std::string> note;
    std::vector<OcrPageResult> pages;
    std::uint32_t pages_total = 0;
    std::uint32_t pages_done = 0;
    std::optional<std::string> sha256;
    std::optional<FileMetadata> metadata;
    std::optional<Instant> started;
    std::uint64_t elapsed_ms = 0;
    std::deque<Instant> page_times;  // at most kMaxPageTimes
    std::vector<EmbeddedBatchRow> embedded;
    std::uint32_t embedded_total = 0;
    std::uint32_t embedded_done = 0;
    std::string name_lower;

    static constexpr std::size_t kMaxPageTimes = 5;
};

struct BatchSummary {
    std::uint64_t elapsed_ms = 0;
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
    std::uint32_t pages = 0;
    bool cancelled = false;
};

// A row of the progress table: a file, or the divider above the finished ones.
struct DisplayRow {
    struct File {
        std::size_t index = 0;
        bool operator==(const File&) const = default;
    };
    struct DoneDivider {
        std::uint32_t count = 0;
        bool operator==(const DoneDivider&) const = default;
    };
    std::variant<File, DoneDivider> value;
    bool operator==(const DisplayRow&) const = default;
};

enum class SortColumn : std::uint8_t { Filename = 0, Pages = 1, Size = 2, Progress = 3, Elapsed = 4, Status = 5 };

// A line the batch view shows under its controls: why Start or a hand-over
// did nothing. It stays until a run starts or a hand-over succeeds.
struct BatchNotice {
    std::string text;
    bool offer_packs = false;  // with a button to the language-pack window
};

// An embedded-object list whose rows and entries are being taken in, one
// object at a time, before the next message.
struct EmbeddedIntake {
    std::size_t index = 0;
    std::vector<EmbeddedObject> objects;
    std::size_t next = 0;
};

// The queue of file indices shared with the workers of a run.
struct BatchQueue {
    std::mutex mu;
    std::deque<std::size_t> indices;
};

using SkipFlags = std::vector<std::unique_ptr<std::atomic<bool>>>;

struct BatchState {
    using Instant = std::chrono::steady_clock::time_point;
    std::optional<std::filesystem::path> folder;
    std::vector<BatchFile> files;
    std::vector<std::string> languages{"eng"};
    std::uint32_t dpi = 300;
    std::uint32_t workers = 2;
    bool extract_embedded = true;
    bool running = false;
    std::optional<Instant> started_at;
    std::uint64_t elapsed_ms = 0;
    std::shared_ptr<std::atomic<bool>> pause = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<SkipFlags> skip_flags = std::make_shared<SkipFlags>();
    std::shared_ptr<BatchQueue> queue = std::make_shared<BatchQueue>();
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
    std::uint32_t pages_ocrd = 0;
    std::optional<BatchSummary> summary;
    std::uint64_t generation = 0;
    std::string filter;
    std::vector<std::size_t> filter_cache;
    std::string filter_cache_key;
    std::uint64_t filter_cache_generation = 0;
    std::vector<DisplayRow> display_rows;
    SortColumn sort_column = SortColumn::Filename;
    bool sort_descending = false;
    // The languages (joined with "+") and the dpi the current or last run
    // was started with; its audit entries record these, not later changes.
    std::string run_languages = "eng";
    std::uint32_t run_dpi = 300;
    std::optional<BatchNotice> notice;
    std::optional<EmbeddedIntake> embedded_intake;
    // What the intake's writes of audit entries cost: a part for each write
    // (the lock, the flush to disk) and a part for each entry (its digest,
    // its signature); a frame's intake leaves room in its budget for them.
    struct AuditCost {
        std::chrono::steady_clock::duration fixed = std::chrono::milliseconds(1);
        std::chrono::steady_clock::duration per_entry = std::chrono::microseconds(10);
        void learn(std::chrono::steady_clock::duration took, std::int64_t entries) {
            if (took < fixed) fixed = took;
            // Up at once, down by halves: a frame rather waits than overruns.
            if (entries > 0) per_entry = std::max((took - fixed) / entries, (per_entry + (took - fixed) / entries) / 2);
        }
    } audit_cost;
    // The table keeps its order while the pointer is over it: since the
    // pointer's last move or press there (none while it is elsewhere).
    std::optional<Instant> table_pointer_activity;

    // No files, "eng", 300 dpi, 2 workers, embedded images on; new shared flags and queue.
    static BatchState make_default();

    // The batch view's footer text.
    std::string status_line() const;
    // The second footer text, when there are results or failures.
    std::optional<std::string> hint_line() const;

    // Rebuilds the filter cache when the lower-cased filter or the
    // generation changed since the last build, and the rows when that
    // changed which files the cache holds.
    void refresh_filter_cache();
    // The rows: unfinished files sorted, then the divider and the finished ones.
    void rebuild_display();
    // A click on a column header: the same column flips the direction, another
    // one sorts by it ascending; then the rows are rebuilt.
    void click_header(SortColumn column);
};

// Messages of a batch run's workers and supervisor.
struct BatchMsg {
    struct Opened {
        std::string sha256;
        FileMetadata metadata;
        std::size_t index = 0;
        std::uint64_t size_bytes = 0;
        std::uint32_t pages = 0;
    };
    // `at` is the worker's own clock: when it took the file, when it
    // finished the page; the intake shows times from these, not from when
    // it got round to the message.
    struct Started {
        std::size_t index = 0;
        std::uint32_t pages = 0;
        std::optional<std::chrono::steady_clock::time_point> at{};
    };
    struct PageDone {
        OcrPageResult result;
        std::size_t index = 0;
        std::uint32_t page = 0;
        std::optional<std::chrono::steady_clock::time_point> at{};
    };
    struct EmbeddedList {
        std::vector<EmbeddedObject> objects;
        std::size_t index = 0;
    };
    // Metadata or embedded objects the renderer could not read: the file
    // goes on without them, and its row says why.
    struct ObjectsUnread {
        std::string message;
        std::size_t index = 0;
    };
    struct EmbeddedDone {
        OcrPageResult result;
        std::size_t index = 0;
        std::uint32_t object = 0;
    };
    struct EmbeddedFailed {
        std::string message;
        std::size_t index = 0;
        std::uint32_t object = 0;
    };
    struct FileDone {
        std::size_t index = 0;
        std::uint64_t elapsed_ms = 0;
        std::uint32_t pages = 0;
    };
    struct FileFailed {
        std::string message;
        std::size_t index = 0;
    };
    struct FileStopped {
        std::size_t index = 0;
        std::uint64_t elapsed_ms = 0;
        std::uint32_t pages = 0;
    };
    struct BatchFinished {
        std::uint64_t elapsed_ms = 0;
        std::uint32_t done = 0;
        std::uint32_t failed = 0;
        std::uint32_t pages = 0;
    };
    std::variant<Opened, Started, PageDone, EmbeddedList, ObjectsUnread, EmbeddedDone, EmbeddedFailed, FileDone,
                 FileFailed, FileStopped, BatchFinished>
        value;
};

namespace view_batch {

// The three counters of one worker; each stops at its largest value.
struct WorkerTotals {
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
    std::uint32_t pages = 0;
    bool operator==(const WorkerTotals&) const = default;
};

inline constexpr std::string_view kRendererAbandoned =
    "PDF renderer unavailable: another batch worker stopped abnormally while rendering";

// The page counting and rendering of one worker around its PDF renderer
// handle. A holder that leaves by an exception abandons it: later holders get
// the error kRendererAbandoned instead of a renderer in an unknown state.
class RenderLock {
public:
    explicit RenderLock(std::shared_ptr<PdfiumHandle> pdfium) : pdfium_(std::move(pdfium)) {}

    // A lock around a renderer process of its own, for one worker of the run;
    // abandoned already when this one is.
    std::shared_ptr<RenderLock> for_worker() {
        std::lock_guard lock(mu_);
        if (abandoned_ || !pdfium_) return std::make_shared<RenderLock>(nullptr);
        return std::make_shared<RenderLock>(pdf_render::new_renderer(*pdfium_));
    }

    // Runs fn(handle) under the lock; fn returns a Result.
    template <class F>
    std::invoke_result_t<F, const PdfiumHandle&> with(F&& fn) {
        std::lock_guard lock(mu_);
        if (abandoned_ || !pdfium_) return fail(std::string(kRendererAbandoned));
        struct Watch {
            bool& abandoned;
            int before = std::uncaught_exceptions();
            ~Watch() {
                if (std::uncaught_exceptions() > before) abandoned = true;
            }
        } watch{abandoned_};
        return fn(*pdfium_);
    }
    bool abandoned() {
        std::lock_guard lock(mu_);
        return abandoned_;
    }

private:
    std::mutex mu_;
    bool abandoned_ = false;
    std::shared_ptr<PdfiumHandle> pdfium_;
};

// What every worker of a run shares, and its own copy of the options.
struct WorkerContext {
    Sender<BatchMsg> tx;
    std::shared_ptr<BatchQueue> queue;
    std::shared_ptr<const std::vector<std::filesystem::path>> paths;
    std::shared_ptr<const std::vector<std::optional<evidence::FileIdentity>>> identities;  // beside `paths`
    std::shared_ptr<const OcrEngine> engine;
    std::shared_ptr<RenderLock> renderer;
    RecognizeOptions options;
    std::shared_ptr<std::atomic<bool>> pause;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<SkipFlags> skip_flags;
    bool extract_embedded = true;
};

// A started worker: its thread and the totals it leaves when it ends
// normally (empty when it ended by an exception).
struct WorkerHandle {
    std::thread thread;
    std::shared_ptr<std::optional<WorkerTotals>> totals;
};

// Starts a thread running `body`; an error when the system refuses one.
using ThreadLauncher = std::function<Result<std::thread>(std::function<void()> body)>;
// std::thread, with its std::system_error turned into an error.
Result<std::thread> launch_thread(std::function<void()> body);

// One worker: takes files from the queue until it is empty or the run is
// cancelled; returns its counters.
WorkerTotals worker_loop(const WorkerContext& ctx);

// The supervisor: joins the workers in start order, sums the totals of those
// that ended normally and sends BatchFinished.
void join_workers(Sender<BatchMsg> tx, std::vector<WorkerHandle> workers, std::chrono::steady_clock::time_point start);

// Starts a run over every file of `App::batch` (nothing without an engine
// or a PDF library): logs batch_started, then starts the workers and the
// supervisor. When threads cannot be started the run still ends with
// BatchFinished and the files nobody can take end Failed.
void start_batch(App& app, toolkit::Ui& ui);
void start_batch(App& app, toolkit::Ui& ui, const ThreadLauncher& launch);

// Stops the whole run: cancel set, pause cleared, queue emptied, queued files
// Skipped and running ones Cancelling.
void request_cancel(App& app);
void request_cancel(BatchState& state);

// The cancel action of a running file's row.
void cancel_running_file(BatchState& state, std::size_t index);
// The skip action of a queued file's row. Neither row action rebuilds the
// rows: the view does, when its hold lets it.
void skip_queued_file(BatchState& state, std::size_t index);

// The time column of a running file: the elapsed time since it started and,
// when there is one, an arrow and the estimate of the time left.
std::string running_time_text(const BatchFile& file, std::chrono::steady_clock::time_point now);
// Milliseconds left for the file's remaining pages from the mean gap between
// its latest page completions; none without enough of them.
std::optional<std::uint64_t> estimate_remaining_ms(const BatchFile& file);

// What a file of the batch brings to the document workspace, copied from
// its record when it is asked for.
struct Handover {
    std::vector<OcrPageResult> pages;
    // Empty when the run never hashed the file.
    std::string batch_digest;
    std::vector<EmbeddedBatchRow> rows;
    std::uint32_t run_dpi = 0;
};

// Starts opening a file of the batch in the document workspace with the
// batch's results; the file is read off the UI thread and the batch view
// stays until `finish_handover` takes the answer in.
void open_batch_file_in_document(App& app, toolkit::Ui& ui, std::size_t index);
// Installs the file read for a hand-over with the batch's results, warning
// when the file on disk is no longer the one the batch read; a failure
// leaves the batch view with its reason.
void finish_handover(App& app, toolkit::Ui& ui, view_single::OpenAnswer answer, Handover carried);

std::string_view label(FileStatus s);
Color32 color(FileStatus s, const Tokens& t);

// Scans `folder` and its sub-folders into a fresh `App::batch`; returns the
// number of files. Unreadable entries are skipped; never fails.
std::uint32_t load_folder(App& app, std::filesystem::path folder);

// "999 ms", "59s", "1m 00s", "25h 01m 01s".
std::string format_elapsed(std::uint64_t ms);

// Whether file `a` is shown before file `b`.
bool compare_files(const BatchState& state, SortColumn column, bool descending, std::size_t a, std::size_t b);

// What one intake took from `App::batch_rx`.
struct Intake {
    std::size_t taken = 0;  // messages applied
    bool more = false;      // the budget ran out with messages still waiting
};
// Applies waiting messages in order and writes their audit entries, each
// message's entries before the next message is taken. With a budget it stops
// once that is spent (after at least one message); without one it takes
// every waiting message.
Intake take_in(App& app, std::optional<std::chrono::steady_clock::duration> budget);

// One frame's intake: waiting messages within a few milliseconds, the rest
// in the following frames (a repaint is asked for at once); while a batch
// runs and nothing arrived, a repaint when the run's time reaches its next
// whole second (at least a tenth of a second later) moves the running times.
void drain(App& app, toolkit::Ui& ui);

// Closes a run that a new folder replaces: stops it, takes in everything
// its workers have sent so far (with its entries), writes its
// batch_completed (cancelled, with what it had done) when its own has not
// come, and drops its channel. Nothing when no batch runs.
void abandon_run(App& app);

// The batch view.
void draw(const toolkit::Rect& area, const Tokens& t, App& app, toolkit::Ui& ui);

}  // namespace view_batch
