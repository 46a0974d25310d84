// The peers a tracker's reply names, on their way through the torrent's gate: compact addresses at
// once, host names and I2P names once they are looked up.
#include "quillon/aux/torrent.hpp"

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/i2p_connection.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/error_code.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/session_error_alerts.hpp"

namespace quillon::aux {

// Feeds the peers of a tracker's reply into the torrent's peer list, by a route that depends on
// how each is named. Compact addresses go straight to add_peer; host names pass through
// add_tracker_peer, whose lookup ends in on_tracker_peer_lookup, and in an I2P reply the names go
// to add_tracker_i2p_peer instead. The lookups hold only a weak pointer, so a result that comes
// after the torrent is gone is dropped. Peers from a lookup report their own state change, as the
// batch has long been accounted for by then.
void torrent::add_tracker_peers(tracker_request const& req, struct tracker_response const& resp,
                                protocol_version version)
{
    // Holds when peers are reached through a proxy that is to handle host names. Names are then
    // skipped rather than looked up here, while a literal IP address in the same list still
    // passes.
    bool const drop_names = settings().get_bool(settings_pack::proxy_hostnames) && m_ses.proxy().type != 0
                            && m_ses.proxy().proxy_peer_connections;
    for (peer_entry const& p : resp.peers)
    {
        // Ourselves, as the tracker lists every peer of the swarm.
        if (p.pid == m_peer_id) continue;
        // Tested before drop_names, so the proxy settings do not discard I2P names.
        if (req.i2p_conn != nullptr)
        {
            add_tracker_i2p_peer(*req.i2p_conn, p.hostname);
            continue;
        }
        if (drop_names && !is_ip_address(p.hostname)) continue;
        add_tracker_peer(p.hostname, p.port, version);
    }
    if (req.i2p_conn != nullptr)
        for (auto const& digest : resp.i2p_peers) add_i2p_peer(sha256_hash(digest), peer_info::tracker);

    peer_hints_t const hints = version == protocol_version::V2 ? peer_hints::v2 : peer_hints_t{};
    // Collected over both address lists, so that state_updated runs at most once per batch however
    // many peers are new.
    bool added = false;
    std::string listed;
    for (ipv4_peer_entry const& p : resp.peers4)
    {
        tcp_endpoint const ep(address_v4(p.ip), p.port);
        added |= add_peer(ep, peer_info::tracker, hints) != nullptr;
        if (should_log()) listed += ep.address().to_string() + ' ';
    }
    for (ipv6_peer_entry const& p : resp.peers6)
    {
        tcp_endpoint const ep(address_v6(p.ip), p.port);
        added |= add_peer(ep, peer_info::tracker, hints) != nullptr;
        if (should_log()) listed += ep.address().to_string() + ' ';
    }
    if (should_log() && (!resp.peers4.empty() || !resp.peers6.empty()))
        debug_log("tracker add_peer() [ %s] connect-candidates: %d", listed.c_str(),
                  m_peer_list ? m_peer_list->num_connect_candidates() : -1);
    if (added) state_updated();
    update_want_peers();
}

void torrent::add_tracker_i2p_peer(i2p_connection& i2p, std::string const& host)
{
    // A ".i2p" name is looked up; anything else is a destination already.
    if (host.ends_with(".i2p"))
    {
        i2p.async_name_lookup(host, [self = weak_from_this()](error_code const& ec, std::string_view destination) {
            if (auto t = self.lock()) t->on_i2p_resolve(ec, destination, peer_info::tracker);
        });
        return;
    }
    // Must come before m_peer_list is used, which can still be null up to here.
    need_peer_list();
    peer_list_state st = get_peer_list_state();
    if (m_peer_list->add_i2p_peer(host, peer_info::tracker, {}, &st) != nullptr) state_updated();
    // Has to follow the add, which is given st and can record in it the peers it erased.
    forget_erased_peers(st.erased);
}

void torrent::add_tracker_peer(std::string const& host, std::uint16_t port, protocol_version version)
{
    // The lookup yields addresses only, so the port and protocol version from the reply travel
    // along in the handler.
    m_ses.get_resolver().async_resolve(
        host, resolve_abortable,
        [self = weak_from_this(), port, version](error_code const& ec, std::vector<address> const& addresses) {
            if (auto t = self.lock()) t->on_tracker_peer_lookup(ec, addresses, port, version);
        });
}

void torrent::on_tracker_peer_lookup(error_code const& ec, std::vector<address> const& addresses, std::uint16_t port,
                                     protocol_version version)
try
{
    if (ec)
    {
        if (should_log()) debug_log("peer name lookup error: %s", ec.message().c_str());
        return;
    }
    // The torrent or the session may have begun to shut down while the lookup ran, and a lookup
    // without error can still bring no address.
    if (m_abort || addresses.empty() || m_ses.is_aborted()) return;

    // A name stands for one peer: its first address.
    tcp_endpoint const ep(addresses.front(), port);
    // The tracker named this peer itself, so the filter holds even where the torrent does not apply it.
    if (m_ip_filter && (m_ip_filter->access(ep.address()) & ip_filter::blocked))
    {
        if (should_log()) debug_log("blocked ip from tracker: %s", ep.address().to_string().c_str());
        if (alerts().should_post<peer_blocked_alert>())
            alerts().emplace_alert<peer_blocked_alert>(alert_origin(), ep, peer_blocked_alert::ip_filter);
        return;
    }

    // Same rule as for the compact peers: an announce made for V2 marks the peer as v2, any other
    // gives no hint.
    peer_hints_t const hints = version == protocol_version::V2 ? peer_hints::v2 : peer_hints_t{};
    if (add_peer(ep, peer_info::tracker, hints) != nullptr)
    {
        state_updated();
        if (should_log())
            debug_log("name-lookup add_peer() [ %s ] connect-candidates: %d", print_endpoint(ep).c_str(),
                      m_peer_list ? m_peer_list->num_connect_candidates() : -1);
    }
    update_want_peers();
}
catch (...)
{
    // The function-level try covers the whole body, so an exception ends here and does not unwind
    // into the resolver that made the call.
    handle_exception();
}

} // namespace quillon::aux
