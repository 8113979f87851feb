// The built program's batch view in a real window under Xvfb, driven as a
// user would: a folder of 8 degraded scans opened through the folder dialog,
// the workers set to the number of cores, Start pressed, the run watched to
// its end. Measured: the program's own CPU time against its engine runs'
// while the batch runs (goal: at most 10 %), with the part spent drawing the
// window apart; the run's wall time against `xargs -P <cores>` of bare
// tesseract on the same files (goal: at least 0.95 of its speed); and the
// CPU of the finished batch left on screen over 10 s (goal: below 1 % of one
// core).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/core/tesseract_subprocess.hpp"
#include "engine_reference.hpp"
#include "program_window.hpp"
#include "test_support.hpp"
#include "ui/theme.hpp"
#include "ui_test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using program_window::Shot;

namespace {

constexpr int kCopies = 4;  // of each scan

struct Figures {
    double run_s = -1, program_s = -1, drawing_s = -1, engine_s = -1, idle_percent = -1, xargs_s = -1;
    int files = 0;
    unsigned workers = 0;
    double load = -1;
};
Figures g_figures;

fs::path artifact(const std::string& name) {
    const fs::path d = test_support::bin_dir().parent_path() / "artifacts";
    fs::create_directories(d);
    return d / name;
}

bool logged(const fs::path& log, std::string_view kind) {
    for (const auto& e : program_window::read_log(log))
        if (e.event.kind_name() == kind) return true;
    return false;
}

// The program's CPU seconds at a moment: its own, its engine runs' and
// its drawing threads'.
struct Sample {
    Clock::time_point at;
    double own, engine, drawing;
};
Sample sample(pid_t pid) {
    return {Clock::now(), program_window::cpu_seconds(pid), program_window::children_cpu_seconds(pid),
            program_window::drawing_cpu_seconds(pid)};
}

using bench_support::cores;
using bench_support::load1;

// The run's own time, as its batch_completed entry records it.
std::optional<double> batch_seconds(const fs::path& log) {
    for (const auto& e : program_window::read_log(log))
        if (const auto* c = std::get_if<AuditEvent::BatchCompleted>(&e.event.value)) return double(c->elapsed_ms) / 1000.0;
    return std::nullopt;
}

// The workers field of the controls row: the first field-coloured run of at
// least 30 pixels right of the rail, just above the middle of the row (above
// the digits of the preset buttons).
std::optional<std::pair<int, int>> workers_field(const Shot& s, const Tokens& t, int row_y) {
    const int y = row_y - 7;
    int run = 0;
    for (int x = 60; x < std::min(s.width, 500); ++x) {
        if (s.at(x, y) == t.surface) {
            ++run;
        } else {
            if (run >= 30) return std::pair{x - run / 2, row_y};
            run = 0;
        }
    }
    return std::nullopt;
}

bool debug_log_has(const fs::path& log, const std::string& text) {
    return test_support::read_file(log).find(text) != std::string::npos;
}

// Bare tesseract, `jobs` at a time, each with the engine threads a run of
// the program gets beside `jobs` others.
bench_support::XargsEngine xargs_reference(unsigned jobs) {
    bench_support::XargsEngine x;
    if (auto t = TesseractSubprocess::try_at(x.exe)) x.tessdata = t->tessdata();
    x.jobs = jobs;
    return x;
}

// The same files recognised by the reference.
double xargs_seconds(const fs::path& folder, const fs::path& out, unsigned jobs) {
    fs::create_directories(out);
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(folder)) {
        copies.push_back(out / e.path().filename());
        fs::copy_file(e.path(), copies.back(), fs::copy_options::overwrite_existing);
    }
    return xargs_reference(jobs).seconds(copies, out / "list.txt").value_or(-1);
}

// Repeats `act` until `done` holds, giving each attempt `each`; false when
// `limit` passed first.
template <class Act, class Done>
bool until(Act act, Done done, std::chrono::seconds each, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        act();
        const auto attempt_end = std::min(end, Clock::now() + each);
        while (Clock::now() < attempt_end) {
            if (done()) return true;
            std::this_thread::sleep_for(100ms);
        }
    }
    return done();
}

