// Incoming connections: the accept loop of the TCP acceptors, the server handshake of TLS peers,
// and admission, the one routine every door ends in.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <openssl/ssl.h>

#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/generate_peer_id.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/hex.hpp"
#include "quillon/network_alerts.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/session_error_alerts.hpp"

namespace quillon::aux {

namespace {

using boost::asio::ip::tcp;

// accept(2) hands on network errors already pending on the new connection; they concern only that
// connection, so the acceptor goes on.
bool is_accept_retry_error(error_code const& ec)
{
    // The errno values below mean what the switch assumes in the system category alone. Another
    // category could use the same number for a different error, so it is never retried.
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value())
    {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled in just where the two constants differ, because two case labels of equal value are
    // an error.
    case EWOULDBLOCK:
#endif
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH: return true;
    default: return false;
    }
}

bool is_out_of_descriptors(error_code const& ec)
{
    return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system;
}

} // namespace

// Arms exactly one accept; on_accept_connection has to call this again to keep the acceptor going.
// The handler holds the session strongly, so it outlives the operation, but the acceptor weakly,
// so a pending accept does not keep a dropped listen socket alive. The outstanding count raised
// here is lowered once in the handler.
void session_impl::async_accept(std::shared_ptr<tcp::acceptor> const& listener, std::uint8_t const ssl)
{
    m_stats_counters.inc_stats_counter(counters::num_outstanding_accept, 1);
    std::weak_ptr<tcp::acceptor> weak = listener;
    listener->async_accept([self = shared_from_this(), weak, ssl](error_code const& ec, tcp::socket s) mutable {
        self->wrap(&session_impl::on_accept_connection, std::move(s), ec, weak, ssl);
    });
}

void session_impl::on_accept_connection(tcp::socket s, error_code const& ec,
                                        std::weak_ptr<tcp::acceptor> const& listener, std::uint8_t const ssl)
{
    m_stats_counters.inc_stats_counter(counters::on_accept_counter, 1);
    m_stats_counters.inc_stats_counter(counters::num_outstanding_accept, -1);

    // reopen_listen_sockets may have dropped the acceptor while this completion was queued. The
    // strong reference also keeps it alive for the rest of the call.
    std::shared_ptr<tcp::acceptor> const acceptor = listener.lock();
    error_code ignore;
    // No new accept is armed on this path: the acceptor is gone or closed, or the session is
    // shutting down.
    if (!acceptor || ec == boost::asio::error::operation_aborted || m_abort)
    {
        s.close(ignore);
        return;
    }

    if (ec)
    {
        tcp::endpoint const ep = acceptor->local_endpoint(ignore);
        session_log("error accepting connection on '%s': %s", print_endpoint(ep).c_str(), ec.message().c_str());
        if (is_accept_retry_error(ec))
        {
            async_accept(acceptor, ssl);
            return;
        }
        // The connection that could not be accepted is still waiting in the queue, so arming again
        // without freeing a descriptor would tend to fail the same way at once.
        if (is_out_of_descriptors(ec))
        {
            make_room_for_descriptors(ec);
            async_accept(acceptor, ssl);
        }
        // Any other error leaves this acceptor deaf until its listen socket is opened again.
        if (m_alerts.should_post<listen_failed_alert>())
            m_alerts.emplace_alert<listen_failed_alert>(ep.address().to_string(), ep, operation_t::sock_accept, ec,
                                                        ssl == transport::ssl ? socket_type_t::tcp_ssl
                                                                              : socket_type_t::tcp);
        return;
    }

    // Re-armed first, so that the acceptor has an accept pending while this one is examined.
    async_accept(acceptor, ssl);

    // Reopening under a proxy asks for a socket without an acceptor, so this catches connections
    // on acceptors opened before the proxy came into force.
    if (proxied_peers())
    {
        // While peer connections go through a proxy, nobody should reach us directly.
        s.close(ignore);
        return;
    }

    // The flag outlives this connection: reopen_listen_sockets reads it to recompute
    // has_incoming_connections from the sockets it keeps. A listen socket that is no longer in the
    // list just goes unmarked.
    auto const ls = std::find_if(m_listen_sockets.begin(), m_listen_sockets.end(),
                                 [&](auto const& l) { return l->acceptor == acceptor; });
    if (ls != m_listen_sockets.end()) (*ls)->had_incoming = true;

    // A TLS peer reaches incoming_connection by way of ssl_handshake, once its handshake has
    // succeeded; a plain one goes there directly.
    if (ssl == transport::ssl)
        start_ssl_handshake(std::make_unique<polymorphic_socket>(ssl_stream<tcp_socket>(std::move(s), m_peer_ssl_ctx)));
    else
        incoming_connection(polymorphic_socket(std::move(s)));
}

