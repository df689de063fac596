/*
 * Wraps libsrtp2 for DTLS-SRTP. After a DTLS handshake, export_keys reads the agreed profile and
 * splits OpenSSL's exported keying material into the local and remote master key and salt.
 * Session::create turns those into one outbound and one inbound libsrtp2 context. init() runs
 * library initialisation once per process and stores its status, so every later create reports the
 * same failure. Each direction holds its own context, tag length and mutex, so protect and
 * unprotect can run in parallel while calls on one direction take turns. Protect grows the
 * caller's buffer in place; unprotect decrypts in place and returns the shorter length.
 */
#include "common/rtc/srtp.h"

#include <openssl/crypto.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <srtp2/srtp.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>

namespace common::rtc::srtp {

// Ties the room protect reserves to libsrtp2's largest trailer plus 4 bytes, so a different
// trailer size stops the build.
static_assert(kProtectRoom == SRTP_MAX_TRAILER_LEN + 4);

namespace {

// Reordering over a congested path reaches past libsrtp2's 128 packets within one keyframe.
constexpr unsigned long kReplayWindow = 1024;
constexpr std::size_t kRtpHeader = 12;
constexpr std::size_t kRtcpHeader = 8;
// The 4-byte SRTCP index, counted in the minimum length of an incoming SRTCP packet.
constexpr std::size_t kSrtcpIndex = 4;

// Byte lengths of master key, master salt and auth tag; key plus salt is what each direction's
// master material must measure.
struct Profile {
    std::size_t key;
    std::size_t salt;
    std::size_t tag;
};

const Profile* profile_of(unsigned long id) {
    // AES-CM with HMAC-SHA1-80: 16-byte key, 14-byte salt, 10-byte tag.
    static constexpr Profile cm{SRTP_AES_128_KEY_LEN, SRTP_SALT_LEN, 10};
    // AES-GCM: 16-byte key, 12-byte salt, 16-byte tag.
    static constexpr Profile gcm{SRTP_AES_128_KEY_LEN, SRTP_AEAD_SALT_LEN, 16};
    switch (id) {
    case SRTP_AES128_CM_SHA1_80: return &cm;
    case SRTP_AEAD_AES_128_GCM: return &gcm;
    // Any other negotiated profile is refused by both export_keys and create.
    default: return nullptr;
    }
}

const char* status_name(srtp_err_status_t s) {
    switch (s) {
    case srtp_err_status_ok: return "ok";
    case srtp_err_status_fail: return "fail";
    case srtp_err_status_bad_param: return "bad_param";
    case srtp_err_status_alloc_fail: return "alloc_fail";
    case srtp_err_status_dealloc_fail: return "dealloc_fail";
    case srtp_err_status_init_fail: return "init_fail";
    case srtp_err_status_terminus: return "terminus";
    case srtp_err_status_auth_fail: return "auth_fail";
    case srtp_err_status_cipher_fail: return "cipher_fail";
    case srtp_err_status_replay_fail: return "replay_fail";
    case srtp_err_status_replay_old: return "replay_old";
    case srtp_err_status_algo_fail: return "algo_fail";
    case srtp_err_status_no_such_op: return "no_such_op";
    case srtp_err_status_no_ctx: return "no_ctx";
    case srtp_err_status_cant_check: return "cant_check";
    case srtp_err_status_key_expired: return "key_expired";
    case srtp_err_status_socket_err: return "socket_err";
    case srtp_err_status_signal_err: return "signal_err";
    case srtp_err_status_nonce_bad: return "nonce_bad";
    case srtp_err_status_read_fail: return "read_fail";
    case srtp_err_status_write_fail: return "write_fail";
    case srtp_err_status_parse_err: return "parse_err";
    case srtp_err_status_encode_err: return "encode_err";
    case srtp_err_status_semaphore_err: return "semaphore_err";
    case srtp_err_status_pfkey_err: return "pfkey_err";
    case srtp_err_status_bad_mki: return "bad_mki";
    case srtp_err_status_pkt_idx_old: return "pkt_idx_old";
    case srtp_err_status_pkt_idx_adv: return "pkt_idx_adv";
    }
    // Values outside the listed cases fall through to here.
    return "unknown";
}

// Gives a plain reason for auth and replay failures, then the status name and number, as in "SRTP
// unprotect: replayed (srtp_err_status_replay_fail, <n>)".
Error srtp_error(const char* what, srtp_err_status_t s) {
    std::string reason;
    switch (s) {
    case srtp_err_status_auth_fail: reason = "authentication failed"; break;
    case srtp_err_status_replay_fail: reason = "replayed"; break;
    case srtp_err_status_replay_old: reason = "older than the replay window"; break;
    default: reason = "failed"; break;
    }
    return Error(std::string(what) + ": " + reason + " (srtp_err_status_" + status_name(s) + ", " +
                 std::to_string(static_cast<int>(s)) + ")");
}

// Written only inside init's call_once and read after init() returns, which call_once makes
// visible to every thread.
srtp_err_status_t init_status = srtp_err_status_ok;

// Creates one direction's session; the key is read only here (libsrtp2 derives session keys).
srtp_err_status_t create_session(srtp_t* out, unsigned long profile, const std::vector<std::uint8_t>& key,
                                 bool outbound) {
    srtp_policy_t policy;
    // Zeroed so every field not set below reads as zero or null.
    std::memset(&policy, 0, sizeof policy);
    if (profile == SRTP_AEAD_AES_128_GCM) {
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
        srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
        srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    // An any-SSRC policy lets one context serve every stream of the direction.
    policy.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
    policy.key = const_cast<unsigned char*>(key.data());
    policy.window_size = kReplayWindow;
    // Only outbound allows resending a packet with the same index; inbound keeps replay checks
    // over kReplayWindow.
    policy.allow_repeat_tx = outbound ? 1 : 0;
    return srtp_create(out, &policy);
}

}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] { init_status = srtp_init(); });
}

