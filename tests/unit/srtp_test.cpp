// SRTP keyed by a real DTLS 1.2 handshake between two in-process endpoints over memory BIOs.
#include "common/rtc/srtp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/srtp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <ostream>
#include <string>

namespace srtp = common::rtc::srtp;

namespace {

// Holds one P-256 key and a certificate signed with that same key over its own public key, valid
// from construction for 86400 seconds (one day), with the issuer copied from the subject so the
// certificate is self-signed. `key` is declared before `cert`, so it exists by the time the
// constructor body uses it, and the destructor frees both.
struct Identity {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    Identity() {
        // X.509 version numbers are zero-based in OpenSSL, so 2 here means a v3 certificate.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), 0);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_set_issuer_name(cert, X509_get_subject_name(cert));
        X509_sign(cert, key, EVP_sha256());
    }
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// Builds one DTLS endpoint with its own context. A null `profiles` leaves out the use_srtp
// extension entirely, which is how a peer that negotiates no SRTP profile is made. `client` only
// picks the connect or accept state; the memory BIOs carry nothing until `DtlsPair::carry` moves
// bytes between them.
SSL* make_endpoint(const char* profiles, bool client) {
    // Function-local static: created once on first call and shared by every endpoint in every
    // test, so both sides of a pair present the same certificate.
    static const Identity id;
    SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
    // Min and max are both pinned to DTLS 1.2, so the handshake cannot settle on any other
    // version.
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    // A memory BIO has no socket MTU to query; this option makes OpenSSL use the MTU set on the
    // SSL below instead of asking the BIO.
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU);
    SSL_CTX_use_certificate(ctx, id.cert);
    SSL_CTX_use_PrivateKey(ctx, id.key);
    // SSL_VERIFY_PEER also makes the server ask the client for a certificate; the callback returns
    // 1 for any chain, so the shared self-signed certificate passes on both sides.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    if (profiles) {
        EXPECT_EQ(SSL_CTX_set_tlsext_use_srtp(ctx, profiles), 0) << profiles;  // 0 is success here
    }
    SSL* ssl = SSL_new(ctx);
    SSL_CTX_free(ctx);  // the SSL holds a reference
    BIO* rbio = BIO_new(BIO_s_mem());
    // With -1 an empty read BIO reports "retry" instead of end of file, so SSL_do_handshake yields
    // SSL_ERROR_WANT_READ while waiting for the peer, which `handshake()` accepts; with the
    // default the empty BIO would read as a closed connection.
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl, rbio, BIO_new(BIO_s_mem()));
    // Caps each DTLS datagram at 1200 bytes, so larger handshake messages are fragmented across
    // several writes.
    SSL_set_mtu(ssl, 1200);
    if (client) SSL_set_connect_state(ssl);
    else SSL_set_accept_state(ssl);
    return ssl;
}

// Both ends of one DTLS association, handshaken by copying what each writes to the other.
struct DtlsPair {
    SSL* client;
    SSL* server;

    DtlsPair(const char* client_profiles, const char* server_profiles)
        : client(make_endpoint(client_profiles, true)), server(make_endpoint(server_profiles, false)) {}
    ~DtlsPair() {
        SSL_free(client);
        SSL_free(server);
    }

    // Drains everything `from` has written, 4096 bytes per read, into the read BIO of `to`;
    // BIO_read returns 0 or less once the memory BIO is empty, which ends the loop.
    static void carry(SSL* from, SSL* to) {
        char buf[4096];
        int n;
        while ((n = BIO_read(SSL_get_wbio(from), buf, sizeof buf)) > 0) BIO_write(SSL_get_rbio(to), buf, n);
    }
    // Each round steps the client then the server, carrying each one's output to the other
    // straight away, so the client's first flight reaches the server within the same round. Any
    // failure other than WANT_READ aborts, and 20 rounds bound a handshake that never finishes;
    // success needs both sides to report the handshake done.
    bool handshake() {
        for (int round = 0; round < 20; ++round) {
            for (SSL* s : {client, server}) {
                int r = SSL_do_handshake(s);
                if (r != 1 && SSL_get_error(s, r) != SSL_ERROR_WANT_READ) return false;
                carry(s, s == client ? server : client);
            }
            if (SSL_is_init_finished(client) && SSL_is_init_finished(server)) return true;
        }
        return false;
    }
};

