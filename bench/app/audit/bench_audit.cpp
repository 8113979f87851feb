// Audit log costs against their references, measured in the same run:
// Logger::log against a bare write + fsync of lines of the same length in the
// same folder, parse_entry against nlohmann::json::parse of the same lines,
// and Logger::open of a 300 MiB log against the opening of a one-line log
// (time, and the memory the opening takes), and the opening of that log
// followed by a million blank lines against it.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "app/audit/audit_log.hpp"
#include "test_support.hpp"

namespace {

// A fixed signing key (1, 8, 15, …) so that every run signs the same way.
std::array<uint8_t, 32> bench_seed() {
    std::array<uint8_t, 32> s{};
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i * 7 + 1);
    return s;
}

AuditEvent page_event(uint32_t i) {
    PreprocConfig pre;
    pre.languages = "eng+deu";
    pre.dpi = 300;
    pre.psm = 3;
    pre.oem = 1;
    pre.binarize = true;
    pre.low_conf_threshold = 60.0f;
    pre.upscale_factor_applied = 1.5f;
    pre.deskew_degrees_applied = -0.75f;
    return AuditEvent::PageOcrComplete{"/evidence/case-17/scan " + std::to_string(i) + ".pdf",
                                       std::string(64, 'c'),
                                       i % 40,
                                       1200 + i,
                                       81.25f + static_cast<float>(i % 10),
                                       42,
                                       i % 7,
                                       pre};
}

// Takes the time of each Logger::log call and of a bare write and fsync of a line of the same
// length into the same folder. The manual iteration time is the log time alone. The counters give
// the mean of each in microseconds.
void BM_LoggerLogVsBareWriteFsync(benchmark::State& state) {
    test_support::TempDir tmp;
    test_support::ScopedEnv pd("PROGRAMDATA", tmp.path.string());
    auto lg = audit_log::Logger::open();
    if (!lg) {
        state.SkipWithError("open failed");
        return;
    }
    lg->set_signing_key(bench_seed());
    // The bare file sits beside the log, so both writes reach the same file system.
    const auto bare_path = lg->path().parent_path() / "bare.jsonl";
    const int fd = ::open(bare_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    double log_s = 0, bare_s = 0;
    uint32_t i = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        auto e = lg->log(page_event(i++));
        const auto t1 = std::chrono::steady_clock::now();
        if (!e) {
            state.SkipWithError("log failed");
            break;
        }
        // A line of the same length, written and forced the same way.
        const std::string line(audit_log::entry_line(*e)->size() - 1, 'x');
        // The time starts after the line is built, so only the append, write and fsync are
        // measured.
        const auto t2 = std::chrono::steady_clock::now();
        std::string out = line + "\n";
        if (::write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()) || ::fsync(fd) != 0) {
            state.SkipWithError("bare write failed");
            break;
        }
        const auto t3 = std::chrono::steady_clock::now();
        log_s += std::chrono::duration<double>(t1 - t0).count();
        bare_s += std::chrono::duration<double>(t3 - t2).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    ::close(fd);
    const double n = static_cast<double>(state.iterations());
    state.counters["log_us"] = log_s / n * 1e6;
    state.counters["bare_us"] = bare_s / n * 1e6;
    // For example, 110 µs against 100 µs gives 10. A value below 0 means log was faster than the
    // bare write.
    state.counters["overhead_pct"] = (log_s / bare_s - 1.0) * 100.0;
}
BENCHMARK(BM_LoggerLogVsBareWriteFsync)->UseManualTime()->Iterations(1500)->Unit(benchmark::kMicrosecond);

// 100,000 lines written by the Logger itself, on a memory file system when
// there is one (the reading benchmarks do not depend on the disk).
const std::vector<std::string>& real_lines() {
    // Built once and shared by every benchmark that reads lines. If opening fails it is empty. If
    // a log call fails it holds only the lines written so far.
    static const std::vector<std::string> lines = [] {
        const char* shm = "/dev/shm";
        // TMPDIR is pointed at /dev/shm only when that folder is writable, so the TempDir below
        // lands there.
        test_support::ScopedEnv t("TMPDIR", ::access(shm, W_OK) == 0 ? std::optional<std::string>(shm) : std::nullopt);
        test_support::TempDir tmp;
        test_support::ScopedEnv pd("PROGRAMDATA", tmp.path.string());
        std::vector<std::string> out;
        auto lg = audit_log::Logger::open();
        if (!lg) return out;
        lg->set_signing_key(bench_seed());
        for (uint32_t i = 0; i < 100000; ++i) {
            // The event types take turns by i % 3: a page, a table, then an embedded object whose
            // path holds a non-ASCII character.
            AuditEvent ev = i % 3 == 0   ? page_event(i)
                            : i % 3 == 1 ? AuditEvent(AuditEvent::TableExtracted{"/evidence/a.pdf", std::string(64, 'a'),
                                                                                 i, std::string(64, 'b'), 5, 3})
                                         : AuditEvent(AuditEvent::EmbeddedObjectExtracted{
                                               "/evidence/b \xc3\xa9.pdf", std::string(64, 'd'), "image",
                                               std::string(64, 'e'), 4096, std::nullopt, i});
            if (!lg->log(std::move(ev))) return out;
        }
        std::FILE* f = std::fopen(lg->path().c_str(), "rb");
        std::string text;
        char buf[65536];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
        // Each line is stored without its line feed. Any text after the last line feed is not
        // kept.
        for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
            out.push_back(text.substr(start, nl - start));
        return out;
    }();
    return lines;
}

