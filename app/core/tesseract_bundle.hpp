#pragma once
// An engine copy in the per-user configuration folder.

#include <filesystem>
#include <optional>

#include "ui/base/error.hpp"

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

// No engine is carried inside the program on this platform: always fails.
Result<BundledEngine> ensure_extracted();

}  // namespace tesseract_bundle
