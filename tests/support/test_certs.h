// Throw-away certificates for TLS tests, made in memory with OpenSSL (EC P-256, valid one day).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct Pem {
    std::string cert;
    std::string key;
};

// A self-signed certificate authority.
Pem make_ca(const std::string& common_name);
// A server certificate whose subject alternative names are `names` (DNS names, or IP
// addresses, which become IP entries). Signed by `issuer`, or self-signed when it is null.
Pem make_server_cert(const std::vector<std::string>& names, const Pem* issuer);

}  // namespace testsupport
