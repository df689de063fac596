#include "support/transfer_script.h"

#include <random>

namespace testsupport {

using tamsic_agent::transfer::kChunkSize;
namespace hash = tamsic_agent::hash;

std::string random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

std::string digest_of(const std::string& data) {
    hash::ChunkHasher h;
    for (std::size_t at = 0; at < data.size(); at += kChunkSize) {
        const std::size_t n = std::min(kChunkSize, data.size() - at);
        h.add({reinterpret_cast<const std::uint8_t*>(data.data()) + at, n});
    }
    return h.final_hex();
}

bool has_line(const std::string& out, const std::string& part) { return out.find(part) != std::string::npos; }

std::string error_of(const Status& s) { return s.ok() ? "<ok>" : s.error().message(); }

}  // namespace testsupport
