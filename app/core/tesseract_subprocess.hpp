#pragma once
// The Tesseract command-line engine: its handle and its run. Finding it, its
// input and its hOCR have headers of their own, included here for callers.

#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "app/core/engine.hpp"
#include "app/core/tesseract_discovery.hpp"
#include "app/core/tesseract_hocr.hpp"
#include "app/core/tesseract_input.hpp"
#include "base/process.hpp"

// The Tesseract executable behind the shared OcrEngine handle. Built only by
// try_at; never changed afterwards, so recognize may run on many threads.
class TesseractSubprocess final : public OcrEngine {
public:
    // Runs the candidate's --version and --list-langs and finds its model
    // folder: beside it, one level up, else the folder the engine itself
    // names in its language-list heading.
    static Result<TesseractSubprocess> try_at(const std::filesystem::path& candidate);

    Result<OcrPageResult> recognize(const RgbaImage& image, const RecognizeOptions& options) const override;
    std::span<const std::string> languages() const override { return languages_; }
    const std::string& name() const override { return name_; }
    const std::string& version() const override { return version_; }

    // The same engine reading its models from another folder.
    TesseractSubprocess with_tessdata(std::filesystem::path tessdata) const {
        TesseractSubprocess t = *this;
        t.tessdata_ = std::move(tessdata);
        return t;
    }

    const std::filesystem::path& exe() const { return exe_; }
    const std::filesystem::path& tessdata() const { return tessdata_; }

private:
    TesseractSubprocess() = default;

    std::filesystem::path exe_;
    std::filesystem::path tessdata_;
    std::string name_;
    std::string version_;
    std::vector<std::string> languages_;
};

namespace tesseract_subprocess {

// The OpenMP settings of every engine run: one thread, so that nobody
// waits. The engine's threads split each step of its recogniser into
// pieces too small to pay for their meeting: alone on an idle machine one
// thread was as fast as four or more, and beside other work extra threads
// starve each other. Parallel pages (the pools) give the speed.
// The user's own OMP_THREAD_LIMIT or OMP_NUM_THREADS leave the thread count
// alone, and OMP_WAIT_POLICY or GOMP_SPINCOUNT the waiting; threads the user
// asked for spin only briefly (GOMP_SPINCOUNT=10000) before they sleep.
std::map<std::string, std::string> omp_settings();

// Runs the engine executable with `args`, with the settings of omp_settings.
// The path is used as given: a name without a slash is not looked up in PATH.
Result<process::Output> run_engine(const std::filesystem::path& exe, const std::vector<std::string>& args);

// The engine's arguments for one recognition run.
std::vector<std::string> recognize_args(const std::filesystem::path& input, const std::filesystem::path& out_base,
                                        const std::filesystem::path& tessdata, const RecognizeOptions& options);

}  // namespace tesseract_subprocess
