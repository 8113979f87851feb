// libFuzzer target: the image decoders on PNG, JPEG, TIFF, BMP and GIF bytes
// (the seeds hold each format). The whole-image decoder and the layout
// decoder must agree on the size of what both decode, and an RGBA image holds
// exactly width x height pixels. Declared sizes above 2^22 pixels are skipped
// unless the input is large enough to hold them, so the fuzzer is not stopped
// by memory it was allowed to take.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/core/image_io.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    auto info = image_io::decode_info(bytes);
    if (info && (info->width == 0 || info->height == 0)) std::abort();
    if (info && uint64_t(info->width) * info->height > (uint64_t(1) << 22) + uint64_t(size) * 64) return 0;
    auto rgba = image_io::decode_rgba(bytes);
    if (!rgba) return 0;
    if (uint64_t(rgba->width) * rgba->height * 4 != rgba->data.size()) std::abort();
    if (info && (info->width != rgba->width || info->height != rgba->height)) std::abort();
    return 0;
}
