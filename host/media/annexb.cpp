// The Annex B splitter: start codes found with memchr, a walk that resumes where it stopped.
#include "host/media/annexb.h"

#include <algorithm>
#include <cstring>

namespace veloran::video {

namespace {

constexpr std::size_t npos = static_cast<std::size_t>(-1);

// First p >= from with 00 00 01 at p, p + 2 inside the buffer.
std::size_t find_start_code(const std::uint8_t* b, std::size_t n, std::size_t from) {
    std::size_t i = from + 2;
    while (i < n) {
        const void* q = std::memchr(b + i, 1, n - i);
        if (!q) return npos;
        i = static_cast<std::size_t>(static_cast<const std::uint8_t*>(q) - b);
        if (b[i - 1] == 0 && b[i - 2] == 0) return i - 2;
        // a start code ending later needs two zeros after this 01
        i += 3;
    }
    return npos;
}

}  // namespace

AnnexB::AnnexB() { pending_.reserve(262144); }

void AnnexB::restart_scan() {
    walking_ = false;
    header_wait_ = false;
    scan_ = 0;
    unit_ = 0;
}

std::vector<AccessUnit> AnnexB::add(std::span<const std::uint8_t> bytes) {
    // Drop the bytes already cut off once they make up half the buffer: one move per call
    // at most, and amortised linear over a stream.
    if (head_ > 0 && head_ >= pending_.size() / 2) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
        head_ = 0;
    }
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());

    std::vector<AccessUnit> out;
    for (;;) {
        const std::uint8_t* b = pending_.data() + head_;
        const std::size_t n = pending_.size() - head_;
        if (n < 3) break;
        if (!walking_) {
            std::size_t p = find_start_code(b, n, scan_);
            if (p == npos) {
                scan_ = std::max(scan_, n - 2);
                break;
            }
            walking_ = true;
            unit_ = (p > 0 && b[p - 1] == 0) ? p - 1 : p;
            header_wait_ = true;
            f_ = has_slice_;
        }

        bool cut = false, new_flag = false;
        std::size_t s = 0;
        for (;;) {
            if (header_wait_) {
                s = unit_;
                bool four = s + 3 < n && b[s] == 0 && b[s + 1] == 0 && b[s + 2] == 0 && b[s + 3] == 1;
                std::size_t hp = four ? s + 4 : s + 3;
                if (hp >= n) return out;  // the header has not arrived yet
                unsigned t = b[hp] & 0x1F;
                bool slice = t >= 1 && t <= 5;
                if (s > 0 && t != 0) {
                    if (t == 9) {
                        cut = true;
                        new_flag = false;
                    } else if (t == 7 && f_) {
                        cut = true;
                        new_flag = false;
                    } else if (slice && f_) {
                        // Only the first slice of a picture (first_mb_in_slice 0, a leading 1 bit)
                        // begins a new access unit: x264's sliced threads write several per picture.
                        if (hp + 1 >= n) return out;
                        cut = (b[hp + 1] & 0x80) != 0;
                        new_flag = true;
                    }
                }
                if (cut) break;
                if (slice) f_ = true;
                header_wait_ = false;
                scan_ = hp;
            }
            std::size_t c = find_start_code(b, n, scan_);
            if (c == npos) {
                scan_ = std::max(scan_, n - 2);
                return out;
            }
            unit_ = b[c - 1] == 0 ? c - 1 : c;
            header_wait_ = true;
        }

        out.push_back(std::make_shared<const std::vector<std::uint8_t>>(b, b + s));
        head_ += s;
        has_slice_ = new_flag;
        restart_scan();
    }
    return out;
}

std::optional<AccessUnit> AnnexB::finish() {
    const std::uint8_t* b = pending_.data() + head_;
    const std::size_t n = pending_.size() - head_;
    if (n == 0 || n % 4096 == 0 || b[n - 1] == 0) return std::nullopt;
    // the unit opens with a delimiter right at the front
    std::size_t p = find_start_code(b, n, 0);
    if (p != 0 && !(p == 1 && b[0] == 0)) return std::nullopt;
    bool first = true, slice = false;
    unsigned last = 0;
    while (p != npos) {
        const std::size_t hp = p + 3;
        if (hp + 1 >= n) return std::nullopt;  // a header without payload yet
        last = b[hp] & 0x1F;
        if (first && last != 9) return std::nullopt;
        first = false;
        slice = slice || (last >= 1 && last <= 5);
        p = find_start_code(b, n, hp);
    }
    if (!slice || last < 1 || last > 5) return std::nullopt;
    auto unit = std::make_shared<const std::vector<std::uint8_t>>(b, b + n);
    pending_.clear();
    head_ = 0;
    has_slice_ = false;
    restart_scan();
    return unit;
}

}  // namespace veloran::video
