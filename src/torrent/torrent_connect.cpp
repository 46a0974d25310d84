// The torrent's outgoing connections: the socket for a peer-list entry, the connection made on it,
// the session's one-at-a-time connection pass and the connect boost after new peers arrived.
#include <algorithm>

#include "quillon/address.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/external_ip.hpp"
#include "quillon/aux/generate_peer_id.hpp"
#include "quillon/aux/instantiate_socket.hpp"
#include "quillon/aux/peer_connection_args.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/hex.hpp"
#include "quillon/network_alerts.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

// Dials one peer-list entry. False covers refusals made before a socket exists as well as failures
// during setup, and the callers in this file answer it by raising the entry's fail count.
bool torrent::connect_to_peer(torrent_peer* entry)
{
    // WebRTC peers are reached through signalling.
    if (entry->is_rtc || m_abort) return false;
    // Stamped ahead of the refusals below, so an entry discarded for its transport or for a
    // missing SSL context also carries the time of this attempt.
    entry->last_connected = m_ses.session_time();
    tcp_endpoint const remote = entry->ip();

    utp_socket_manager* utp = nullptr;
    if (!entry->is_i2p)
    {
        bool const outgoing_tcp = settings().get_bool(settings_pack::enable_outgoing_tcp);
        // With both transports enabled, an entry that has neither uTP flag leaves utp null and is
        // dialled over TCP. With outgoing TCP off, the same entry gets a uTP attempt, since
        // nothing else is left to try.
        if (settings().get_bool(settings_pack::enable_outgoing_utp)
            && (!outgoing_tcp || entry->supports_utp || entry->utp_confirmed))
            utp = m_ssl_torrent ? m_ses.ssl_utp_socket_manager() : m_ses.utp_socket_manager();
        if (utp == nullptr && !outgoing_tcp)
        {
            debug_log("discarding peer \"%s\": TCP connections disabled [ supports-utp: %d ]",
                      entry->address_text().c_str(), int(entry->supports_utp));
            return false;
        }
    }
    else if (settings().get_str(settings_pack::i2p_hostname).empty())
    {
        if (alerts().should_post<i2p_alert>())
            alerts().emplace_alert<i2p_alert>(errors::make_error_code(errors::no_i2p_router));
        return false;
    }

    if (m_ssl_torrent && !m_ssl_ctx)
    {
        // The root certificate was bad: no peer could prove it belongs to the swarm.
        debug_log("discarding peer \"%s\": no SSL context", entry->address_text().c_str());
        return false;
    }

    proxy_settings proxy = m_ses.proxy();
    if (entry->is_i2p)
    {
        // Through the SAM bridge, which the I2P stream speaks to.
        proxy = proxy_settings();
        // An I2P peer replaces the session's proxy settings altogether; this type also has to make
        // instantiate_socket build the i2p_stream that std::get asks for below, because std::get
        // throws on any other alternative.
        proxy.type = settings_pack::i2p_proxy;
        proxy.hostname = settings().get_str(settings_pack::i2p_hostname);
        proxy.port = static_cast<std::uint16_t>(settings().get_int(settings_pack::i2p_port));
    }
    // I2P connections go without TLS even in an SSL torrent. The context handed to the socket and
    // the SNI name both follow this one flag, so they cannot disagree.
    bool const tls = m_ssl_torrent && !entry->is_i2p;
    polymorphic_socket s =
        instantiate_socket(m_ses.get_context(), proxy, tls ? m_ssl_ctx.get() : nullptr, utp, !entry->is_i2p, false);
    if (entry->is_i2p)
    {
        auto& stream = std::get<i2p_stream>(s.stream());
        stream.set_command(i2p_stream::command::connect);
        stream.set_destination(std::string(entry->dest()));
        stream.set_session_id(m_ses.i2p_session());
        stream.set_local_i2p_endpoint(m_ses.local_i2p_endpoint());
    }
    // The peer finds its torrent by this name: the info-hash the entry speaks, in 40 hex digits.
    if (tls)
    {
        sha1_hash const name = m_info_hash.get(entry->pex_flag_0x80 ? protocol_version::V2 : protocol_version::V1);
        set_sni_hostname(s, to_hex({name.data(), name.size()}));
    }
    // The right-hand test is read after setup has run, so a connection that was already detached
    // from its entry by then is reported as a failed dial.
    return create_peer_connection(entry, std::move(s), remote) && entry->connection != nullptr;
}

// Registers the connection with the torrent, session and peer list before starting it. Starting
// can end in a disconnect at once, and remove_peer then needs the id, the list entry and the
// counts in place to undo them.
bool torrent::create_peer_connection(torrent_peer* entry, polymorphic_socket&& s, tcp_endpoint const& remote)
{
    // Each connection gets its own call to generate_peer_id. The id stays in m_our_peer_ids until
    // remove_peer erases it through the connection's our_pid().
    sha1_hash const our_id = generate_peer_id(settings());
    std::shared_ptr<peer_connection_interface> const c =
        m_ses.make_bt_peer_connection(connection_args(std::move(s), remote, entry, our_id));
    try
    {
        attach_connection(c, *entry);
        m_our_peer_ids.insert(our_id);
        need_peer_list();
        m_peer_list->set_connection(entry, c.get());
        update_want_peers();
        update_want_tick();
        c->start();
        // A failure inside start() shows up as a disconnecting connection, not as an exception, so
        // it has to be asked for here.
        if (c->is_disconnecting()) return false;
        if (m_share_mode) rebalance_share_mode();
        return true;
    }
    catch (std::exception const&)
    {
        // An exception from the registration steps or from start() becomes a disconnect and a
        // false result, which the callers treat like any other failed dial.
        c->disconnect(error_code(), operation_t::bittorrent, disconnect_severity::failure);
        return false;
    }
}

