// PDF rendering in renderer processes, in one run:
// - a batch of 4 image-only PDFs of 4 pages (the shared scans), workers =
//   cores, against `xargs -P <cores>` running the bare engine on the scan
//   images those 16 pages show;
// - "Run All Pages" on a 16-page image-only PDF, pages only, against the same
//   reference; beside it the button's whole run (pages and embedded images,
//   after the automatic recognition at load);
// - a page change while "Run All Pages" runs against one when idle;
// - one 300 dpi page through the renderer against the same work by PDFium in
//   this process.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "app/document/jobs.hpp"
#include "pdf_fixtures.hpp"
#include "private_folders.hpp"
#include "test_support.hpp"
#include "engine_reference.hpp"
#include "pdfium_reference.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench_support::cores;
using bench_support::median;

// Prints the reason with the program's prefix and ends the whole process with status 1, so a
// broken fixture or a failed run stops every benchmark rather than skipping one.
[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "bench_renderers: %s\n", why.c_str());
    std::exit(1);
}

// Milliseconds as a double on the steady clock, so fractions of a millisecond are kept and
// wall-clock changes cannot skew a timing.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Each benchmark writes its keys after its loop and main reads them; a benchmark left out by a
// filter leaves its keys absent, which is why main tests them with `has` first.
std::map<std::string, double> figures;

// One fixture shared by every benchmark: a headless UI of 1180 x 780, the App built on it, the
// generated PDFs and the 16 reference images. The same App is reused, each benchmark loading doc16
// or the folder afresh.
struct World {
    test_support::PrivateFolders folders;
    // A reference into `folders`; members are initialised in declaration order, so `folders` must
    // stay declared before `root`, or `root` would bind to an unbuilt member.
    const fs::path& root = folders.root.path;
    std::unique_ptr<ui_test::HeadlessUi> hu;
    std::unique_ptr<App> app;
    fs::path batch_dir, doc16;
    // The scan image each of the 16 pages shows, for the reference.
    std::vector<fs::path> scan_files;
    bench_support::XargsEngine reference;

    World() {
        // The UI comes first because App::create takes hu->ui().
        hu = std::make_unique<ui_test::HeadlessUi>(ImVec2(1180, 780));
        app = App::create(hu->ui(), nullptr);
        // Every benchmark needs both the engine and PDFium, so either one missing ends the
        // program.
        if (!app->engine || !app->pdfium) die("engine or PDFium missing");
        const fs::path scans = test_support::scans_dir();
        const std::string grey = test_support::read_file(scans / "manual_gray300.jpg");
        const std::string colour = test_support::read_file(scans / "database_color300.jpg");
        // Even indexes give the grey scan (2550 x 3300), odd ones the colour scan (2541 x 3288).
        // Document d takes page(d + p) for p = 0..3; four consecutive integers hold two evens and
        // two odds, so each PDF has 2 grey and 2 colour pages, e.g. doc1 is colour, grey, colour,
        // grey.
        auto page = [&](int i) {
            return i % 2 == 0 ? pdf_fixtures::ScanPage{grey, 2550, 3300, true}
                              : pdf_fixtures::ScanPage{colour, 2541, 3288, false};
        };
        // Both the batch and doc16 show each scan on 8 of their 16 pages.
        fs::create_directories(root / "reference");
        // scan0..scan15 alternate grey and colour by the same parity as page(i), so the reference
        // recognises 8 of each, the same mix as the 16 PDF pages.
        for (int i = 0; i < 16; ++i) {
            scan_files.push_back(root / "reference" / ("scan" + std::to_string(i) + ".jpg"));
            test_support::write_file(scan_files.back(), i % 2 == 0 ? grey : colour);
        }
        reference.exe = app->engine->exe_path;
        reference.tessdata = app->engine->tessdata;
        reference.jobs = cores();
        batch_dir = root / "batch";
        fs::create_directories(batch_dir);
        for (int d = 0; d < 4; ++d) {
            std::vector<pdf_fixtures::ScanPage> pages;
            for (int p = 0; p < 4; ++p) pages.push_back(page(d + p));
            test_support::write_file(batch_dir / ("doc" + std::to_string(d) + ".pdf"),
                                     pdf_fixtures::image_only_pdf(pages));
        }
        std::vector<pdf_fixtures::ScanPage> pages;
        for (int p = 0; p < 16; ++p) pages.push_back(page(p));
        doc16 = root / "files" / "scans16.pdf";
        test_support::write_file(doc16, pdf_fixtures::image_only_pdf(pages));
    }

