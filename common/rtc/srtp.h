// SRTP for media over a DTLS-SRTP handshake: keys from the DTLS session (RFC 5764), packets
// protected and verified with libsrtp2.
#pragma once

#include <openssl/ossl_typ.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/core/error.h"

namespace common::rtc::srtp {

// libsrtp2's srtp_init, once per process (thread-safe); Session::create calls it too.
void init();

// The list for SSL_CTX_set_tlsext_use_srtp: "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80" when
// this libsrtp2 can do GCM, else "SRTP_AES128_CM_SHA1_80". Probed once, on the first call.
const char* dtls_profiles();
// Whether this libsrtp2 has AES-GCM (the probe behind dtls_profiles).
bool gcm_available();

// Writable room past the packet that libsrtp2 wants for a protect (its trailer maximum plus
// the SRTCP index); reserving size() + this in the caller's vector avoids a reallocation.
inline constexpr std::size_t kProtectRoom = 148;

struct Keys {
    unsigned long profile = 0;         // SRTP_AES128_CM_SHA1_80 or SRTP_AEAD_AES_128_GCM (OpenSSL's ids)
    std::vector<std::uint8_t> local;   // master key || master salt that we send with
    std::vector<std::uint8_t> remote;  // the peer's
};

// After the handshake: the negotiated profile and both directions' master keys, split by role.
Result<Keys> export_keys(SSL* ssl, bool client);

// Outbound protects with the local key, inbound verifies with the remote one. Each direction
// has a lock of its own: one thread may send while another receives.
class Session {
public:
    static Result<std::unique_ptr<Session>> create(const Keys& keys);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // In place: the vector grows by the trailer (auth tag; for RTCP also the 4-byte index).
    // Protecting the same RTP sequence number again is allowed, for retransmissions.
    Status protect_rtp(std::vector<std::uint8_t>& packet);
    Status protect_rtcp(std::vector<std::uint8_t>& packet);
    // In place: returns the plain length, or an error (authentication failed, replayed, too short).
    Result<std::size_t> unprotect_rtp(std::uint8_t* data, std::size_t len);
    Result<std::size_t> unprotect_rtcp(std::uint8_t* data, std::size_t len);

    unsigned long profile() const { return profile_; }

private:
    struct Direction;
    Session(unsigned long profile, std::unique_ptr<Direction> out, std::unique_ptr<Direction> in);

    unsigned long profile_;
    std::unique_ptr<Direction> out_;
    std::unique_ptr<Direction> in_;
};

}  // namespace common::rtc::srtp
