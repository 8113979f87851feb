// Engine runs on a shared machine: the thread count and waiting each run
// gets, and that a run ended early (cancelled, superseded, the program
// exiting) leaves no engine process and no temporary file behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/core/preprocess.hpp"
#include "app/core/tesseract_subprocess.hpp"
#include "test_support.hpp"
#include "base/channel.hpp"
#include "base/process.hpp"
#include "base/temp_files.hpp"

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

namespace {

TesseractSubprocess stand_in(const fs::path& dir, const std::string& body) {
    return test_support::stand_in_engine(dir, body);
}

// The OpenMP variables the engine saw: thread limit, thread count, wait
// policy and spin count, "-" for a variable not set.
#define OMP_VARS "\"${OMP_THREAD_LIMIT:--}\" \"${OMP_NUM_THREADS:--}\" \"${OMP_WAIT_POLICY:--}\" \"${GOMP_SPINCOUNT:--}\""
constexpr const char* kRecordEnv =
    "printf '%s %s %s %s' " OMP_VARS " > \"$(dirname \"$0\")/env-$(basename \"$1\" | sed 's/[0-9].*//')\"; "
    "[ \"$2\" = - ] && exit 0; ";

constexpr const char* kOutputs = "printf '<html/>' > \"$2.hocr\"; : > \"$2.txt\"";

struct CleanOmpEnv {
    ScopedEnv limit{"OMP_THREAD_LIMIT", std::nullopt};
    ScopedEnv count{"OMP_NUM_THREADS", std::nullopt};
    ScopedEnv policy{"OMP_WAIT_POLICY", std::nullopt};
    ScopedEnv spin{"GOMP_SPINCOUNT", std::nullopt};
};

// One thread a run, alone or beside others; the user's own variables kept,
// threads the user asked for with a short spin.
TEST(EngineRuns, ThreadsAndWaitingOfEachRun) {
    TempDir dir;
    TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path.string());
    CleanOmpEnv clean;
    const auto engine = stand_in(dir.path, std::string(kRecordEnv) + kOutputs);
    const auto recognise = [&] {
        fs::remove(dir / "env-torvanel-ocr-");
        EXPECT_TRUE(engine.recognize(test_support::render_text(40, 20, {}), RecognizeOptions{}));
        return test_support::read_file(dir / "env-torvanel-ocr-");
    };

    struct Case {
        const char* what;
        std::vector<std::pair<const char*, const char*>> user;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, "1 - - -"},
        {"the user's thread limit", {{"OMP_THREAD_LIMIT", "3"}}, "3 - - 10000"},
        {"the user's thread count", {{"OMP_NUM_THREADS", "2"}}, "- 2 - 10000"},
        {"the user's wait policy", {{"OMP_WAIT_POLICY", "ACTIVE"}}, "1 - ACTIVE -"},
        {"the user's spin count", {{"GOMP_SPINCOUNT", "7"}}, "1 - - 7"},
        {"the user's threads and waiting", {{"OMP_THREAD_LIMIT", "4"}, {"OMP_WAIT_POLICY", "PASSIVE"}},
         "4 - PASSIVE -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::unique_ptr<ScopedEnv>> user;
        for (const auto& [k, v] : c.user) user.push_back(std::make_unique<ScopedEnv>(k, v));
        EXPECT_EQ(recognise(), c.want);
    }

    // Runs side by side, as a pool's workers make them: each records its own.
    {
        TempDir side;
        const auto shared = stand_in(
            side.path, "case \"$(basename \"$1\")\" in torvanel-ocr-[0-9]*) printf '%s %s %s %s\\n' " OMP_VARS
                       " >> \"$(dirname \"$0\")/seen\";; esac; [ \"$2\" = - ] && exit 0; " +
                std::string(kOutputs));
        std::vector<std::thread> pool;
        std::atomic<int> ok{0};
        for (int w = 0; w < 4; ++w)
            pool.emplace_back([&] {
                if (shared.recognize(test_support::render_text(40, 20, {}), RecognizeOptions{})) ++ok;
            });
        for (auto& t : pool) t.join();
        EXPECT_EQ(ok.load(), 4);
        const std::string seen = test_support::read_file(side / "seen");
        EXPECT_EQ(seen, "1 - - -\n1 - - -\n1 - - -\n1 - - -\n");
    }