// Drops one peer from the torrent with the most peers and lowers the connection limit to what the
// process has shown it can carry, so that the same shortage is not run into again.
void session_impl::make_room_for_descriptors(error_code const& ec)
{
    // Ten is the floor for the limit set below, so at or under it there is nothing left to lower
    // and no peer is dropped.
    if (m_settings.get_int(settings_pack::connections_limit) <= 10) return;

    std::shared_ptr<torrent> busiest;
    for (auto const& t : m_torrents)
        if (!busiest || t->num_peers() > busiest->num_peers()) busiest = t;

    if (m_alerts.should_post<performance_alert>())
        m_alerts.emplace_alert<performance_alert>(torrent_alert_origin(), performance_alert::too_few_file_descriptors);
    if (busiest) busiest->disconnect_peers(1, ec);
    // With 180 connections counted the limit becomes 180; with 4 it becomes 10.
    m_settings.set_int(settings_pack::connections_limit, std::max(10, num_connections()));
}

void session_impl::on_incoming_utp_ssl(polymorphic_socket s)
{
    // Checked before the move, so a socket of another kind is never put among the pending
    // handshakes.
    if (!std::holds_alternative<ssl_stream<utp_stream>>(s.stream())) throw std::bad_variant_access();
    start_ssl_handshake(std::make_unique<polymorphic_socket>(std::move(s)));
}

// The socket lives on the heap because the handshake and its handler refer to it by address. That
// address stays the same when the unique_ptr moves into the map, where it also serves as the key.
void session_impl::start_ssl_handshake(std::unique_ptr<polymorphic_socket> s)
{
    polymorphic_socket* const p = s.get();
    // Stored before the handshake starts, so that the handler finds its entry. The time noted is
    // that of the start.
    m_pending_ssl_sockets.emplace(p, pending_ssl_socket{std::move(s), clock_type::now()});
    async_accept_handshake(*p, [self = shared_from_this(), p](error_code const& ec) { self->ssl_handshake(ec, p); });
}

void session_impl::ssl_handshake(error_code const& ec, polymorphic_socket* s)
{
    // The handler carries a bare pointer, so it is used as a key first and never dereferenced. A
    // missing entry means the socket was given up in the meantime.
    auto const it = m_pending_ssl_sockets.find(s);
    if (it == m_pending_ssl_sockets.end()) return;
    // Moved out before the erase, which destroys the heap object. From here on the local owns the
    // connection, and each return below drops it.
    polymorphic_socket sock = std::move(*it->second.socket);
    m_pending_ssl_sockets.erase(it);

    error_code endpoint_ec;
    tcp::endpoint const endp = sock.remote_endpoint(endpoint_ec);
    if (endpoint_ec) return;

    session_log(" *** peer SSL handshake done [ ip: %s ec: %s socket: %s ]", print_endpoint(endp).c_str(),
                ec.message().c_str(), socket_type_name(sock));
    if (ec)
    {
        if (m_alerts.should_post<peer_error_alert>())
            m_alerts.emplace_alert<peer_error_alert>(torrent_alert_origin(), endp, sha1_hash(),
                                                     operation_t::ssl_handshake, ec);
        return;
    }
    incoming_connection(std::move(sock));
}

