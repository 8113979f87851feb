// Each export format on batches of 100 and 1,000 pages of 40 lines (time
// per page should stay flat), and the whole export of 1,000 pages, hashing
// included, against the recognition of one real scanned page.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include "app/core/evidence.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "app/export/writers.hpp"
#include "test_support.hpp"
#include "base/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace view_export;

namespace {

// Builds synthetic recognised pages from a fixed word list, groups them into cached batches spread
// over ten small evidence files, and times each export writer on 100 and 1,000 pages together with
// hashing the written file. A real Tesseract run on one scan serves as the reference. Each
// benchmark stores its result in the file-level maps. After all runs, main prints a table per
// format: time per page at both sizes, their ratio (near 1 means the cost per page stays flat),
// the whole 1,000-page export, and that export as a multiple of one recognition.
const char* kWords[] = {"evidence", "ledger", "invoice", "exhibit", "witness", "archive", "record",
                        "4711",     "sealed", "copy",    "page",    "signed",  "R&D",     "<draft>"};

// A recognised page: 40 lines of 7 words with boxes and confidences.
OcrPageResult page(uint32_t seed) {
    OcrPageResult r;
    r.engine = "tesseract";
    // Ranges over 900..1199 ms, so the pages do not all report the same elapsed time.
    r.elapsed_ms = 900 + seed % 300;
    float sum = 0;
    for (uint32_t l = 0; l < 40; ++l) {
        TextLine line;
        line.line_number = l + 1;
        line.bbox = {150, 250 + l * 70, 2100, 60};
        for (uint32_t k = 0; k < 7; ++k) {
            TextWord w;
            w.text = kWords[(seed + l * 7 + k * 5) % 14];
            w.bbox = {150 + k * 300, 250 + l * 70, 280, 60};
            // Word confidences run from 60 to 99 and line confidences from 70 to 99. The mean
            // below divides by the fixed 40 lines.
            w.confidence = 60.0f + float((seed + l + k) % 40);
            line.text += (k ? " " : "") + w.text;
            line.words.push_back(std::move(w));
        }
        line.confidence = 70.0f + float((seed + l) % 30);
        sum += line.confidence;
        r.plain_text += line.text + "\n";
        r.lines.push_back(std::move(line));
    }
    r.mean_confidence = sum / 40.0f;
    return r;
}

struct Batch {
    test_support::TempDir dir;
    std::vector<SourceFile> sources;
};

// `pages` pages over ten evidence files that exist on disk.
const Batch& batch(uint32_t pages) {
    // Each page count is built once and kept until the program exits, so every iteration and every
    // format reuses the same sources and the same temporary folder. `made[pages]` inserts a null
    // pointer on the first lookup, which the check below turns into a build.
    static std::map<uint32_t, std::unique_ptr<Batch>> made;
    auto& b = made[pages];
    if (b) return *b;
    b = std::make_unique<Batch>();
    for (uint32_t s = 0; s < 10; ++s) {
        SourceFile src;
        src.path = b->dir / fmt::format("scan-{:03}.pdf", s);
        // Every evidence file has the same 18-byte content, so `sha256` and `size_bytes` match
        // what is actually on disk.
        test_support::write_file(src.path, "%PDF-1.7 evidence\n");
        src.sha256 = sha256_hex(std::string_view("%PDF-1.7 evidence\n"));
        src.size_bytes = 18;
        // Pages are split evenly over the ten files, so a count that is not a multiple of ten
        // loses the remainder. The seed `s * 1000 + p` keeps pages distinct across files.
        for (uint32_t p = 0; p < pages / 10; ++p) src.pages.push_back(page(s * 1000 + p));
        src.page_count = uint32_t(src.pages.size());
        b->sources.push_back(std::move(src));
    }
    return *b;
}

std::map<std::pair<int, uint32_t>, double> ms_per_page;  // (format, pages)
double recognise_ms = 0;

// One whole export: the writer, then the digest of the written file.
void BM_Export(benchmark::State& state) {
    const auto f = static_cast<ExportFormat>(state.range(0));
    const auto pages = static_cast<uint32_t>(state.range(1));
    const Batch& b = batch(pages);
    // Each iteration overwrites the same output file in the batch folder.
    const fs::path target = b.dir / fmt::format("out.{}", extension(f));
    ReportContext ctx;
    ctx.engine_name = "tesseract 5.3.0";
    ctx.engine_version = "5.3.0";
    double total = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        // The timed span covers both writing and hashing, since the export is measured as a whole
        // including its digest.
        auto w = write_format(f, ctx, b.sources, target);
        auto a = OutputArtifact::hash_now(target, std::string(id(f)));
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!w || !a) state.SkipWithError("export failed");
        total += ms;
        state.SetIterationTime(ms / 1000.0);
    }
    // The mean time of one iteration divided by the page count. main compares this value between
    // the 100-page and 1,000-page runs.
    const double per_page = total / double(state.iterations()) / pages;
    state.counters["ms_per_page"] = per_page;
    ms_per_page[{int(state.range(0)), pages}] = per_page;
}

void formats(benchmark::internal::Benchmark* b) {
    // Registers every format at 100 and at 1,000 pages. The first argument is the format's index
    // into `kFormats`, and main reads the results back by that same index.
    for (int f = 0; f < int(kFormats.size()); ++f) {
        b->Args({f, 100});
        b->Args({f, 1000});
    }
}
BENCHMARK(BM_Export)->Apply(formats)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The reference: the engine recognising one degraded 300 dpi scan.
void BM_RecogniseScanPage(benchmark::State& state) {
    const fs::path scan = "/work/shared/data/scans/manual_gray300.jpg";
    auto engine = TesseractSubprocess::try_at("/usr/bin/tesseract");
    if (!engine || !fs::exists(scan)) {
        state.SkipWithError("no engine or scan");
        return;
    }
    test_support::TempDir dir;
    double total = 0;
    int n = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto out = process::run("/usr/bin/tesseract",
                                tesseract_subprocess::recognize_args(scan, dir / "out", engine->tessdata(), {}), {});
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (!out || !out->status.success()) state.SkipWithError("recognition failed");
        total += ms;
        ++n;
        state.SetIterationTime(ms / 1000.0);
    }
    // The mean of the iterations. It stays 0 when the benchmark is skipped, which main treats as
    // there being no reference.
    recognise_ms = total / n;
    state.counters["ms"] = recognise_ms;
}
BENCHMARK(BM_RecogniseScanPage)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::printf("\n%-24s %14s %14s %10s %16s %12s\n", "format", "ms/page @100", "ms/page @1000", "1000/100",
                "1000 pages (ms)", "of one scan");
    for (int f = 0; f < int(kFormats.size()); ++f) {
        const auto a = ms_per_page.find({f, 100}), b = ms_per_page.find({f, 1000});
        if (a == ms_per_page.end() || b == ms_per_page.end()) continue;
        // The per-page time at 1,000 pages, scaled back up to the whole export.
        const double whole = b->second * 1000;
        std::printf("%-24s %14.4f %14.4f %10.2f %16.1f %12.3f\n", std::string(label(kFormats[f])).c_str(), a->second,
                    b->second, b->second / a->second, whole, recognise_ms > 0 ? whole / recognise_ms : 0.0);
    }
    if (recognise_ms > 0)
        std::printf("recognising one real scan page (manual_gray300.jpg, bare tesseract): %.1f ms, mean of 3 runs\n",
                    recognise_ms);
    return 0;
}
