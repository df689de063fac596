// DTLS 1.2 over memory BIOs with a self-signed ECDSA P-256 certificate made once per process.
// The peer's certificate is taken as it comes; the connection compares its fingerprint with the
// remote description's.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

#include "common/rtc/detail/connection.h"
#include "common/core/log.h"

namespace common::rtc::detail::dc {

namespace {

// The DTLS record header is 13 bytes; its last two (offsets 11 and 12) hold the big-endian payload
// length that flush() reads.
constexpr std::size_t kRecordHeader = 13;
constexpr unsigned kInitialTimeoutUs = 100'000;
constexpr unsigned kMaxTimeoutUs = 60'000'000;

struct Identity {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    SSL_CTX* ctx = nullptr;
    std::string fingerprint;
};

// Takes the earliest queued OpenSSL error and clears the rest of the queue; with none queued the
// zeroed buffer gives an empty string.
std::string openssl_error() {
    unsigned long e = ERR_get_error();
    char buf[256] = {};
    if (e) ERR_error_string_n(e, buf, sizeof buf);
    ERR_clear_error();
    return buf;
}

Identity make_identity() {
    Identity id;
    id.key = EVP_EC_gen("P-256");
    id.cert = X509_new();
    if (!id.key || !id.cert) throw std::runtime_error("DTLS key generation failed: " + openssl_error());
    X509_set_version(id.cert, 2);
    std::uint32_t serial = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial);
    // The top bit is masked so the serial stays a positive ASN.1 integer.
    ASN1_INTEGER_set(X509_get_serialNumber(id.cert), static_cast<long>(serial & 0x7fffffff));
    // Valid from one day back, so a peer whose clock is up to a day behind still accepts it.
    X509_gmtime_adj(X509_getm_notBefore(id.cert), -86400);
    X509_gmtime_adj(X509_getm_notAfter(id.cert), 365L * 86400);
    X509_set_pubkey(id.cert, id.key);
    X509_NAME* name = X509_get_subject_name(id.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1, 0);
    X509_set_issuer_name(id.cert, name);
    if (!X509_sign(id.cert, id.key, EVP_sha256())) throw std::runtime_error("DTLS certificate signing failed: " + openssl_error());
    id.fingerprint = *cert_fingerprint(id.cert, "sha-256");

