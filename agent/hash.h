// The chunk digest of the transfer protocol: SHA-256 over the SHA-256 digests of the chunks.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tamsic_agent::hash {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> data);
std::string to_hex(std::span<const std::uint8_t> bytes);

class ChunkHasher {
public:
    // Appends SHA-256(chunk).
    void add(std::span<const std::uint8_t> chunk);
    // SHA-256 over the concatenated chunk digests, in lowercase hex; with no chunk it is the
    // SHA-256 of empty input.
    std::string final_hex() const;
    const std::vector<Digest>& digests() const { return digests_; }

private:
    std::vector<Digest> digests_;
};

}  // namespace tamsic_agent::hash
