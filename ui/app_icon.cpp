/*
 * Rasterises the window icon into a 256 x 256 straight-alpha buffer in three full passes: a
 * rounded square written directly, then a ring and a diagonal capsule mixed over it with
 * blend_green. Each pass samples pixel centres and turns a distance into a coverage that falls
 * from 1 to 0 across a one-pixel band, which gives anti-aliased edges.
 */
#include "ui/app_icon.hpp"

#include <algorithm>
#include <cmath>

namespace {

constexpr int kSize = 256;

std::uint8_t to_byte(float v) {
    v = std::clamp(v, 0.0f, 255.0f);
    return static_cast<std::uint8_t>(v);  // truncates towards zero
}

// Mixes the green into the pixel with coverage a (colour channels mixed
// directly, not weighted by the pixel's alpha).
void blend_green(std::uint8_t* px, float a) {
    const float g[4] = {72.0f, 159.0f, 64.0f, 255.0f};
    for (int c = 0; c < 4; ++c) px[c] = to_byte(float(px[c]) * (1.0f - a) + g[c] * a);
}

}  // namespace

IconImage app_icon() {
    IconImage img;
    img.width = kSize;
    img.height = kSize;
    img.rgba.assign(std::size_t(kSize) * kSize * 4, 0);

    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            std::uint8_t* px = &img.rgba[(std::size_t(y) * kSize + x) * 4];
            const float fx = float(x) + 0.5f;
            const float fy = float(y) + 0.5f;

            // Background: rounded square, written without blending.
            const float dx = fx - std::clamp(fx, 36.0f, 220.0f);
            const float dy = fy - std::clamp(fy, 36.0f, 220.0f);
            const float d = std::sqrt(dx * dx + dy * dy);
            float cov = -1.0f;
            // d = 36.0 gives coverage 0.5 and alpha to_byte(127.5) = 127; pixels with no coverage
            // keep the zero alpha they started with.
            if (d <= 35.5f) {
                cov = 1.0f;
            } else if (d < 36.5f) {
                cov = 36.5f - d;
            }
            if (cov > 0.0f) {
                px[0] = 10;
                px[1] = 15;
                px[2] = 21;
                px[3] = to_byte(255.0f * cov);
            }
        }
    }

    // Ring around (104, 104) between radius 60 and 78.
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const float fx = float(x) + 0.5f - 104.0f;
            const float fy = float(y) + 0.5f - 104.0f;
            const float r = std::sqrt(fx * fx + fy * fy);
            // At r = 60.0 inner is 0.5 and outer is 1, so a = 0.5.
            const float inner = r <= 59.5f ? 0.0f : (r >= 60.5f ? 1.0f : r - 59.5f);
            const float outer = r <= 77.5f ? 1.0f : (r >= 78.5f ? 0.0f : 78.5f - r);
            const float a = std::clamp(std::min(inner, outer), 0.0f, 1.0f);
            if (a > 0.0f) blend_green(&img.rgba[(std::size_t(y) * kSize + x) * 4], a);
        }
    }

    // Handle: a capsule around the segment from P0 to P0 + D.
    constexpr float p0 = 159.15379f;
    constexpr float dc = 70.71001f;
    // dd equals 2·dc², the squared length of D = (dc, dc), so t is the clamped fraction along the
    // segment of the pixel's projection and q the nearest point on it.
    constexpr float dd = 9999.8105f;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const float fx = float(x) + 0.5f;
            const float fy = float(y) + 0.5f;
            const float t = std::clamp(((fx - p0) * dc + (fy - p0) * dc) / dd, 0.0f, 1.0f);
            const float q = p0 + dc * t;
            const float ex = fx - q;
            const float ey = fy - q;
            const float e = std::sqrt(ex * ex + ey * ey);
            float cov;
            if (e <= 13.5f) {
                cov = 1.0f;
            } else if (e >= 14.5f) {
                continue;
            } else {
                cov = 14.5f - e;
            }
            if (cov > 0.0f) blend_green(&img.rgba[(std::size_t(y) * kSize + x) * 4], cov);
        }
    }
    return img;
}
