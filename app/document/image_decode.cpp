// Image bytes to RGBA for recognition and display.

#include "app/core/image_io.hpp"
#include "app/document/jobs.hpp"

namespace view_single {

bool known_image_format(std::span<const std::uint8_t> bytes) { return image_io::known_format(bytes); }

Result<RgbaImage> load_image_from_bytes(std::span<const std::uint8_t> bytes) {
    auto img = image_io::decode_rgba(bytes);
    if (!img) {
        const std::string inner = img.error().outermost();
        return std::unexpected(std::move(img.error()).context(fmt::format("load image: {}", inner)));
    }
    engine::keep_encoded(*img, bytes);  // the engine may read the file itself
    return img;
}

}  // namespace view_single
