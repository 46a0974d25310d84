// The OpenSSL calls behind the TLS helpers.
#include "quillon/aux/ssl.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/error.hpp>

namespace quillon::aux::ssl {

namespace {

error_code last_openssl_error()
{
    return error_code(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category());
}

} // namespace

bool has_context(connection* c, context* ctx) { return ::SSL_get_SSL_CTX(c) == ctx; }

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
    X509_STORE* store = ::X509_STORE_new();
    if (store == nullptr)
    {
        ec = last_openssl_error();
        return;
    }
    BIO* bio = ::BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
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
