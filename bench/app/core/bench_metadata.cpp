// Metadata and embedded-object extraction on scanned-style PDFs of 10, 100
// and 1,000 pages (one JPEG per page, one attachment), read by the renderer
// process that already holds the document: the time per page should stay
// flat (linear growth). The 10-page run is the reference.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "app/core/embedded.hpp"
#include "app/core/metadata.hpp"
#include "app/core/pdf_render.hpp"
#include "pdf_fixtures.hpp"

namespace {

// Each page count is built once and shared by both families. std::map nodes never move, so the
// returned reference stays valid for the whole run.
const std::string& document(uint32_t pages) {
    static std::map<uint32_t, std::string> cache;
    auto it = cache.find(pages);
    if (it == cache.end()) it = cache.emplace(pages, pdf_fixtures::scanned_document(pages)).first;
    return it->second;
}

// The span only views the string's bytes; it is valid as long as the cached string lives, which
// here is the whole program.
std::span<const uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The handle is created on the first call only, and a failed start ends the process, since no
// benchmark can run without it.
const PdfiumHandle& renderer() {
    static const auto handle = [] {
        auto h = pdf_render::init_pdfium();
        if (!h) {
            std::fprintf(stderr, "%s\n", h.error().full().c_str());
            std::exit(1);
        }
        return *h;
    }();
    return *handle;
}

void BM_MetadataExtract(benchmark::State& state) {
    const auto pages = static_cast<uint32_t>(state.range(0));
    const std::string& pdf = document(pages);
    for (auto _ : state) {
        FileMetadata m = metadata::extract(renderer(), bytes_of(pdf), EvidenceKind::Pdf);
        // The page count must match the fixture; a mismatch marks the run as an error rather than
        // timing a wrong result.
        if (!m.pdf() || m.pdf()->page_count != pages) state.SkipWithError("wrong page count");
        benchmark::DoNotOptimize(m);
    }
    state.counters["pages"] = pages;
}

void BM_EmbeddedExtract(benchmark::State& state) {
    const auto pages = static_cast<uint32_t>(state.range(0));
    const std::string& pdf = document(pages);
    for (auto _ : state) {
        auto objs = embedded::extract_from_pdf(renderer(), bytes_of(pdf));
        // One object per page plus the single attachment: a 100-page fixture must give 101
        // objects.
        if (objs.size() != pages + 1) state.SkipWithError("wrong object count");
        benchmark::DoNotOptimize(objs.data());
    }
    state.counters["pages"] = pages;
}

// No iteration count is fixed, so the library picks one for each page count.
BENCHMARK(BM_MetadataExtract)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EmbeddedExtract)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Keeps the per-page time of every run for the summary.
class Recorder : public benchmark::ConsoleReporter {
public:
    struct Row {
        std::string family;
        double pages;
        double us_per_page;
    };
    std::vector<Row> rows;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            // Only successful per-iteration rows are kept. The "pages" counter is always set by
            // both benchmarks, so the at() call finds it.
            if (r.error_occurred || r.iterations == 0 || r.run_type != Run::RT_Iteration) continue;
            const double pages = r.counters.at("pages");
            // real_accumulated_time is in seconds: for example, 0.5 s over 10 iterations of the
            // 1000-page run gives 50000 us, which is 50 us per page.
            const double us = r.real_accumulated_time * 1e6 / static_cast<double>(r.iterations);
            // function_name holds no argument, so all three page counts of a family share one
            // name.
            rows.push_back({r.run_name.function_name, pages, us / pages});
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    std::map<std::string, double> reference;
    for (const auto& r : rec.rows)
        if (r.pages == 10) reference[r.family] = r.us_per_page;
    std::printf("\nper-page time (ratio to the 10-page run; 1.0 is linear):\n");
    for (const auto& r : rec.rows) {
        // A family with no 10-page row, for example one filtered out by a flag, is compared with
        // itself and shows 1.00. Otherwise, 40 us/page at 10 pages and 50 us/page at 1000 pages
        // gives 1.25.
        const double ref = reference.count(r.family) ? reference[r.family] : r.us_per_page;
        std::printf("  %-20s %5.0f pages  %8.2f us/page  ratio %.2f\n", r.family.c_str(), r.pages, r.us_per_page,
                    r.us_per_page / ref);
    }
    benchmark::Shutdown();
    return 0;
}
