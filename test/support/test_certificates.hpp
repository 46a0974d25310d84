// Certificates made in the test: a CA and server certificates it signs, as PEM text.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quillon::test {

// Builds throwaway X.509 certificates in memory with OpenSSL and hands them out as PEM text, so a
// test needs no certificate files. A certificate made without an issuer becomes a CA, and passing
// that object to later constructors signs theirs with its key. The detail helpers add extensions
// during construction and copy the PEM text out of memory BIOs. Diffie-Hellman parameters come
// from a separate function that needs no certificate.
struct pem_pair
{
    std::string certificate;
    std::string key;
};

namespace detail {

inline std::string bio_text(BIO* bio)
{
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied before the caller frees
    // the BIO.
    long const n = BIO_get_mem_data(bio, &data);
    return std::string(data, std::size_t(n));
}

inline void add_extension(X509* cert, X509* issuer, int nid, char const* value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) throw std::runtime_error("bad extension");
    // Position -1 appends. The certificate takes a copy, so ext is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

} // namespace detail

// A key and a certificate for common_name with the given subject alternative names
// ("DNS:a.test,IP:127.0.0.1"), signed by issuer (self-signed when issuer is null).
class test_certificate
{
public:
    // The issuer is read only during construction and need not outlive it.
    test_certificate(char const* common_name, char const* alt_names, test_certificate const* issuer = nullptr)
        : m_key(EVP_EC_gen("P-256"), &EVP_PKEY_free), m_cert(X509_new(), &X509_free)
    {
        X509* c = m_cert.get();
        // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
        X509_set_version(c, 2);
        // Shared by all instances, so certificates from one issuer get different serial numbers.
        static long serial = 1;
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
        // Valid from an hour ago until 24 hours ahead, a span of 25 hours.
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 3600 * 24);
        X509_set_pubkey(c, m_key.get());
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<unsigned char const*>(common_name), -1,
                                   -1, 0);
        // When self-signed, the issuer name is copied from c itself, so the subject must be filled
        // in first.
        X509* issuer_cert = issuer ? issuer->m_cert.get() : c;
        X509_set_issuer_name(c, X509_get_subject_name(issuer_cert));
        if (issuer)
        {
            // Null alt_names leaves the extension out; a self-signed certificate does not use
            // them.
            if (alt_names) detail::add_extension(c, issuer_cert, NID_subject_alt_name, alt_names);
            detail::add_extension(c, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
        }
        else
        {
            detail::add_extension(c, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
            detail::add_extension(c, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
        }
        // Signing comes last because the signature covers every field and extension set above.
        X509_sign(c, issuer ? issuer->m_key.get() : m_key.get(), EVP_sha256());
    }

    // With a passphrase the key is encrypted under it.
    pem_pair pem(std::string const& passphrase = {}) const
    {
        std::unique_ptr<BIO, decltype(&BIO_free)> cert(BIO_new(BIO_s_mem()), &BIO_free);
        std::unique_ptr<BIO, decltype(&BIO_free)> key(BIO_new(BIO_s_mem()), &BIO_free);
        PEM_write_bio_X509(cert.get(), m_cert.get());
        auto* const phrase = reinterpret_cast<unsigned char const*>(passphrase.data());
        // An empty passphrase selects no cipher, which writes the key unencrypted.
        PEM_write_bio_PrivateKey(key.get(), m_key.get(), passphrase.empty() ? nullptr : EVP_aes_128_cbc(), phrase,
                                 int(passphrase.size()), nullptr, nullptr);
        return {detail::bio_text(cert.get()), detail::bio_text(key.get())};
    }

private:
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> m_key;
    std::unique_ptr<X509, decltype(&X509_free)> m_cert;
};

// Diffie-Hellman parameters of the well-known ffdhe2048 group, as PEM: nothing to generate.
inline std::string dh_params_pem()
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr),
                                                                    &EVP_PKEY_CTX_free);
    EVP_PKEY* raw = nullptr;
    // The checks run in order and stop at the first failure, so a null ctx is never used.
    if (!ctx || EVP_PKEY_paramgen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_dh_nid(ctx.get(), NID_ffdhe2048) != 1
        || EVP_PKEY_paramgen(ctx.get(), &raw) != 1)
        throw std::runtime_error("no DH parameters");
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> params(raw, &EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_Parameters(bio.get(), params.get());
    return detail::bio_text(bio.get());
}

} // namespace quillon::test
