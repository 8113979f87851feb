#pragma once
// SHA-256 over byte slices, whole or streamed, as lowercase hexadecimal.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// Lowercase hexadecimal SHA-256 (64 characters).
std::string sha256_hex(std::span<const uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// A running SHA-256. OpenSSL fails here only when it cannot allocate, which
// the program does not survive anyway: such a failure aborts.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, size_t n);
    // The digest of everything fed so far; the hasher is spent afterwards.
    std::string hex();
    static std::string to_hex(const unsigned char* md, size_t len);

private:
    struct Ctx;
    struct Free {
        void operator()(Ctx* c) const;
    };
    std::unique_ptr<Ctx, Free> ctx_;
};
