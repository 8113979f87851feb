#include "app/core/tesseract_bundle.hpp"

#include <sys/stat.h>

#include "ui/base/config_dir.hpp"

namespace tesseract_bundle {

namespace {
BundledEngine paths() {
    BundledEngine b;
    b.root = torvanel_config_dir() / "torvanel-ocr" / "engine";
    b.exe = b.root / "tesseract";
    b.tessdata = b.root / "tessdata";
    return b;
}
}  // namespace

std::optional<BundledEngine> extracted_paths_if_present() {
    BundledEngine b = paths();
    struct stat st {};
    if (::stat(b.exe.c_str(), &st) != 0) return std::nullopt;
    return b;
}

Result<BundledEngine> ensure_extracted() {
    return fail("no embedded Tesseract bundle on this platform - relying on system install");
}

}  // namespace tesseract_bundle
