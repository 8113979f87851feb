// "Run All Pages" of the document workspace on 16 degraded 300 dpi scans
// against `xargs -P <cores>` running the bare engine on PNGs of the same
// pages with the same thread limit (goal: at least 0.95 of its throughput),
// with every pre-processing step on beside it; and the peak memory of a
// run over 200 pages against one over 50 (bounded by the pool, not the page
// count) with the UI thread's time in spawn_ocr (goal: under 16 ms).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "app/app.hpp"
#include "app/core/image_io.hpp"
#include "app/core/pdf_render.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "app/document/jobs.hpp"
#include "pdf_fixtures.hpp"
#include "private_folders.hpp"
#include "test_support.hpp"
#include "engine_reference.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench_support::cores;

// Each benchmark fills these entries, and main reads them after all runs. A key exists only if its
// benchmark ran, which is why main checks count first.
std::map<std::string, double> figures;

struct World {
    test_support::PrivateFolders folders;
    // This reference binds to folders, which is declared before it and so built first.
    const fs::path& root = folders.root.path;
    std::unique_ptr<ui_test::HeadlessUi> hu;
    // app is declared after hu, so it is destroyed before the UI it was created with.
    std::unique_ptr<App> app;

    World() {
        // The png folder holds the reference PNGs and the xargs file list.
        fs::create_directories(root / "png");
        hu = std::make_unique<ui_test::HeadlessUi>(ImVec2(1180, 780));
        app = App::create(hu->ui(), nullptr);
        // Every benchmark needs both the engine and PDFium, so the program exits at once if either
        // is missing.
        if (!app->engine || !app->pdfium) {
            std::fprintf(stderr, "engine or PDFium missing\n");
            std::exit(1);
        }
    }

    void load(const fs::path& pdf) {
        if (auto r = view_single::load_file(*app, pdf); !r) {
            std::fprintf(stderr, "load: %s\n", r.error().full().c_str());
            std::exit(1);
        }
        // After a load, drain runs once, before any OCR is started.
        view_single::drain(*app, hu->ui());
    }

