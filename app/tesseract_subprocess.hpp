#pragma once
// Finding and running the Tesseract command-line engine, and reading its hOCR.

#include <filesystem>
#include <string>
#include <vector>

#include "engine.hpp"
#include "process.hpp"

namespace tesseract_subprocess {

// Runs the engine executable with `args`. Each run's OpenMP thread count is
// the number of cores divided by the engine runs under way at that moment
// (at least 1), unless the user's environment sets OMP_THREAD_LIMIT itself.
Result<process::Output> run_engine(const std::filesystem::path& exe, const std::vector<std::string>& args);

}  // namespace tesseract_subprocess