    // Seconds for the bare engine on the 16 scan images, cores at a time.
    double reference_seconds() {
        // Runs the bare engine on the 16 images with `jobs` = cores, writing its file list beside
        // them; any error ends the program.
        auto s = reference.seconds(scan_files, root / "reference" / "list.txt");
        if (!s) die(s.error().full());
        return *s;
    }

    void load(const fs::path& pdf) {
        // A load failure ends the program; on success the view is switched to the document mode
        // the rest of the code drives.
        if (auto r = view_single::load_file(*app, pdf); !r) die(r.error().full());
        app->mode = Mode::Document;
    }
    void frame() {
        // One headless frame in which the App updates; results of background work are taken in
        // only while frames are drawn.
        hu->frame([&] { app->update(hu->ui()); }, true);
    }
    // Frames until the document's run has ended.
    void frames_to_end() {
        // Frames at about 60 Hz until no result channel is open and nothing is in flight. There is
        // no time limit, so a run that never ends hangs the benchmark.
        while (app->ocr_rx || app->single.in_flight > 0) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    }
    // "Run All Pages" as the button starts it, with or without the embedded
    // images; the number of embedded images it recognises.
    size_t start_run_all(bool with_embedded) {
        SingleState& s = app->single;
        // Every page from 0 to page_count - 1, and only the embedded images whose bytes are
        // non-empty.
        std::vector<uint32_t> pages(s.page_count), embedded;
        for (uint32_t i = 0; i < s.page_count; ++i) pages[i] = i;
        if (with_embedded)
            for (uint32_t i = 0; i < s.embedded.size(); ++i)
                if (!s.embedded[i].object.bytes.empty()) embedded.push_back(i);
        s.run_all_active = true;
        // Counted before `embedded` is moved into spawn_ocr.
        const size_t images = embedded.size();
        view_single::spawn_ocr(*app, hu->ui(), std::move(pages), std::move(embedded));
        return images;
    }
    void check_pages_done() {
        // Any page not Done ends the program with that page's status message, so a timing is never
        // reported for a partial run.
        for (const auto& p : app->single.pages)
            if (p.status.kind != PageStatus::Kind::Done) die("page failed: " + p.status.message);
    }
};

World& world() {
    // Built on first use: by the first benchmark run, or by main's call if a filter ran none.
    static World w;
    return w;
}

void BM_BatchAgainstXargsTesseract(benchmark::State& state) {
    World& w = world();
    std::vector<fs::path> pdfs;
    for (int d = 0; d < 4; ++d) pdfs.push_back(w.batch_dir / ("doc" + std::to_string(d) + ".pdf"));
    double ours = 0, ref = 0;
    for (auto _ : state) {
        // The reference runs inside each iteration, just before the batch, so both see similar
        // machine conditions.
        ref += w.reference_seconds();
        open_folder(*w.app, w.hu->ui(), w.batch_dir);
        w.app->batch.workers = cores();
        w.app->batch.extract_embedded = false;
        const auto t0 = Clock::now();
        view_batch::start_batch(*w.app, w.hu->ui());
        // Polls the batch's results every 16 ms until it stops running; like frames_to_end, it has
        // no time limit.
        while (w.app->batch.running) {
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
            view_batch::drain(*w.app, w.hu->ui());
        }
        const double s = ms_since(t0) / 1000.0;
        // Requires all 4 documents done with 16 pages in all before the time is counted.
        if (!w.app->batch.summary || w.app->batch.summary->done != 4 || w.app->batch.summary->pages != 16)
            die("batch run incomplete");
        ours += s;
        state.SetIterationTime(s);
    }
    // Totals over iterations, so the ratio is of sums; above 1 the batch beat the reference. With
    // ref 40 s and ours 42 s it is 0.952, just meeting the 0.95 goal main prints.
    figures["batch_ratio"] = ref / ours;
    figures["batch_s"] = ours / double(state.iterations());
    figures["batch_ref_s"] = ref / double(state.iterations());
    state.counters["of_reference"] = ref / ours;
}

