// The OpenSSL calls behind the TLS helpers.
#include "quillon/aux/ssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include <boost/asio/ssl/error.hpp>

namespace quillon::aux::ssl {

namespace {

// Wraps the OpenSSL calls that switch a connection's context, set its server name and trust, and
// compare a certificate with an expected name. Functions given an ec fill it from OpenSSL's error
// queue on failure and leave it untouched on success. names_match sends the names it reads through
// one helper that both compares and records them, so the caller gets a verdict and the list behind
// it.
error_code last_openssl_error()
{
    return error_code(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category());
}

// Appends one name to what was seen; true when it is `name` or "*", byte for byte.
bool note_name(ASN1_STRING const* text, std::string_view name, std::string& seen)
{
    // Missing or empty text is neither recorded nor matched.
    if (text == nullptr || ::ASN1_STRING_length(text) <= 0 || ::ASN1_STRING_get0_data(text) == nullptr) return false;
    // The stored length, not a terminator, bounds the text, so an embedded zero byte takes part in
    // the comparison.
    std::string_view const n(reinterpret_cast<char const*>(::ASN1_STRING_get0_data(text)),
                             std::size_t(::ASN1_STRING_length(text)));
    if (!seen.empty()) seen += " | n: ";
    seen += n;
    return n == "*" || n == name;
}

} // namespace

bool names_match(::x509_st const* cert, std::string_view name, std::string& seen)
{
    bool match = false;
    std::unique_ptr<GENERAL_NAMES, void (*)(GENERAL_NAMES*)> alt(
        static_cast<GENERAL_NAMES*>(::X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)),
        [](GENERAL_NAMES* g) { ::GENERAL_NAMES_free(g); });
    for (int i = 0; alt && i < sk_GENERAL_NAME_num(alt.get()); ++i)
    {
        GENERAL_NAME const* gn = sk_GENERAL_NAME_value(alt.get(), i);
        if (gn->type != GEN_DNS || gn->d.ia5->type != V_ASN1_IA5STRING) continue;
        // The call stands left of ||, so it runs and records the name even after a match.
        match = note_name(gn->d.ia5, name, seen) || match;
    }

    X509_NAME const* subject = ::X509_get_subject_name(cert);
    int last = -1;
    // Each search resumes behind the previous hit, which leaves last at the final common name, or
    // at -1 when there is none.
    for (int i = ::X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = ::X509_NAME_get_index_by_NID(subject, NID_commonName, i))
        last = i;
    if (last >= 0)
        match = note_name(::X509_NAME_ENTRY_get_data(::X509_NAME_get_entry(subject, last)), name, seen) || match;
    return match;
}

bool has_context(connection* c, context* ctx) { return ::SSL_get_SSL_CTX(c) == ctx; }

// A connection keeps its own verify mode and callback when its context is switched, so both are
// copied over from the new one.
void set_context(connection* c, context* ctx)
{
    ::SSL_set_SSL_CTX(c, ctx);
    ::SSL_set_verify(c, ::SSL_CTX_get_verify_mode(ctx), ::SSL_CTX_get_verify_callback(ctx));
}

void set_host_name(connection* c, std::string const& name, error_code& ec)
{
    if (::SSL_set_tlsext_host_name(c, name.c_str()) != 1) ec = last_openssl_error();
}

void set_server_name_callback(context* ctx, server_name_callback_t cb, void* arg, error_code& ec)
{
    if (::SSL_CTX_set_tlsext_servername_callback(ctx, cb) != 1 || ::SSL_CTX_set_tlsext_servername_arg(ctx, arg) != 1)
        ec = last_openssl_error();
}

void set_trust_certificate(context* ctx, std::string_view pem, error_code& ec)
{
    // The new store starts empty and replaces the context's old one instead of adding to it. The
    // swap comes last, so text that fails to parse leaves the old store in place.
    X509_STORE* store = ::X509_STORE_new();
    if (store == nullptr)
    {
        ec = last_openssl_error();
        return;
    }
    BIO* bio = ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    // Reads only the first certificate in the text; a null bio ends in the same error branch.
    X509* cert = bio ? ::PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    ::BIO_free(bio);
    if (cert == nullptr)
    {
        ::X509_STORE_free(store);
        ec = last_openssl_error();
        // OpenSSL may report nothing for text without any PEM block; it is still no certificate.
        if (!ec) ec = error_code(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE), boost::asio::error::get_ssl_category());
        return;
    }
    ::X509_STORE_add_cert(store, cert);
    ::X509_free(cert);
    // The context takes the store and frees its previous one.
    ::SSL_CTX_set_cert_store(ctx, store);
}

} // namespace quillon::aux::ssl
