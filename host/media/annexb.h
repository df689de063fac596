// The H.264 Annex B splitter: an encoder's byte stream cut into access units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace veloran::video {

using AccessUnit = std::shared_ptr<const std::vector<std::uint8_t>>;

// Cuts an H.264 Annex B byte stream into access units.
class AnnexB {
public:
    AnnexB();
    // The access units completed by these bytes, in order.
    std::vector<AccessUnit> add(std::span<const std::uint8_t> bytes);
    // The pending bytes as one access unit when they hold a whole one as ffmpeg writes it: a
    // delimiter first, a coded slice last, and a length that is no multiple of 4096 (ffmpeg
    // writes a long unit in pieces of its 32768-byte buffer, each piece a multiple of it). Only
    // meaningful when every byte that ffmpeg has written so far has been given to add().
    std::optional<AccessUnit> finish();

    bool has_slice() const { return has_slice_; }
    std::span<const std::uint8_t> pending() const {
        return std::span<const std::uint8_t>(pending_).subspan(head_);
    }

private:
    void restart_scan();

    std::vector<std::uint8_t> pending_;
    std::size_t head_ = 0;  // bytes before head_ are already cut off
    bool has_slice_ = false;
    // Where the last call stopped; a walk over the same bytes reaches the same decisions,
    // so the next call goes on from there instead of from the front.
    bool walking_ = false;    // a first start code was found
    std::size_t scan_ = 0;    // next position to look for a start code (relative to head_)
    std::size_t unit_ = 0;    // start of the unit whose header is awaited (walking_)
    bool header_wait_ = false;
    bool f_ = false;
};

}  // namespace veloran::video
