// The decision table that picks a new connection's stream kind.
#include "quillon/aux/instantiate_socket.hpp"

#include <stdexcept>

#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// The stream, or TLS over it when there is a context; configure runs on the stream either way.
template <typename Stream, typename Configure>
polymorphic_socket make_stream(boost::asio::io_context& ioc, boost::asio::ssl::context* ssl_context,
                               Configure&& configure)
{
    // The stream is configured while it is still a local of its concrete type, then moved into the
    // variant. With TLS, configure gets the layer beneath, so the callers' lambdas need not know
    // whether TLS is on top.
    if (ssl_context)
    {
        ssl_stream<Stream> s(ioc, *ssl_context);
        configure(s.next_layer());
        return polymorphic_socket(std::move(s));
    }
    Stream s(ioc);
    configure(s);
    return polymorphic_socket(std::move(s));
}

} // namespace

// The order of the checks is the rule: a uTP manager wins over all proxy settings, then I2P, then
// the cases that connect directly, and only then the proxy kinds.
polymorphic_socket instantiate_socket(boost::asio::io_context& ioc, proxy_settings const& ps,
                                      boost::asio::ssl::context* ssl_context, utp_socket_manager* sm,
                                      bool peer_connection, bool tracker_connection)
{
    if (sm)
    {
        // uTP never goes through a proxy.
        return make_stream<utp_stream>(ioc, ssl_context, [sm](utp_stream& s) { s.assign_socket(sm->new_socket(&s)); });
    }

    // Tested before the exemptions below, so an I2P connection goes through its proxy whatever the
    // peer and tracker flags say. ssl_context is not used here: I2P streams get no TLS layer.
    if (ps.type == settings_pack::i2p_proxy)
    {
        i2p_stream s(ioc);
        s.set_proxy(ps.hostname, ps.port);
        return polymorphic_socket(std::move(s));
    }

    // With a SOCKS5 proxy and proxy_peer_connections off, a peer connection gets a plain TCP
    // stream while a tracker connection may still be proxied. A connection that is neither peer
    // nor tracker is exempt only when the type is none.
    if (ps.type == settings_pack::none || (peer_connection && !ps.proxy_peer_connections)
        || (tracker_connection && !ps.proxy_tracker_connections))
        return make_stream<tcp_socket>(ioc, ssl_context, [](tcp_socket&) {});

    if (ps.type == settings_pack::http || ps.type == settings_pack::http_pw)
    {
        // Capturing ps by reference is enough, as make_stream runs the lambda before it returns.
        return make_stream<http_stream>(ioc, ssl_context, [&ps](http_stream& s) {
            s.set_proxy(ps.hostname, ps.port);
            if (ps.type == settings_pack::http_pw) s.set_username(ps.username, ps.password);
        });
    }

    if (ps.type == settings_pack::socks4 || ps.type == settings_pack::socks5 || ps.type == settings_pack::socks5_pw)
    {
        return make_stream<socks5_stream>(ioc, ssl_context, [&ps](socks5_stream& s) {
            s.set_proxy(ps.hostname, ps.port);
            if (ps.type == settings_pack::socks5_pw) s.set_username(ps.username, ps.password);
            // Only SOCKS4 sets a version; both SOCKS5 types keep the one the stream starts with.
            if (ps.type == settings_pack::socks4) s.set_version(4);
        });
    }

    throw std::runtime_error("unknown socket type");
}

utp_socket_manager::incoming_factory incoming_utp_socket_factory(std::function<void(polymorphic_socket)> on_socket)
{
    return [on_socket = std::move(on_socket)](utp_socket_manager& m, utp_socket_manager::accept_offer const& offer) {
        polymorphic_socket s = instantiate_socket(m.get_context(), proxy_settings(), m.ssl_context(), &m, true, false);
        // The offer needs the implementation, so it comes before the socket is moved away. If it
        // is refused, the new socket is destroyed on return and on_socket never hears of it.
        if (!offer(*s.get_utp_impl())) return false;
        on_socket(std::move(s));
        return true;
    };
}

} // namespace quillon::aux
