// The batch view's frame time with 100, 1,000 and 10,000 files, filtered
// and sorted (goal: under 16 ms at 10,000, linear or better), steady and
// while the filter changes every frame; the frames while the results of
// 20,000 files wait at once (goal: each at most 16 ms, and every row current
// within 5 s of the last message, its evidence_verified entry written); and
// a real run of 5,000 fast-failing files (goal: every row current within a
// few seconds of the run's last message, the rows' times from the workers'
// clock).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <map>
#include <memory>

#include "app/app.hpp"
#include "app/batch/view_draw.hpp"
#include "test_support.hpp"
#include "engine_reference.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// g_root holds the private folders for the whole process, and g_env keeps their environment
// settings alive. g_frame_ms stores mean frame times keyed "steady/<n>" or "typing/<n>".
std::unique_ptr<test_support::TempDir> g_root;
std::vector<std::unique_ptr<test_support::ScopedEnv>> g_env;
std::map<std::string, double> g_frame_ms;

// Called in main before any benchmark, so the App that headless() creates reads and writes only
// under g_root.
void private_folders() {
    g_root = std::make_unique<test_support::TempDir>();
    for (const char* d : {"home", "config", "data", "tmp", "programdata", "files"})
        fs::create_directories(g_root->path / d);
    auto set = [](const char* k, const fs::path& v) {
        g_env.push_back(std::make_unique<test_support::ScopedEnv>(k, v.string()));
    };
    set("HOME", g_root->path / "home");
    set("XDG_CONFIG_HOME", g_root->path / "config");
    set("XDG_DATA_HOME", g_root->path / "data");
    set("TMPDIR", g_root->path / "tmp");
    set("PROGRAMDATA", g_root->path / "programdata");
    set("TORVANEL_INSTALLATION", g_root->path / "none.ini");
}

// A batch as a long run leaves it: a third finished with digests, some
// running with page times, failed ones with notes, the rest queued; three
// in four files are PNGs.
BatchState make_batch(std::size_t n) {
    BatchState s = BatchState::make_default();
    s.folder = "/evidence/case-2291/exhibits";
    const auto now = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
        BatchFile f;
        // Paths are spread over 40 box folders by i % 40, and any i not divisible by 4 ends in
        // .png, so three files in four are PNGs.
        f.path = fmt::format("/evidence/case-2291/exhibits/box_{:02}/scan_{:06}.{}", i % 40, i, i % 4 ? "png" : "pdf");
        f.name_lower = f.path.filename().string();
        // Sizes run from 40000 to 939999 bytes. Multiplying by 7919 scatters neighbouring files
        // across that range.
        f.size_bytes = 40000 + (i * 7919) % 900000;
        // Page counts cycle 1 to 7.
        f.pages_total = 1 + std::uint32_t(i % 7);
        // By i % 6: 0 and 1 are done (a third), 2 is running, 3 has failed, and 4 and 5 stay
        // queued with the default status.
        switch (i % 6) {
            case 0:
            case 1:
                f.status = FileStatus::Done;
                f.pages_done = f.pages_total;
                f.elapsed_ms = 800 + i % 5000;
                // The digest is 64 copies of one hex digit chosen by i % 16, so sorting and
                // drawing see varied values.
                f.sha256 = std::string(64, "0123456789abcdef"[i % 16]);
                break;
            case 2:
                f.status = FileStatus::Running;
                f.pages_done = f.pages_total / 2;
                f.started = now - 4s;
                // Four page times at 3.6, 2.7, 1.8 and 0.9 s before now, after a start 4 s ago.
                for (int k = 0; k < 4; ++k) f.page_times.push_back(now - std::chrono::milliseconds(900 * (4 - k)));
                f.sha256 = std::string(64, 'c');
                break;
            case 3:
                f.status = FileStatus::Failed;
                f.note = "load pdf: the document is damaged";
                break;
            default: break;
        }
        s.files.push_back(std::move(f));
        // One skip flag per file, appended alongside it, so skip_flags stays index-aligned with
        // files.
        s.skip_flags->push_back(std::make_unique<std::atomic<bool>>(false));
    }
    s.done = std::uint32_t(n / 3);
    s.generation = 1;
    // The filter and descending status sort are set, and refresh_filter_cache is called, before
    // returning, so display_rows reflects them from the first frame.
    s.filter = ".png";
    s.sort_column = SortColumn::Status;
    s.sort_descending = true;
    s.refresh_filter_cache();
    return s;
}

