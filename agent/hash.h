// The chunk digest of the transfer protocol: SHA-256 over the SHA-256 digests of the chunks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

struct evp_md_ctx_st;
using EVP_MD_CTX = evp_md_ctx_st;

namespace tamsic_agent::hash {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
std::string to_hex(std::span<const std::uint8_t> bytes);

// Keeps a running digest, not the chunks' digests: its size does not grow with the file.
class ChunkHasher {
public:
    ChunkHasher();
    // Takes SHA-256(chunk) into the digest of the digests.
    void add(std::span<const std::uint8_t> chunk);
    // SHA-256 over the concatenated chunk digests, in lowercase hex; with no chunk it is the
    // SHA-256 of empty input.
    std::string final_hex() const;
    std::uint64_t chunks() const { return chunks_; }
    const Digest& last_chunk() const { return last_; }

private:
    struct FreeContext {
        void operator()(EVP_MD_CTX* c) const;
    };
    std::unique_ptr<EVP_MD_CTX, FreeContext> outer_;
    std::uint64_t chunks_ = 0;
    Digest last_{};
};

}  // namespace tamsic_agent::hash
