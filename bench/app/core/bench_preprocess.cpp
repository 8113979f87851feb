// Deskewing a 300 dpi letter page against one recognition run of the same
// page by the real engine, in the same run; prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/core/preprocess.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "test_support.hpp"
#include "engine_reference.hpp"

namespace {

// 2550 by 3300 pixels is a letter page at 300 dpi. y runs from 300 to 2925 in steps of 75, giving
// 36 lines that cycle through the four sentences.
const RgbaImage& page() {
    static const RgbaImage img = [] {
        static const char* words[] = {"The quick brown fox jumps over the lazy dog near the river bank today",
                                      "Evidence item recorded on the fourth of March by the duty clerk",
                                      "Pack my box with five dozen liquor jugs and send it by courier",
                                      "Sphinx of black quartz judge my vow said the old scholar again"};
        std::vector<test_support::TextItem> items;
        int n = 0;
        for (double y = 300; y < 3000; y += 75, ++n) items.push_back({words[n % 4], 250, y, 46});
        return test_support::render_text(2550, 3300, items, 1.5);
    }();
    return img;
}

void BM_Deskew(benchmark::State& state) {
    PreprocessOptions opt;
    opt.deskew = true;
    float angle = 0;
    for (auto _ : state) {
        // The caller hands its page over; the copy is not part of the step.
        state.PauseTiming();
        // preprocess::run takes its image by value and it is moved in, so each iteration needs a
        // fresh copy of the cached page.
        RgbaImage img = page();
        state.ResumeTiming();
        PreprocessResult r = preprocess::run(std::move(img), opt, std::nullopt, std::nullopt);
        // Only the last iteration's angle reaches the counter.
        angle = r.deskew_degrees_applied;
        benchmark::DoNotOptimize(r.image.data.data());
    }
    state.counters["angle"] = angle;
}

// state.range(0): OpenMP threads of the engine; 0 leaves the count to the
// engine runner (cores / runs in flight).
void BM_Recognize(benchmark::State& state) {
    std::optional<test_support::ScopedEnv> threads;
    // With argument 0 the variable is left as the environment has it.
    if (state.range(0) > 0) threads.emplace("OMP_THREAD_LIMIT", std::to_string(state.range(0)));
    // A missing engine at this path skips the benchmark with the error text instead of aborting
    // the run.
    auto engine = TesseractSubprocess::try_at("/usr/bin/tesseract");
    if (!engine) {
        state.SkipWithError(engine.error().full().c_str());
        return;
    }
    RecognizeOptions opt;
    opt.languages = {"eng"};
    opt.psm = 3;
    size_t lines = 0;
    for (auto _ : state) {
        auto r = engine->recognize(page(), opt);
        if (!r) {
            state.SkipWithError(r.error().full().c_str());
            return;
        }
        lines = r->lines.size();
    }
    state.counters["lines"] = static_cast<double>(lines);
}

BENCHMARK(BM_Deskew)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Recognize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs)
            if (!r.error_occurred) seconds[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    (void)page();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Full names carry suffixes like "iterations:3/real_time", so the lookup matches by prefix. It
    // returns the first matching entry, or 0 if there is none.
    auto seconds_of = [&](std::string_view prefix) -> double {
        for (const auto& [name, secs] : reporter.seconds)
            if (name.starts_with(prefix)) return secs;
        return 0;
    };
    const double deskew = seconds_of("BM_Deskew/");
    // The trailing '/' keeps "BM_Recognize/1/" from matching an argument such as 10.
    for (const char* ref : {"BM_Recognize/0/", "BM_Recognize/1/"}) {
        const double r = seconds_of(ref);
        // A missing or zero time would make the ratio meaningless, so that line is skipped.
        // Otherwise, for example, 0.4 s against 2.0 s gives 0.20, within the 0.25 goal.
        if (deskew <= 0 || r <= 0) continue;
        std::printf("deskew %.3f s / %s %.3f s = %.3f (goal <= 0.25), %u cores\n", deskew, ref, r, deskew / r,
                    bench_support::cores());
    }
    benchmark::Shutdown();
    return 0;
}
