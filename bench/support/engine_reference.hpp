#pragma once
// What the benchmarks measure against: the CPUs this process may use, the
// load, medians, and bare tesseract over files run by `xargs -P`.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "app/core/engine.hpp"
#include "base/error.hpp"

namespace bench_support {

// The CPUs this process may use (its affinity mask and CPU quota), at least 1.
unsigned cores();

// The one-minute load average, or -1 when the system does not say.
double load1();

// The middle value (the mean of the two middle ones for an even count); 0
// for none.
double median(std::vector<double> v);

// Bare tesseract on each of a list of image files, `jobs` at a time by
// `xargs -P`, with the command line the program's recognition uses. Each run
// gets the cores shared among the runs at once as its OpenMP threads, and
// waits passively when several run.
struct XargsEngine {
    std::filesystem::path exe = "/usr/bin/tesseract";
    std::filesystem::path tessdata;
    RecognizeOptions options;
    unsigned jobs = 1;

    unsigned threads() const;
    // "xargs -P 8 bare tesseract (OMP_THREAD_LIMIT 1)"
    std::string describe() const;
    // Wall seconds for every file of `inputs`, each written to
    // `<file>.hocr` and `<file>.txt`; the list of files goes to `list`.
    Result<double> seconds(const std::vector<std::filesystem::path>& inputs, const std::filesystem::path& list) const;
};

}  // namespace bench_support
