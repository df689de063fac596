// SHA-256 through OpenSSL, hex text, and the chunk digest of the transfer protocol.
#include "agent/hash.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace tamsic_agent::hash {

namespace {

// Fetched once: an implicit fetch on every call costs more than hashing a small chunk.
const EVP_MD* sha256_md() {
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

}  // namespace

Digest sha256(std::span<const std::uint8_t> data) {
    Digest d{};
    unsigned int n = 0;
    // fails only when OpenSSL cannot allocate or has no SHA-256
    const EVP_MD* md = sha256_md();
    if (!md || !EVP_Digest(data.data(), data.size(), d.data(), &n, md, nullptr) || n != d.size())
        throw std::runtime_error("SHA-256 failed");
    return d;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        s.push_back(kDigits[b >> 4]);
        s.push_back(kDigits[b & 0xf]);
    }
    return s;
}

void ChunkHasher::FreeContext::operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }

ChunkHasher::ChunkHasher() : outer_(EVP_MD_CTX_new()) {
    if (!outer_ || !EVP_DigestInit_ex(outer_.get(), sha256_md(), nullptr)) throw std::runtime_error("SHA-256 failed");
}

void ChunkHasher::add(std::span<const std::uint8_t> chunk) {
    last_ = sha256(chunk);
    ++chunks_;
    if (!EVP_DigestUpdate(outer_.get(), last_.data(), last_.size())) throw std::runtime_error("SHA-256 failed");
}

std::string ChunkHasher::final_hex() const {
    // a copy is finished, so that more chunks may follow
    std::unique_ptr<EVP_MD_CTX, FreeContext> copy(EVP_MD_CTX_new());
    Digest d{};
    unsigned int n = 0;
    if (!copy || !EVP_MD_CTX_copy_ex(copy.get(), outer_.get()) || !EVP_DigestFinal_ex(copy.get(), d.data(), &n) ||
        n != d.size())
        throw std::runtime_error("SHA-256 failed");
    return to_hex(d);
}

}  // namespace tamsic_agent::hash
