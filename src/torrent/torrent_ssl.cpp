// An SSL torrent's TLS context: the one root it trusts, our certificate and key for it, and the
// check that a peer's certificate was issued for this torrent.
#include <memory>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/verify_context.hpp>
#include <openssl/x509.h>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/ssl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/torrent_alerts.hpp"

namespace quillon::aux {

namespace {

using boost::asio::ssl::context;

void post_certificate_error(torrent const& t, error_code const& ec, std::string_view what)
{
    if (t.alerts().should_post<torrent_error_alert>())
        t.alerts().emplace_alert<torrent_error_alert>(t.alert_origin(), ec, what);
}

} // namespace

void torrent::init_ssl(std::string_view root_certificate)
{
    // The wrapper's defaults (TLS 1.0 at least, no compression), then TLS 1.2 or later.
    auto ctx = std::make_shared<context>(context::tls);
    ctx->set_options(context::default_workarounds | context::no_sslv2 | context::no_sslv3 | context::no_tlsv1
                     | context::no_tlsv1_1);
    ctx->set_verify_mode(boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert
                         | boost::asio::ssl::verify_client_once);
    // Tracker requests share the context and may outlive the torrent: a torrent that is gone
    // trusts no certificate.
    ctx->set_verify_callback([weak = weak_from_this()](bool preverified, boost::asio::ssl::verify_context& v) {
        auto const self = weak.lock();
        return self && self->verify_peer_cert(preverified, v);
    });

    error_code ec;
    ssl::set_trust_certificate(ctx->native_handle(), root_certificate, ec);
    if (ec)
    {
        set_error(ec, error_file_ssl_ctx);
        pause();
        return;
    }
    m_ssl_ctx = std::move(ctx);
    alerts().emplace_alert<torrent_need_cert_alert>(alert_origin());
}

void torrent::set_ssl_cert(std::string const& certificate, std::string const& private_key, std::string const& dh_params,
                           std::string const& passphrase)
{
    if (!m_ssl_ctx)
    {
        post_certificate_error(*this, errors::make_error_code(errors::not_an_ssl_torrent), "");
        return;
    }
    // Every step runs even after one failed: the context keeps whatever loaded.
    error_code ec;
    m_ssl_ctx->set_password_callback(
        [passphrase](std::size_t, context::password_purpose purpose) {
            return purpose == context::for_reading ? passphrase : std::string();
        },
        ec);
    if (ec) post_certificate_error(*this, ec, "");

    ec.clear();
    m_ssl_ctx->use_certificate_file(certificate, context::pem, ec);
    if (ec) post_certificate_error(*this, ec, certificate);
    debug_log("*** use certificate file: %s", ec.message().c_str());

    ec.clear();
    m_ssl_ctx->use_private_key_file(private_key, context::pem, ec);
    if (ec) post_certificate_error(*this, ec, private_key);
    debug_log("*** use private key file: %s", ec.message().c_str());

    ec.clear();
    m_ssl_ctx->use_tmp_dh_file(dh_params, ec);
    if (ec) post_certificate_error(*this, ec, dh_params);
    debug_log("*** use DH file: %s", ec.message().c_str());
}

void torrent::set_ssl_cert_buffer(std::string const& certificate, std::string const& private_key,
                                  std::string const& dh_params)
{
    if (!m_ssl_ctx) return;
    error_code ec;
    m_ssl_ctx->use_certificate(boost::asio::buffer(certificate), context::pem, ec);
    if (ec) post_certificate_error(*this, ec, "[certificate]");
    ec.clear();
    m_ssl_ctx->use_private_key(boost::asio::buffer(private_key), context::pem, ec);
    if (ec) post_certificate_error(*this, ec, "[private key]");
    ec.clear();
    m_ssl_ctx->use_tmp_dh(boost::asio::buffer(dh_params), ec);
    if (ec) post_certificate_error(*this, ec, "[dh params]");
}

bool torrent::verify_peer_cert(bool const preverified, boost::asio::ssl::verify_context& ctx)
{
    // Without the chain's check the certificate may come from anyone.
    if (!preverified) return false;
    X509_STORE_CTX* store = ctx.native_handle();
    // Issuers above the peer's own certificate need nothing more.
    if (::X509_STORE_CTX_get_error_depth(store) > 0) return true;

    std::string seen;
    bool const match = ssl::names_match(::X509_STORE_CTX_get_current_cert(store), metadata_name(), seen);
    debug_log("<== incoming SSL CONNECTION [ n: %s | match: %s ]", seen.c_str(), match ? "yes" : "no");
    return match;
}

} // namespace quillon::aux
