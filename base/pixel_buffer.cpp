#include "base/pixel_buffer.hpp"

#include <sys/mman.h>

namespace pixel_buffer {

namespace {
constexpr std::size_t kHuge = std::size_t(2) << 20;
// Below this a buffer comes from the heap, whose pages are mostly there.
constexpr std::size_t kLarge = std::size_t(8) << 20;

void advise(const uint8_t* p, std::size_t n) {
    const auto first = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const auto last = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
    // Only a hint: without huge pages the buffer is as it was.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}
}  // namespace

void reserve(std::vector<uint8_t>& v, std::size_t n) {
    if (v.capacity() >= n) return;
    v.reserve(n);
    if (n >= kLarge) advise(v.data(), n);
}

void resize(std::vector<uint8_t>& v, std::size_t n) {
    reserve(v, n);
    v.resize(n);
}

void assign(std::vector<uint8_t>& v, const uint8_t* p, std::size_t n) {
    if (v.capacity() < n) v = std::vector<uint8_t>();
    reserve(v, n);
    v.assign(p, p + n);
}

}  // namespace pixel_buffer