// Builds a 12-byte header with `seq` stored big-endian in bytes 2 and 3, then `payload` bytes of
// the pattern i*7+1 kept to 8 bits; the default of 40 gives a 52-byte packet whose payload spans
// bytes 12 to 51.
std::vector<std::uint8_t> rtp(std::uint16_t seq, std::size_t payload = 40) {
    std::vector<std::uint8_t> p = {0x80, 96, std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, 0x10, 0, 0x12, 0x34, 0x56, 0x78};
    for (std::size_t i = 0; i < payload; ++i) p.push_back(std::uint8_t(i * 7 + 1));
    return p;
}

// A fixed 28-byte RTCP packet; every call returns the same bytes, so a protected copy can be
// compared with the original.
std::vector<std::uint8_t> sender_report() {
    return {0x80, 200, 0, 6, 0x12, 0x34, 0x56, 0x78, 1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0x10, 0, 0, 0, 0, 9, 0, 0, 0x2a, 0};
}

bool has(const common::Error& e, const char* text) { return e.full().find(text) != std::string::npos; }

// Any creation error is recorded as a non-fatal failure with its full text and turns into nullptr,
// so the caller's ASSERT on the pointer stops the test instead of dereferencing it.
std::unique_ptr<srtp::Session> session(const srtp::Keys& keys) {
    auto s = srtp::Session::create(keys);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().full());
    return s.ok() ? std::move(*s) : nullptr;
}

struct Case {
    const char* name;
    unsigned long profile;
    std::size_t key_len;  // master key + salt
    // Bytes that protecting appends to an RTP packet: 10 for AES-CM with an 80-bit SHA-1 tag, 16
    // for GCM.
    std::size_t tag;
    bool client_sends;
    // Lets gtest print the profile name and sending side when a parameterised case fails.
    friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name << (c.client_sends ? ", client sends" : ", server sends"); }
};

class SrtpHandshake : public testing::TestWithParam<Case> {};