// OpenSSL's server name callback, run during the handshake. The peer names the torrent it wants as
// hex in the host name, and the connection switches to that torrent's context, so the certificates
// used are the torrent's and not the session's.
int session_impl::on_server_name(ssl::connection* c, int*, void* session)
{
    auto const& self = *static_cast<session_impl const*>(session);
    char const* const given = ::SSL_get_servername(c, TLSEXT_NAMETYPE_host_name);
    std::string_view const name = given != nullptr ? given : "";
    sha1_hash info_hash;
    // 40 hex digits make the 20 bytes of a sha1_hash. Anything after them is ignored, while a
    // missing, shorter or non-hex name ends the handshake.
    if (name.size() < 40 || !from_hex(name.substr(0, 40), info_hash.data())) return SSL_TLSEXT_ERR_ALERT_FATAL;
    // By either hash: a peer speaking v2 names the torrent by its truncated v2 hash.
    torrent const* const t = self.m_torrents.find(info_hash);
    if (t == nullptr || !t->is_ssl_torrent() || t->ssl_ctx() == nullptr) return SSL_TLSEXT_ERR_ALERT_FATAL;
    ssl::set_context(c, t->ssl_ctx()->native_handle());
    return SSL_TLSEXT_ERR_OK;
}

// The checks run from session state to the socket, the address and the limits, and the peer
// connection is built after the last one. The socket is held by value, so returning early drops
// the connection.
void session_impl::incoming_connection(polymorphic_socket s)
{
    if (m_abort)
    {
        session_log(" <== INCOMING CONNECTION [ ignored, aborting ]");
        return;
    }
    if (m_paused)
    {
        session_log(" <== INCOMING CONNECTION [ ignored, paused ]");
        return;
    }

    error_code ec;
    tcp::endpoint const endp = s.remote_endpoint(ec);
    if (ec)
    {
        session_log(" <== INCOMING CONNECTION [ rejected, could not retrieve remote endpoint: %s ]",
                    ec.message().c_str());
        return;
    }

    auto blocked = [&](peer_blocked_alert::reason_t why) {
        if (m_alerts.should_post<peer_blocked_alert>())
            m_alerts.emplace_alert<peer_blocked_alert>(torrent_alert_origin(), endp, why);
    };

    if (!m_settings.get_bool(settings_pack::enable_incoming_utp) && is_utp(&s))
    {
        session_log("<== INCOMING CONNECTION [ rejected uTP connection ]");
        return blocked(peer_blocked_alert::utp_disabled);
    }
    // TLS over TCP is not plain TCP: it stays allowed.
    if (!m_settings.get_bool(settings_pack::enable_incoming_tcp) && socket_type_idx(s) == socket_type_t::tcp)
    {
        session_log("<== INCOMING CONNECTION [ rejected TCP connection ]");
        return blocked(peer_blocked_alert::tcp_disabled);
    }

    // Needed just when the outgoing interfaces are restricted: the peer must then have come in on
    // an address with a listen socket that accepts incoming connections, and that address must
    // pass verify_bound_address too.
    if (!m_outgoing_interfaces.empty())
    {
        tcp::endpoint const local = s.local_endpoint(ec);
        if (ec)
        {
            session_log("<== INCOMING CONNECTION [ rejected connection: %s ]", ec.message().c_str());
            return;
        }
        auto const ls = std::find_if(m_listen_sockets.begin(), m_listen_sockets.end(),
                                     [&](auto const& l) { return l->local_endpoint.address() == local.address(); });
        if (ls == m_listen_sockets.end() || !((*ls)->flags & listen_socket_flags::accept_incoming))
        {
            session_log("<== INCOMING CONNECTION [ rejected, local interface has incoming connections disabled: %s ]",
                        local.address().to_string().c_str());
            return blocked(peer_blocked_alert::invalid_local_interface);
        }
        if (!verify_bound_address(local.address(), is_utp(&s), ec))
        {
            session_log("<== INCOMING CONNECTION [ rejected, not allowed local interface: %s ]",
                        local.address().to_string().c_str());
            return blocked(peer_blocked_alert::invalid_local_interface);
        }
    }

    // A peer on the local network proves nothing about being reachable from outside, so it does
    // not set the gauge.
    if (!is_local(endp.address())) m_stats_counters.set_value(counters::has_incoming_connections, 1);

    // Which torrent the peer wants is unknown until it has sent its handshake, so the filter can
    // refuse it here just while non_filter_torrents is zero.
    if (m_stats_counters[counters::non_filter_torrents] == 0 && m_ip_filter
        && (m_ip_filter->access(endp.address()) & ip_filter::blocked))
    {
        session_log("<== INCOMING CONNECTION [ filtered blocked ip ]");
        return blocked(peer_blocked_alert::ip_filter);
    }

    // Such a plugin may want peers for torrents the session does not have, so its presence lifts
    // both the no torrents and the all paused rejections.
    bool const unknown_torrent_plugins = !m_ses_extensions_unknown_torrent.empty();
    if (m_torrents.empty() && !unknown_torrent_plugins)
    {
        session_log("<== INCOMING CONNECTION [ rejected, there are no torrents ]");
        return;
    }

    int const connections_limit = m_settings.get_int(settings_pack::connections_limit);
    int const slack = m_settings.get_int(settings_pack::connections_slack);
    // The limit is weighed by the factor for this peer's address and socket kind, in 64 bits so
    // that the product cannot overflow. With a setting of 200, a factor of 200 and a slack of 10,
    // the limit is 100: the peer is refused from 110 connections on, and from 100 to 109 it is let
    // in but marked below.
    std::int64_t const limit =
        std::int64_t{connections_limit} * 100 / connection_limit_factor(endp.address(), peer_class_kind(s));
    if (num_connections() >= limit + slack)
    {
        if (m_alerts.should_post<peer_disconnected_alert>())
            m_alerts.emplace_alert<peer_disconnected_alert>(
                torrent_alert_origin(), endp, sha1_hash(), operation_t::bittorrent, socket_type_idx(s),
                errors::make_error_code(errors::too_many_connections), close_reason_t::none);
        session_log("<== INCOMING CONNECTION [ connections limit exceeded, conns: %d, limit: %d, slack: %d ]",
                    num_connections(), connections_limit, slack);
        return;
    }

    if (!m_settings.get_bool(settings_pack::incoming_starts_queued_torrents) && !unknown_torrent_plugins
        && std::all_of(m_torrents.begin(), m_torrents.end(), [](auto const& t) { return t->is_paused(); }))
    {
        session_log("<== INCOMING CONNECTION [ rejected, no active torrents ]");
        return;
    }

    m_stats_counters.inc_stats_counter(counters::incoming_connections, 1);
    if (m_alerts.should_post<incoming_connection_alert>())
        m_alerts.emplace_alert<incoming_connection_alert>(socket_type_idx(s), endp);

    // The socket is moved away here, so whatever reads it, such as the alert above, has to come
    // earlier. The endpoint was fetched at the start for the same reason.
    auto c = std::make_shared<bt_peer_connection>(peer_connection_args{this,
                                                                       &m_settings,
                                                                       &m_stats_counters,
                                                                       &m_submitting_disk,
                                                                       &m_io_context,
                                                                       {},
                                                                       std::move(s),
                                                                       endp,
                                                                       nullptr,
                                                                       generate_peer_id(m_settings)});
    if (c->is_disconnecting()) return;
    // Counted before insert_peer adds this connection, so the number is that of the others. Peers
    // admitted on the slack alone get the mark.
    if (num_connections() >= limit) c->set_exceeded_limit();
    insert_peer(c);
    c->start();
}

} // namespace quillon::aux