    id.ctx = SSL_CTX_new(DTLS_method());
    SSL_CTX_set_min_proto_version(id.ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(id.ctx, DTLS1_2_VERSION);
    SSL_CTX_set_options(id.ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_use_certificate(id.ctx, id.cert);
    SSL_CTX_use_PrivateKey(id.ctx, id.key);
    // self-signed on both sides: the fingerprint from signalling is the check
    SSL_CTX_set_verify(id.ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_read_ahead(id.ctx, 1);
    SSL_CTX_set_cipher_list(id.ctx, "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
                                    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384");
    SSL_CTX_set1_groups_list(id.ctx, "P-256:X25519:P-384");
    // no media rides on it, but webrtcbin refuses a handshake without SRTP keys
    SSL_CTX_set_tlsext_use_srtp(id.ctx, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
    return id;
}

const Identity& identity() {
    // Built on the first call, with thread-safe static initialisation; if make_identity throws,
    // the next call tries again.
    static const Identity id = make_identity();  // lives to the end of the process
    return id;
}

}  // namespace

std::optional<std::string> cert_fingerprint(X509* cert, const std::string& alg) {
    std::string name = alg;
    // The digest lookup wants OpenSSL's name; the hex is uppercase and colon-separated, so bytes
    // 0x0A 0xFF give "0A:FF". An unknown algorithm or a null certificate gives nullopt.
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());  // "sha-256" -> "sha256"
    const EVP_MD* md = EVP_get_digestbyname(name.c_str());
    if (!md || !cert) return std::nullopt;
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!X509_digest(cert, md, buf, &n)) return std::nullopt;
    static const char* hex = "0123456789ABCDEF";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        if (i) s += ':';
        s += hex[buf[i] >> 4];
        s += hex[buf[i] & 15];
    }
    return s;
}

const std::string& local_fingerprint() { return identity().fingerprint; }

// plain_ holds one decrypted record: the 16384-byte plaintext maximum plus 2048 bytes of room.
Dtls::Dtls(bool client, Send send) : client_(client), send_(std::move(send)), plain_(16384 + 2048) {
    ssl_ = SSL_new(identity().ctx);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    // With -1, an empty memory BIO reads as "retry" instead of end of file, so SSL reports
    // SSL_ERROR_WANT_READ while it waits for the next datagram rather than failing.
    BIO_set_mem_eof_return(rbio_, -1);
    BIO_set_mem_eof_return(wbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_mtu(ssl_, kMaxDatagram);
    // OpenSSL starts at 1 s: three lost datagrams would cost 14 s of handshake
    DTLS_set_timer_cb(ssl_, [](SSL*, unsigned us) -> unsigned {
        // OpenSSL passes the previous timeout, 0 at first, so retransmits wait 100 ms, 200 ms, 400
        // ms and so on up to 60 s; three lost flights cost 0.7 s.
        return us == 0 ? kInitialTimeoutUs : std::min(us * 2, kMaxTimeoutUs);
    });
    if (client_) SSL_set_connect_state(ssl_);
    else SSL_set_accept_state(ssl_);
}

Dtls::~Dtls() { SSL_free(ssl_); }  // frees the BIOs

// The memory BIO holds a flight as one stream: cut it at record boundaries into datagrams
// that fit the path.
void Dtls::flush() {
    char* d = nullptr;
    long n = BIO_get_mem_data(wbio_, &d);
    if (n <= 0) return;
    const auto* p = reinterpret_cast<const std::uint8_t*>(d);
    const auto len = static_cast<std::size_t>(n);
    std::size_t start = 0, off = 0;
    while (off < len) {
        // A record cut short inside its header takes the rest of the buffer; min() below clamps a
        // length that runs past the end.
        std::size_t rec = off + kRecordHeader <= len ? kRecordHeader + ((std::size_t(p[off + 11]) << 8) | p[off + 12]) : len - off;
        rec = std::min(rec, len - off);
        // A record joins the pending datagram unless that would exceed kMaxDatagram. If the limit
        // were 1200, records of 600, 600 and 600 give datagrams of 1200 and 600. A single record
        // larger than the limit is still sent alone, since off > start fails.
        if (off > start && off + rec - start > kMaxDatagram) {
            send_(p + start, off - start);
            start = off;
        }
        off += rec;
    }
    if (off > start) send_(p + start, off - start);
    (void)BIO_reset(wbio_);
}

Dtls::Step Dtls::handshake() {
    int r = SSL_do_handshake(ssl_);
    // Flushed before the result is checked, so a flight or alert produced by this step goes out
    // even when the handshake fails.
    flush();
    if (r == 1) {
        done_ = true;
        return Step::Done;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return Step::Pending;
    log::warn(kLog, "DTLS handshake failed", {{"e", openssl_error()}});
    return Step::Failed;
}

Dtls::Step Dtls::start() { return handshake(); }

Dtls::Step Dtls::feed(const std::uint8_t* data, std::size_t len, std::vector<std::vector<std::uint8_t>>& records) {
    // The whole datagram is appended to the read BIO; if the handshake finishes here, the same
    // call goes on to read any application records that came with it.
    BIO_write(rbio_, data, static_cast<int>(len));
    if (!done_) {
        Step s = handshake();
        if (s != Step::Done) return s;
    }
    for (;;) {
        int n = SSL_read(ssl_, plain_.data(), static_cast<int>(plain_.size()));
        if (n > 0) {
            records.emplace_back(plain_.begin(), plain_.begin() + n);
            continue;
        }
        int e = SSL_get_error(ssl_, n);
        flush();  // retransmitted flights, alerts
        if (e == SSL_ERROR_ZERO_RETURN) return Step::Failed;  // close_notify
        if (e == SSL_ERROR_SSL) {
            log::debug(kLog, "DTLS record refused", {{"e", openssl_error()}});
            return Step::Failed;
        }
        // SSL_ERROR_WANT_READ lands here: every complete record has been read.
        break;
    }
    (void)BIO_reset(rbio_);
    return Step::Done;
}

bool Dtls::write(const std::uint8_t* data, std::size_t len) {
    // Before the handshake finishes, nothing can be encrypted, so the caller gets false.
    if (!done_) return false;
    int r = SSL_write(ssl_, data, static_cast<int>(len));
    flush();
    return r > 0;
}

Dtls::Step Dtls::timeout() {
    if (done_) return Step::Done;
    // Retransmits the last flight once its timer has run out; a negative return is fatal.
    if (DTLSv1_handle_timeout(ssl_) < 0) return Step::Failed;
    flush();
    return Step::Pending;
}

std::optional<std::chrono::milliseconds> Dtls::next_timeout() const {
    if (done_) return std::nullopt;
    timeval tv{};
    if (!DTLSv1_get_timeout(ssl_, &tv)) return std::nullopt;
    // Truncated to whole milliseconds: 900 µs left reads as 0 ms, which means the timer is due
    // now.
    return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

// get1 returns a new reference, which the caller must release with X509_free.
X509* Dtls::peer_certificate() const { return SSL_get1_peer_certificate(ssl_); }

void Dtls::shutdown() {
    // close_notify is sent only after a finished handshake; before that, nothing is sent.
    if (!done_) return;
    SSL_shutdown(ssl_);
    flush();
}

}  // namespace common::rtc::detail::dc
