// The recognition run on real scans against the best setting of the bare
// engine on the scan files (a lone page, at the machine's load and with
// eight busy processes added), sixteen scans on a pool against xargs -P of
// the bare engine, concurrent runs against the cores they may use, and hOCR
// parsing against input size.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/core/image_io.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "base/process.hpp"
#include "engine_reference.hpp"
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

using bench_support::cores;
using bench_support::load1;
using bench_support::median;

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
std::map<std::string, std::string> figures_text;

// Helpers for the runs on real scans.

const char* scan_name(int64_t which) { return which == 0 ? "manual_gray300.jpg" : "database_color300.jpg"; }

// Eight busy processes for as long as it lives (killed when it goes).
class BusyMachine {
public:
    explicit BusyMachine(unsigned n) {
        for (unsigned k = 0; k < n; ++k)
            threads_.emplace_back([this] {
                const process::StopWhen stop([this] { return done_.load(); });
                (void)process::run("/bin/sh", {"-c", "while :; do :; done"});
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ~BusyMachine() {
        done_ = true;
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> done_{false};
    std::vector<std::thread> threads_;
};

// The bare engine's settings tried; the best of them is the reference.
const std::vector<std::pair<std::string, std::map<std::string, std::string>>>& bare_settings() {
    static const std::vector<std::pair<std::string, std::map<std::string, std::string>>> s = {
        {"1 thread", {{"OMP_THREAD_LIMIT", "1"}}},
        {"2 threads passive", {{"OMP_THREAD_LIMIT", "2"}, {"OMP_WAIT_POLICY", "PASSIVE"}}},
        {"4 threads", {{"OMP_THREAD_LIMIT", "4"}}},
        {"4 threads spin 10000", {{"OMP_THREAD_LIMIT", "4"}, {"GOMP_SPINCOUNT", "10000"}}},
        {"default", {}},
    };
    return s;
}

// One bare run on the scan file; cut off after `limit_ms` (then it counts
// as that long: it lost).
double bare_ms(const fs::path& scan, const fs::path& base, const std::map<std::string, std::string>& env,
               double limit_ms) {
    // A clean environment: only the setting tried and the search path.
    std::vector<std::string> args = {"-i"};
    for (const auto& [k, v] : env) args.push_back(k + "=" + v);
    if (const char* path = std::getenv("PATH")) args.push_back(std::string("PATH=") + path);
    args.push_back("/usr/bin/tesseract");
    for (auto& a : tesseract_subprocess::recognize_args(scan, base, engine().tessdata(), {})) args.push_back(a);
    const auto t0 = Clock::now();
    const process::StopWhen stop([&] {
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count() > limit_ms;
    });
    auto out = process::run("/usr/bin/env", args);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    fs::remove(base.string() + ".hocr");
    fs::remove(base.string() + ".txt");
    if (!out) return limit_ms;
    if (!out->status.success()) std::exit(1);
    return ms;
}

// Rounds in which the two sides of a comparison take turns.
constexpr int kRounds = 9;
constexpr int kPoolRounds = 5;
// Rounds in which the bare engine's settings take turns, their order
// reversed every round.
constexpr int kSettingRounds = 3;
constexpr int kConcurrentRounds = 3;

// (a) A lone page from a real 300 dpi scan, at the machine's own load and
// with eight busy processes added: recognize on the decoded page against
// the best bare-engine setting on the scan file itself. The settings take
// turns for kSettingRounds rounds, their order reversed every round, and the
// one of the least median is the reference; then it and recognize take turns
// for kRounds rounds, the first of each pair swapped every round; the ratio
// is the median of the rounds' ratios, so that neither side wins by the
// least of several samples or by the moment it ran.
// Args: scan (0 grey, 1 colour), busy processes added.
void BM_LonePageVsBestBareEngine(benchmark::State& state) {
    const fs::path scan = test_support::scans_dir() / scan_name(state.range(0));
    if (!fs::exists(scan)) {
        state.SkipWithError("the real scans are not here");
        for (auto _ : state) {
        }
        return;
    }
    // Decoded as the workspace and the batch decode image files.
    const std::string file = test_support::read_file(scan);
    const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.data()), file.size());
    auto decoded = image_io::decode_rgba(bytes);
    if (!decoded) std::exit(1);
    RgbaImage img = std::move(*decoded);
    engine::keep_encoded(img, bytes);
    test_support::TempDir dir;
    const std::string key = fmt::format("{}_{}", state.range(0) == 0 ? "grey" : "colour", state.range(1) ? "busy" : "own");
    double rec_total = 0, best_total = 0, ratio_total = 0, load = 0;
    std::string best_name, setting_medians;
    for (auto _ : state) {
        std::optional<BusyMachine> busy;
        if (state.range(1)) busy.emplace(static_cast<unsigned>(state.range(1)));
        load = load1();
        const auto& settings = bare_settings();
        std::vector<std::vector<double>> samples(settings.size());
        double fastest = 1e18;
        int n = 0;
        for (int round = 0; round < kSettingRounds; ++round)
            for (size_t k = 0; k < settings.size(); ++k) {
                const size_t i = round % 2 ? settings.size() - 1 - k : k;
                const double ms = bare_ms(scan, dir / ("bare" + std::to_string(n++)), settings[i].second,
                                          std::min(fastest * 3, 1e9));
                samples[i].push_back(ms);
                fastest = std::min(fastest, ms);
            }
        double best = 1e18;
        const std::map<std::string, std::string>* best_env = nullptr;
        setting_medians.clear();
        for (size_t i = 0; i < settings.size(); ++i) {
            const double m = median(samples[i]);
            setting_medians += fmt::format("{}{} {:.0f} ms", i ? ", " : "", settings[i].first, m);
            if (m < best) {
                best = m;
                best_name = settings[i].first;
                best_env = &settings[i].second;
            }
        }
        const auto ours = [&] {
            const auto t0 = Clock::now();
            auto r = engine().recognize(img, RecognizeOptions{});
            if (!r || r->lines.empty()) state.SkipWithError("recognize failed");
            return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        };
        std::vector<double> rec, bare;
        for (int round = 0; round < kRounds; ++round) {
            if (round % 2) rec.push_back(ours());
            bare.push_back(bare_ms(scan, dir / ("best" + std::to_string(round)), *best_env, 1e9));
            if (round % 2 == 0) rec.push_back(ours());
        }
        std::vector<double> ratios;
        for (size_t k = 0; k < rec.size(); ++k) ratios.push_back(rec[k] / bare[k]);
        const double ms = median(rec);
        rec_total += ms;
        best_total += median(bare);
        ratio_total += median(ratios);
        state.SetIterationTime(ms / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    state.SetLabel(key + ", best bare: " + best_name);
    state.counters["recognize_ms"] = rec_total / n;
    state.counters["best_bare_ms"] = best_total / n;
    state.counters["ratio"] = ratio_total / n;
    state.counters["load"] = load;
    figures["lone_ratio_" + key] = ratio_total / n;
    figures["lone_rec_" + key] = rec_total / n;
    figures["lone_bare_" + key] = best_total / n;
    figures["lone_load_" + key] = load;
    figures_text["lone_best_" + key] = best_name;
    figures_text["lone_settings_" + key] = setting_medians;
}
BENCHMARK(BM_LonePageVsBestBareEngine)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 8})
    ->Args({1, 8})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// xargs -P cores of the bare engine, one thread per run.
bench_support::XargsEngine pool_reference() {
    bench_support::XargsEngine x;
    x.exe = engine().exe();
    x.tessdata = engine().tessdata();
    x.jobs = cores();
    return x;
}

// (b) A batch of 16 scan files (the two scans in turn), one worker per
// core, each reading its file and recognising it, against `xargs -P cores`
// of the bare engine on the same files with one thread per run (the best
// setting when every core has its own run); the two take turns for
// kPoolRounds rounds and their medians are compared.
void BM_SixteenScansVsXargs(benchmark::State& state) {
    const fs::path grey = test_support::scans_dir() / scan_name(0), colour = test_support::scans_dir() / scan_name(1);
    if (!fs::exists(grey) || !fs::exists(colour)) {
        state.SkipWithError("the real scans are not here");
        for (auto _ : state) {
        }
        return;
    }
    test_support::TempDir dir;
    std::vector<fs::path> files;
    for (int k = 0; k < 16; ++k) {
        files.push_back(dir / fmt::format("scan-{:02}.jpg", k));
        fs::copy_file(k % 2 ? colour : grey, files.back());
    }
    const unsigned n = cores();
    double ours_total = 0, bare_total = 0, load = 0;
    const bench_support::XargsEngine xargs = pool_reference();
    const auto run_xargs = [&] {
        auto s = xargs.seconds(files, dir / "list");
        if (!s) state.SkipWithError(s.error().full().c_str());
        return s.value_or(0) * 1000.0;
    };
    const auto run_pool = [&] {
        std::atomic<size_t> next{0};
        std::atomic<int> failures{0};
        const auto t0 = Clock::now();
        {
            std::vector<std::thread> workers;
            for (unsigned w = 0; w < n; ++w)
                workers.emplace_back([&] {
                    for (size_t i; (i = next.fetch_add(1)) < files.size();) {
                        // Read, hashed elsewhere, decoded as a batch worker does.
                        const std::string file = test_support::read_file(files[i]);
                        const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(file.data()),
                                                             file.size());
                        auto img = image_io::decode_rgba(bytes);
                        if (!img) {
                            ++failures;
                            continue;
                        }
                        engine::keep_encoded(*img, bytes);
                        auto r = engine().recognize(*img, RecognizeOptions{});
                        if (!r || r->lines.empty()) ++failures;
                    }
                });
            for (auto& t : workers) t.join();
        }
        if (failures) state.SkipWithError("recognize failed");
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        load = load1();
        // The two take turns, the first of each pair swapped every round.
        std::vector<double> ours, bare;
        for (int round = 0; round < kPoolRounds; ++round) {
            if (round % 2) ours.push_back(run_pool());
            bare.push_back(run_xargs());
            if (round % 2 == 0) ours.push_back(run_pool());
        }
        const double ms = median(ours);
        ours_total += ms;
        bare_total += median(bare);
        state.SetIterationTime(ms / 1000.0);
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["pool_ms"] = ours_total / iters;
    state.counters["xargs_ms"] = bare_total / iters;
    state.counters["of_xargs"] = bare_total / ours_total;
    state.counters["load"] = load;
    figures["batch_of_xargs"] = bare_total / ours_total;
    figures["batch_pool_ms"] = ours_total / iters;
    figures["batch_xargs_ms"] = bare_total / iters;
    figures["batch_load"] = load;
}
BENCHMARK(BM_SixteenScansVsXargs)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// (c) Eight calls at once on eight threads against eight bare runs one
// after another (one OpenMP thread each) divided by the cores eight runs may
// use (those of this process, at most eight); the two take turns for
// kConcurrentRounds rounds and their medians are compared.
constexpr int kCalls = 8;
unsigned concurrent_cores() { return std::min<unsigned>(kCalls, cores()); }

void BM_EightConcurrentVsSerial(benchmark::State& state) {
    const RgbaImage img = page(1275, 1650, 10, 22);
    BareRun bare(img);
    double par_total = 0, serial_total = 0;
    const auto serial = [&] {
        double ms = 0;
        for (int i = 0; i < kCalls; ++i) ms += bare.run_ms("1", i);
        return ms;
    };
    const auto parallel = [&] {
        const auto t0 = Clock::now();
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int i = 0; i < kCalls; ++i)
            threads.emplace_back([&] {
                if (!engine().recognize(img, RecognizeOptions{})) ++failures;
            });
        for (auto& t : threads) t.join();
        if (failures) state.SkipWithError("recognize failed");
        return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    };
    for (auto _ : state) {
        std::vector<double> par, ser;
        for (int round = 0; round < kConcurrentRounds; ++round) {
            if (round % 2) par.push_back(parallel());
            ser.push_back(serial());
            if (round % 2 == 0) par.push_back(parallel());
        }
        const double ms = median(par);
        par_total += ms;
        serial_total += median(ser);
        state.SetIterationTime(ms / 1000.0);
    }
    const double n = static_cast<double>(state.iterations());
    const double limit = serial_total / n / concurrent_cores();
    state.counters["parallel_ms"] = par_total / n;
    state.counters["serial_ms"] = serial_total / n;
    state.counters["limit_ms"] = limit;
    state.counters["of_limit"] = limit / (par_total / n);
    figures["of_limit"] = limit / (par_total / n);
    figures["concurrent_ms"] = par_total / n;
    figures["serial_ms"] = serial_total / n;
}
BENCHMARK(BM_EightConcurrentVsSerial)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// (d) hOCR of 10 MB times 1, 4 and 16.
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
    for (const char* page : {"grey", "colour"})
        for (const char* load : {"own", "busy"}) {
            const std::string k = fmt::format("{}_{}", page, load);
            if (!figures.count("lone_ratio_" + k)) continue;
            std::printf("lone %s page (1 call per round), %s: recognize %.0f ms, best bare tesseract on the scan "
                        "file (%s) %.0f ms, medians of %d rounds; median of the rounds' paired ratios %.3f "
                        "(goal <= %s), load %.1f\n",
                        page, std::string(load) == "own" ? "machine as it is" : "8 busy processes added",
                        figures["lone_rec_" + k], figures_text["lone_best_" + k].c_str(), figures["lone_bare_" + k],
                        kRounds, figures["lone_ratio_" + k], std::string(load) == "own" ? "1.05 idle" : "1.5",
                        figures["lone_load_" + k]);
            std::printf("  bare settings, medians of %d rounds: %s\n", kSettingRounds,
                        figures_text["lone_settings_" + k].c_str());
        }
    if (figures.count("batch_of_xargs"))
        std::printf("16 scans, %u workers: pool %.0f ms, reference: %s on the 16 scan files %.0f ms, medians of %d, "
                    "%.3f of xargs' speed (goal >= 0.95), load %.1f\n",
                    cores(), figures["batch_pool_ms"], pool_reference().describe().c_str(), figures["batch_xargs_ms"],
                    kPoolRounds, figures["batch_of_xargs"], figures["batch_load"]);
    if (figures.count("of_limit"))
        std::printf("eight concurrent calls: %.0f ms; reference: %d bare tesseract runs (OMP_THREAD_LIMIT 1) one "
                    "after another %.0f ms / %u usable cores = %.0f ms; medians of %d; %.3f of the limit "
                    "(goal >= 0.9)\n",
                    figures["concurrent_ms"], kCalls, figures["serial_ms"], concurrent_cores(),
                    figures["serial_ms"] / concurrent_cores(), kConcurrentRounds, figures["of_limit"]);
    if (figures.count("parse_ms_per_10MB_x1") && figures.count("parse_ms_per_10MB_x16")) {
        for (const char* k : {"parse_ms_per_10MB_x1", "parse_ms_per_10MB_x4", "parse_ms_per_10MB_x16"})
            std::printf("%s: %.2f ms\n", k, figures[k]);
        std::printf("hOCR parse time per 10 MB, 16x against 1x: %.3f (linear: about 1)\n",
                    figures["parse_ms_per_10MB_x16"] / figures["parse_ms_per_10MB_x1"]);
    }
    return 0;
}
