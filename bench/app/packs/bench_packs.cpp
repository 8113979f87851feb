// Language packs: the download of the 10.5 MB osd model from a local HTTPS
// server against curl fetching the same file from the same server, and the
// frame time of the language-pack window with every row listed and a
// download running.

#include <benchmark/benchmark.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "../../../tests/app/packs/pack_server.hpp"
#include "app/packs/language_modal.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;

namespace {

// Benchmarks the language-pack installer in two ways. The first downloads the osd model from a
// local HTTPS test server, alternating with curl fetching the same URL, and requires a throughput
// of at least 0.9 of curl's. The second times the language-pack window's body while a slow real
// download runs and requires less than 2 ms per frame. Both benchmarks share one lazily made
// server host. A capturing reporter keeps each run's counters so that main can check the limits
// and set the exit code. The host is deleted last, in main.
const fs::path kOsd = "/usr/share/tesseract-ocr/5/tessdata/osd.traineddata";

// Exposes the host made by `host()` so that main can delete it. It stays null if no benchmark ever
// asked for the host.
pack_test::Host* g_host = nullptr;

// Made at first use, ended in main (which stops its server).
pack_test::Host& host() {
    // The lambda runs once, on first use. It also stores the pointer in `g_host` as a side effect.
    // The afr route serves the same osd file with a trickle setting, so that a download from it
    // keeps running throughout the window benchmark.
    static pack_test::Host* h = g_host = [] {
        auto* made = new pack_test::Host();
        made->server.set_routes({{pack_test::model_path("osd", false), pack_test::Host::file_route(kOsd)},
                                 {pack_test::model_path("afr", true),
                                  {{"status", 200}, {"file", kOsd.string()}, {"trickle", {4096, 0.5}}}}});
        return made;
    }();
    return *h;
}

// Alternating runs of the installer and of curl, each timed on its own.
void BM_OsdDownloadVsCurl(benchmark::State& state) {
    test_support::TempDir tmp;
    const auto opts = host().options();
    const std::string url = host().server.base_url() + pack_test::model_path("osd", false);
    double ours_s = 0, curl_s = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        DownloadHandle h = DownloadHandle::make(0);
        // Only this installer span becomes the benchmark's manual time. The curl run that follows
        // is timed separately and only reported as a counter.
        auto r = language_pack::download_and_install(pack_test::row("osd"), false, tmp / "tessdata", h, opts);
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            state.SkipWithError(r.error().display().c_str());
            break;
        }
        const auto c = test_support::run_command({"curl", "-sS", "--fail", "--noproxy", "*", "--cacert",
                                                  host().certs.ca_pem.string(), "-o", (tmp / "curl.bin").string(), url});
        const auto t2 = std::chrono::steady_clock::now();
        if (c.exit_code != 0) {
            state.SkipWithError(("curl failed: " + c.err).c_str());
            break;
        }
        ours_s += std::chrono::duration<double>(t1 - t0).count();
        curl_s += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }
    const double n = double(state.iterations());
    state.counters["ours_ms"] = ours_s / n * 1e3;
    state.counters["curl_ms"] = curl_s / n * 1e3;
    // Counts the installer's bytes over all iterations, so the reported rate is the installer's
    // own throughput.
    state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(fs::file_size(kOsd)));
}
BENCHMARK(BM_OsdDownloadVsCurl)->UseManualTime()->Iterations(12)->Unit(benchmark::kMillisecond);

// The window's body (events, layout, the grid of all 125 rows with its
// filter) on a headless context while a real download trickles in.
void BM_WindowFrame(benchmark::State& state) {
    test_support::TempDir tmp;
    // Points the installation setting at a file in the temporary folder for this benchmark only.
    // The next line writes that file for the test host.
    test_support::ScopedEnv inst("TORVANEL_INSTALLATION", (tmp / "ocr.ini").string());
    host().write_installation(tmp / "ocr.ini");
    ui_test::HeadlessUi hu(ImVec2(1180, 780));
    LanguageModalState s = LanguageModalState::make();
    s.open = true;
    InstalledSidecar rec;
    rec.entries["deu"] = {"fast", "d", 1525436, 1};
    for (const auto& [k, v] : rec.entries) s.installed[k] = v;
    // The first row, in view, downloading from a trickling route for the
    // whole benchmark.
    const DownloadHandle handle = DownloadHandle::make(pack_test::row("afr").best_size);
    // The handle is shared by the modal state and the detached worker. Setting `cancel` after the
    // loop is what ends the worker's download.
    s.downloads.insert_or_assign("afr", ActiveDownload{handle});
    std::thread(language_modal::download_worker, s.bus.tx, tmp / "tessdata", pack_test::row("afr"), handle, true)
        .detach();
    double body_s = 0;
    const auto frame = [&](bool timed) {
        hu.frame([&] {
            // Only the `show` call is timed, so the headless frame's own begin and end work is
            // left out of `body_s`.
            const auto t0 = std::chrono::steady_clock::now();
            auto events = language_modal::show(hu.ui(), s, tmp / "tessdata");
            benchmark::DoNotOptimize(events);
            if (timed) body_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }, true);
    };
    hu.settle([&] { (void)language_modal::show(hu.ui(), s, tmp / "tessdata"); }, true);
    // Untimed warm-up frames, so the measured frames start with the layout and the download
    // already under way.
    for (int i = 0; i < 20; ++i) frame(false);
    for (auto _ : state) {
        const double before = body_s;
        frame(true);
        state.SetIterationTime(body_s - before);
    }
    handle.cancel->store(true);
    state.counters["body_ms"] = body_s / double(state.iterations()) * 1e3;
    // Counts the rows that pass the current search filter, which is every row while the search
    // stays empty.
    state.counters["rows"] = double(language_modal::filtered_rows(s.search).size());
}
BENCHMARK(BM_WindowFrame)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

class Capture : public benchmark::ConsoleReporter {
public:
    std::map<std::string, Run> runs;
    void ReportRuns(const std::vector<Run>& rs) override {
        // Keeps the latest run under each benchmark name, then prints it as the console reporter
        // would.
        for (const auto& r : rs) runs[r.benchmark_name()] = r;
        ConsoleReporter::ReportRuns(rs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Capture rep;
    benchmark::RunSpecifiedBenchmarks(&rep);
    int rc = 0;
    for (const auto& [name, run] : rep.runs) {
        if (name.starts_with("BM_OsdDownloadVsCurl")) {
            const double ours = run.counters.at("ours_ms"), curl = run.counters.at("curl_ms");
            const double mb = double(fs::file_size(kOsd)) / 1e6;
            // Durations are inverse to throughput, so this ratio is the installer's throughput
            // over curl's. For example, curl at 100 ms and the installer at 125 ms give 0.8, which
            // fails the limit.
            const double ratio = curl / ours;
            std::printf("osd download %.1f ms (%.0f MB/s, hashed, flushed) vs curl %.1f ms (%.0f MB/s): "
                        "throughput ratio %.3f (limit 0.9)\n",
                        ours, mb / ours * 1e3, curl, mb / curl * 1e3, ratio);
            if (ratio < 0.9) rc = 1;
        }
        if (name.starts_with("BM_WindowFrame")) {
            const double ms = run.counters.at("body_ms");
            std::printf("language-pack window body %.3f ms per frame with %.0f rows and a download running "
                        "(limit 2 ms)\n",
                        ms, run.counters.at("rows"));
            if (ms >= 2.0) rc = 1;
        }
    }
    // Deleting the host stops its server. Deleting a null pointer, when no benchmark used the
    // host, does nothing.
    delete g_host;
    benchmark::Shutdown();
    return rc;
}
