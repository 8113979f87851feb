// The recognition run on real scans against the bare engine on the scan
// files, concurrent runs against the core count, and hOCR parsing against
// input size.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "app/core/image_io.hpp"
#include "ui/base/process.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const TesseractSubprocess& engine() {
    static const TesseractSubprocess e = [] {
        auto t = TesseractSubprocess::try_at("/usr/bin/tesseract");
        if (!t) {
            std::fprintf(stderr, "no engine: %s\n", t.error().full().c_str());
            std::exit(1);
        }
        return std::move(*t);
    }();
    return e;
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// A page of `lines` text lines at 300 dpi proportions.
RgbaImage page(uint32_t w, uint32_t h, int lines, double size) {
    static const char* words[] = {"evidence", "ledger", "invoice", "exhibit", "witness", "archive",
                                  "record",   "4711",   "sealed",  "copy",    "page",    "signed"};
    std::vector<test_support::TextItem> items;
    for (int l = 0; l < lines; ++l) {
        std::string text;
        for (int k = 0; k < 7; ++k) text += std::string(k ? " " : "") + words[(l * 7 + k * 5) % 12];
        items.push_back({text, 150, 250 + l * size * 2.2, size});
    }
    return test_support::render_text(w, h, items);
}

struct BareRun {
    test_support::TempDir dir;
    fs::path png;
    explicit BareRun(const RgbaImage& img) : png(dir / "page.png") {
        const auto rgb = tesseract_subprocess::flatten_on_white(img.data);
        test_support::write_file(png, "");
        if (!image_io::write_png_existing(png, img.width, img.height, 3, rgb, 1)) std::exit(1);
    }
    // The same command line the recognition run uses, on a ready PNG.
    double run_ms(const std::string& omp, int n = 0) const {
        const fs::path base = dir / ("out" + std::to_string(n));
        process::Options o;
        o.env_overrides["OMP_THREAD_LIMIT"] = omp;
        const auto t0 = Clock::now();
        auto out = process::run("/usr/bin/tesseract",
                                tesseract_subprocess::recognize_args(png, base, engine().tessdata(), {}), o);
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!out || !out->status.success()) std::exit(1);
        fs::remove(base.string() + ".hocr");
        fs::remove(base.string() + ".txt");
        return ms;
    }
};

std::map<std::string, double> figures;