void BM_RunAllPagesAgainstXargsTesseract(benchmark::State& state) {
    World& w = world();
    double pages_only = 0, whole = 0, ref = 0;
    size_t images = 0;
    // Two runs per iteration: pages only, which is the iteration's time, then the button's whole
    // run, which only feeds the `button` figures.
    for (auto _ : state) {
        ref += w.reference_seconds();
        // Pages only.
        w.load(w.doc16);
        w.app->single.auto_ocr_embedded = false;
        auto t0 = Clock::now();
        w.start_run_all(false);
        w.frames_to_end();
        const double s = ms_since(t0) / 1000.0;
        w.check_pages_done();
        pages_only += s;
        state.SetIterationTime(s);
        // As a user starts it: the automatic recognition at load first, then the button.
        w.load(w.doc16);
        // One frame after the reload lets the automatic recognition at load begin; it is waited
        // out before the clock starts, so the button's time excludes it.
        w.frame();
        w.frames_to_end();
        t0 = Clock::now();
        images = w.start_run_all(true);
        w.frames_to_end();
        whole += ms_since(t0) / 1000.0;
        w.check_pages_done();
    }
    figures["run_all_ratio"] = ref / pages_only;
    figures["run_all_s"] = pages_only / double(state.iterations());
    figures["run_all_ref_s"] = ref / double(state.iterations());
    figures["button_ratio"] = ref / whole;
    figures["button_s"] = whole / double(state.iterations());
    // Only the last iteration's count is kept.
    figures["button_embedded"] = double(images);
    state.counters["of_reference"] = ref / pages_only;
}

// Page `p` made current until it is shown: its render at 300 dpi by the
// view's worker and its upload, frames drawn meanwhile.
double page_change_ms(World& w, uint32_t p) {
    // Frames every 2 ms until the page has a texture, its render has failed, or 120 s pass. Only a
    // texture counts as success; a failure or the time limit ends the program.
    w.app->single.current_page = p;
    const auto t0 = Clock::now();
    w.frame();
    while (!w.app->single.pages[p].texture && !w.app->single.pages[p].render_failure && ms_since(t0) < 120000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        w.frame();
    }
    const double ms = ms_since(t0);
    if (!w.app->single.pages[p].texture) die("page not drawn: " + w.app->single.pages[p].status.message);
    return ms;
}

void BM_PageChangeDuringRunAllPages(benchmark::State& state) {
    World& w = world();
    std::vector<double> idle, busy, steady;
    // Pages 1 to 3 are changed to while idle, each followed by one timed frame as the steady frame
    // time; then Run All Pages runs 3 s so its work is under way before pages 4 to 8 are changed
    // to.
    for (auto _ : state) {
        w.load(w.doc16);
        w.app->single.auto_ocr_embedded = false;
        w.frame();
        for (uint32_t p = 1; p <= 3; ++p) {
            idle.push_back(page_change_ms(w, p));
            const auto t0 = Clock::now();
            w.frame();
            steady.push_back(ms_since(t0));
        }
        w.start_run_all(false);
        const auto started = Clock::now();
        while (ms_since(started) < 3000) {
            w.frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        for (uint32_t p = 4; p <= 8; ++p) {
            busy.push_back(page_change_ms(w, p));
            // About 20 frames of 16 ms after each change, so the next change does not start while
            // this one's frames are still settling.
            for (int k = 0; k < 20; ++k) {
                w.frame();
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
        }
        state.SetIterationTime(median(busy) / 1000.0);
        // Lets the run finish so the next benchmark does not start beside it.
        w.frames_to_end();
    }
    figures["change_idle_ms"] = median(idle);
    figures["change_busy_ms"] = median(busy);
    // `busy` gets five entries per iteration, so it is never empty here.
    figures["change_busy_max_ms"] = *std::max_element(busy.begin(), busy.end());
    figures["steady_frame_ms"] = median(steady);
}

// Paired, one after the other in each round, the order alternating: the
// renderer against PDFium in this process doing the same work
// (bench_support::InProcessRenderer), same page, after one untimed round of
// each. The figure is the median of the rounds' ratios.
void BM_ProcessBoundary(benchmark::State& state) {
    World& w = world();
    auto here = bench_support::InProcessRenderer::load();
    if (!here) die(here.error().full());
    const std::string pdf = test_support::read_file(w.doc16);
    // A view of `pdf`'s bytes; `pdf` outlives both lambdas, which only run within this function.
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(pdf.data()), pdf.size());
    auto own = pdf_render::new_renderer(*w.app->pdfium);
    auto ours_once = [&] {
        auto img = pdf_render::render_page_to_rgba(*own, bytes, 0, 300);
        if (!img) die(img.error().full());
        benchmark::DoNotOptimize(img->data.data());
    };
    auto here_once = [&] {
        auto img = (*here)->render(bytes, 0, 300);
        if (!img) die(img.error().full());
        benchmark::DoNotOptimize(img->data.data());
    };
    // One untimed render each first, so neither side's first-call cost enters the rounds.
    ours_once();
    here_once();
    std::vector<double> ours, in_process, ratios;
    for (auto _ : state) {
        // ours.size() is the number of finished rounds, so the order alternates: round 0 renders
        // ours first, round 1 in-process first.
        const bool ours_first = ours.size() % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const auto t0 = Clock::now();
            // When ours_first, k = 0 renders ours and k = 1 in-process; otherwise the reverse.
            // Each round adds one timing to each side.
            if ((k == 0) == ours_first) {
                ours_once();
                ours.push_back(ms_since(t0));
            } else {
                here_once();
                in_process.push_back(ms_since(t0));
            }
        }
        // The ratio of this round's own pair; above 1 the renderer was slower. At 33 ms against 30
        // ms it is 1.10, exactly the goal.
        ratios.push_back(ours.back() / in_process.back());
    }
    figures["boundary_ours_ms"] = median(ours);
    figures["boundary_here_ms"] = median(in_process);
    figures["boundary_ratio"] = median(ratios);
    figures["boundary_rounds"] = static_cast<double>(ratios.size());
    state.counters["ratio"] = median(ratios);
}