void BM_BatchWindowCpu(benchmark::State& state) {
    for (auto _ : state) {
        ui_test::Xvfb xvfb;
        if (auto err = ui_test::Xvfb::start(xvfb)) {
            state.SkipWithError(("no Xvfb: " + *err).c_str());
            return;
        }
        test_support::TempDir root;
        const auto env = program_window::private_env(root.path, xvfb.display());
        const fs::path folder = root.path / "home" / "exhibits";
        fs::create_directories(folder);
        for (int i = 0; i < kCopies; ++i)
            for (const char* scan : {"manual_gray300", "database_color300"})
                fs::copy_file(test_support::scans_dir() / (std::string(scan) + ".jpg"),
                              folder / fmt::format("{}_{}.jpg", scan, i));
        const fs::path log = program_window::audit_log_path(root.path);

        program_window::Program prog(test_support::bin_dir() / "torvanel_ocr", env);
        const auto win = program_window::find_window("Torvanel OCR Reader", 120s);
        if (prog.pid() <= 0 || !win) {
            state.SkipWithError("the program's window did not appear");
            return;
        }
        const Tokens t = theme::tokens(false);
        // The start screen's right button is "Open folder".
        const Shot start = program_window::wait_for_shot(
            artifact("batch-window-start.png"),
            [&](const Shot& s) { return s.width >= 1180 && s.at(700, 500) == t.bg; }, 120s);
        const int mid = 52 + (1180 - 52) / 2;
        const auto open_folder = start.width >= 1180 ? start.centre_of(t.accent, mid, 100, 1180, 220) : std::nullopt;
        if (!open_folder) {
            state.SkipWithError("no \"Open folder\" button on the start screen");
            return;
        }
        (void)program_window::click_at(open_folder->first, open_folder->second);
        const auto dialog = program_window::find_window("Open folder for batch OCR", 120s);
        if (!dialog) {
            state.SkipWithError("no folder dialog");
            return;
        }
        // The dialog starts in the home folder, where a typed path is taken.
        // Keys sent while GTK still builds the dialog can be lost: the entry
        // is repeated until the program logs the folder.
        const bool opened = until(
            [&] {
                if (!program_window::find_window("Open folder for batch OCR", 0ms)) return;
                (void)program_window::xdotool({"windowfocus", "--sync", *dialog});
                (void)program_window::xdotool({"key", "ctrl+l"});
                (void)program_window::xdotool({"key", "ctrl+a"});
                (void)program_window::xdotool({"type", "--delay", "10", folder.string()});
                (void)program_window::xdotool({"key", "Return"});
            },
            [&] { return logged(log, "folder_opened"); }, 15s, 180s);
        if (!opened) {
            state.SkipWithError("the folder was not opened");
            return;
        }
        // Start is the one accent-filled button right of the rail (the check
        // mark and the sorted column's name, also in accent, move the centre
        // by a few pixels).
        const Shot loaded = program_window::wait_for_shot(
            artifact("batch-window-loaded.png"),
            [&](const Shot& s) {
                return s.width >= 1180 && !program_window::find_window("Open folder for batch OCR", 0ms) &&
                       s.centre_of(t.accent, 60, 40, 1180, 300);
            },
            120s);
        const auto start_button = loaded.width >= 1180 ? loaded.centre_of(t.accent, 60, 40, 1180, 300) : std::nullopt;
        if (!start_button) {
            state.SkipWithError("no Start button");
            return;
        }
        // The workers: as many as cores, typed into the field (a ctrl+click
        // turns it into a text field).
        const unsigned workers = cores();
        const auto field = workers_field(loaded, t, start_button->second);
        if (!field) {
            state.SkipWithError("no workers field");
            return;
        }
        (void)program_window::xdotool({"mousemove", std::to_string(field->first), std::to_string(field->second)});
        std::this_thread::sleep_for(300ms);
        (void)program_window::xdotool({"keydown", "ctrl", "click", "1", "keyup", "ctrl"});
        std::this_thread::sleep_for(300ms);
        (void)program_window::xdotool({"key", "ctrl+a"});
        (void)program_window::xdotool({"type", "--delay", "50", std::to_string(workers)});
        (void)program_window::xdotool({"key", "Return"});
        std::this_thread::sleep_for(500ms);
        const bool started = until([&] { (void)program_window::click_at(start_button->first, start_button->second); },
                                   [&] { return logged(log, "batch_started"); }, 10s, 60s);
        if (!started) {
            state.SkipWithError("the batch did not start");
            return;
        }
        const fs::path debug_log = root.path / "tmp" / "torvanel-ocr-debug.log";
        if (!debug_log_has(debug_log, fmt::format("start_batch files={} workers={} ", 2 * kCopies, workers))) {
            state.SkipWithError(fmt::format("the run did not start with {} workers", workers).c_str());
            return;
        }
        (void)program_window::xdotool({"mousemove", "1400", "1000"});  // the pointer leaves the window
        const Sample begin = sample(prog.pid());
        std::this_thread::sleep_for(2s);
        (void)program_window::screenshot(artifact("batch-window-running.png"));
        const bool finished = until([] {}, [&] { return logged(log, "batch_completed"); }, 600s, 600s);
        if (!finished) {
            state.SkipWithError("the batch did not finish within 10 minutes");
            return;
        }
        const Sample end = sample(prog.pid());

        std::this_thread::sleep_for(3s);  // the last frames of the run are over
        (void)program_window::screenshot(artifact("batch-window-finished.png"));
        const double idle0 = program_window::cpu_seconds(prog.pid());
        const auto i0 = Clock::now();
        std::this_thread::sleep_for(10s);
        const double idle1 = program_window::cpu_seconds(prog.pid());
        const double idle_wall = std::chrono::duration<double>(Clock::now() - i0).count();
        program_window::request_close(std::stoul(*win));
        (void)prog.wait_exit(60s);

        g_figures.load = load1();
        g_figures.xargs_s = xargs_seconds(folder, root.path / "bare", workers);
        g_figures.files = 2 * kCopies;
        g_figures.workers = workers;
        g_figures.run_s = batch_seconds(log).value_or(std::chrono::duration<double>(end.at - begin.at).count());
        g_figures.program_s = end.own - begin.own;
        g_figures.engine_s = end.engine - begin.engine;
        g_figures.drawing_s = end.drawing - begin.drawing;
        g_figures.idle_percent = 100.0 * (idle1 - idle0) / idle_wall;
        state.SetIterationTime(g_figures.run_s);
        state.counters["program_cpu_s"] = g_figures.program_s;
        state.counters["drawing_cpu_s"] = g_figures.drawing_s;
        state.counters["engine_cpu_s"] = g_figures.engine_s;
        state.counters["idle_cpu_percent"] = g_figures.idle_percent;
        state.counters["xargs_s"] = g_figures.xargs_s;
    }
}
BENCHMARK(BM_BatchWindowCpu)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const Figures& f = g_figures;
    if (f.run_s > 0) {
        std::printf("running batch of %d scans, %u workers (load %.1f): %.1f s; the engine runs used %.2f s of CPU, "
                    "the program %.2f s: %.1f %% of the engine's (goal <= 10 %%: %s)\n",
                    f.files, f.workers, f.load, f.run_s, f.engine_s, f.program_s, 100.0 * f.program_s / f.engine_s,
                    f.program_s <= 0.10 * f.engine_s ? "met" : "MISSED");
        std::printf("  drawing the window (main thread and software renderer): %.2f s, %.1f %% of the engine's, "
                    "%.1f %% of one core; the workers' decoding and image preparation: %.2f s\n",
                    f.drawing_s, 100.0 * f.drawing_s / f.engine_s, 100.0 * f.drawing_s / f.run_s,
                    f.program_s - f.drawing_s);
        if (f.xargs_s > 0)
            std::printf("  reference: %s on the same %d files: %.1f s; the batch ran at %.2f of its speed "
                        "(goal >= 0.95: %s)\n",
                        xargs_reference(f.workers).describe().c_str(), f.files, f.xargs_s, f.xargs_s / f.run_s,
                        f.xargs_s / f.run_s >= 0.95 ? "met" : "MISSED");
        std::printf("finished batch on screen: %.3f %% of one core over 10 s (goal < 1 %%), ratio to goal %.3f\n",
                    f.idle_percent, f.idle_percent / 1.0);
    }
    return 0;
}
