#pragma once
// Finding and running the Tesseract command-line engine, and reading its hOCR.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/engine.hpp"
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

// The first working engine among TESSERACT_PATH, the Program Files folders,
// the program's own folder and "tesseract" on the executable search path.
std::optional<EngineDescriptor> discover();

// The run's one model folder, set once after discovery: the engine's own
// when this user can write there, else the engine copy's folder under the
// configuration folder (tesseract_bundle::link_engine_copy), which then
// replaces `tessdata` in the descriptor and in its engine, so recognition
// and orientation runs read it. On failure the descriptor stays as it was.
void settle_model_folder(EngineDescriptor& engine);

// The version from the engine's --version text: the second word of the first
// line without leading "v"s (the whole word when it is nothing else), else
// "unknown". Never empty.
std::string version_from_output(std::string_view text);

// Language codes from the engine's --list-langs text, without repeats.
std::vector<std::string> languages_from_output(std::string_view text);

// The folder named in a heading line `List of available languages in "DIR/" (N):`.
std::optional<std::filesystem::path> tessdata_from_list_heading(std::string_view text);

// The image over white as 8-bit RGB: c * a / 255 + 255 - a per channel.
std::vector<uint8_t> flatten_on_white(std::span<const uint8_t> rgba);

// The same flattening for the engine's input: one grey byte per pixel when
// every flattened pixel has red = green = blue (the engine sees the same
// luminance and reads grey much faster), else three bytes per pixel.
struct FlatImage {
    std::vector<uint8_t> pixels;
    uint32_t channels = 3;
};
FlatImage flatten_for_engine(std::span<const uint8_t> rgba);

// The engine's arguments for one recognition run.
std::vector<std::string> recognize_args(const std::filesystem::path& input, const std::filesystem::path& out_base,
                                        const std::filesystem::path& tessdata, const RecognizeOptions& options);

// hOCR: one TextLine per "class='ocr_line'" element, words from its
// "class='ocrx_word'" elements. Never fails; malformed input gives fewer lines.
std::vector<TextLine> parse_hocr_lines(std::string_view hocr);

// The "bbox x0 y0 x1 y1" property of a tag's title as x, y, width, height.
std::optional<Bbox> extract_bbox(std::string_view tag);

// The "x_wconf N" property of a tag's title; 0 when missing or unreadable.
float extract_wconf(std::string_view tag);

// Tags removed, then &lt; &gt; &#39; &quot; &amp; decoded once each.
std::string strip_tags(std::string_view text);

}  // namespace tesseract_subprocess
