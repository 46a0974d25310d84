// Building the socket of a new connection from the proxy settings, a TLS context and a uTP manager.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/utp_socket_manager.hpp"

namespace quillon::aux {

// The first rule that applies: a uTP manager gives uTP (TLS over it with a context), whatever the
// proxy; i2p_proxy gives an I2P stream; no proxy, or one not used for this kind of connection,
// gives TCP; the HTTP types an HTTP CONNECT stream; the SOCKS types a SOCKS stream (version 4 for
// socks4, credentials only for socks5_pw); TLS over any of these with a context. Any other proxy
// type throws std::runtime_error "unknown socket type".
polymorphic_socket instantiate_socket(boost::asio::io_context& ioc, proxy_settings const& ps,
                                      boost::asio::ssl::context* ssl_context, utp_socket_manager* sm,
                                      bool peer_connection, bool tracker_connection);

// The uTP manager's factory of incoming connections: the socket (TLS over uTP for a manager with
// a TLS context) goes to on_socket once its uTP socket took the SYN.
utp_socket_manager::incoming_factory incoming_utp_socket_factory(std::function<void(polymorphic_socket)> on_socket);

} // namespace quillon::aux
