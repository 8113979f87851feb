#pragma once
// Reading the engine's hOCR: lines and words with their boxes and confidences, and tag stripping.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/engine.hpp"

namespace tesseract_subprocess {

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
