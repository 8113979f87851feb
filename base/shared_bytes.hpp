#pragma once
// An immutable byte buffer shared by every copy: copying it copies a handle,
// never the bytes. Reads like a const byte vector: data, size, range-for,
// std::span<const uint8_t> (through its range constructor), and a const
// std::vector reference.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

class SharedBytes {
public:
    SharedBytes() = default;
    SharedBytes(std::vector<uint8_t> bytes)
        : bytes_(bytes.empty() ? nullptr : std::make_shared<const std::vector<uint8_t>>(std::move(bytes))) {}

    const uint8_t* data() const { return vec().data(); }
    size_t size() const { return vec().size(); }
    bool empty() const { return vec().empty(); }
    const uint8_t* begin() const { return data(); }
    const uint8_t* end() const { return data() + size(); }
    uint8_t operator[](size_t i) const { return vec()[i]; }

    operator const std::vector<uint8_t>&() const { return vec(); }
    const std::vector<uint8_t>& vec() const { return bytes_ ? *bytes_ : empty_vector(); }

    // Whether both name the same buffer (not merely equal bytes).
    bool shares_with(const SharedBytes& other) const { return bytes_ && bytes_ == other.bytes_; }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) { return a.vec() == b.vec(); }

private:
    static const std::vector<uint8_t>& empty_vector() {
        static const std::vector<uint8_t> none;
        return none;
    }
    std::shared_ptr<const std::vector<uint8_t>> bytes_;
};
