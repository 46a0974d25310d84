// Self-signed DTLS certificates.
#include "quillon/aux/dtls_certificate.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "quillon/aux/random.hpp"

namespace quillon::rtc {

namespace {

// Makes a fresh P-256 key and a certificate signed with it, and computes the SHA-256 fingerprint
// that a session description carries. The constructor fills in the fields, signs, then takes the
// fingerprint, and a failed check throws.
void check(bool ok, char const* what)
{
    if (!ok) throw std::runtime_error(std::string("cannot make a DTLS certificate: ") + what);
}

} // namespace

sha256_fingerprint certificate_fingerprint(X509* certificate)
{
    sha256_fingerprint fingerprint{};
    unsigned int size = 0;
    X509_digest(certificate, EVP_sha256(), fingerprint.data(), &size);
    return fingerprint;
}

dtls_certificate::dtls_certificate()
{
    // The deleter goes in with the pointer, so a later throw still frees the key.
    m_key.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(m_key != nullptr, "key");
    m_certificate.reset(X509_new(), X509_free);
    check(m_certificate != nullptr, "certificate");
    X509* const x509 = m_certificate.get();

    // Versions count from zero: 2 means X.509 v3.
    X509_set_version(x509, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x509), long(aux::random(0x7fffffff)));
    // Browsers only compare the fingerprint; the dates leave room for clocks that disagree.
    X509_gmtime_adj(X509_getm_notBefore(x509), -24 * 3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), 30 * 24 * 3600);
    X509_NAME* const name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>("quillon"), -1, -1, 0);
    // Issuer equals subject, as a self-signed certificate requires.
    X509_set_issuer_name(x509, name);
    check(X509_set_pubkey(x509, m_key.get()) == 1, "public key");
    // Signing comes after the fields are set because the signature covers them; success returns
    // the signature's length, hence > 0.
    check(X509_sign(x509, m_key.get(), EVP_sha256()) > 0, "signature");
    // The digest covers the signature too, so it must follow signing.
    m_fingerprint = certificate_fingerprint(x509);
}

} // namespace quillon::rtc