    // "Run All Pages" over the pages only, to its end; returns the UI
    // thread's time in spawn_ocr in milliseconds.
    double run_all() {
        SingleState& s = app->single;
        std::vector<uint32_t> pages(s.page_count);
        // Every page index from 0 to page_count - 1 is passed, so the run covers the whole
        // document.
        for (uint32_t i = 0; i < s.page_count; ++i) pages[i] = i;
        s.run_all_active = true;
        const auto t0 = Clock::now();
        view_single::spawn_ocr(*app, hu->ui(), std::move(pages), {});
        // Only the spawn_ocr call is timed here. The OCR itself completes later, during the drain
        // loop, so this is the UI thread's own cost.
        const double ui_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        // Results are drained every 16 ms, as a frame loop would, until ocr_rx is empty.
        while (app->ocr_rx) {
            view_single::drain(*app, hu->ui());
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
        // If any page did not end as Done, the benchmark stops with that page's message instead of
        // reporting a time.
        for (const auto& p : s.pages)
            if (p.status.kind != PageStatus::Kind::Done) {
                std::fprintf(stderr, "page failed: %s\n", p.status.message.c_str());
                std::exit(1);
            }
        return ui_ms;
    }
};

World& world() {
    // The World is built on first use and shared by all benchmarks, so the app, its folders and
    // its peak memory carry over from one benchmark to the next.
    static World w;
    return w;
}

const fs::path kScans = test_support::scans_dir();

// 16 pages alternating the two degraded scans, each filling a letter page.
fs::path scans_pdf(World& w) {
    const std::string grey = test_support::read_file(kScans / "manual_gray300.jpg");
    const std::string colour = test_support::read_file(kScans / "database_color300.jpg");
    std::vector<pdf_fixtures::ScanPage> pages;
    for (int i = 0; i < 16; ++i) {
        // Even pages use the grey scan and odd pages the colour scan. 2550 × 3300 at 300 dpi is
        // 8.5 × 11 inches.
        if (i % 2 == 0) pages.push_back({grey, 2550, 3300, true});
        else pages.push_back({colour, 2541, 3288, false});
    }
    const fs::path p = w.root / "files" / "scans16.pdf";
    test_support::write_file(p, pdf_fixtures::image_only_pdf(pages));
    return p;
}

// The same pages as the workspace renders them, as PNG files.
std::vector<fs::path> reference_pngs(World& w, const fs::path& pdf) {
    const std::string bytes = test_support::read_file(pdf);
    const std::span<const uint8_t> doc(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    std::vector<fs::path> pngs;
    for (uint16_t i = 0; i < 16; ++i) {
        // Pages are rendered at 300 dpi with the app's own PDFium. The 16 here must match the page
        // count built by scans_pdf.
        auto img = pdf_render::render_page_to_rgba(*w.app->pdfium, doc, i, 300);
        if (!img) std::exit(1);
        // Flattening on white gives 3-channel RGB, which is why the PNG below is written with 3
        // channels.
        const auto rgb = tesseract_subprocess::flatten_on_white(img->data);
        const fs::path png = w.root / "png" / ("page" + std::to_string(i) + ".png");
        // The file is created empty first, so write_png_existing is given a path that exists.
        test_support::write_file(png, "");
        if (!image_io::write_png_existing(png, img->width, img->height, 3, rgb, 1)) std::exit(1);
        pngs.push_back(png);
    }
    return pngs;
}

// xargs -P cores, one bare engine run per page, the workspace's arguments.
bench_support::XargsEngine reference() {
    bench_support::XargsEngine x;
    x.options.languages = {"eng"};
    // The reference uses the app engine's tessdata, so both sides read the same language data.
    x.tessdata = world().app->engine->tessdata;
    x.jobs = cores();
    return x;
}

double xargs_ms(World& w, const std::vector<fs::path>& pngs) {
    // seconds gets the PNG paths through a list file in the png folder. Its result is turned into
    // milliseconds.
    auto s = reference().seconds(pngs, w.root / "png" / "list.txt");
    if (!s) {
        std::fprintf(stderr, "%s\n", s.error().full().c_str());
        std::exit(1);
    }
    return *s * 1000.0;
}

double peak_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    // On Linux ru_maxrss is in kilobytes, so 512000 becomes 500 MB. It is a high-water mark for
    // the whole process and never falls.
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// Peak memory over 50 pages, then over 200: the high-water mark stays.
void BM_PeakMemoryOfLongRuns(benchmark::State& state) {
    World& w = world();
    // Scan-sized pages that the engine reads quickly: a small image on
    // each letter page, rendered at 300 dpi like any page.
    const fs::path p50 = w.root / "files" / "p50.pdf", p200 = w.root / "files" / "p200.pdf";
    test_support::write_file(p50, pdf_fixtures::scanned_document(50));
    // Both documents are written before timing, so building fixtures is not measured.
    test_support::write_file(p200, pdf_fixtures::scanned_document(200));
    for (auto _ : state) {
        const double before = peak_mb();
        w.load(p50);
        w.app->single.embedded.clear();
        const double ui50 = w.run_all();
        const double after50 = peak_mb();
        w.load(p200);
        w.app->single.embedded.clear();
        const auto t0 = Clock::now();
        const double ui200 = w.run_all();
        // The iteration time covers only the 200-page run.
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
        // Since the peak never falls, after200 is at least after50. A ratio near 1 means the
        // 200-page run did not raise the high-water mark.
        const double after200 = peak_mb();
        figures["peak_before_mb"] = before;
        figures["peak_50_mb"] = after50;
        figures["peak_200_mb"] = after200;
        figures["ui_ms_50"] = ui50;
        figures["ui_ms_200"] = ui200;
    }
}
BENCHMARK(BM_PeakMemoryOfLongRuns)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_RunAllPagesVsXargs(benchmark::State& state) {
    World& w = world();
    const fs::path pdf = scans_pdf(w);
    const auto list = reference_pngs(w, pdf);
    w.load(pdf);
    double ours = 0, ref = 0;
    for (auto _ : state) {
        // xargs runs first in each iteration. The document is then reloaded, so every app run
        // starts from a freshly loaded file.
        ref += xargs_ms(w, list);
        w.load(pdf);
        const auto t0 = Clock::now();
        w.run_all();
        // This time includes the drain loop, so it can end up to one 16 ms sleep after the last
        // page finished.
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        ours += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = ours / n;
    state.counters["xargs_ms"] = ref / n;
    // This is the reference time over ours. For example, 8000 ms against 8400 ms gives 0.952, and
    // values above 1 mean the app was faster.
    state.counters["of_xargs"] = ref / ours;
    figures["ours_ms"] = ours / n;
    figures["xargs_ms"] = ref / n;
}
BENCHMARK(BM_RunAllPagesVsXargs)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

// Orientation, deskewing and binarisation on (the default switches them all off).
void BM_RunAllPagesPreprocessed(benchmark::State& state) {
    World& w = world();
    const fs::path pdf = scans_pdf(w);
    for (auto _ : state) {
        w.load(pdf);
        w.app->single.preprocess.auto_rotate = true;
        w.app->single.preprocess.deskew = true;
        // The three switches are set after each load and before the run.
        w.app->single.preprocess.binarize = true;
        const auto t0 = Clock::now();
        w.run_all();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        state.SetIterationTime(ms / 1000.0);
        figures["preprocessed_ms"] = ms;
    }
}
BENCHMARK(BM_RunAllPagesPreprocessed)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);


}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The printout takes the pool size to equal the core count.
    const unsigned workers = cores();
    std::printf("cores: %u (pool of %u workers, one engine thread each)\n", workers, workers);
    if (figures.count("ours_ms")) {
        std::printf("Run All Pages, 16 scans, pre-processing off (the default): %.0f ms; reference: %s on PNGs of "
                    "the 16 pages: %.0f ms (means of 2 runs, load %.1f)\n",
                    figures["ours_ms"], reference().describe().c_str(), figures["xargs_ms"], bench_support::load1());
        std::printf("throughput against xargs: %.3f (goal >= 0.95)\n", figures["xargs_ms"] / figures["ours_ms"]);
    }
    if (figures.count("preprocessed_ms") && figures.count("xargs_ms"))
        std::printf("with orientation, deskewing and binarisation on: %.0f ms, %.3f of xargs\n",
                    figures["preprocessed_ms"], figures["xargs_ms"] / figures["preprocessed_ms"]);
    if (figures.count("peak_200_mb")) {
        // Growth is measured from before the 50-page run to after the 200-page run.
        const double grown = figures["peak_200_mb"] - figures["peak_before_mb"];
        std::printf("peak RSS: %.0f MB before, %.0f MB after 50 pages, %.0f MB after 200 pages\n",
                    figures["peak_before_mb"], figures["peak_50_mb"], figures["peak_200_mb"]);
        // The growth is split both ways: per worker, which fits a pool-bounded peak, and per page,
        // which would fit growth with page count.
        std::printf("growth over 200 pages: %.0f MB = %.1f MB per worker (%.1f MB per page if it grew with pages)\n",
                    grown, grown / workers, grown / 200.0);
        std::printf("200 pages against 50: %.3f of the peak (bounded: about 1)\n",
                    figures["peak_200_mb"] / figures["peak_50_mb"]);
        std::printf("UI thread in spawn_ocr: %.3f ms for 50 pages, %.3f ms for 200 (goal < 16 ms)\n",
                    figures["ui_ms_50"], figures["ui_ms_200"]);
    }
    return 0;
}
