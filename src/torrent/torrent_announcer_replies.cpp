// What trackers tell a torrent: replies with peers and counts, failures with their back-off,
// warnings and scrapes.
#include "quillon/aux/torrent_announcer.hpp"

#include <algorithm>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/ip_voter.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/error_code.hpp"
#include "quillon/tracker_alerts.hpp"

namespace quillon::aux {

// Matches each tracker answer to the announce slot its request came from and stores the result
// there. The four handlers call find_reply_target first and write slot state only if a slot was
// found; their reply, error and warning alerts do not depend on it. An announce reply clears the
// slot's failures and sets its next times, while an announce error records a failure and may move
// the tracker back; both then rearm the timer or announce again. Scrape counts from either kind of
// reply meet in update_scrape_state, which folds the slots into the torrent's totals and tells the
// host only when these change.
tcp_endpoint torrent_announcer::reply_target::local_endpoint() const
{
    return endpoint != nullptr ? endpoint->local_endpoint : tcp_endpoint();
}

// The parts are filled from coarse to fine: slot is set only if endpoint is, and endpoint only if
// tracker is. A non-null slot therefore lets the callers use the other two unchecked.
torrent_announcer::reply_target torrent_announcer::find_reply_target(tracker_request const& req)
{
    reply_target r;
    // Any hash other than the announced v1 hash counts as V2. The version is set before the
    // lookups, so alerts carry it even when the tracker is no longer listed, and it picks the slot
    // below: info_hashes[0] for v1, info_hashes[1] for v2.
    r.version = req.info_hash != m_host.announced_info_hashes().v1 ? protocol_version::V2 : protocol_version::V1;
    r.tracker = m_trackers.find(req.url);
    if (r.tracker == nullptr) return r;
    r.endpoint = r.tracker->find_endpoint(req.outgoing_socket);
    if (r.endpoint != nullptr) r.slot = &r.endpoint->info_hashes[r.version == protocol_version::V2 ? 1 : 0];
    return r;
}

// The slot is updated first and the next announce chosen after it, so that choice sees the new
// times and a slot no longer marked as updating. The peers are handed to the host after that.
void torrent_announcer::tracker_response(tracker_request const& req, address const& tracker_ip,
                                         std::vector<address> const& tracker_ips, struct tracker_response const& resp)
{
    // The reported address is passed on only when the tracker named one, the tracker's own address
    // is known as its source, and the request still has a socket whose local endpoint it can be
    // tied to.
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
        // A negative count means the tracker gave none, so the older value stays: complete 12 with
        // incomplete -1 changes scrape_complete alone.
        if (resp.incomplete >= 0) a.scrape_incomplete = resp.incomplete;
        if (resp.complete >= 0) a.scrape_complete = resp.complete;
        if (resp.downloaded >= 0) a.scrape_downloaded = resp.downloaded;
        // The event flags are set by the tracker's answer and not by sending, so a request that
        // fails never reaches these lines. "completed" is noted twice, for this slot and for the
        // torrent as a whole.
        if (req.event == event_t::started) a.start_sent = true;
        if (req.event == event_t::completed)
        {
            a.complete_sent = true;
            m_complete_sent = true;
        }
        target.tracker->verified = true;
        if (!restarted)
        {
            // A tracker's interval may be any 32-bit value: the far ones stop at the clock's end.
            a.next_announce = saturating_add(now, resp.interval);
            a.min_announce = saturating_add(now, resp.min_interval);
        }
        a.fails = 0;
        a.updating = false;
        a.last_error.clear();
        a.message = resp.warning_message;
        m_trackers.set_last_working(target.tracker);
        // An empty id leaves the stored one in place, and an id that has not changed posts no
        // alert.
        if (!resp.trackerid.empty() && resp.trackerid != target.tracker->trackerid)
        {
            target.tracker->trackerid = resp.trackerid;
            if (m_host.alerts().should_post<trackerid_alert>())
                m_host.alerts().emplace_alert<trackerid_alert>(m_host.alert_origin(), target.local_endpoint(),
                                                               target.version, req.url, resp.trackerid);
        }
        update_scrape_state();
    }
    if (restarted)
        announce_with_tracker(event_t::none, false);
    else
        update_tracker_timer(now);
    // Only a reply with both counts stands in for a scrape; one of them alone leaves the time of
    // the last scrape as it was.
    if (resp.complete >= 0 && resp.incomplete >= 0) m_last_scrape = now;

    if (m_host.should_log())
    {
        std::string resolved;
        for (address const& a : tracker_ips) resolved += a.to_string() + ", ";
        m_host.debug_log("TRACKER RESPONSE [ interval: %d | min-interval: %d | external ip: %s | resolved to: %s | we "
                         "connected to: %s ]",
                         resp.interval, resp.min_interval, resp.external_ip.to_string().c_str(), resolved.c_str(),
                         tracker_ip.to_string().c_str());
    }

    m_host.add_tracker_peers(req, resp, target.version);

    // A request that was triggered by hand gets its alert even when should_post says no. The peer
    // count is the sum of the four lists in the reply.
    if (m_host.alerts().should_post<tracker_reply_alert>() || req.triggered_manually)
        m_host.alerts().emplace_alert<tracker_reply_alert>(
            m_host.alert_origin(), target.local_endpoint(),
            int(resp.peers.size() + resp.peers4.size() + resp.peers6.size() + resp.i2p_peers.size()), target.version,
            req.url);
    m_host.connect_boost_candidates();
    m_host.state_updated();
}