TEST_P(SrtpHandshake, KeysMatchAndPacketsCrossOnlyIntact) {
    const Case& c = GetParam();
    if (c.profile == SRTP_AEAD_AES_128_GCM && !srtp::gcm_available()) GTEST_SKIP() << "this libsrtp2 has no GCM";
    // The client offers only the profile named by the case while the server offers everything
    // `dtls_profiles()` lists, so the profile the handshake settles on must be the case's own.
    DtlsPair dtls(c.name, srtp::dtls_profiles());
    ASSERT_TRUE(dtls.handshake());

    auto ck = srtp::export_keys(dtls.client, true);
    auto sk = srtp::export_keys(dtls.server, false);
    ASSERT_TRUE(ck.ok()) << ck.error().full();
    ASSERT_TRUE(sk.ok()) << sk.error().full();
    EXPECT_EQ(ck->profile, c.profile);
    EXPECT_EQ(sk->profile, c.profile);
    ASSERT_EQ(ck->local.size(), c.key_len);
    EXPECT_EQ(ck->local, sk->remote);
    EXPECT_EQ(ck->remote, sk->local);
    // Each direction gets its own key and salt, so the two halves of one side's keys must differ.
    EXPECT_NE(ck->local, ck->remote);

    // the client's key is the block's first, its salt follows both keys (what a browser expects)
    const std::size_t key = 16, salt = c.key_len - key;
    // For AES-CM the block is 60 bytes: client key 0-15, server key 16-31, client salt 32-45,
    // server salt 46-59; the client's master is bytes 0-15 followed by 32-45. The label length 19
    // is the exact character count of "EXTRACTOR-dtls_srtp", and no context is passed.
    std::vector<std::uint8_t> block(2 * c.key_len);
    ASSERT_EQ(SSL_export_keying_material(dtls.client, block.data(), block.size(), "EXTRACTOR-dtls_srtp", 19, nullptr, 0, 0), 1);
    std::vector<std::uint8_t> client_master(block.begin(), block.begin() + key);
    client_master.insert(client_master.end(), block.begin() + 2 * key, block.begin() + 2 * key + salt);
    EXPECT_EQ(ck->local, client_master);

    const srtp::Keys& tx_keys = c.client_sends ? *ck : *sk;
    auto tx = session(tx_keys);
    auto rx = session(c.client_sends ? *sk : *ck);
    // keyed with the sender's local key in both directions: reads the sender only if it sends with that key
    auto probe = session({tx_keys.profile, tx_keys.local, tx_keys.local});
    ASSERT_TRUE(tx && rx && probe);

    const auto plain = rtp(1000);
    auto wire = plain;
    ASSERT_TRUE(tx->protect_rtp(wire).ok());
    // For AES-CM a 52-byte packet goes out as 52+10=62 bytes; for GCM as 52+16=68.
    ASSERT_EQ(wire.size(), plain.size() + c.tag);
    EXPECT_NE(std::vector<std::uint8_t>(wire.begin() + 12, wire.begin() + 52),
              std::vector<std::uint8_t>(plain.begin() + 12, plain.end()));

    auto tampered = wire;
    // Flips one bit at byte 20, inside the payload. The genuine packet with the same sequence
    // number is accepted afterwards, so a packet that fails authentication must not be recorded as
    // seen.
    tampered[20] ^= 1;
    auto bad = rx->unprotect_rtp(tampered.data(), tampered.size());
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(has(bad.error(), "authentication failed")) << bad.error().full();

    auto own = wire;
    EXPECT_FALSE(tx->unprotect_rtp(own.data(), own.size()).ok());  // each direction has its own key
    auto probed = wire;
    // Succeeds only if the sender protected with its own local key, since the probe has no other
    // key in either direction.
    EXPECT_TRUE(probe->unprotect_rtp(probed.data(), probed.size()).ok());

    auto got = wire;
    auto n = rx->unprotect_rtp(got.data(), got.size());
    ASSERT_TRUE(n.ok()) << n.error().full();
    // Unprotecting returns the plaintext length; resizing drops the tag from the buffer before it
    // is compared with the original.
    got.resize(*n);
    EXPECT_EQ(got, plain);

    // a retransmission protects again, to the same bytes, and the receiver drops the copy
    auto again = plain;
    ASSERT_TRUE(tx->protect_rtp(again).ok());
    EXPECT_EQ(again, wire);
    auto replay = rx->unprotect_rtp(again.data(), again.size());
    ASSERT_FALSE(replay.ok());
    EXPECT_TRUE(has(replay.error(), "replayed")) << replay.error().full();

    const auto report = sender_report();
    auto rtcp = report;
    ASSERT_TRUE(tx->protect_rtcp(rtcp).ok());
    // Protected RTCP grows by 4 bytes of SRTCP index plus the tag: for AES-CM 28+4+10=42 bytes.
    ASSERT_EQ(rtcp.size(), report.size() + 4 + c.tag);
    auto rtcp_tampered = rtcp;
    rtcp_tampered[10] ^= 0x80;
    auto rtcp_bad = rx->unprotect_rtcp(rtcp_tampered.data(), rtcp_tampered.size());
    ASSERT_FALSE(rtcp_bad.ok());
    EXPECT_TRUE(has(rtcp_bad.error(), "authentication failed")) << rtcp_bad.error().full();
    auto rtcp_got = rtcp;
    auto m = rx->unprotect_rtcp(rtcp_got.data(), rtcp_got.size());
    ASSERT_TRUE(m.ok()) << m.error().full();
    rtcp_got.resize(*m);
    EXPECT_EQ(rtcp_got, report);
    // The same protected report, accepted once already, must be refused a second time.
    auto rtcp_replay = rtcp;
    auto r = rx->unprotect_rtcp(rtcp_replay.data(), rtcp_replay.size());
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(has(r.error(), "replayed")) << r.error().full();

    auto runt = wire;
    // Only the first 12 bytes are offered: a bare header with no payload and no tag.
    auto shorty = rx->unprotect_rtp(runt.data(), 12);
    ASSERT_FALSE(shorty.ok());
    EXPECT_TRUE(has(shorty.error(), "too short")) << shorty.error().full();
}

