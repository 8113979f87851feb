// The application shell under a private Xvfb: CPU used by the open, idle
// window over 10 seconds (goal: below 1 % of one core), and the time from
// start to the first frame against engine discovery plus the audit log's
// opening and session_start alone (goal: the rest adds at most 100 ms).

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <thread>

#include "app/app.hpp"
#include "app/audit/audit_log.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "private_folders.hpp"
#include "program_window.hpp"
#include "test_support.hpp"
#include "ui_test_support.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

ui_test::Xvfb* g_xvfb = nullptr;
std::unique_ptr<test_support::PrivateFolders> g_root;

using program_window::cpu_seconds;

bool window_shown() { return program_window::find_window("Torvanel OCR Reader", 0ms).has_value(); }

double g_idle_percent = -1;

void BM_IdleWindowCpu(benchmark::State& state) {
    for (auto _ : state) {
        std::string exe = (test_support::bin_dir() / "torvanel_ocr").string();
        char* argv[] = {exe.data(), nullptr};
        pid_t pid = -1;
        if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("cannot start torvanel_ocr");
            return;
        }
        const auto deadline = Clock::now() + 30s;
        while (!window_shown() && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
        std::this_thread::sleep_for(3s);  // start-up and the first frames are over
        const double c0 = cpu_seconds(pid);
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(10s);
        const double c1 = cpu_seconds(pid);
        const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        g_idle_percent = 100.0 * (c1 - c0) / wall;
        state.SetIterationTime(wall);
        state.counters["cpu_percent"] = g_idle_percent;
    }
}
BENCHMARK(BM_IdleWindowCpu)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// Start-up and the first frame, in the process: a fresh OpenGL window and
// GUI context each time (so the font atlas is baked cold), App::create, one
// frame rendered.
void BM_StartToFirstFrame(benchmark::State& state) {
    double window_ms = 0, create_ms = 0, frame_ms = 0;
    auto ms = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::milli>(b - a).count(); };
    for (auto _ : state) {
        const auto t0 = Clock::now();
        auto win = toolkit::OffscreenWindow::create(1180, 780);
        if (!win) {
            state.SkipWithError(win.error().full().c_str());
            return;
        }
        const auto t1 = Clock::now();
        {
            toolkit::Ui ui(*new ui_test::RecordingPlatform());  // workers may outlive the frame
            std::unique_ptr<App> app = App::create(ui, nullptr);
            const auto t2 = Clock::now();
            ui.set_atlas_uploader([&] { (*win)->upload_fonts(); });
            (*win)->upload_fonts();
            (*win)->frame(ui, [&] { app->update(ui); });
            const auto t3 = Clock::now();
            window_ms += ms(t0, t1);
            create_ms += ms(t1, t2);
            frame_ms += ms(t2, t3);
            state.SetIterationTime(std::chrono::duration<double>(t3 - t0).count());
        }
    }
    const double n = double(state.iterations());
    state.counters["window_ms"] = window_ms / n;
    state.counters["create_ms"] = create_ms / n;
    state.counters["first_frame_ms"] = frame_ms / n;
}
BENCHMARK(BM_StartToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// Discovery, opening the audit log and writing session_start, alone.
void BM_DiscoveryAndSessionStart(benchmark::State& state) {
    for (auto _ : state) {
        auto engine = tesseract_subprocess::discover();
        auto logger = audit_log::Logger::open();
        if (!logger) {
            state.SkipWithError("audit log did not open");
            return;
        }
        auto r = logger->log(audit_log::session_start(engine));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_DiscoveryAndSessionStart)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

class Recorder : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    ui_test::Xvfb xvfb;
    if (auto err = ui_test::Xvfb::start(xvfb)) {
        std::fprintf(stderr, "no Xvfb: %s\n", err->c_str());
        return 1;
    }
    g_xvfb = &xvfb;
    // GLFW stays initialised for the whole run (a fresh server may refuse
    // the first in-process connection, and re-initialising fails here).
    std::unique_ptr<toolkit::OffscreenWindow> keeper;
    for (int i = 0; i < 20 && !keeper; ++i) {
        if (auto w = toolkit::OffscreenWindow::create(64, 64)) keeper = std::move(*w);
        else std::this_thread::sleep_for(250ms);
    }
    g_root = std::make_unique<test_support::PrivateFolders>();
    Recorder rec;
    benchmark::RunSpecifiedBenchmarks(&rec);
    benchmark::Shutdown();

    if (g_idle_percent >= 0)
        std::printf("idle window: %.3f %% of one core over 10 s (goal < 1 %%), ratio to goal %.3f\n", g_idle_percent,
                    g_idle_percent / 1.0);
    double first = -1, base = -1;
    for (const auto& [name, v] : rec.ms) {
        if (name.rfind("BM_StartToFirstFrame", 0) == 0) first = v;
        if (name.rfind("BM_DiscoveryAndSessionStart", 0) == 0) base = v;
    }
    if (first > 0 && base > 0)
        std::printf("start to first frame %.1f ms, discovery + session_start %.1f ms: the rest adds %.1f ms "
                    "(goal <= 100 ms), ratio %.2f\n",
                    first, base, first - base, first / base);
    keeper.reset();
    g_root.reset();
    return 0;
}
