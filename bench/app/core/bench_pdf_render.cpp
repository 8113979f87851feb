// Rendering one US Letter text page at 300 dpi: pdf_render::render_page_to_rgba
// (through the renderer process) against the same work done by PDFium in this
// process in the same run (bench_support::InProcessRenderer: the cost of the
// process boundary), and pdftoppm -r 300 on the same page for reference.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "pdf_builder.hpp"
#include "pdfium_reference.hpp"
#include "app/core/pdf_render.hpp"
#include "app/renderer/pdfium_engine.hpp"
#include "base/process.hpp"
#include "test_support.hpp"

namespace {

std::shared_ptr<PdfiumHandle> g_pdfium;
std::string g_pdf;
test_support::TempDir* g_dir = nullptr;

std::string make_page() {
    using pdf_builder::Font;
    std::vector<pdf_builder::Text> texts;
    const char* words[] = {"evidence", "ledger", "account", "transfer", "statement", "balance", "received",
                           "invoice",  "period",  "total",   "amount",    "signed",    "witness", "record"};
    for (int line = 0; line < 48; ++line) {
        std::string text;
        for (int w = 0; w < 10; ++w) {
            if (w) text += ' ';
            text += words[(line * 7 + w * 3) % 14];
        }
        const Font f = line % 3 == 0 ? Font::helvetica : line % 3 == 1 ? Font::times : Font::courier;
        texts.push_back({text, 54, 740 - line * 14.0, 10, f});
    }
    auto page = pdf_builder::us_letter(texts);
    page.rects = {{54, 30, 500, 2, 0, 0, 0}};
    return pdf_builder::build({page});
}

std::unique_ptr<bench_support::InProcessRenderer> g_here;

// Not the same work, printed beside the reference: PDFium drawing into a
// bitmap of its own, new at every render, copied into a new vector. That is
// tens of megabytes of new pages faulted in at every render, which a renderer
// (its pixel file kept) does not pay.
void fresh_render() {
    auto r = pdfium_engine::render(g_here->library(), pdf_builder::bytes(g_pdf), 0, false, 300, 0, {});
    if (!r || r->width != 2550) std::abort();
    benchmark::DoNotOptimize(r->own.data());
}

bool our_render() {
    auto img = pdf_render::render_page_to_rgba(*g_pdfium, pdf_builder::bytes(g_pdf), 0, 300);
    if (!img || img->width != 2550) return false;
    benchmark::DoNotOptimize(img->data.data());
    return true;
}

bool here_render() {
    auto img = g_here->render(pdf_builder::bytes(g_pdf), 0, 300);
    if (!img || img->width != 2550) return false;
    benchmark::DoNotOptimize(img->data.data());
    return true;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both in turn within each round, the order alternating, timed one by one:
// the median of the rounds' ratios is what drift on a shared machine
// disturbs least. One untimed round first: the first render of each loads
// fonts and fills caches.
std::vector<double> g_here_ms, g_ours_ms;
double median_ratio() {
    std::vector<double> r;
    for (size_t i = 0; i < g_here_ms.size() && i < g_ours_ms.size(); ++i) r.push_back(g_ours_ms[i] / g_here_ms[i]);
    return median(r);
}
void BM_paired(benchmark::State& state) {
    using clock = std::chrono::steady_clock;
    if (!our_render() || !here_render()) state.SkipWithError("render failed");
    for (auto _ : state) {
        const bool ours_first = (g_here_ms.size() % 2) == 1;
        for (int k = 0; k < 2; ++k) {
            const bool ours = (k == 0) == ours_first;
            const auto t0 = clock::now();
            if (!(ours ? our_render() : here_render())) state.SkipWithError("render failed");
            (ours ? g_ours_ms : g_here_ms).push_back(std::chrono::duration<double, std::milli>(clock::now() - t0).count());
        }
    }
    state.counters["here_ms"] = median(g_here_ms);
    state.counters["ours_ms"] = median(g_ours_ms);
    state.counters["ratio"] = median_ratio();
}

// Timed on its own, after the pairs.
void BM_fresh_bitmap(benchmark::State& state) {
    fresh_render();
    for (auto _ : state) fresh_render();
}

BENCHMARK(BM_paired)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK(BM_fresh_bitmap)->Unit(benchmark::kMillisecond)->Iterations(10)->Repetitions(3)->ReportAggregatesOnly(true);

void BM_pdftoppm_r300(benchmark::State& state) {
    const auto in = (*g_dir / "page.pdf").string();
    const auto out = (*g_dir / "out").string();
    for (auto _ : state) {
        auto r = process::run("pdftoppm", {"-r", "300", "-f", "1", "-l", "1", in, out});
        if (!r || !r->status.success()) state.SkipWithError("pdftoppm failed");
    }
}

BENCHMARK(BM_pdftoppm_r300)->Unit(benchmark::kMillisecond)->Iterations(4)->Repetitions(3)->ReportAggregatesOnly(true);

class Recorder : public benchmark::ConsoleReporter {
public:
    Recorder() : ConsoleReporter(::isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.aggregate_name == "median") ms[r.run_name.function_name] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    test_support::TempDir dir;
    g_dir = &dir;
    g_pdf = make_page();
    test_support::write_file(dir / "page.pdf", g_pdf);
    auto h = pdf_render::init_pdfium();
    if (!h) {
        std::fprintf(stderr, "%s\n", h.error().full().c_str());
        return 1;
    }
    g_pdfium = *h;
    auto here = bench_support::InProcessRenderer::load();
    if (!here) {
        std::fprintf(stderr, "%s\n", here.error().full().c_str());
        return 1;
    }
    g_here = std::move(*here);
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    const double ppm = rec.ms["BM_pdftoppm_r300"];
    const double here_ms = median(g_here_ms), ours = median(g_ours_ms), fresh = rec.ms["BM_fresh_bitmap"];
    if (here_ms > 0 && ours > 0) {
        std::printf("each side: %s\n", bench_support::InProcessRenderer::kWork);
        std::printf("  render_page_to_rgba: that in its renderer process, the request and the answer over the socket, "
                    "the copy out of the renderer's pixel file\n");
        std::printf("  in this process: the same calls (the renderer's own code), no socket\n");
        std::printf("medians over %zu paired rounds after one untimed round: in this process %.1f ms, render_page_to_rgba "
                    "%.1f ms\n",
                    g_here_ms.size(), here_ms, ours);
        const double ratio = median_ratio();
        std::printf("render_page_to_rgba / PDFium in this process = %.3f, the median of the rounds' ratios (overhead "
                    "%+.1f %%, limit 10 %%)\n",
                    ratio, (ratio - 1) * 100);
    }
    if (fresh > 0 && here_ms > 0) {
        std::printf("not the same work, beside it: PDFium in this process into a new bitmap of its own and a new copy "
                    "at each render: %.1f ms, %.3f of the reference\n",
                    fresh, fresh / here_ms);
    }
    if (ppm > 0 && ours > 0) {
        std::printf("pdftoppm -r 300 (median %.1f ms) / render_page_to_rgba = %.3f (reference)\n", ppm, ppm / ours);
    }
    benchmark::Shutdown();
    g_pdfium.reset();
    return 0;
}