// A failed scrape leaves the fail count alone and at most rules out further retries. A failed
// announce backs off its slot and may cost the tracker its place in the list. Both then go on to
// the choice of the next announce at the end.
void torrent_announcer::tracker_request_error(tracker_request const& req, error_code const& ec, operation_t op,
                                              std::string const& msg, int retry_interval)
{
    m_host.debug_log("*** tracker error: (%d) %s [%s] %s", ec.value(), ec.message().c_str(), operation_name(op),
                     msg.c_str());
    reply_target const target = find_reply_target(req);
    // HTTP 410 is "Gone": the server says the resource was removed for good, so the tracker is not
    // retried, whether a scrape or an announce got the answer.
    bool const gone = ec == error_code(410, http_category());

    if (req.flags & tracker_request::scrape)
    {
        if (gone && target.tracker != nullptr) tracker_list::never_retry(*target.tracker);
        if (m_host.alerts().should_post<scrape_failed_alert>() || req.triggered_manually)
            m_host.alerts().emplace_alert<scrape_failed_alert>(m_host.alert_origin(), target.local_endpoint(),
                                                               target.version, req.url, ec);
    }
    else
    {
        if (target.tracker != nullptr)
        {
            if (target.slot != nullptr)
            {
                announce_infohash& a = *target.slot;
                // The configured back-off and the retry interval from the reply both go in. This
                // comes before the log line, the alert and the any_working test below, which all
                // read the slot after the failure.
                a.failed(m_host.settings().get_int(settings_pack::tracker_backoff), seconds32(retry_interval));
                a.last_error = ec;
                a.message = msg;
                m_host.debug_log("*** increment tracker fail count [ep: %s url: %s %d]",
                                 print_endpoint(target.endpoint->local_endpoint).c_str(), req.url.c_str(),
                                 int(a.fails));
                // This address family would fail again on the next try, so the endpoint is
                // switched off. The tracker's other endpoints stay as they are.
                if (ec == std::errc::address_family_not_supported)
                {
                    target.endpoint->enabled = false;
                    m_host.debug_log("*** disabling endpoint [ep: %s url: %s ]",
                                     print_endpoint(target.endpoint->local_endpoint).c_str(), req.url.c_str());
                }
            }
            else if (req.outgoing_socket)
                m_host.debug_log("*** no matching endpoint for request [%s, %s]", req.url.c_str(),
                                 print_endpoint(req.outgoing_socket.get_local_endpoint()).c_str());
            if (gone) tracker_list::never_retry(*target.tracker);

            info_hash_t const& ih = m_host.announced_info_hashes();
            // Only slots of hashes the torrent has are weighed, so in a v1-only torrent an unused
            // v2 slot cannot pass for a working one. One working slot on any endpoint keeps the
            // tracker's place: with two endpoints, a failure on the first changes nothing while
            // the second still works.
            bool const any_working = std::ranges::any_of(target.tracker->endpoints, [&](announce_endpoint const& ep) {
                return (ih.has_v1() && ep.info_hashes[0].is_working())
                       || (ih.has_v2() && ep.info_hashes[1].is_working());
            });
            if (!any_working) m_trackers.deprioritize(*target.tracker);
        }
        // Without a slot there is no fail count to report, and the alert says 0.
        if (m_host.alerts().should_post<tracker_error_alert>() || req.triggered_manually)
            m_host.alerts().emplace_alert<tracker_error_alert>(m_host.alert_origin(), target.local_endpoint(),
                                                               target.slot != nullptr ? int(target.slot->fails) : 0,
                                                               target.version, req.url, op, ec, msg);
    }

    // An aborted, paused or checking torrent sends nothing new after an error, except that
    // "stopped" is still passed on. Otherwise the same event and priority are used again, so a
    // "started" that failed here is announced as "started" again.
    if ((m_host.is_aborted() || m_host.is_paused() || m_host.state() == torrent_status::checking_files)
        && req.event != event_t::stopped)
        update_tracker_timer(steady_clock_now());
    else
        announce_with_tracker(req.event, bool(req.flags & tracker_request::priority));
}

void torrent_announcer::tracker_scrape_response(tracker_request const& req, int complete, int incomplete,
                                                int downloaded)
{
    reply_target const target = find_reply_target(req);
    if (target.slot != nullptr)
    {
        // Negative counts are skipped as in tracker_response, but the alert below passes the
        // numbers on as they came, -1 included.
        if (incomplete >= 0) target.slot->scrape_incomplete = incomplete;
        if (complete >= 0) target.slot->scrape_complete = complete;
        if (downloaded >= 0) target.slot->scrape_downloaded = downloaded;
        update_scrape_state();
    }
    if (m_host.alerts().should_post<scrape_reply_alert>() || req.triggered_manually)
        m_host.alerts().emplace_alert<scrape_reply_alert>(m_host.alert_origin(), target.local_endpoint(), incomplete,
                                                          complete, req.url, target.version);
}

void torrent_announcer::tracker_warning(tracker_request const& req, std::string const& msg)
{
    reply_target const target = find_reply_target(req);
    // A warning is no failure: only the message changes, while the fail count and the last error
    // stay.
    if (target.slot != nullptr) target.slot->message = msg;
    if (m_host.alerts().should_post<tracker_warning_alert>())
        m_host.alerts().emplace_alert<tracker_warning_alert>(m_host.alert_origin(), target.local_endpoint(), req.url,
                                                             target.version, msg);
}

// Takes the highest count over all slots and not the sum, which would count a peer twice if it
// announces to two trackers: 10 seeds at one and 25 at another give 25. A count that no slot knows
// stays -1.
void torrent_announcer::update_scrape_state()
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
    if (complete == m_complete && incomplete == m_incomplete && downloaded == m_downloaded) return;
    m_complete = complete;
    m_incomplete = incomplete;
    m_downloaded = downloaded;
    m_host.scrape_counts_changed();
}

} // namespace quillon::aux