    // The orientation detection of pre-processing is an engine run too.
    PreprocessOptions rotate;
    rotate.auto_rotate = true;
    (void)preprocess::run(test_support::render_text(40, 20, {}), rotate, engine.exe(), engine.tessdata());
    EXPECT_EQ(test_support::read_file(dir / "env-torvanel-ocr-osd-"), "1 - - -");
}

// Engine processes whose command line names something under `dir`.
std::vector<pid_t> engines_using(const fs::path& dir) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        const std::string cmd = test_support::read_file(e.path() / "cmdline");
        if (cmd.starts_with("/usr/bin/tesseract") && cmd.find(dir.string()) != std::string::npos)
            out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

bool wait_for(const std::function<bool()>& ok, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::vector<std::string> run_files(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename() != "torvanel-ocr-debug.log") names.push_back(e.path().filename().string());
    return names;
}

const TesseractSubprocess& system_engine() {
    static const TesseractSubprocess engine = [] {
        auto t = TesseractSubprocess::try_at("/usr/bin/tesseract");
        if (!t) throw std::runtime_error(t.error().full());
        return std::move(*t);
    }();
    return engine;
}

RgbaImage page() {
    const fs::path scan = test_support::scans_dir() / "manual_gray300.jpg";
    if (fs::exists(scan)) return test_support::read_jpeg(scan);
    return test_support::render_text(1700, 2200, {{"evidence ledger invoice exhibit", 150, 300, 40}});
}

// A real recognition whose work ends while the engine runs: through a stop
// flag (a cancelled file) and through its channel's receiver going (a run
// superseded by a new one).
TEST(EngineRuns, RunEndedEarlyLeavesNothing) {
    for (const bool supersede : {false, true}) {
        SCOPED_TRACE(supersede ? "superseded" : "cancelled");
        TempDir tmp;
        ScopedEnv tmpdir("TMPDIR", tmp.path.string());
        const std::size_t files_before = temp_files::live_files();
        std::atomic<bool> cancel{false};
        auto [tx, rx] = make_channel<int>();
        std::optional<Result<OcrPageResult>> got;
        std::thread worker([&, tx = std::move(tx)] {
            const process::StopWhen stop([&] { return supersede ? tx.closed() : cancel.load(); });
            got = system_engine().recognize(page(), RecognizeOptions{});
        });
        const bool started = wait_for([&] { return !engines_using(tmp.path).empty(); }, std::chrono::seconds(120));
        const auto t0 = std::chrono::steady_clock::now();
        if (supersede) rx = Receiver<int>{};
        else cancel = true;
        worker.join();
        ASSERT_TRUE(started);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
        ASSERT_TRUE(got);
        ASSERT_FALSE(*got);
        EXPECT_EQ(got->error().outermost(), process::kStoppedText);
        EXPECT_EQ(got->error().kind(), Error::Kind::stopped);
        EXPECT_TRUE(engines_using(tmp.path).empty());
        EXPECT_EQ(process::live_children(), 0u);
        EXPECT_EQ(run_files(tmp.path), std::vector<std::string>{});
        EXPECT_EQ(temp_files::live_files(), files_before);

        // Once stopped, nothing more is started on this thread's behalf.
        const process::StopWhen stop([] { return true; });
        auto again = system_engine().recognize(test_support::render_text(40, 20, {}), RecognizeOptions{});
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().outermost(), process::kStoppedText);
        EXPECT_EQ(again.error().kind(), Error::Kind::stopped);
        EXPECT_EQ(run_files(tmp.path), std::vector<std::string>{});
    }
}