INSTANTIATE_TEST_SUITE_P(ProfilesAndRoles, SrtpHandshake,
                         testing::Values(Case{"SRTP_AES128_CM_SHA1_80", SRTP_AES128_CM_SHA1_80, 30, 10, true},
                                         Case{"SRTP_AES128_CM_SHA1_80", SRTP_AES128_CM_SHA1_80, 30, 10, false},
                                         Case{"SRTP_AEAD_AES_128_GCM", SRTP_AEAD_AES_128_GCM, 28, 16, true},
                                         Case{"SRTP_AEAD_AES_128_GCM", SRTP_AEAD_AES_128_GCM, 28, 16, false}),
                         [](const auto& info) {
                             // gtest parameter names may hold only letters, digits and
                             // underscores, so the name is built from the profile and the role
                             // rather than from `name`, which both cases of a profile share.
                             return std::string(info.param.profile == SRTP_AEAD_AES_128_GCM ? "Gcm" : "AesCm") +
                                    (info.param.client_sends ? "ClientSends" : "ServerSends");
                         });

TEST(Srtp, ProfileListFollowsWhatLibsrtpCanDo) {
    const std::string list = srtp::dtls_profiles();
    EXPECT_NE(list.find("SRTP_AES128_CM_SHA1_80"), std::string::npos) << list;
    // GCM leads the list exactly when this libsrtp2 supports it; otherwise it is absent from the
    // start of the list.
    EXPECT_EQ(list.rfind("SRTP_AEAD_AES_128_GCM:", 0) == 0, srtp::gcm_available()) << list;
    // Constant-byte keys of the right length are enough for creation, which must fail whenever GCM
    // is unsupported.
    const srtp::Keys gcm{SRTP_AEAD_AES_128_GCM, std::vector<std::uint8_t>(28, 1), std::vector<std::uint8_t>(28, 2)};
    EXPECT_EQ(srtp::Session::create(gcm).ok(), srtp::gcm_available());
}

TEST(Srtp, NoKeysWithoutNegotiatedProfile) {
    // The client is built without the use_srtp extension, so the handshake still completes but
    // negotiates no profile, and export has nothing to derive keys from.
    DtlsPair dtls(nullptr, srtp::dtls_profiles());
    ASSERT_TRUE(dtls.handshake());
    auto keys = srtp::export_keys(dtls.client, true);
    ASSERT_FALSE(keys.ok());
    EXPECT_TRUE(has(keys.error(), "no SRTP profile")) << keys.error().full();
}

TEST(Srtp, ReplayWindowCoversReorderedBurst) {
    const srtp::Keys a{SRTP_AES128_CM_SHA1_80, std::vector<std::uint8_t>(30, 3), std::vector<std::uint8_t>(30, 4)};
    // The same keys with local and remote swapped, so `rx` opens what `tx` protects.
    const srtp::Keys b{a.profile, a.remote, a.local};
    auto tx = session(a), rx = session(b);
    ASSERT_TRUE(tx && rx);
    std::vector<std::vector<std::uint8_t>> sent;
    // All 1200 packets are protected first in sequence order, then delivered out of order below:
    // newest, then 600 behind it, then 1100 behind. The receiver's window must therefore be longer
    // than 600 packets and no longer than 1100.
    for (std::uint16_t seq = 0; seq < 1200; ++seq) {
        sent.push_back(rtp(seq, 8));
        ASSERT_TRUE(tx->protect_rtp(sent.back()).ok());
    }
    auto unprotect = [&](std::size_t i) { return rx->unprotect_rtp(sent[i].data(), sent[i].size()); };
    ASSERT_TRUE(unprotect(1199).ok());
    EXPECT_TRUE(unprotect(1199 - 600).ok());  // late by far more than libsrtp2's default 128
    auto stale = unprotect(1199 - 1100);
    ASSERT_FALSE(stale.ok());
    EXPECT_TRUE(has(stale.error(), "older than the replay window")) << stale.error().full();
}

}  // namespace
