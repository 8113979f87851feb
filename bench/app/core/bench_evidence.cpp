// Opening a 1 GiB evidence file (read whole + SHA-256) against sha256sum on
// the same file, in the same run; prints the throughput ratio.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/core/evidence.hpp"
#include "base/process.hpp"
#include "base/temp_files.hpp"

namespace {

// Exactly 1 GiB, a whole multiple of the 1 MiB block used in make_file, so the write loop ends on
// kFileSize with no partial block.
constexpr size_t kFileSize = size_t{1} << 30;
std::filesystem::path g_path;
std::string g_expected;

bool make_file() {
    auto r = temp_files::reserve("torvanel-bench-evidence", {".bin"});
    if (!r) {
        std::fprintf(stderr, "%s\n", r.error().full().c_str());
        return false;
    }
    // g_path is set before any later failure, so main can remove the file whenever make_file
    // returns false after this point.
    g_path = r->paths.front();
    const int fd = ::open(g_path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<uint8_t> block(size_t{1} << 20);
    // x is kept across blocks, so the xorshift sequence continues through the whole file instead
    // of repeating the first megabyte 1024 times.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t written = 0; written < kFileSize; written += block.size()) {
        for (auto& b : block) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            b = static_cast<uint8_t>(x);
        }
        // A short write counts as failure; the partial file is left for main to delete.
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

void BM_VerifiedEvidenceOpen(benchmark::State& state) {
    for (auto _ : state) {
        // Timed work is the whole open: reading the file and hashing it, checked against the
        // expected 1 GiB size.
        auto ev = VerifiedEvidence::open(g_path);
        if (!ev || ev->size_bytes != kFileSize) {
            state.SkipWithError("open failed");
            return;
        }
        // Kept for BM_Sha256sum, which is registered after this benchmark and so runs later, to
        // compare its digest against.
        g_expected = ev->sha256_hex;
        benchmark::DoNotOptimize(ev->bytes.data());
    }
    // For example, 5 iterations give 5 GiB, which the library turns into a bytes-per-second rate.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Sha256sum(benchmark::State& state) {
    for (auto _ : state) {
        auto r = process::run("sha256sum", {g_path.string()});
        if (!r || !r->status.success()) {
            state.SkipWithError("sha256sum failed");
            return;
        }
        // sha256sum prints the 64 hex digits of the digest first; the check is skipped when
        // g_expected is empty, such as when the open benchmark was filtered out or failed.
        if (!g_expected.empty() && r->out.substr(0, 64) != g_expected) {
            state.SkipWithError("digests differ");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

BENCHMARK(BM_VerifiedEvidenceOpen)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Console output plus the mean wall time of each benchmark.
class Recorder : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            const std::string name = r.benchmark_name();
            // Cutting at the first '/' drops suffixes like "/iterations:5/real_time", so main can
            // look results up by bare name. GetAdjustedRealTime is in the benchmark's unit,
            // milliseconds here, hence the division by 1e3.
            seconds[name.substr(0, name.find('/'))] = r.GetAdjustedRealTime() / 1e3;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (!make_file()) {
        std::fprintf(stderr, "could not create the 1 GiB test file\n");
        if (!g_path.empty()) std::filesystem::remove(g_path);
        return 1;
    }
    // Both read the file from the page cache.
    (void)process::run("sha256sum", {g_path.string()});
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    std::error_code ec;
    std::filesystem::remove(g_path, ec);

    const auto ours = rec.seconds.find("BM_VerifiedEvidenceOpen");
    const auto ref = rec.seconds.find("BM_Sha256sum");
    // The ratio is sha256sum's time over ours, which equals our throughput over sha256sum's: for
    // example 1.6 s against 2.0 s gives 0.80, below the 0.9 goal.
    if (ours != rec.seconds.end() && ref != rec.seconds.end() && ours->second > 0) {
        const double gib = static_cast<double>(kFileSize) / (1 << 30);
        std::printf("VerifiedEvidence::open: %.2f GiB/s, sha256sum: %.2f GiB/s, throughput ratio %.2f (goal >= 0.9)\n",
                    gib / ours->second, gib / ref->second, ref->second / ours->second);
    }
    benchmark::Shutdown();
    return 0;
}
