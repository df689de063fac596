/*
 * Builds X.509 certificates with fresh EC P-256 keys and returns both as PEM text. make fills in
 * version, random serial, validity window, subject and extensions. It then signs either with the
 * certificate's own key or with an issuer given as PEM, which is parsed back into OpenSSL objects
 * just for the signing. The unique_ptr aliases with the Free adapter release every OpenSSL object
 * on each exit path, and check turns a failed step into std::runtime_error.
 */
#include "support/test_certs.h"

#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testsupport {

namespace {

// Wraps an OpenSSL free function in a deleter type, so these unique_ptrs need no deleter argument
// when they are constructed.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Free<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Free<BIO, BIO_free_all>>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Copies out what was written into a memory BIO; the BIO keeps ownership of its own buffer.
std::string bio_text(BIO* bio) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // No cipher and no passphrase are given, so the key is written unencrypted.
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
    return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "write cert");
    return bio_text(bio.get());
}

KeyPtr read_key(const std::string& pem) {
    // A read-only BIO over the string's bytes; pem outlives bio because both end with this call.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    check(key != nullptr, "read key");
    return key;
}

CertPtr read_cert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(cert != nullptr, "read cert");
    return cert;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The issuer certificate is given to the context so that "hash" and "keyid:always" can be
    // worked out. For a self-signed certificate it is the certificate itself.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores its own copy, so this one is freed here.
    X509_EXTENSION_free(ext);
}

// Text that a2i_IPADDRESS can parse, IPv4 or IPv6, counts as an address; everything else is
// treated as a DNS name.
bool is_ip(const std::string& s) {
    ASN1_OCTET_STRING* a = a2i_IPADDRESS(s.c_str());
    if (!a) return false;
    ASN1_OCTET_STRING_free(a);
    return true;
}

// A certificate for `subject_cn` with a fresh key; `issuer` null means self-signed.
Pem make(const std::string& subject_cn, bool ca, const std::vector<std::string>& names, const Pem* issuer) {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    CertPtr cert(X509_new());
    // The value 2 means X.509 version 3, the version that carries extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the 128-bit serial positive in its ASN.1 encoding.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Valid from one hour ago to one day ahead, so a clock running slightly behind still accepts
    // the certificate.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(subject_cn.c_str()), -1, -1, 0);

    CertPtr issuer_cert;
    KeyPtr issuer_key;
    X509* signer = cert.get();
    EVP_PKEY* signer_key = key.get();
    // The issuer's PEM is parsed again on every call; malformed PEM throws from read_cert or
    // read_key.
    if (issuer) {
        issuer_cert = read_cert(issuer->cert);
        issuer_key = read_key(issuer->key);
        signer = issuer_cert.get();
        signer_key = issuer_key.get();
    }
    // When self-signed, the issuer name equals the subject name just set.
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (issuer) add_ext(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    if (ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,digitalSignature");
        add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        std::string san;
        for (const auto& n : names) san += (san.empty() ? "" : ",") + std::string(is_ip(n) ? "IP:" : "DNS:") + n;
        if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);
    }
    check(X509_sign(cert.get(), signer_key, EVP_sha256()) > 0, "sign");
    // The key returned is always the new certificate's own key, never the issuer's.
    return {cert_pem(cert.get()), key_pem(key.get())};
}

}  // namespace

Pem make_ca(const std::string& common_name) { return make(common_name, true, {}, nullptr); }

Pem make_server_cert(const std::vector<std::string>& names, const Pem* issuer) {
    // The first name also becomes the common name, or "server" when the list is empty.
    return make(names.empty() ? "server" : names.front(), false, names, issuer);
}

}  // namespace testsupport
