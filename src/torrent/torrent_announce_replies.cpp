// What trackers tell a torrent: replies with peers and counts, failures with their back-off,
// warnings and scrapes.
#include "quillon/aux/torrent.hpp"

#include <algorithm>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/i2p_connection.hpp"
#include "quillon/aux/ip_voter.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/resolver_interface.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/error_code.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/tracker_alerts.hpp"

namespace quillon::aux {

// Falls back to a default tcp_endpoint when no endpoint matched, so alerts can be posted for a
// reply whose listen socket has no entry without each caller testing for null.
tcp_endpoint torrent::reply_target::local_endpoint() const
{
    return endpoint != nullptr ? endpoint->local_endpoint : tcp_endpoint();
}

// Maps a reply back to the state it belongs to, by URL, then listen socket, then info-hash. The
// lookup is done afresh for each reply because the tracker list can be edited while a request is
// under way. Tracker, endpoint and slot may each be left null, in that order of nesting, while
// version is set in every case. A non-null slot implies a non-null tracker and endpoint, which
// callers rely on.
torrent::reply_target torrent::find_reply_target(tracker_request const& req)
{
    reply_target r;
    // Any hash other than the v1 hash counts as v2, which picks index 1 of info_hashes below; v1
    // picks index 0.
    r.version = req.info_hash != m_info_hash.v1 ? protocol_version::V2 : protocol_version::V1;
    r.tracker = m_trackers.find(req.url);
    if (r.tracker == nullptr) return r;
    r.endpoint = r.tracker->find_endpoint(req.outgoing_socket);
    if (r.endpoint != nullptr) r.slot = &r.endpoint->info_hashes[r.version == protocol_version::V2 ? 1 : 0];
    return r;
}

// Slot state is brought up to date first, then the next announce is arranged, and only then are
// the peers added. A reply without a matching slot changes no tracker state, but its peers are
// still used.
void torrent::tracker_response(tracker_request const& req, address const& tracker_ip,
                               std::vector<address> const& tracker_ips, struct tracker_response const& resp)
{
    // The vote on our external address needs both the claimed address and the tracker that claimed
    // it, and it is recorded for the local endpoint the request left from. If one of the three is
    // missing, no vote is cast.
    if (!resp.external_ip.is_unspecified() && !tracker_ip.is_unspecified() && req.outgoing_socket)
        m_ses.set_external_address(req.outgoing_socket.get_local_endpoint(), resp.external_ip, ip_source::tracker,
                                   tracker_ip);

    time_point32 const now = steady_clock_now();
    reply_target const target = find_reply_target(req);
    // Resumed before the tracker answered an earlier pause's "stopped": the new "started" waited for
    // this slot, and the old reply's intervals are not for it.
    bool const restarted = req.event == event_t::stopped && m_announcing;
    if (target.slot != nullptr)
    {
        announce_infohash& a = *target.slot;
        // A negative count means the tracker did not give that number, so the value from an
        // earlier reply stays. With a stored count of 12 and a reply of -1, the slot keeps 12.
        if (resp.incomplete >= 0) a.scrape_incomplete = resp.incomplete;
        if (resp.complete >= 0) a.scrape_complete = resp.complete;
        if (resp.downloaded >= 0) a.scrape_downloaded = resp.downloaded;
        // Set on the reply and not on sending, so a "started" that failed is sent again by the
        // next announce.
        if (req.event == event_t::started) a.start_sent = true;
        if (req.event == event_t::completed)
        {
            a.complete_sent = true;
            m_complete_sent = true;
        }
        target.tracker->verified = true;
        if (!restarted)
        {
            // Both times count from the reply. With now at 1000, an interval of 1800 and a min
            // interval of 60, the slot gets 2800 and 1060, and update_tracker_timer takes the
            // later one, 2800.
            a.next_announce = now + seconds32(resp.interval);
            a.min_announce = now + seconds32(resp.min_interval);
        }
        a.fails = 0;
        a.updating = false;
        a.last_error.clear();
        a.message = resp.warning_message;
        m_trackers.set_last_working(target.tracker);
        // An empty id leaves the stored one in place, and an unchanged one posts no alert. The
        // stored id goes out with later requests to this tracker.
        if (!resp.trackerid.empty() && resp.trackerid != target.tracker->trackerid)
        {
            target.tracker->trackerid = resp.trackerid;
            if (alerts().should_post<trackerid_alert>())
                alerts().emplace_alert<trackerid_alert>(alert_origin(), target.local_endpoint(), target.version,
                                                        req.url, resp.trackerid);
        }
        update_scrape_state();
    }
    // Passing none is enough here: send_tracker_request turns it into "started" for a slot whose
    // start_sent is still false. That pass also sets the timer itself, so only the other branch
    // has to.
    if (restarted)
        announce_with_tracker(event_t::none, false);
    else
        update_tracker_timer(now);
    // An announce reply with both counts is as good as a scrape, so it moves the scrape time too;
    // one count alone does not.
    if (resp.complete >= 0 && resp.incomplete >= 0) m_last_scrape = now;

    if (should_log())
    {
        std::string resolved;
        for (address const& a : tracker_ips) resolved += a.to_string() + ", ";
        debug_log("TRACKER RESPONSE [ interval: %d | min-interval: %d | external ip: %s | resolved to: %s | we "
                  "connected to: %s ]",
                  resp.interval, resp.min_interval, resp.external_ip.to_string().c_str(), resolved.c_str(),
                  tracker_ip.to_string().c_str());
    }

    bool const v2 = target.version == protocol_version::V2;
    // True when peer connections go through a proxy that is to resolve host names. Looking the
    // names up here would go against that setting, so the loop below then takes literal IP
    // addresses only.
    bool const drop_names = settings().get_bool(settings_pack::proxy_hostnames) && m_ses.proxy().type != 0
                            && m_ses.proxy().proxy_peer_connections;
    for (peer_entry const& p : resp.peers)
    {
        // Ourselves, as the tracker lists every peer of the swarm.
        if (p.pid == m_peer_id) continue;
        if (req.i2p_conn != nullptr)
        {
            add_tracker_i2p_peer(*req.i2p_conn, p.hostname);
            continue;
        }
        if (drop_names && !is_ip_address(p.hostname)) continue;
        add_tracker_peer(p.hostname, p.port, target.version);
    }
    // Compact I2P peers come as bare digests with no name to look up, so they are added directly,
    // and only when the request went over I2P.
    if (req.i2p_conn != nullptr)
        for (auto const& digest : resp.i2p_peers) add_i2p_peer(sha256_hash(digest), peer_info::tracker);

    peer_hints_t const hints = v2 ? peer_hints::v2 : peer_hints_t{};
    bool added = false;
    std::string listed;
    for (ipv4_peer_entry const& p : resp.peers4)
    {
        tcp_endpoint const ep(address_v4(p.ip), p.port);
        // The |= operator does not short-circuit, so add_peer still runs for each peer after one
        // has been added.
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

    if (alerts().should_post<tracker_reply_alert>() || req.triggered_manually)
        alerts().emplace_alert<tracker_reply_alert>(
            alert_origin(), target.local_endpoint(),
            int(resp.peers.size() + resp.peers4.size() + resp.peers6.size() + resp.i2p_peers.size()), target.version,
            req.url);
    connect_boost_candidates();
    state_updated();
}

// Two routes into the peer list: a name goes through an asynchronous lookup that ends in
// on_i2p_resolve, and a full destination is added at once. The lookup holds only a weak pointer,
// so it does not keep the torrent alive.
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
    need_peer_list();
    peer_list_state st = get_peer_list_state();
    if (m_peer_list->add_i2p_peer(host, peer_info::tracker, {}, &st) != nullptr) state_updated();
    // Adding a peer can drop others from the list; those are collected in st.erased and have to be
    // let go of after the call.
    forget_erased_peers(st.erased);
}

// The reply is gone by the time the lookup ends, so port and version travel in the callback. If
// the torrent has been destroyed by then, the result is dropped.
void torrent::add_tracker_peer(std::string const& host, std::uint16_t port, protocol_version version)
{
    m_ses.get_resolver().async_resolve(
        host, resolve_abortable,
        [self = weak_from_this(), port, version](error_code const& ec, std::vector<address> const& addresses) {
            if (auto t = self.lock()) t->on_tracker_peer_lookup(ec, addresses, port, version);
        });
}

// Runs from the resolver's callback, so the function-level try hands whatever is thrown in the
// body to handle_exception instead of letting it escape into the resolver.
void torrent::on_tracker_peer_lookup(error_code const& ec, std::vector<address> const& addresses, std::uint16_t port,
                                     protocol_version version)
try
{
    if (ec)
    {
        if (should_log()) debug_log("peer name lookup error: %s", ec.message().c_str());
        return;
    }
    // The torrent or session may have been aborted while the lookup ran, and a lookup can succeed
    // with no addresses; front() below needs at least one.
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
    handle_exception();
}

// Handles failed announces and failed scrapes. A scrape failure does not count against the slot,
// while an announce failure adds back-off and may move the tracker down the list. Both then reach
// the end, where the next step is chosen.
void torrent::tracker_request_error(tracker_request const& req, error_code const& ec, operation_t op,
                                    std::string const& msg, int retry_interval)
{
    debug_log("*** tracker error: (%d) %s [%s] %s", ec.value(), ec.message().c_str(), operation_name(op), msg.c_str());
    reply_target const target = find_reply_target(req);
    // HTTP 410 says the resource is gone for good, so the tracker is not tried again, whether an
    // announce or a scrape met it.
    bool const gone = ec == error_code(410, http_category());

    if (req.flags & tracker_request::scrape)
    {
        if (gone && target.tracker != nullptr) tracker_list::never_retry(*target.tracker);
        if (alerts().should_post<scrape_failed_alert>() || req.triggered_manually)
            alerts().emplace_alert<scrape_failed_alert>(alert_origin(), target.local_endpoint(), target.version,
                                                        req.url, ec);
    }
    else
    {
        if (target.tracker != nullptr)
        {
            if (target.slot != nullptr)
            {
                announce_infohash& a = *target.slot;
                // The slot's back-off is worked out from the configured setting and the retry
                // interval the tracker asked for. It has to come before the pass at the end, which
                // decides from this state whether the slot may announce.
                a.failed(settings().get_int(settings_pack::tracker_backoff), seconds32(retry_interval));
                a.last_error = ec;
                a.message = msg;
                debug_log("*** increment tracker fail count [ep: %s url: %s %d]",
                          print_endpoint(target.endpoint->local_endpoint).c_str(), req.url.c_str(), int(a.fails));
                if (ec == std::errc::address_family_not_supported)
                {
                    // This listen socket cannot reach the tracker's address family, so retrying is
                    // pointless. Announce passes and scrapes skip a disabled endpoint; the
                    // tracker's other endpoints go on.
                    target.endpoint->enabled = false;
                    debug_log("*** disabling endpoint [ep: %s url: %s ]",
                              print_endpoint(target.endpoint->local_endpoint).c_str(), req.url.c_str());
                }
            }
            else if (req.outgoing_socket)
                debug_log("*** no matching endpoint for request [%s, %s]", req.url.c_str(),
                          print_endpoint(req.outgoing_socket.get_local_endpoint()).c_str());
            if (gone) tracker_list::never_retry(*target.tracker);

            info_hash_t const& ih = m_info_hash;
            // Only slots of versions the torrent has are asked, as the others are not announced.
            // One working slot is enough to keep the tracker's place, so a failure on IPv6 alone
            // does not push down a tracker that still works over IPv4.
            bool const any_working = std::ranges::any_of(target.tracker->endpoints, [&](announce_endpoint const& ep) {
                return (ih.has_v1() && ep.info_hashes[0].is_working())
                       || (ih.has_v2() && ep.info_hashes[1].is_working());
            });
            if (!any_working) m_trackers.deprioritize(*target.tracker);
        }
        if (alerts().should_post<tracker_error_alert>() || req.triggered_manually)
            alerts().emplace_alert<tracker_error_alert>(alert_origin(), target.local_endpoint(),
                                                        target.slot != nullptr ? int(target.slot->fails) : 0,
                                                        target.version, req.url, op, ec, msg);
    }

    // Normally the same event is announced again at once, so another tracker can take over from
    // the one that failed. While aborted, paused or checking files only the timer is updated,
    // except for "stopped", which is sent in just those states.
    if ((m_abort || is_paused() || m_state == torrent_status::checking_files) && req.event != event_t::stopped)
        update_tracker_timer(steady_clock_now());
    else
        announce_with_tracker(req.event, bool(req.flags & tracker_request::priority));
}

// The slot keeps its old value for a negative count, while the alert carries the numbers just as
// the tracker gave them.
void torrent::tracker_scrape_response(tracker_request const& req, int complete, int incomplete, int downloaded,
                                      int /* downloaders */)
{
    reply_target const target = find_reply_target(req);
    if (target.slot != nullptr)
    {
        if (incomplete >= 0) target.slot->scrape_incomplete = incomplete;
        if (complete >= 0) target.slot->scrape_complete = complete;
        if (downloaded >= 0) target.slot->scrape_downloaded = downloaded;
        update_scrape_state();
    }
    if (alerts().should_post<scrape_reply_alert>() || req.triggered_manually)
        alerts().emplace_alert<scrape_reply_alert>(alert_origin(), target.local_endpoint(), incomplete, complete,
                                                   req.url, target.version);
}

// A warning is not a failure: the message is kept for display, but fail count and announce times
// stay as they are.
void torrent::tracker_warning(tracker_request const& req, std::string const& msg)
{
    reply_target const target = find_reply_target(req);
    if (target.slot != nullptr) target.slot->message = msg;
    if (alerts().should_post<tracker_warning_alert>())
        alerts().emplace_alert<tracker_warning_alert>(alert_origin(), target.local_endpoint(), req.url, target.version,
                                                      msg);
}

// Takes the highest count over the trackers' slots and not the sum, since the same peers announce
// to several trackers. Seed counts of 5, -1 and 8 give 8. If no slot has a number, the result
// stays -1, meaning unknown.
void torrent::update_scrape_state()
{
    int complete = -1;
    int incomplete = -1;
    int downloaded = -1;
    m_trackers.for_each([&](tracker_entry const& t) {
        for (announce_endpoint const& ep : t.endpoints)
            for (announce_infohash const& a : ep.info_hashes)
            {
                complete = std::max(complete, a.scrape_complete);
                incomplete = std::max(incomplete, a.scrape_incomplete);
                downloaded = std::max(downloaded, a.scrape_downloaded);
            }
    });
    // Replies often repeat the same numbers; leaving here avoids marking the resume data as
    // changed for nothing.
    if (complete == m_complete && incomplete == m_incomplete && downloaded == m_downloaded) return;
    state_updated();
    m_complete = complete;
    m_incomplete = incomplete;
    m_downloaded = downloaded;
    update_auto_sequential();
    set_need_save_resume(resume_counters_changed);
}

} // namespace quillon::aux