// (a) A real 300 dpi scan: recognize on the decoded page against the bare
// engine on the scan file itself (same arguments, same thread limit),
// alternating; 0 the grey page, 1 the colour page.
void BM_RecognizeScanVsBareEngine(benchmark::State& state) {
    const char* name = state.range(0) == 0 ? "manual_gray300.jpg" : "database_color300.jpg";
    const fs::path scan = test_support::scans_dir() / name;
    if (!fs::exists(scan)) {
        state.SkipWithError("the real scans are not here");
        for (auto _ : state) {
        }
        return;
    }
    const RgbaImage img = test_support::read_jpeg(scan);
    test_support::TempDir dir;
    double rec_total = 0, bare_total = 0;
    int n_iter = 0;
    for (auto _ : state) {
        const fs::path base = dir / ("bare" + std::to_string(n_iter++));
        process::Options o;
        o.env_overrides["OMP_THREAD_LIMIT"] = std::to_string(cores());
        const auto b0 = Clock::now();
        auto out = process::run("/usr/bin/tesseract",
                                tesseract_subprocess::recognize_args(scan, base, engine().tessdata(), {}), o);
        bare_total += std::chrono::duration<double, std::milli>(Clock::now() - b0).count();
        if (!out || !out->status.success()) state.SkipWithError("bare engine failed");
        const auto t0 = Clock::now();
        auto r = engine().recognize(img, RecognizeOptions{});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!r || r->lines.empty()) state.SkipWithError("recognize failed");
        rec_total += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    const std::string page = state.range(0) == 0 ? "grey" : "colour";
    state.SetLabel(page + " " + std::to_string(img.width) + "x" + std::to_string(img.height));
    state.counters["recognize_ms"] = rec_total / n;
    state.counters["bare_ms"] = bare_total / n;
    state.counters["ratio"] = rec_total / bare_total;
    figures["recognize_ms_" + page] = rec_total / n;
    figures["bare_ms_" + page] = bare_total / n;
}
BENCHMARK(BM_RecognizeScanVsBareEngine)->Arg(0)->Arg(1)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// (b) Eight calls at once on eight threads against eight bare runs one
// after another (one OpenMP thread each) divided by the core count.
void BM_EightConcurrentVsSerial(benchmark::State& state) {
    const RgbaImage img = page(1275, 1650, 10, 22);
    BareRun bare(img);
    double par_total = 0, serial_total = 0;
    for (auto _ : state) {
        for (int i = 0; i < 8; ++i) serial_total += bare.run_ms("1", i);
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&] {
                if (!engine().recognize(img, RecognizeOptions{})) ++failures;
            });
        for (auto& t : threads) t.join();
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (failures) state.SkipWithError("recognize failed");
        par_total += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    const double limit = serial_total / n / cores();
    state.counters["parallel_ms"] = par_total / n;
    state.counters["serial_ms"] = serial_total / n;
    state.counters["limit_ms"] = limit;
    state.counters["of_limit"] = limit / (par_total / n);
    figures["of_limit"] = limit / (par_total / n);
}
BENCHMARK(BM_EightConcurrentVsSerial)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// (c) hOCR of 10 MB times 1, 4 and 16.
std::string hocr_text(size_t bytes) {
    std::string out = "<html><body><div class='ocr_page' title='bbox 0 0 2550 3300'>\n";
    for (size_t l = 1; out.size() < bytes; ++l) {
        out += "<span class='ocr_line' id='line_" + std::to_string(l) + "' title=\"bbox 150 " + std::to_string(l % 3000) +
               " 2300 " + std::to_string(l % 3000 + 40) + "; baseline 0 -8; x_size 40\">\n";
        for (int w = 0; w < 7; ++w)
            out += " <span class='ocrx_word' id='word_" + std::to_string(l) + "_" + std::to_string(w) +
                   "' title='bbox " + std::to_string(150 + w * 300) + " 10 " + std::to_string(400 + w * 300) +
                   " 50; x_wconf 9" + std::to_string(w) + "'>word&amp;" + std::to_string(w) + "</span>\n";
        out += "</span>\n";
    }
    return out + "</div></body></html>\n";
}

void BM_ParseHocr(benchmark::State& state) {
    const std::string text = hocr_text(static_cast<size_t>(state.range(0)) * 10 * 1000 * 1000);
    size_t lines = 0;
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto parsed = tesseract_subprocess::parse_hocr_lines(text);
        total += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        lines = parsed.size();
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["lines"] = static_cast<double>(lines);
    figures["parse_ms_per_10MB_x" + std::to_string(state.range(0))] =
        total / static_cast<double>(state.iterations()) / static_cast<double>(state.range(0));
}
BENCHMARK(BM_ParseHocr)->Arg(1)->Arg(4)->Arg(16)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("cores: %u\n", cores());
    for (const char* page : {"grey", "colour"}) {
        const std::string r = std::string("recognize_ms_") + page, b = std::string("bare_ms_") + page;
        if (!figures.count(r)) continue;
        std::printf("%s scan: recognize %.0f ms, bare tesseract on the scan file %.0f ms, ratio %.3f, "
                    "overhead %.1f %% (goal <= 5 %%)\n",
                    page, figures[r], figures[b], figures[r] / figures[b], (figures[r] / figures[b] - 1.0) * 100.0);
    }
    if (figures.count("of_limit"))
        std::printf("eight concurrent calls: %.3f of the serial/cores limit (goal >= 0.9)\n", figures["of_limit"]);
    if (figures.count("parse_ms_per_10MB_x1") && figures.count("parse_ms_per_10MB_x16")) {
        for (const char* k : {"parse_ms_per_10MB_x1", "parse_ms_per_10MB_x4", "parse_ms_per_10MB_x16"})
            std::printf("%s: %.2f ms\n", k, figures[k]);
        std::printf("hOCR parse time per 10 MB, 16x against 1x: %.3f (linear: about 1)\n",
                    figures["parse_ms_per_10MB_x16"] / figures["parse_ms_per_10MB_x1"]);
    }
    return 0;
}
