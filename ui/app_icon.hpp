#pragma once
// The window icon, drawn in code.

#include <cstdint>
#include <vector>

struct IconImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // rows from the top, straight alpha
};

// 256 x 256 RGBA: a dark rounded square with a green magnifying glass.
IconImage app_icon();