bool gcm_available() {
    // Probed once per process and cached; the probe session is freed at once.
    static const bool available = [] {
        init();
        if (init_status != srtp_err_status_ok) return false;
        // a libsrtp2 built without OpenSSL or NSS has no GCM cipher and refuses the policy
        std::vector<std::uint8_t> key(SRTP_AES_GCM_128_KEY_LEN_WSALT, 0);
        srtp_t s = nullptr;
        if (create_session(&s, SRTP_AEAD_AES_128_GCM, key, true) != srtp_err_status_ok) return false;
        srtp_dealloc(s);
        return true;
    }();
    return available;
}

const char* dtls_profiles() {
    // Colon-separated and in preference order, GCM first when the probe passed, so the handshake
    // offers only profiles profile_of accepts.
    return gcm_available() ? "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80" : "SRTP_AES128_CM_SHA1_80";
}

Result<Keys> export_keys(SSL* ssl, bool client) {
    // Keys exist only after a finished handshake that agreed a use_srtp profile.
    if (!ssl || !SSL_is_init_finished(ssl)) return Error("SRTP key export: the DTLS handshake is not finished");
    const SRTP_PROTECTION_PROFILE* selected = SSL_get_selected_srtp_profile(ssl);
    if (!selected) return Error("SRTP key export: the DTLS handshake agreed no SRTP profile");
    const Profile* p = profile_of(selected->id);
    if (!p) return Error(std::string("SRTP key export: unsupported profile ") + selected->name);

    // RFC 5764 4.2: client key, server key, client salt, server salt
    std::vector<std::uint8_t> block(2 * (p->key + p->salt));
    static constexpr char kLabel[] = "EXTRACTOR-dtls_srtp";
    // The label length excludes the trailing NUL, and no context value is passed.
    if (SSL_export_keying_material(ssl, block.data(), block.size(), kLabel, sizeof kLabel - 1, nullptr, 0, 0) != 1) {
        return Error("SRTP key export: SSL_export_keying_material failed");
    }
    const std::uint8_t* client_key = block.data();
    const std::uint8_t* server_key = client_key + p->key;
    const std::uint8_t* client_salt = server_key + p->key;
    const std::uint8_t* server_salt = client_salt + p->salt;
    auto join = [&](const std::uint8_t* key, const std::uint8_t* salt) {
        std::vector<std::uint8_t> v(key, key + p->key);
        v.insert(v.end(), salt, salt + p->salt);
        return v;
    };
    Keys keys;
    keys.profile = selected->id;
    // Each side sends with its own role's key and salt and receives with the peer's, so client and
    // server get mirrored Keys.
    keys.local = client ? join(client_key, client_salt) : join(server_key, server_salt);
    keys.remote = client ? join(server_key, server_salt) : join(client_key, client_salt);
    // Only the exported block is wiped; the joined copies in keys stay live.
    OPENSSL_cleanse(block.data(), block.size());
    return keys;
}

// libsrtp2 streams cloned from one template share its cipher state, so all of a direction's
// calls go through one lock.
struct Session::Direction {
    std::mutex mutex;
    srtp_t ctx = nullptr;
    std::size_t tag = 0;
    // Frees the context only when set; create clears ctx after a failed srtp_create so this does
    // not free it.
    ~Direction() {
        if (ctx) srtp_dealloc(ctx);
    }
};

Session::Session(unsigned long profile, std::unique_ptr<Direction> out, std::unique_ptr<Direction> in)
    : profile_(profile), out_(std::move(out)), in_(std::move(in)) {}