void BM_ParseEntry(benchmark::State& state) {
    const auto& lines = real_lines();
    for (auto _ : state) {
        for (const auto& l : lines) {
            auto e = audit_log::parse_entry(l);
            // A failed line marks the benchmark as failed, but the loop goes on, so the time still
            // covers every line.
            if (!e) state.SkipWithError("line did not read");
            benchmark::DoNotOptimize(e);
        }
    }
    // One item is one line, so the rate is lines per second across all iterations.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_ParseEntry)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_NlohmannParse(benchmark::State& state) {
    const auto& lines = real_lines();
    for (auto _ : state) {
        for (const auto& l : lines) {
            auto j = nlohmann::json::parse(l);
            benchmark::DoNotOptimize(j);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// A log of at least `bytes` made of the Logger's own lines (the chain is
// not verified at opening, so lines are repeated), ending in a whole entry
// and then `blank_lines` line feeds.
bool make_log(const std::filesystem::path& programdata, size_t bytes, size_t blank_lines = 0) {
    test_support::ScopedEnv pd("PROGRAMDATA", programdata.string());
    const auto& lines = real_lines();
    if (lines.empty()) return false;
    std::filesystem::create_directories(programdata / "Torvanel" / "ocr");
    std::FILE* f = std::fopen((programdata / "Torvanel" / "ocr" / "audit.jsonl").c_str(), "wb");
    if (!f) return false;
    std::string chunk;
    // A chunk is 2000 lines, cycling through real_lines.
    for (size_t i = 0; i < 2000; ++i) chunk += lines[i % lines.size()] + "\n";
    bool ok = true;
    // `written` grows by whole chunks, so the file is at least `bytes` long. With `bytes` of 1
    // exactly one chunk is written.
    for (size_t written = 0; ok && written < bytes; written += chunk.size())
        ok = std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size();
    // The file then ends in a whole entry (the last line read) before any blank lines.
    ok = ok && std::fputs((lines.back() + "\n").c_str(), f) >= 0;
    const std::string blanks(blank_lines, '\n');
    ok = ok && std::fwrite(blanks.data(), 1, blanks.size(), f) == blanks.size();
    return std::fclose(f) == 0 && ok;
}

// A memory figure of this process from /proc/self/status, in KiB.
long status_kib(const char* field) {
    std::FILE* f = std::fopen("/proc/self/status", "r");
    if (!f) return -1;
    // For a field such as VmRSS the pattern reads "VmRSS: %ld kB". The space lets sscanf skip the
    // padding before the number. If the field is missing, -1 is returned.
    const std::string pattern = std::string(field) + ": %ld kB";
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, pattern.c_str(), &kib) == 1) break;
    std::fclose(f);
    return kib;
}
// The peak resident memory since the last reset, and the resident memory now.
long peak_kib() { return status_kib("VmHWM"); }
long resident_kib() { return status_kib("VmRSS"); }
// The value written to clear_refs resets the peak that peak_kib reads. Each opening then measures
// its own peak.
void reset_peak() {
    if (std::FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

void open_log_bench(benchmark::State& state, size_t bytes, size_t blank_lines = 0) {
    test_support::TempDir tmp;
    if (!make_log(tmp.path, bytes, blank_lines)) {
        state.SkipWithError("could not write the log");
        return;
    }
    test_support::ScopedEnv pd("PROGRAMDATA", tmp.path.string());
    long worst_kib = 0;
    for (auto _ : state) {
        // Taken before the reset, so peak - base is the extra resident memory that the opening
        // reached.
        const long base = resident_kib();
        reset_peak();
        auto lg = audit_log::Logger::open();
        const long peak = peak_kib();
        // A last sequence of 0 means no entry was resumed from the file, so the run does not
        // count.
        if (!lg || lg->last_sequence() == 0) {
            state.SkipWithError("the log did not resume");
            break;
        }
        // The worst opening is kept, not the mean, because the limit in main applies to this
        // figure.
        worst_kib = std::max(worst_kib, peak - base);
        benchmark::DoNotOptimize(lg);
    }
    // MiB of the file written, for example 300 << 20 bytes giving 300.
    state.counters["file_mib"] = static_cast<double>(std::filesystem::file_size(tmp.path / "Torvanel" / "ocr" /
                                                                                "audit.jsonl")) /
                                 (1 << 20);
    state.counters["memory_mib"] = static_cast<double>(worst_kib) / 1024;
}

void BM_OpenLog300MiB(benchmark::State& state) { open_log_bench(state, size_t(300) << 20); }
BENCHMARK(BM_OpenLog300MiB)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// With `bytes` of 1, make_log still writes one chunk of 2000 lines and a final entry.
void BM_OpenLogOneLine(benchmark::State& state) { open_log_bench(state, 1); }
BENCHMARK(BM_OpenLogOneLine)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A one-line log followed by a long run of blank lines, as a crash or an
// editor can leave it.
void BM_OpenLogBlankTail(benchmark::State& state) { open_log_bench(state, 1, static_cast<size_t>(state.range(0))); }
// Each argument is the number of line feeds after the last entry.
BENCHMARK(BM_OpenLogBlankTail)->Arg(1000000)->Arg(3000000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

class Capture : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Run> runs;
    void ReportRuns(const std::vector<Run>& rs) override {
        // emplace keeps the first run of a name and forwards every run to the console.
        for (const auto& r : rs) runs.emplace(r.benchmark_name(), r);
        ConsoleReporter::ReportRuns(rs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Capture rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    // The log overhead is only printed; it does not change the exit status.
    for (const auto& [name, run] : rep.runs) {
        if (name.starts_with("BM_LoggerLogVsBareWriteFsync")) {
            const double log_us = run.counters.at("log_us"), bare_us = run.counters.at("bare_us");
            std::printf("Logger::log %.1f us vs bare write+fsync %.1f us: ratio %.3f (overhead %.1f %%, limit 10 %%)\n",
                        log_us, bare_us, log_us / bare_us, (log_us / bare_us - 1) * 100);
        }
    }
    // Returns the first run whose name starts with `prefix`, in the map's name order, or end()
    // when none does.
    const auto find = [&](std::string_view prefix) {
        for (auto it = rep.runs.begin(); it != rep.runs.end(); ++it)
            if (it->first.starts_with(prefix)) return it;
        return rep.runs.end();
    };
    auto p = find("BM_ParseEntry"), n = find("BM_NlohmannParse");
    if (p != rep.runs.end() && n != rep.runs.end()) {
        // Adjusted times are in the benchmark's unit, which is milliseconds here.
        const double pt = p->second.GetAdjustedRealTime(), nt = n->second.GetAdjustedRealTime();
        std::printf("parse_entry %.1f ms vs nlohmann::json::parse %.1f ms per 100,000 lines: ratio %.3f "
                    "(parse_entry %.2fx as fast)\n",
                    pt, nt, pt / nt, nt / pt);
    }
    int status = 0;
    const auto one = find("BM_OpenLogOneLine");
    auto big = find("BM_OpenLog300MiB");
    if (big != rep.runs.end() && one != rep.runs.end()) {
        const double bt = big->second.GetAdjustedRealTime(), ot = one->second.GetAdjustedRealTime();
        const double mib = big->second.counters.at("memory_mib");
        std::printf("Logger::open of a %.0f MiB log %.3f ms (%.1f MiB) vs a one-line log %.3f ms: ratio %.2f "
                    "(limit 3x, under 50 ms and 20 MiB)\n",
                    static_cast<double>(big->second.counters.at("file_mib")), bt, mib, ot, bt / ot);
        // For example, 30 ms against 12 ms is a ratio of 2.5 and passes if memory stays below 20
        // MiB. Any limit passed makes the exit status 1.
        if (bt / ot > 3 || bt > 50 || mib >= 20) status = 1;
    }
    auto blank = find("BM_OpenLogBlankTail/1000000"), blank3 = find("BM_OpenLogBlankTail/3000000");
    if (blank != rep.runs.end() && one != rep.runs.end()) {
        const double lt = blank->second.GetAdjustedRealTime(), ot = one->second.GetAdjustedRealTime();
        std::printf("Logger::open of a log ending in 1,000,000 blank lines %.3f ms", lt);
        if (blank3 != rep.runs.end()) std::printf(" (3,000,000: %.3f ms)", blank3->second.GetAdjustedRealTime());
        std::printf(" vs the same log without them %.3f ms: ratio %.2f (limit 5x)\n", ot, lt / ot);
        // The limit is checked on the 1,000,000 case only. The 3,000,000 case is printed next to
        // it.
        if (lt / ot > 5) status = 1;
    }
    benchmark::Shutdown();
    return status;
}
