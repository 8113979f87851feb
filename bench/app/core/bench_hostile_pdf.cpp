// How long a page whose content expands to 64 GiB takes to fail through the
// renderer, with the renderers' memory ceilings as the program sets them:
// one renderer alone, and one per core meeting such a page at once (a batch
// of bombs). Each must fail within 15 s. PDFium inflates the stream at about
// 1 GB/s, two thirds of it in faulting in fresh memory, until the ceiling
// stops it, so the time follows the ceiling; TORVANEL_BENCH_CEILING_MIB sets
// one ceiling for every renderer instead, to compare.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/core/pdf_render.hpp"
#include "engine_reference.hpp"
#include "hostile_pdf.hpp"
#include "pdf_builder.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<PdfiumHandle> g_pdfium;
std::string g_bomb;
double g_worst_s = 0;

using bench_support::cores;

// Seconds until the bomb fails on `renderers` renderers at once; the longest.
double fail_time(unsigned renderers, std::string& error) {
    std::vector<std::shared_ptr<PdfiumHandle>> handles;
    for (unsigned i = 0; i < renderers; ++i) handles.push_back(pdf_render::new_renderer(*g_pdfium));
    // Started before the clock runs: the time is the page's alone.
    for (auto& h : handles) {
        if (!pdf_render::page_count(*h, pdf_builder::bytes(g_bomb))) {
            error = "the bomb does not open";
            return 0;
        }
    }
    std::vector<std::future<double>> runs;
    for (auto& h : handles) {
        runs.push_back(std::async(std::launch::async, [&h, &error] {
            const auto t0 = Clock::now();
            auto r = pdf_render::render_page_to_rgba(*h, pdf_builder::bytes(g_bomb), 0, 72);
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            if (r) error = "the bomb rendered";
            return s;
        }));
    }
    double worst = 0;
    for (auto& f : runs) worst = std::max(worst, f.get());
    return worst;
}

void BM_bomb_fails(benchmark::State& state) {
    const auto renderers = static_cast<unsigned>(state.range(0));
    double worst = 0;
    for (auto _ : state) {
        std::string error;
        const double s = fail_time(renderers, error);
        if (!error.empty()) state.SkipWithError(error.c_str());
        worst = std::max(worst, s);
        state.SetIterationTime(s);
    }
    state.counters["worst_s"] = worst;
    state.counters["renderers"] = renderers;
    g_worst_s = std::max(g_worst_s, worst);
}

}  // namespace

BENCHMARK(BM_bomb_fails)->Arg(1)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_bomb_fails)->Arg(static_cast<int64_t>(cores()))->UseManualTime()->Unit(benchmark::kSecond)->Iterations(1);

int main(int argc, char** argv) {
    g_bomb = hostile_pdf::nested_content_stream();
    if (const char* mib = std::getenv("TORVANEL_BENCH_CEILING_MIB")) {
        auto l = pdf_render::detail::limits();
        l.memory_bytes = std::strtoull(mib, nullptr, 10) << 20;
        pdf_render::detail::set_limits(l);
    }
    auto h = pdf_render::init_pdfium();
    if (!h) {
        std::fprintf(stderr, "%s\n", h.error().full().c_str());
        return 1;
    }
    g_pdfium = *h;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("64 GiB content bomb: longest failure %.1f s (limit 15 s)\n", g_worst_s);
    g_pdfium.reset();
    return g_worst_s < 15.0 ? 0 : 1;
}