// Makes a single attempt for the session's connection pass. True means a connection was started;
// finding no candidate and failing to dial both give false but go to different counters, and a
// failed dial also raises the entry's fail count.
bool torrent::connect_one_peer()
{
    peer_list_state st = get_peer_list_state();
    need_peer_list();
    torrent_peer* const entry = m_peer_list->connect_one_peer(m_ses.session_time(), &st);
    // The search may drop entries from the peer list, so the torrent lets go of them before it
    // dials.
    forget_erased_peers(st.erased);
    counters& stats = m_ses.stats_counters();
    stats.inc_stats_counter(counters::connection_attempt_loops, st.search_steps);
    bool started = false;
    if (entry == nullptr)
        stats.inc_stats_counter(counters::no_peer_connection_attempts, 1);
    else if (connect_to_peer(entry))
        started = true;
    else
    {
        stats.inc_stats_counter(counters::missed_connection_attempts, 1);
        m_peer_list->inc_failcount(entry);
    }
    update_want_peers();
    return started;
}

void torrent::connect_named_peer(tcp_endpoint const& ep, peer_source_flags_t source, peer_hints_t hints)
{
    torrent_peer* const entry = add_peer(ep, source, hints, true);
    if (entry == nullptr) return;
    // Ahead of every candidate the list holds, which may all be dead addresses.
    if (entry->connection == nullptr && want_peers()
        && m_ses.num_connections() < settings().get_int(settings_pack::connections_limit)
        && m_peer_list->is_connect_candidate(*entry))
    {
        if (!connect_to_peer(entry)) m_peer_list->inc_failcount(entry);
        update_want_peers();
        return;
    }
    // Otherwise like a peer from any other source: dialled at once while the connect boost lasts.
    connect_boost_candidates();
}

void torrent::connect_boost_candidates()
{
    if (m_connect_boost_counter == 0) return;
    // The boost cannot push the session past its connection limit. With 30 boosts left, a limit of
    // 200 and 190 connections, n is 10; with 205 connections it is -5 and nothing is dialled.
    int n = std::min(m_connect_boost_counter,
                     settings().get_int(settings_pack::connections_limit) - m_ses.num_connections());
    if (n <= 0 || !m_peer_list) return;

    while (want_peers() && n > 0)
    {
        // Both counts drop before the search, so a round that finds no candidate or fails to dial
        // still uses up boost and the loop is sure to end.
        --n;
        --m_connect_boost_counter;
        peer_list_state st = get_peer_list_state();
        torrent_peer* const entry = m_peer_list->connect_one_peer(m_ses.session_time(), &st);
        forget_erased_peers(st.erased);
        m_ses.stats_counters().inc_stats_counter(counters::connection_attempt_loops, st.search_steps);
        if (entry != nullptr)
        {
            if (should_log())
            {
                external_ip const ext = m_ses.external_address();
                debug_log(" *** FOUND CONNECTION CANDIDATE [ ip: %s rank: %u external: %s t: %d ]",
                          print_endpoint(entry->ip()).c_str(), entry->rank(ext, m_ses.listen_port()),
                          print_address(ext.external_address(entry->address())).c_str(),
                          int(m_ses.session_time()) - int(entry->last_connected));
            }
            if (connect_to_peer(entry))
                m_ses.inc_boost_connections();
            else
                m_peer_list->inc_failcount(entry);
        }
        // want_peers() is the loop's condition, so it is brought up to date after each attempt.
        update_want_peers();
    }
    // Whatever the boost could not satisfy is left to the session's regular pass. The weak pointer
    // does not keep the torrent alive while it waits there.
    if (want_peers()) m_ses.prioritize_connections(weak_from_this());
}

peer_connection_args torrent::connection_args(polymorphic_socket&& s, tcp_endpoint const& remote, torrent_peer* peer,
                                              sha1_hash const& our_id)
{
    // These values are matched to the fields of peer_connection_args by position, so the order
    // here must follow that type's declaration.
    return {&m_ses,
            &settings(),
            &m_ses.stats_counters(),
            &m_ses.disk_thread(),
            &m_ses.get_context(),
            weak_from_this(),
            std::move(s),
            remote,
            peer,
            our_id};
}

void torrent::attach_connection(std::shared_ptr<peer_connection_interface> const& c, torrent_peer& peer)
{
    // Widening before the multiplication matters: 5,000,000 KiB is 5,120,000,000 bytes, more than
    // 32 bits hold. The fields are emptied once handed over because remove_peer adds to them when
    // the connection closes.
    c->add_stat(std::int64_t(peer.prev_download_kib) * 1024, std::int64_t(peer.prev_upload_kib) * 1024);
    peer.prev_download_kib = 0;
    peer.prev_upload_kib = 0;
    add_peer_extensions(*c);
    // Allocates while the caller's catch can still deal with a throw, leaving a free slot for the
    // push_back in remove_peer.
    m_peers_to_disconnect.reserve(m_peers_to_disconnect.size() + 1);
    // m_connections is kept sorted by pointer value; the binary search in remove_connection
    // depends on it.
    m_connections.insert(std::lower_bound(m_connections.begin(), m_connections.end(), c.get()), c.get());
    m_ses.insert_peer(c);
    if (peer.seed) ++m_num_seeds;
}

} // namespace quillon::aux
