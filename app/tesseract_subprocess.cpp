/*
 * Runs the engine executable with a per-run OpenMP thread cap. A RunSlot counts the runs in flight
 * for as long as it lives, and each run takes the cores divided by that count, at least 1.
 */
#include "tesseract_subprocess.hpp"

#include <atomic>
#include <cstdlib>
#include <thread>

namespace tesseract_subprocess {

namespace {
std::atomic<unsigned> runs_in_flight{0};

struct RunSlot {
    unsigned count;
    RunSlot() : count(runs_in_flight.fetch_add(1) + 1) {}
    ~RunSlot() { runs_in_flight.fetch_sub(1); }
};
}  // namespace

Result<process::Output> run_engine(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    RunSlot slot;
    process::Options opts;
    if (!std::getenv("OMP_THREAD_LIMIT")) {
        const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        // slot.count includes this run: with 8 cores and 3 runs under way, each new run gets 8/3 =
        // 2 threads.
        opts.env_overrides["OMP_THREAD_LIMIT"] = std::to_string(std::max(1u, cores / slot.count));
    }
    return process::run(exe.string(), args, opts);
}

}  // namespace tesseract_subprocess
