// libFuzzer target: the hOCR parser and tag stripper on arbitrary bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/core/tesseract_subprocess.hpp"
#include "base/text_util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto lines = tesseract_subprocess::parse_hocr_lines(text);
    uint32_t expected = 1;
    for (const auto& line : lines) {
        // Numbers run 1, 2, 3 without gaps; texts are never empty or padded.
        if (line.line_number != expected++) std::abort();
        if (line.text.empty() || text_util::trim(line.text) != line.text) std::abort();
        for (const auto& w : line.words)
            if (w.text.empty() || text_util::trim(w.text) != w.text) std::abort();
    }
    const std::string stripped = tesseract_subprocess::strip_tags(text);
    if (stripped.size() > text.size()) std::abort();
    (void)tesseract_subprocess::extract_bbox(text);
    (void)tesseract_subprocess::extract_wconf(text);
    return 0;
}
