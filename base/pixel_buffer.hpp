#pragma once
// Byte vectors for whole page images. A fresh buffer of tens of megabytes
// is otherwise paid for in thousands of page faults, which on a virtual
// machine cost more than decoding the image into it; a large one is backed
// by huge pages where the kernel grants them on request.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pixel_buffer {

// Room for `n` bytes; the new bytes are not touched.
void reserve(std::vector<uint8_t>& v, std::size_t n);
// As std::vector::resize, new bytes zero.
void resize(std::vector<uint8_t>& v, std::size_t n);
// As std::vector::assign of the `n` bytes at `p`.
void assign(std::vector<uint8_t>& v, const uint8_t* p, std::size_t n);

}  // namespace pixel_buffer