// Benchmarks run in registration order: 20 automatically timed rounds of the renderer first, then
// one manually timed iteration of each of the others.
BENCHMARK(BM_ProcessBoundary)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PageChangeDuringRunAllPages)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchAgainstXargsTesseract)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_RunAllPagesAgainstXargsTesseract)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const unsigned c = cores();
    std::printf("cores: %u, load %.1f\n", c, bench_support::load1());
    // count() tests a key without inserting it, which operator[] would do.
    auto has = [](const char* k) { return figures.count(k) > 0; };
    const std::string ref = world().reference.describe() + " on the 16 scan images the pages show";
    if (has("batch_ratio"))
        std::printf("batch, 4 PDFs x 4 pages = 16 pages, %u workers, embedded images off: %.1f s; reference: %s: "
                    "%.1f s; ratio %.3f (goal >= 0.95)\n",
                    c, figures["batch_s"], ref.c_str(), figures["batch_ref_s"], figures["batch_ratio"]);
    if (has("run_all_ratio")) {
        std::printf("Run All Pages, 16 pages, pages only: %.1f s; reference: %s: %.1f s; ratio %.3f (goal >= 0.95)\n",
                    figures["run_all_s"], ref.c_str(), figures["run_all_ref_s"], figures["run_all_ratio"]);
        std::printf("Run All Pages as the button runs it (16 pages and %.0f embedded images, after the automatic run "
                    "at load): %.1f s; ratio %.3f to the same reference\n",
                    figures["button_embedded"], figures["button_s"], figures["button_ratio"]);
    }
    if (has("change_idle_ms")) {
        // Idle median plus one 60 Hz frame (16.7 ms): idle 120 ms gives a goal of 136.7 ms, and a
        // busy median of 130 ms a ratio of 0.951.
        const double goal = figures["change_idle_ms"] + 1000.0 / 60.0;
        std::printf("page change: idle %.0f ms, during Run All Pages %.0f ms (worst %.0f ms); goal <= idle + one "
                    "frame = %.0f ms; ratio to goal %.3f (steady frame %.1f ms)\n",
                    figures["change_idle_ms"], figures["change_busy_ms"], figures["change_busy_max_ms"], goal,
                    figures["change_busy_ms"] / goal, figures["steady_frame_ms"]);
    }
    if (has("boundary_here_ms")) {
        std::printf("one 300 dpi page of doc16, each side: %s; the renderer's over its socket, the other in this "
                    "process with the renderer's own code\n",
                    bench_support::InProcessRenderer::kWork);
        std::printf("one 300 dpi page: renderer %.1f ms, PDFium in this process %.1f ms (medians of %.0f rounds); "
                    "ratio %.3f, the median of the rounds' ratios (goal <= 1.10)\n",
                    figures["boundary_ours_ms"], figures["boundary_here_ms"], figures["boundary_rounds"],
                    figures["boundary_ratio"]);
    }
    return 0;
}