Session::~Session() = default;

Result<std::unique_ptr<Session>> Session::create(const Keys& keys) {
    init();
    if (init_status != srtp_err_status_ok) return srtp_error("libsrtp2 initialisation", init_status);
    const Profile* p = profile_of(keys.profile);
    if (!p) return Error("SRTP session: unsupported profile " + std::to_string(keys.profile));
    // 30 bytes for AES-CM, 28 for GCM.
    const std::size_t want = p->key + p->salt;
    if (keys.local.size() != want || keys.remote.size() != want) {
        return Error("SRTP session: master key and salt must be " + std::to_string(want) + " bytes");
    }
    auto out = std::make_unique<Direction>();
    auto in = std::make_unique<Direction>();
    // The tag length sets the minimum length of incoming packets.
    out->tag = in->tag = p->tag;
    if (auto s = create_session(&out->ctx, keys.profile, keys.local, true); s != srtp_err_status_ok) {
        // The unique_ptrs free both directions on every early return, so a failure leaks neither.
        out->ctx = nullptr;
        return srtp_error("SRTP outbound session", s);
    }
    if (auto s = create_session(&in->ctx, keys.profile, keys.remote, false); s != srtp_err_status_ok) {
        in->ctx = nullptr;
        return srtp_error("SRTP inbound session", s);
    }
    return std::unique_ptr<Session>(new Session(keys.profile, std::move(out), std::move(in)));
}

namespace {

using ProtectFn = srtp_err_status_t (*)(srtp_t, void*, int*);

Status protect(std::mutex& mutex, srtp_t ctx, ProtectFn fn, const char* what, std::size_t header,
               std::vector<std::uint8_t>& packet) {
    const std::size_t len = packet.size();
    if (len < header) return Error(std::string(what) + ": packet too short");
    // libsrtp2 takes an int length, so the grown packet must still fit in int.
    if (len > static_cast<std::size_t>(INT_MAX) - kProtectRoom) return Error(std::string(what) + ": packet too long");
    // Grows first because libsrtp2 appends the tag, and for SRTCP the index, in place after the
    // payload.
    packet.resize(len + kProtectRoom);
    int n = static_cast<int>(len);
    srtp_err_status_t s;
    {
        std::lock_guard lock(mutex);
        s = fn(ctx, packet.data(), &n);
    }
    if (s != srtp_err_status_ok) {
        // Restores the input size, not the room reserved for the trailer.
        packet.resize(len);
        return srtp_error(what, s);
    }
    // The length libsrtp2 reports: a 100-byte RTP packet under AES-CM becomes 110 bytes.
    packet.resize(static_cast<std::size_t>(n));
    return ok();
}

Result<std::size_t> unprotect(std::mutex& mutex, srtp_t ctx, ProtectFn fn, const char* what, std::size_t minimum,
                              std::uint8_t* data, std::size_t len) {
    if (len < minimum) return Error(std::string(what) + ": too short (" + std::to_string(len) + " bytes)");
    if (len > static_cast<std::size_t>(INT_MAX)) return Error(std::string(what) + ": packet too long");
    int n = static_cast<int>(len);
    srtp_err_status_t s;
    {
        std::lock_guard lock(mutex);
        s = fn(ctx, data, &n);
    }
    // The buffer is decrypted in place, and the returned length drops the trailer.
    if (s != srtp_err_status_ok) return srtp_error(what, s);
    return static_cast<std::size_t>(n);
}

}  // namespace

Status Session::protect_rtp(std::vector<std::uint8_t>& packet) {
    return protect(out_->mutex, out_->ctx, srtp_protect, "SRTP protect", kRtpHeader, packet);
}

Status Session::protect_rtcp(std::vector<std::uint8_t>& packet) {
    return protect(out_->mutex, out_->ctx, srtp_protect_rtcp, "SRTCP protect", kRtcpHeader, packet);
}

Result<std::size_t> Session::unprotect_rtp(std::uint8_t* data, std::size_t len) {
    // Minimum is the header plus tag: 12 + 10 = 22 bytes for AES-CM, 28 for GCM.
    return unprotect(in_->mutex, in_->ctx, srtp_unprotect, "SRTP unprotect", kRtpHeader + in_->tag, data, len);
}

Result<std::size_t> Session::unprotect_rtcp(std::uint8_t* data, std::size_t len) {
    // Adds the index: 8 + 4 + 10 = 22 bytes for AES-CM, 28 for GCM.
    return unprotect(in_->mutex, in_->ctx, srtp_unprotect_rtcp, "SRTCP unprotect",
                     kRtcpHeader + kSrtcpIndex + in_->tag, data, len);
}

}  // namespace common::rtc::srtp