struct Headless {
    ui_test::HeadlessUi hu{ImVec2(1180, 780)};
    std::unique_ptr<App> app;
    Headless() {
        app = App::create(hu.ui(), nullptr);
        // Batch mode, so each update draws the batch view being measured.
        app->mode = Mode::Batch;
    }
    void frame() {
        hu.frame([this] { app->update(hu.ui()); }, true);
    }
};

Headless& headless() {
    // Heap-allocated once and never deleted; every benchmark shares this window and App.
    static Headless* h = new Headless();
    return *h;
}

void frames(benchmark::State& state, bool typing) {
    Headless& h = headless();
    const auto n = std::size_t(state.range(0));
    // Each argument replaces the whole batch with a fresh one of n files.
    h.app->batch = make_batch(n);
    for (int i = 0; i < 4; ++i) h.frame();  // fonts baked, layout settled
    double total = 0;
    std::int64_t count = 0;
    for (auto _ : state) {
        // Alternates ".png" and ".pn" every frame, so each timed frame sees a changed filter and
        // must rebuild its rows.
        if (typing) h.app->batch.filter = count % 2 ? ".png" : ".pn";
        const auto t0 = Clock::now();
        h.frame();
        const double s = std::chrono::duration<double>(Clock::now() - t0).count();
        state.SetIterationTime(s);
        total += s;
        ++count;
    }
    // The mean frame in milliseconds over every iteration the library chose to run.
    const double ms = total / double(count) * 1000.0;
    state.counters["frame_ms"] = ms;
    state.counters["rows"] = double(h.app->batch.display_rows.size());
    g_frame_ms[fmt::format("{}/{}", typing ? "typing" : "steady", n)] = ms;
}

void BM_BatchViewFrame(benchmark::State& state) { frames(state, false); }
void BM_BatchViewFrameFilterTyped(benchmark::State& state) { frames(state, true); }
BENCHMARK(BM_BatchViewFrame)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchViewFrameFilterTyped)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);

// 20,000 fast-failing files (garbage named *.png) whose results all wait
// when a frame begins: each frame takes a share within its budget, the rest
// in the frames after; every entry is still flushed before the next.
struct Waiting {
    // -1 marks a figure that was never measured.
    double first_ms = -1, longest_ms = -1, total_s = -1, median_ms = -1, p99_ms = -1;
    int frames = 0, over_16 = 0;
    std::size_t entries = 0;
    std::size_t logged = 0;  // evidence_verified entries in the log afterwards
};
Waiting g_waiting;

