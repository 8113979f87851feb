// Table detection over 10,000, 40,000 and 160,000 lines: the time per line
// should stay flat (linear growth).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/core/tables.hpp"

namespace {

// A page of mixed content: blocks of aligned table rows (four columns,
// jittered edges) between prose lines and one-word lines.
std::vector<TextLine> make_lines(size_t count) {
    // The fixed seed gives every run and every size the same mix of lines, so per-line times can
    // be compared across sizes.
    std::mt19937 rng(42);
    std::uniform_int_distribution<uint32_t> jitter(0, 6);
    std::uniform_int_distribution<uint32_t> width(20, 70);
    // A draw of 0 to 5 makes a table row, 6 to 8 a prose line and 9 a one-word line, so about 60%,
    // 30% and 10% of the lines.
    std::uniform_int_distribution<int> kind(0, 9);
    std::vector<TextLine> lines;
    lines.reserve(count);
    uint32_t y = 0;
    while (lines.size() < count) {
        TextLine l;
        l.bbox = {40, y, 900, 30};
        l.confidence = 80.0f + static_cast<float>(jitter(rng));
        l.line_number = static_cast<uint32_t>(lines.size() + 1);
        const int k = kind(rng);
        if (k < 6) {  // table row
            for (uint32_t c = 0; c < 4; ++c) {
                // Column c starts at 100 + 200c plus 0 to 6 of jitter and is 20 to 70 wide. For
                // example, column 1 starts at 300 to 306 and ends by 376, well before column 2 at
                // 500, so the columns stay aligned and apart.
                l.words.push_back({"cell" + std::to_string(c), {100 + 200 * c + jitter(rng), y, width(rng), 30}, 90.0f});
            }
        } else if (k < 9) {  // prose: edges that follow word lengths
            // Prose starts 0 to 42 pixels in, in steps of 7. Each word then moves x by its own
            // width plus 12, so word edges differ from line to line.
            uint32_t x = 40 + jitter(rng) * 7;
            for (int w = 0; w < 10; ++w) {
                const uint32_t wd = width(rng);
                l.words.push_back({"word", {x, y, wd, 30}, 85.0f});
                x += wd + 12;
            }
        } else {
            l.words.push_back({"Heading", {40, y, 120, 30}, 95.0f});
        }
        l.text = "line";
        lines.push_back(std::move(l));
        y += 40;
    }
    return lines;
}

void BM_DetectFromLines(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const auto lines = make_lines(n);
    size_t tables = 0;
    for (auto _ : state) {
        // Only detection is timed. The lines are built once above, outside the loop.
        auto found = tables::detect_from_lines(0, lines);
        tables = found.size();
        benchmark::DoNotOptimize(found.data());
    }
    // The table count comes from the last iteration, since every iteration sees the same input.
    state.counters["tables"] = static_cast<double>(tables);
    // Counting lines as items makes the reported rate a per-line throughput.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

BENCHMARK(BM_DetectFromLines)->Arg(10000)->Arg(40000)->Arg(160000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // The time is in this run's unit (milliseconds), so multiplying by 1e6 gives
            // nanoseconds, and dividing by the line count gives nanoseconds per line. Runs that
            // failed are left out.
            if (!r.error_occurred) per_line_ns[r.benchmark_name()] = r.GetAdjustedRealTime() * 1e6 /
                                                                      static_cast<double>(lines_of(r.benchmark_name()));
        }
        // The runs are still passed on, so the usual console table prints.
        ConsoleReporter::ReportRuns(runs);
    }
    static long lines_of(const std::string& name) {
        const size_t slash = name.find('/');
        // The text after the first slash starts with the size, and stol stops at the next '/'. For
        // example, "BM_DetectFromLines/40000/min_time:1.000/real_time" gives 40000. A name with no
        // slash counts as 1.
        return slash == std::string::npos ? 1 : std::stol(name.substr(slash + 1));
    }
    // The map is keyed by full run name and sorts as strings, so "/160000" comes before "/40000".
    // That is why main walks the sizes in its own order.
    std::map<std::string, double> per_line_ns;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    double base = 0;
    for (const long n : {10000L, 40000L, 160000L}) {
        for (const auto& [name, ns] : rec.per_line_ns) {
            if (Recorder::lines_of(name) != n) continue;
            // The first size found (10000 when it ran) sets the base, so each later ratio is that
            // size's per-line time over the base. A value near 1 means linear growth.
            if (base == 0) base = ns;
            // n / 10000 prints the multiple of the smallest size: 1, 4 or 16.
            std::printf("%7ld lines (%3ldx): %.1f ns per line, %.2f x the per-line time at 1x\n", n, n / 10000, ns,
                        ns / base);
        }
    }
    benchmark::Shutdown();
    return 0;
}
