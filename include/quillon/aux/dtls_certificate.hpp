// A fresh self-signed ECDSA P-256 certificate and key for one WebRTC connection, with the SHA-256
// fingerprint the SDP announces.
#pragma once

#include <memory>

#include "quillon/aux/session_description.hpp"

using X509 = struct x509_st;
using EVP_PKEY = struct evp_pkey_st;

namespace quillon::rtc {

class dtls_certificate
{
public:
    // Throws std::runtime_error when OpenSSL cannot make one.
    dtls_certificate();

    X509* certificate() const { return m_certificate.get(); }
    EVP_PKEY* key() const { return m_key.get(); }
    sha256_fingerprint const& fingerprint() const { return m_fingerprint; }

private:
    std::shared_ptr<EVP_PKEY> m_key;
    std::shared_ptr<X509> m_certificate;
    sha256_fingerprint m_fingerprint{};
};

// The SHA-256 digest of the certificate's DER form.
sha256_fingerprint certificate_fingerprint(X509* certificate);

} // namespace quillon::rtc
