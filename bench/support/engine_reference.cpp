// The benchmarks' shared reference: bare tesseract by xargs -P, the usable
// cores, the load and medians.

#include "engine_reference.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/core/tesseract_subprocess.hpp"
#include "base/cpus.hpp"
#include "base/process.hpp"
#include "test_support.hpp"

namespace bench_support {

// hardware_concurrency() is the fallback handed to cpus::usable_or, and it may be 0; the max with
// 1 keeps threads() from ever dividing down to zero cores.
unsigned cores() { return std::max(1u, cpus::usable_or(std::thread::hardware_concurrency())); }

double load1() {
    double l[1] = {0};
    // getloadavg returns how many samples it filled, so anything but 1, including its -1 on error,
    // becomes -1.
    return getloadavg(l, 1) == 1 ? l[0] : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // Worked: {3,1,2} sorts to 1,2,3 and gives v[1] = 2; {4,1,3,2} sorts to 1,2,3,4 and gives
    // (2+3)/2 = 2.5.
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Worked: 8 cores with jobs 3 gives 8/3 = 2 threads; jobs 16 gives 0, raised to 1; jobs 0 divides
// as 1.
unsigned XargsEngine::threads() const { return std::max(1u, cores() / std::max(1u, jobs)); }

std::string XargsEngine::describe() const {
    return fmt::format("xargs -P {} bare tesseract (OMP_THREAD_LIMIT {})", jobs, threads());
}

Result<double> XargsEngine::seconds(const std::vector<std::filesystem::path>& inputs,
                                    const std::filesystem::path& list) const {
    std::string names;
    for (const auto& p : inputs) names += p.string() + "\n";
    test_support::write_file(list, names);
    // xargs takes one file name per line from the list; -I{} puts each name wherever {} stands, so
    // each file is both the input and the output base.
    std::vector<std::string> args = {"-a", list.string(), "-P", std::to_string(jobs), "-I{}", exe.string()};
    for (auto& a : tesseract_subprocess::recognize_args("{}", "{}", tessdata, options)) args.push_back(std::move(a));
    process::Options o;
    o.env_overrides["OMP_THREAD_LIMIT"] = std::to_string(threads());
    if (jobs > 1) o.env_overrides["OMP_WAIT_POLICY"] = "PASSIVE";
    const auto t0 = std::chrono::steady_clock::now();
    // The clock spans the whole xargs run, including each tesseract start-up.
    auto out = process::run("/usr/bin/xargs", args, o);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A run that cannot be spawned and one that exits badly are told apart.
    if (!out) return std::unexpected(std::move(out.error()).context(describe()));
    if (!out->status.success()) return fail("{}: {}: {}", describe(), out->status.to_string(), out->err);
    return s;
}

}  // namespace bench_support
