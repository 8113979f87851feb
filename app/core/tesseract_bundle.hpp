#pragma once
// An engine copy in the per-user configuration folder.

#include <filesystem>
#include <optional>

#include "base/error.hpp"

// Paths of an engine copy under <config dir>/torvanel-ocr/engine.
struct BundledEngine {
    std::filesystem::path exe;       // root / "tesseract"
    std::filesystem::path tessdata;  // root / "tessdata"
    std::filesystem::path root;
};

namespace tesseract_bundle {

// The paths, when a file-system entry exists at their `exe`; the model folder
// is not looked at.
std::optional<BundledEngine> extracted_paths_if_present();

// Makes the engine copy's folder the model folder of a run whose engine
// keeps its models where this user cannot write: "tessdata" gets a link to
// each entry of `engine_tessdata` it lacks (entries already there, the
// user's own, stay), and "tesseract" a link to `engine_exe`. Returns the
// copy's paths.
Result<BundledEngine> link_engine_copy(const std::filesystem::path& engine_exe,
                                       const std::filesystem::path& engine_tessdata);

// Whether this user may create files in `folder`.
bool folder_writable(const std::filesystem::path& folder);

// No engine is carried inside the program on this platform: always fails.
Result<BundledEngine> ensure_extracted();

}  // namespace tesseract_bundle
