/*
 * Computes SHA-256 through OpenSSL's EVP interface and returns digests as lowercase hexadecimal.
 * The sha256_hex overloads hash a whole slice with one EVP_Digest call in digest_hex. Sha256 keeps
 * an EVP_MD_CTX in a heap Ctx owned by a unique_ptr whose Free deleter releases both. Both paths
 * use the method object fetched once by sha256_md, and any OpenSSL failure prints a line and
 * aborts.
 */
#include "base/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace {

const EVP_MD* sha256_md() {
    // Fetched once: the implicit fetch behind EVP_sha256() costs a lookup per use.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md) {
        std::fputs("sha256: OpenSSL has no SHA256\n", stderr);
        std::abort();
    }
    return md;
}

[[noreturn]] void die() {
    std::fputs("sha256: SHA-256 failed\n", stderr);
    std::abort();
}

std::string digest_hex(const void* data, size_t n) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // len comes back as 32 for SHA-256, which gives 64 hex characters.
    if (EVP_Digest(data, n, md, &len, sha256_md(), nullptr) != 1) die();
    return Sha256::to_hex(md, len);
}

}  // namespace

struct Sha256::Ctx {
    EVP_MD_CTX* ctx;
};

void Sha256::Free::operator()(Ctx* c) const {
    EVP_MD_CTX_free(c->ctx);
    delete c;
}

Sha256::Sha256() : ctx_(new Ctx{EVP_MD_CTX_new()}) {
    if (!ctx_->ctx || EVP_DigestInit_ex2(ctx_->ctx, sha256_md(), nullptr) != 1) die();
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) {
    // Zero-length input leaves the digest as it is without calling OpenSSL.
    if (n && EVP_DigestUpdate(ctx_->ctx, data, n) != 1) die();
}

std::string Sha256::hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_->ctx, md, &len) != 1) die();
    return to_hex(md, len);
}

std::string Sha256::to_hex(const unsigned char* md, size_t len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out(len * 2, '\0');
    // Each byte gives two digits, high nibble first: 0x0f gives "0f".
    for (size_t i = 0; i < len; ++i) {
        out[2 * i] = digits[md[i] >> 4];
        out[2 * i + 1] = digits[md[i] & 0x0f];
    }
    return out;
}

std::string sha256_hex(std::span<const uint8_t> bytes) { return digest_hex(bytes.data(), bytes.size()); }

std::string sha256_hex(std::string_view bytes) { return digest_hex(bytes.data(), bytes.size()); }