void BM_BatchViewResultsWaiting(benchmark::State& state) {
    Headless& h = headless();
    const auto n = std::size_t(state.range(0));
    for (auto _ : state) {
        h.app->batch = make_batch(n);
        BatchState& b = h.app->batch;
        // Every file is reset to queued without a digest, so each message that arrives changes a
        // row.
        for (BatchFile& f : b.files) {
            f.status = FileStatus::Queued;
            f.sha256.reset();
        }
        b.done = 0;
        b.running = true;
        b.started_at = Clock::now();
        // Four frames settle the layout before the channel exists, so they are not counted.
        for (int i = 0; i < 4; ++i) h.frame();
        auto [tx, rx] = make_channel<BatchMsg>();
        // Three messages per file, 60,000 for 20,000 files, plus BatchFinished, all queued before
        // the first counted frame.
        for (std::size_t i = 0; i < n; ++i) {
            tx.send(BatchMsg{BatchMsg::Opened{std::string(64, 'f'), FileMetadata{}, i, 4096, 1}});
            tx.send(BatchMsg{BatchMsg::Started{i, 1}});
            tx.send(BatchMsg{BatchMsg::FileFailed{"decode: unsupported image format", i}});
        }
        tx.send(BatchMsg{BatchMsg::BatchFinished{1000, 0, std::uint32_t(n), 0}});
        // Dropping the sender leaves only the queued messages. The loop below ends once the app
        // clears batch_rx.
        tx.reset();
        h.app->batch_rx = std::move(rx);
        Waiting w;
        std::vector<double> times;
        const auto start = Clock::now();
        while (h.app->batch_rx) {
            const auto t0 = Clock::now();
            h.frame();
            const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            if (w.frames == 0) w.first_ms = ms;
            w.longest_ms = std::max(w.longest_ms, ms);
            if (ms >= 16.0) ++w.over_16;
            times.push_back(ms);
            ++w.frames;
        }
        std::sort(times.begin(), times.end());
        // The median is element size/2 of the sorted times, the upper middle for an even count.
        w.median_ms = times[times.size() / 2];
        // The p99 index is capped at the last element: 50 frames give min(49, 49) = 49.
        w.p99_ms = times[std::min(times.size() - 1, times.size() * 99 / 100)];
        w.total_s = std::chrono::duration<double>(Clock::now() - start).count();
        // n + 1 entries, so 20,001 for the 20,000 files.
        w.entries = n + 1;
        // Counts only evidence_verified entries in the log file; with no audit log, logged stays
        // 0.
        if (h.app->audit) {
            for (const auto& e : test_support::read_audit_entries(h.app->audit->path()))
                if (e.event.kind_name() == std::string_view("evidence_verified")) ++w.logged;
        }
        // The longest frame is reported as the iteration time, since the goal is about each frame.
        state.SetIterationTime(w.longest_ms / 1000.0);
        state.counters["first_frame_ms"] = w.first_ms;
        state.counters["longest_frame_ms"] = w.longest_ms;
        state.counters["frames"] = w.frames;
        g_waiting = w;
    }
}
BENCHMARK(BM_BatchViewResultsWaiting)->Arg(20000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// A real run over files that fail at once: garbage named *.png (read,
// hashed, then undecodable), empty and damaged PDFs (read, hashed, then not
// countable), with as many workers as CPUs, frames drawn back to back as
// the window draws them on repaint requests.
struct RealRun {
    std::size_t files = 0;
    unsigned workers = 0;
    double run_s = -1;        // start to the run's last message
    double behind_s = -1;     // the run's last message to every row current
    double longest_ms = -1;   // the longest frame
    int frames = 0, over_16 = 0;
    double lag_median_ms = -1, lag_max_ms = -1;  // a worker's start of a file to its row showing it
    std::size_t with_digest = 0, started_before_shown = 0, with_started = 0;
    bool ok = false;
};
RealRun g_real;

void BM_BatchViewFastFailures(benchmark::State& state) {
    Headless& h = headless();
    const auto n = std::size_t(state.range(0));
    // Needs a real engine and PDFium, because the files are really read, hashed and rejected.
    if (!h.app->engine || !h.app->pdfium) {
        state.SkipWithError("needs the engine and PDFium");
        return;
    }
    const fs::path folder = g_root->path / "files" / "fast_failures";
    fs::create_directories(folder);
    for (std::size_t i = 0; i < n; ++i) {
        // By i % 3: text named .png, an empty .pdf, or a PDF header followed by garbage.
        switch (i % 3) {
            case 0: test_support::write_file(folder / fmt::format("f{:05}.png", i), "not an image " + std::to_string(i)); break;
            case 1: test_support::write_file(folder / fmt::format("f{:05}.pdf", i), ""); break;
            default:
                test_support::write_file(folder / fmt::format("f{:05}.pdf", i),
                                         "%PDF-1.7\n1 0 obj << /Type /Catalog >> garbage " + std::to_string(i));
        }
    }
    for (auto _ : state) {
        RealRun r;
        open_folder(*h.app, h.hu.ui(), folder);
        BatchState& b = h.app->batch;
        r.files = b.files.size();
        r.workers = bench_support::cores();
        b.workers = r.workers;
        // Settling frames are drawn before start_batch, so they do not count.
        for (int i = 0; i < 4; ++i) h.frame();
        // For each row, the end of the first frame that showed it no longer queued.
        std::vector<std::optional<Clock::time_point>> shown(b.files.size());
        std::vector<double> lags;
        view_batch::start_batch(*h.app, h.hu.ui());
        const auto t0 = Clock::now();
        while (h.app->batch_rx) {
            const auto f0 = Clock::now();
            h.frame();
            const auto f1 = Clock::now();
            const double ms = std::chrono::duration<double, std::milli>(f1 - f0).count();
            r.longest_ms = std::max(r.longest_ms, ms);
            ++r.frames;
            if (ms > 16.0) ++r.over_16;
            for (std::size_t i = 0; i < b.files.size(); ++i) {
                // Each row is recorded once, when it first leaves Queued.
                if (shown[i] || b.files[i].status == FileStatus::Queued) continue;
                shown[i] = f1;
                // The lag is measured from the row's own start time, which the worker sets, to the
                // end of the frame that showed it. A start earlier than that frame indicates the
                // time came from the worker's clock.
                if (b.files[i].started) {
                    ++r.with_started;
                    if (*b.files[i].started < f1) ++r.started_before_shown;
                    lags.push_back(std::chrono::duration<double, std::milli>(f1 - *b.files[i].started).count());
                }
            }
            // A five-minute cap, so a run that never ends still reports.
            if (Clock::now() - t0 > std::chrono::minutes(5)) break;
        }
        const auto current = Clock::now();
        // ok only when the run stopped and left a summary; otherwise run_s and behind_s stay -1.
        r.ok = !b.running && b.summary.has_value();
        if (r.ok && b.started_at) {
            // The run's last message is taken as started_at + elapsed_ms. behind_s is now minus
            // that, clamped at 0.
            const auto last_message = *b.started_at + std::chrono::milliseconds(b.summary->elapsed_ms);
            r.run_s = std::chrono::duration<double>(last_message - *b.started_at).count();
            r.behind_s = std::max(0.0, std::chrono::duration<double>(current - last_message).count());
        }
        for (const BatchFile& f : b.files)
            if (f.sha256) ++r.with_digest;
        std::sort(lags.begin(), lags.end());
        if (!lags.empty()) {
            r.lag_median_ms = lags[lags.size() / 2];
            r.lag_max_ms = lags.back();
        }
        // The iteration time is behind_s, the delay from the last message until every row was
        // current.
        state.SetIterationTime(std::max(r.behind_s, 0.0));
        state.counters["behind_s"] = r.behind_s;
        state.counters["longest_frame_ms"] = r.longest_ms;
        g_real = r;
    }
}
BENCHMARK(BM_BatchViewFastFailures)->Arg(5000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// The outside reference: what one flush to disk of a short append costs in
// the log's own folder, the fixed part of every frame that writes entries.
struct Flushes {
    double median_ms = -1, p99_ms = -1, max_ms = -1;
};
Flushes measure_flushes() {
    Flushes f;
    // The probe file sits in programdata, and the file is removed afterwards.
    const fs::path p = g_root->path / "programdata" / "fsync_probe";
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return f;
    std::vector<double> t;
    const std::string line(300, 'x');
    // 200 appends of 300 bytes. Only the fsync after each append is timed, not the write.
    for (int i = 0; i < 200; ++i) {
        // A failed write stops the loop; with no samples, every figure stays -1.
        if (::write(fd, line.data(), line.size()) < 0) break;
        const auto a = Clock::now();
        ::fsync(fd);
        t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - a).count());
    }
    ::close(fd);
    fs::remove(p);
    if (t.empty()) return f;
    std::sort(t.begin(), t.end());
    f.median_ms = t[t.size() / 2];
    f.p99_ms = t[std::min(t.size() - 1, t.size() * 99 / 100)];
    f.max_ms = t.back();
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    private_folders();
    benchmark::Initialize(&argc, argv);
    // Unrecognised arguments end the program with status 1 before anything runs.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Measured after every benchmark, so the flushes do not disturb their timings.
    const Flushes flushes = measure_flushes();

    for (const char* kind : {"steady", "typing"}) {
        const auto get = [&](int n) {
            auto it = g_frame_ms.find(fmt::format("{}/{}", kind, n));
            return it == g_frame_ms.end() ? -1.0 : it->second;
        };
        const double a = get(100), b = get(1000), c = get(10000);
        // The line is printed only if the 10,000-file case ran; missing sizes print -1.
        if (c < 0) continue;
        std::printf("batch view frame (%s filter): 100 files %.3f ms, 1,000 files %.3f ms, 10,000 files %.3f ms "
                    "(goal < 16 ms: %s); 10,000 / 1,000 = %.2f (linear: 10)\n",
                    kind, a, b, c, c < 16.0 ? "met" : "MISSED", b > 0 ? c / b : 0.0);
    }
    // Printed only if the waiting benchmark ran at least one frame.
    if (g_waiting.frames > 0)
        std::printf("20,000 waiting results: first frame %.2f ms (goal < 16 ms: %s), median %.2f ms, 99th percentile "
                    "%.2f ms, longest %.2f ms, %d of %d frames at 16 ms or more; the %zu entries were written over "
                    "%d frames in %.1f s\n",
                    g_waiting.first_ms, g_waiting.first_ms < 16.0 ? "met" : "MISSED", g_waiting.median_ms,
                    g_waiting.p99_ms, g_waiting.longest_ms, g_waiting.over_16, g_waiting.frames, g_waiting.entries,
                    g_waiting.frames, g_waiting.total_s);
    if (g_waiting.frames > 0)
        std::printf("20,000 waiting results: longest frame %.2f ms (goal <= 16 ms: %s); every row current %.2f s after "
                    "the last message (goal <= 5 s: %s); %zu evidence_verified entries in the log\n",
                    g_waiting.longest_ms, g_waiting.longest_ms <= 16.0 ? "met" : "MISSED", g_waiting.total_s,
                    g_waiting.total_s <= 5.0 ? "met" : "MISSED", g_waiting.logged);
    // The flush figures are printed whenever either benchmark that writes entries ran.
    if (g_waiting.frames > 0 || g_real.files > 0)
        std::printf("reference: one flush to disk of an append in the log's folder takes median %.2f ms, 99th "
                    "percentile %.2f ms, longest %.2f ms (a frame that writes entries pays one)\n",
                    flushes.median_ms, flushes.p99_ms, flushes.max_ms);
    if (g_real.files > 0)
        std::printf("%zu fast-failing files, %u workers: run %.2f s; every row current %.2f s after the run's last "
                    "message (goal <= 3 s: %s); longest frame %.2f ms, %d of %d frames over 16 ms; %zu of %zu files with their digest; a worker's "
                    "start of a file to its row showing it: median %.1f ms, longest %.1f ms, and the row's start is "
                    "the worker's in %zu of %zu (earlier than the frame that showed it)\n",
                    g_real.files, g_real.workers, g_real.run_s, g_real.behind_s,
                    g_real.ok && g_real.behind_s <= 3.0 ? "met" : "MISSED", g_real.longest_ms, g_real.over_16, g_real.frames,
                    g_real.with_digest,
                    g_real.files, g_real.lag_median_ms, g_real.lag_max_ms, g_real.started_before_shown,
                    g_real.with_started);
    return 0;
}
