// The memory budget every image decode takes its share from, and the RGBA image the decoders fill.

#include "app/core/image_format.hpp"

#include <condition_variable>
#include <mutex>

#include "base/pixel_buffer.hpp"

namespace image_io::formats {

namespace {

// Memory of all decodes running at once, in units of one RGBA pixel (4
// bytes). A decode waits until its share is free; one larger than the whole
// budget waits for all of it.
constexpr uint64_t kBudgetUnits = 1ull << 29;

class PixelBudget {
public:
    uint64_t take(uint64_t units) {
        units = std::min(units, kBudgetUnits);
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return free_ >= units; });
        free_ -= units;
        return units;
    }
    void give(uint64_t units) {
        if (units == 0) return;
        {
            std::lock_guard lock(mu_);
            free_ += units;
        }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    uint64_t free_ = kBudgetUnits;
};

PixelBudget& budget() {
    static PixelBudget b;
    return b;
}

}  // namespace

Reservation::Reservation(uint64_t units) : units_(budget().take(units)) {}

Reservation& Reservation::operator=(Reservation&& o) noexcept {
    if (this != &o) {
        budget().give(units_);
        units_ = std::exchange(o.units_, 0);
    }
    return *this;
}

Reservation::~Reservation() { budget().give(units_); }

Result<RgbaImage> sized(std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0) return fail("image has no pixels");
    if (std::uint64_t(w) * h > kMaxPixels) return fail("image of {} x {} pixels is too large", w, h);
    RgbaImage img;
    img.width = w;
    img.height = h;
    pixel_buffer::resize(img.data, std::size_t(w) * h * 4);
    return img;
}

}  // namespace image_io::formats