// The child: a real recognition on another thread, then the program exits
// while the engine runs. Writes the engine's pid for the parent to check.
const bool exit_child = [] {
    const char* out = std::getenv("TORVANEL_ENGINE_EXIT_CHILD");
    if (!out) return false;
    const char* tmp = std::getenv("TMPDIR");
    std::thread([] { (void)system_engine().recognize(page(), RecognizeOptions{}); }).detach();
    std::vector<pid_t> engines;
    wait_for(
        [&] {
            engines = engines_using(tmp);
            return !engines.empty() && !run_files(tmp).empty();
        },
        std::chrono::seconds(120));
    test_support::write_file(fs::path(out), engines.empty() ? "none" : std::to_string(engines.front()));
    std::exit(0);
}();

TEST(EngineRuns, ProgramExitingMidRunLeavesNothing) {
    TempDir dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directories(tmp);
    const fs::path pid_file = dir / "engine-pid";
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    auto r = process::run(self, {}, process::Options{{{"TORVANEL_ENGINE_EXIT_CHILD", pid_file.string()},
                                                      {"TMPDIR", tmp.string()}},
                                                     false});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_TRUE(r->status.success()) << r->status.to_string() << "\n" << r->err;
    const std::string pid = test_support::read_file(pid_file);
    ASSERT_NE(pid, "none");
    // Killed before the program ended, so it is gone by now (or a zombie
    // about to be reaped by init).
    EXPECT_TRUE(wait_for([&] { return engines_using(tmp).empty(); }, std::chrono::seconds(5)));
    EXPECT_EQ(run_files(tmp), std::vector<std::string>{});
}

// The child of the signal test: signals handled as the program's entry
// point sets up, a real recognition on another thread, then it waits for
// the parent's signal. Writes its own pid once the engine runs.
const bool signal_child = [] {
    const char* out = std::getenv("TORVANEL_ENGINE_SIGNAL_CHILD");
    if (!out) return false;
    temp_files::clean_up_on_signals();
    const char* tmp = std::getenv("TMPDIR");
    std::thread([] { (void)system_engine().recognize(page(), RecognizeOptions{}); }).detach();
    const bool running = wait_for(
        [&] { return !engines_using(tmp).empty() && !run_files(tmp).empty(); }, std::chrono::seconds(120));
    test_support::write_file(fs::path(out), running ? std::to_string(::getpid()) : "none");
    for (;;) ::pause();
}();

// Ended by a signal mid-run, the program still ends its engine process and
// removes the run's files, then dies of that signal.
TEST(EngineRuns, ProgramEndedBySignalMidRunLeavesNothing) {
    for (const int sig : {SIGTERM, SIGHUP, SIGINT, SIGABRT, SIGILL}) {
        SCOPED_TRACE(sigabbrev_np(sig));
        TempDir dir;
        const fs::path tmp = dir / "tmp";
        fs::create_directories(tmp);
        const fs::path pid_file = dir / "pid";
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        std::optional<Result<process::Output>> r;
        std::thread parent([&] {
            r = process::run(self, {}, process::Options{{{"TORVANEL_ENGINE_SIGNAL_CHILD", pid_file.string()},
                                                         {"TMPDIR", tmp.string()}},
                                                        false});
        });
        const bool written = wait_for([&] { return fs::exists(pid_file) && fs::file_size(pid_file) > 0; },
                                      std::chrono::seconds(150));
        const std::string pid = written ? test_support::read_file(pid_file) : "none";
        if (pid != "none") ::kill(static_cast<pid_t>(std::stol(pid)), sig);
        parent.join();
        ASSERT_NE(pid, "none");
        ASSERT_TRUE(r && *r) << (r ? r->error().full() : "");
        EXPECT_FALSE((*r)->status.exited) << (*r)->status.to_string() << "\n" << (*r)->err;
        EXPECT_EQ((*r)->status.signal, sig) << (*r)->err;
        EXPECT_TRUE(wait_for([&] { return engines_using(tmp).empty(); }, std::chrono::seconds(5)));
        EXPECT_EQ(run_files(tmp), std::vector<std::string>{});
    }
}

}  // namespace
