// Announcing to trackers: which trackers, listen sockets and info-hash versions get a request, with
// which event; the tracker timer; forced announces and scrapes; the list the host edits.
#include "quillon/aux/torrent_announcer.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/hasher.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/tracker_alerts.hpp"

namespace quillon::aux {

namespace {

// Larger than any real tier, so "t.tier > sv.tier" is false until a tier has been recorded and the
// first tracker is not skipped.
constexpr int no_tier = std::numeric_limits<int>::max();
// Starting value for a search for the earliest time; if it is still there at the end, no slot had
// a time to offer.
constexpr time_point32 never = time_point32::max();

// One listen socket's progress through the tiers during one announce pass or schedule.
struct socket_announce_state
{
    explicit socket_announce_state(std::uint32_t s) : serial(s) {}

    // Progress is kept per protocol version because v1 and v2 of a hybrid torrent are announced
    // separately: one may have its tracker while the other still looks for one.
    struct version_state
    {
        // The announce pass moves this only at a working slot, the timer pass at each slot it
        // considers.
        int tier = no_tier;
        // A working tracker was announced to (or counted) in `tier`.
        bool found = false;
        // Once set, the walk passes over this version for the socket at all later trackers.
        bool done = false;
    };
    std::uint32_t serial;
    std::array<version_state, 2> versions;
};

// The reference points into the vector and is good only until the next call, which may grow it.
socket_announce_state& find_or_add(std::vector<socket_announce_state>& states, std::uint32_t serial)
{
    auto const it = std::ranges::find(states, serial, &socket_announce_state::serial);
    return it != states.end() ? *it : states.emplace_back(serial);
}

// A version the torrent lacks counts as done. For an empty vector the answer is true, so callers
// must check for that first.
bool all_done(std::vector<socket_announce_state> const& states, std::array<bool, 2> const& versions)
{
    return std::ranges::all_of(states, [&](socket_announce_state const& s) {
        return (!versions[0] || s.versions[0].done) && (!versions[1] || s.versions[1].done);
    });
}

// Used for the log line only; events other than these two print as an empty string.
char const* event_label(event_t e)
{
    return e == event_t::stopped ? "stopped" : e == event_t::started ? "started" : "";
}

bool is_websocket_url(std::string_view url)
{
    auto const colon = url.find(':');
    std::string_view const scheme = url.substr(0, colon == std::string_view::npos ? 0 : colon);
    return scheme == "ws" || scheme == "wss";
}

std::array<bool, 2> torrent_versions(info_hash_t const& ih) { return {ih.has_v1(), ih.has_v2()}; }

// An I2P torrent talks only to I2P trackers unless mixing is allowed.
bool left_out(tracker_entry const& t, bool i2p_torrent, bool allow_mixed)
{
    return i2p_torrent && !t.i2p && !allow_mixed;
}

// Takes the request by value, so one prepared request can serve a whole pass while each tracker
// gets its own copy. A tracker's own id wins over the torrent's.
tracker_request addressed_to(tracker_request r, tracker_entry const& t, std::string const& torrent_trackerid)
{
    r.trackerid = t.trackerid.empty() ? torrent_trackerid : t.trackerid;
    r.url = t.url;
    if (t.i2p) r.flags |= tracker_request::i2p;
    return r;
}

// The walk announcing and scheduling share: trackers in tier order, then each enabled endpoint's slot
// for each protocol the torrent has, with its listen socket's progress through the tiers. Slots of a
// socket that is done are skipped; the walk ends once every socket is done. `reach` sees each tracker
// the walk gets to; `visit` returns false to leave the endpoint's remaining versions.
template <typename Reach, typename Visit>
void walk_announce_slots(tracker_list& trackers, std::array<bool, 2> const& versions, bool i2p_torrent,
                         bool allow_mixed, Reach reach, Visit visit)
{
    std::vector<socket_announce_state> states;
    for (int i = 0; i < int(trackers.size()); ++i)
    {
        tracker_entry& t = trackers.nth(i);
        // Comes before the endpoints are read, because the announce pass uses it to bring that
        // very list up to date.
        reach(t);
        if (left_out(t, i2p_torrent, allow_mixed)) continue;
        for (announce_endpoint& ep : t.endpoints)
        {
            // Registered before the enabled check, so a socket disabled at this tracker still
            // counts as not done and the walk goes on to trackers where it may be enabled.
            socket_announce_state& s = find_or_add(states, ep.serial);
            if (!ep.enabled) continue;
            for (int v = 0; v < 2; ++v)
            {
                auto& sv = s.versions[std::size_t(v)];
                if (!versions[std::size_t(v)] || sv.done) continue;
                if (!visit(i, t, ep, v, sv)) break;
            }
        }
        // Without the empty check, a first tracker with no endpoints would end the walk before any
        // other tracker was seen.
        if (!states.empty() && all_done(states, versions)) break;
    }
}

} // namespace

torrent_announcer::torrent_announcer(session_interface& ses, torrent_announcer_host& host, std::string trackerid)
    : m_ses(ses), m_host(host), m_tracker_timer(ses.get_context()), m_trackerid(std::move(trackerid))
{}

// Sets both the flag that new endpoints copy in refresh_endpoint_list and the slots that exist
// already, so neither kind announces "completed" again.
void torrent_announcer::mark_complete_sent()
{
    m_complete_sent = true;
    m_trackers.mark_complete_sent();
}

// Computed on first use and then kept. An optional marks the unset state, so a hash that happens
// to give 0 is still a valid key.
std::uint32_t torrent_announcer::tracker_key() const
{
    if (!m_tracker_key)
    {
        // Identifies the torrent within the running session; trackers see the same key until it goes.
        // The host's most derived object is the torrent itself. Each value is hashed on its own, so
        // no padding byte goes in.
        void const* const self = dynamic_cast<void const*>(&m_host);
        std::int32_t const storage = static_cast<std::int32_t>(m_host.storage());
        void const* const session = &m_ses;
        sha1_hash const h = hasher()
                                .update(reinterpret_cast<char const*>(&self), sizeof(self))
                                .update(reinterpret_cast<char const*>(&storage), sizeof(storage))
                                .update(reinterpret_cast<char const*>(&session), sizeof(session))
                                .final();
        // The first four hash bytes, highest first: 12 34 56 78 in hex gives 0x12345678. The cast
        // through uint8_t keeps a byte of 0x80 or more from spreading its sign into the higher
        // bits.
        m_tracker_key = std::uint32_t(std::uint8_t(h[0])) << 24 | std::uint32_t(std::uint8_t(h[1])) << 16
                        | std::uint32_t(std::uint8_t(h[2])) << 8 | std::uint32_t(std::uint8_t(h[3]));
    }
    return *m_tracker_key;
}

// Fills in what is the same for all trackers of a pass. URL, tracker id, socket, info-hash and key
// are added later, by addressed_to and send_tracker_request.
tracker_request torrent_announcer::build_tracker_request(event_t e) const
{
    tracker_request req = m_host.new_tracker_request();
    req.pid = m_host.peer_id();
    m_host.add_announce_counts(req);
    req.ssl_ctx = m_host.announce_tls_context();
    req.downloaded = std::max<std::int64_t>(req.downloaded, 0);
    req.event = e;

    // Only a private torrent outside anonymous mode tells the tracker its own addresses.
    // Unspecified, loopback and local ones are left out, since peers elsewhere could not connect
    // to them, and so are sockets whose SSL mode differs from the torrent's.
    if (!m_host.settings().get_bool(settings_pack::anonymous_mode) && req.private_torrent)
    {
        m_ses.for_each_listen_socket([&](listen_socket_handle const& s) {
            listen_socket_t const* ls = s.get();
            if (ls == nullptr || (ls->ssl == transport::ssl) != m_host.is_ssl_torrent()) return;
            address const a = ls->local_endpoint.address();
            if (a.is_unspecified() || a.is_loopback() || is_local(a)) return;
            if (a.is_v4())
                req.ipv4.push_back(a.to_v4());
            else
                req.ipv6.push_back(a.to_v6());
        });
    }
    // A torrent that is stopping has no use for new peers.
    req.num_want = e == event_t::stopped ? 0 : m_host.settings().get_int(settings_pack::num_want);
    return req;
}

// Matches the tracker's endpoints to the current listen sockets. An endpoint whose socket still
// exists keeps its state, such as fail counts and announce times; new sockets get a fresh endpoint
// and vanished ones are removed. References to endpoints do not survive this call.
void torrent_announcer::refresh_endpoint_list(tracker_entry& t)
{
    if (t.i2p)
    {
        // An I2P tracker is not tied to a listen socket, so it has exactly one endpoint with an
        // empty handle. The resize cuts extra entries and leaves the state of the first alone.
        if (t.endpoints.empty())
            t.endpoints.emplace_back(listen_socket_handle());
        else
            t.endpoints.resize(1, announce_endpoint(listen_socket_handle()));
        return;
    }
    auto const version = static_cast<std::uint32_t>(m_ses.listen_socket_version());
    // The version number stands for the set of listen sockets; if it has not moved, there is
    // nothing to match. An empty list is tried again regardless.
    if (t.listen_socket_version == version && !t.endpoints.empty()) return;
    std::size_t kept = 0;
    m_ses.for_each_listen_socket([&](listen_socket_handle const& s) {
        listen_socket_t const* ls = s.get();
        if (ls == nullptr || (ls->ssl == transport::ssl) != m_host.is_ssl_torrent()) return;
        // Entries before kept are already matched, so the search starts behind them. With
        // endpoints A, B, C and sockets B, D, the list goes to B, A, C, then to B, D, A, C, and
        // the erase below removes A and C.
        auto const it = std::find_if(t.endpoints.begin() + std::ptrdiff_t(kept), t.endpoints.end(),
                                     [&](announce_endpoint const& ep) { return ep.serial == s.serial(); });
        if (it == t.endpoints.end())
        {
            announce_endpoint& ep = t.endpoints.emplace_back(s);
            // A socket that appears after the torrent reported its completion must not report it a
            // second time.
            for (auto& slot : ep.info_hashes) slot.complete_sent = m_complete_sent;
            // The new entry is at the back; the rotation moves it to position kept and shifts the
            // unmatched ones behind it without changing their order.
            std::rotate(t.endpoints.begin() + std::ptrdiff_t(kept), t.endpoints.end() - 1, t.endpoints.end());
        }
        else
            std::rotate(t.endpoints.begin() + std::ptrdiff_t(kept), it, it + 1);
        ++kept;
    });
    // A WebSocket tracker keeps just the first matching endpoint, so it is announced to once and
    // not once per listen socket.
    if (is_websocket_url(t.url)) kept = std::min<std::size_t>(kept, 1);
    t.endpoints.erase(t.endpoints.begin() + std::ptrdiff_t(kept), t.endpoints.end());
    t.listen_socket_version = version;
}

// Returns true only on the change from idle to announcing. The slots are reset then, so that the
// new run starts from clean state. No request is sent here.
bool torrent_announcer::begin_announcing()
{
    if (m_announcing) return false;
    m_announcing = true;
    m_trackers.reset_all();
    return true;
}

// The flag is cleared before the announce, so the update_tracker_timer call at the end of that
// pass returns early and does not start the timer again.
void torrent_announcer::stop_announcing()
{
    if (!m_announcing) return;
    m_tracker_timer.cancel();
    m_announcing = false;
    // Makes the slots due now; otherwise one in the middle of its interval could not send
    // "stopped" until the interval was over.
    m_trackers.set_announce_times(steady_clock_now());
    announce_with_tracker(event_t::stopped);
}

// Slots that have not reported completion are made due at once. The event passed on is none, and
// send_tracker_request turns it into "completed" where that applies.
void torrent_announcer::announce_completed()
{
    if (!m_announcing) return;
    m_trackers.set_announce_times_unless_completed(steady_clock_now());
    announce_with_tracker();
}

// One pass over the trackers. The checks at the top decide whether anything may be sent; the walk
// then picks slots by tier and working state, and the timer is set for what comes next. The early
// returns leave the timer as it was.
void torrent_announcer::announce_with_tracker(event_t e, bool priority)
{
    if (m_trackers.empty())
    {
        m_host.debug_log("*** announce: no trackers");
        return;
    }
    // An aborted torrent has nothing left to say but "stopped", whatever the caller asked for.
    // This also takes it past the paused check below.
    if (m_host.is_aborted()) e = event_t::stopped;
    if (e == event_t::stopped)
    {
        if (m_host.settings().get_int(settings_pack::stop_tracker_timeout) <= 0)
        {
            m_host.debug_log("*** announce: event == stopped && stop_tracker_timeout <= 0");
            return;
        }
    }
    else if (!m_announce_to_trackers)
    {
        m_host.debug_log("*** announce: event != stopped && !m_announce_to_trackers");
        return;
    }
    else if (m_host.is_torrent_paused())
    {
        m_host.debug_log("*** announce: event != stopped && m_paused");
        return;
    }
    // The torrent has all it wants but not the whole content, so it reports itself as "paused"
    // instead of sending no event.
    if (e == event_t::none && m_host.is_finished() && !m_host.is_seed()) e = event_t::paused;

    tracker_request const req = build_tracker_request(e);
    std::array<bool, 2> const versions = torrent_versions(m_host.announced_info_hashes());
    time_point const now = clock_type::now();
    time_point32 const now32 = std::chrono::time_point_cast<seconds32>(now);
    bool const all_tiers = m_host.settings().get_bool(settings_pack::announce_to_all_tiers);
    bool const all_trackers = m_host.settings().get_bool(settings_pack::announce_to_all_trackers);
    m_host.debug_log("*** announce: [ announce_to_all_tiers: %d announce_to_all_trackers: %d num_trackers: %d ]",
                     int(all_tiers), int(all_trackers), int(m_trackers.size()));
    bool const seed = m_host.is_seed();
    bool const allow_mixed = m_host.settings().get_bool(settings_pack::allow_i2p_mixed);

    // With both "all" settings off, take A (failing) and B (working) in tier 0 and C in tier 1. If
    // A may announce, it gets a request but does not end the search; B gets one and sets done, so
    // C is not contacted. With only all_tiers on, B is followed by C, as each tier gets its own
    // working tracker.
    walk_announce_slots(
        m_trackers, versions, m_host.is_i2p(), allow_mixed, [&](tracker_entry& t) { refresh_endpoint_list(t); },
        [&](int index, tracker_entry& t, announce_endpoint& ep, int v, auto& sv) {
            announce_infohash& a = ep.info_hashes[std::size_t(v)];
            // A slot that never started has nothing to stop.
            if (e == event_t::stopped && !a.start_sent) return true;
            bool const can = a.can_announce(now, seed, t.fail_limit);
            m_host.debug_log("*** tracker:  (%d) [ep: %s ] \"%s\" [  i->tier: %d tier: %d working: %d limit: %d "
                             "can: %d sent: %d ]",
                             index, print_endpoint(ep.local_endpoint).c_str(), t.url.c_str(), int(t.tier), sv.tier,
                             int(a.is_working()), int(t.fail_limit), int(can), int(sv.found));
            // In this mode one working tracker per tier is enough, so the rest of a tier already
            // served is skipped. The no_tier test keeps a failing tracker that was merely tried
            // from counting as that one.
            if (all_tiers && !all_trackers && sv.found && t.tier <= sv.tier && sv.tier != no_tier) return true;
            // A tier is served and lower ones are not wanted. This matters with all_trackers on,
            // where done is not set and the walk goes on to the end.
            if (t.tier > sv.tier && sv.found && !all_tiers) return true;
            // A failing slot leaves the tier alone, so a request to it does not stop trackers
            // further down from being tried as well.
            if (a.is_working())
            {
                sv.tier = t.tier;
                sv.found = false;
            }
            if (can)
            {
                send_tracker_request(addressed_to(req, t, m_trackerid), ep, v, e, priority, now32);
                sv.found = true;
                if (a.is_working() && !all_tiers && !all_trackers) sv.done = true;
            }
            else if (a.is_working())
            {
                sv.found = true;
                if (!all_tiers && !all_trackers) sv.done = true;
            }
            return true;
        });
    update_tracker_timer(now32);
}

// Announces to one tracker without looking at tiers, for a request aimed at that tracker. Unlike
// announce_with_tracker it sends nothing for an aborted torrent. Slots that may not announce yet
// are left to the timer set at the end.
void torrent_announcer::announce_to_tracker(tracker_entry& t, event_t e, bool priority)
{
    if (m_host.is_aborted()) return;
    if (e != event_t::stopped && (!m_announce_to_trackers || m_host.is_torrent_paused())) return;
    tracker_request r = build_tracker_request(e);
    time_point const now = clock_type::now();
    time_point32 const now32 = std::chrono::time_point_cast<seconds32>(now);
    refresh_endpoint_list(t);
    if (left_out(t, m_host.is_i2p(), m_host.settings().get_bool(settings_pack::allow_i2p_mixed))) return;
    r = addressed_to(std::move(r), t, m_trackerid);
    std::array<bool, 2> const versions = torrent_versions(m_host.announced_info_hashes());
    bool const seed = m_host.is_seed();
    for (announce_endpoint& ep : t.endpoints)
    {
        if (!ep.enabled) continue;
        for (int v = 0; v < 2; ++v)
        {
            if (!versions[std::size_t(v)]) continue;
            announce_infohash const& a = ep.info_hashes[std::size_t(v)];
            // "Stopped" goes only to slots whose "started" was answered; other events need no
            // earlier contact.
            if ((a.start_sent || e != event_t::stopped) && a.can_announce(now, seed, t.fail_limit))
                send_tracker_request(r, ep, v, e, priority, now32);
        }
    }
    update_tracker_timer(now32);
}

// The single exit for announces. It settles the event for this slot, adds what depends on socket
// and version, queues the request and marks the slot as busy. Callers check can_announce first; it
// is not repeated here.
void torrent_announcer::send_tracker_request(tracker_request req, announce_endpoint& ep, int slot, event_t e,
                                             bool priority, time_point32 now)
{
    announce_infohash& a = ep.info_hashes[std::size_t(slot)];
    req.event = e;
    // Only none is open to change. A slot without a confirmed start sends "started" first, even on
    // a seed; "completed" follows in a later announce if it is still owed. Events given by the
    // caller go out unchanged.
    if (e == event_t::none)
    {
        if (!a.start_sent)
            req.event = event_t::started;
        else if (!m_complete_sent && !a.complete_sent && m_host.is_seed())
            req.event = event_t::completed;
    }
    // The forced mark is used up by one request, and makes the reply post its alert even if no one
    // subscribed to that category.
    req.triggered_manually = a.forced;
    a.forced = false;
    req.auth = tracker_login();
    req.key = tracker_key();
    req.outgoing_socket = ep.socket;
    req.info_hash = m_host.announced_info_hashes().get(slot == 0 ? protocol_version::V1 : protocol_version::V2);
    if (priority) req.flags |= tracker_request::priority;

    if (m_host.should_log())
        m_host.debug_log(
            "==> TRACKER REQUEST \"%s\" event: %s abort: %d ssl: %p port: %d ssl-port: %d fails: %d upd: %d "
            "ep: %s",
            req.url.c_str(), event_label(req.event), int(m_host.is_aborted()), static_cast<void*>(req.ssl_ctx.get()),
            int(m_ses.listen_port()), int(m_ses.ssl_listen_port()), int(a.fails), int(a.updating),
            print_endpoint(ep.local_endpoint).c_str());

    // Copied out because the request is moved into the queue below, while the alert afterwards
    // still needs both values.
    std::string const url = req.url;
    event_t const sent_event = req.event;
    // An aborted torrent's last announces go out, but their replies are not for it any more: the
    // session logs them when it logs at all.
    std::weak_ptr<request_callback> callback = m_host.tracker_callback();
    if (m_host.is_aborted())
        callback = m_ses.should_log() ? m_ses.session_tracker_logger() : std::weak_ptr<request_callback>();
    m_ses.queue_tracker_request(std::move(req), std::move(callback));
    // Stays set until the reply or the error arrives. The timer pass takes no wake-up time from a
    // busy slot, so the times below are only placeholders that the answer replaces.
    a.updating = true;
    a.next_announce = now;
    a.min_announce = now;
    if (m_host.alerts().should_post<tracker_announce_alert>())
        m_host.alerts().emplace_alert<tracker_announce_alert>(m_host.alert_origin(), ep.local_endpoint, url,
                                                              slot == 0 ? protocol_version::V1 : protocol_version::V2,
                                                              sent_event);
}

// Finds the earliest moment at which some slot may announce and sets the one timer for it. It
// walks the slots much as the announce pass does, so that trackers the pass would not contact do
// not cause wake-ups. Call it after slot times or states change.
void torrent_announcer::update_tracker_timer(time_point32 now)
{
    if (!m_announcing)
    {
        m_host.debug_log("*** update tracker timer: not announcing");
        return;
    }
    std::array<bool, 2> const versions = torrent_versions(m_host.announced_info_hashes());
    bool const all_tiers = m_host.settings().get_bool(settings_pack::announce_to_all_tiers);
    bool const all_trackers = m_host.settings().get_bool(settings_pack::announce_to_all_trackers);
    m_host.debug_log(
        "*** update_tracker_timer: [ announce_to_all_tiers: %d announce_to_all_trackers: %d num_trackers: %d ]",
        int(all_tiers), int(all_trackers), int(m_trackers.size()));
    bool const allow_mixed = m_host.settings().get_bool(settings_pack::allow_i2p_mixed);

    time_point32 next = never;
    walk_announce_slots(
        m_trackers, versions, m_host.is_i2p(), allow_mixed, [](tracker_entry&) {},
        [&](int i, tracker_entry& t, announce_endpoint& ep, int v, auto& sv) {
            announce_infohash const& a = ep.info_hashes[std::size_t(v)];
            m_host.debug_log(
                "*** tracker: (%d) [ep: %s ] \"%s\" [ found: %d i->tier: %d tier: %d working: %d fails: %d "
                "limit: %d upd: %d ]",
                i, print_endpoint(ep.local_endpoint).c_str(), t.url.c_str(), int(sv.found), int(t.tier), sv.tier,
                int(a.is_working()), int(a.fails), int(t.fail_limit), int(a.updating));
            if (all_tiers && !all_trackers && sv.found && t.tier <= sv.tier && sv.tier != no_tier) return true;
            if (t.tier > sv.tier)
            {
                // Lower tiers do not count towards the wake-up time. Returning false leaves the
                // endpoint's other version as well.
                if (!all_tiers) return false;
                sv.found = false;
            }
            sv.tier = t.tier;
            // A tracker that used up its allowed failures gives no time and does not count as
            // found, so the search moves on.
            if (t.fail_limit != 0 && a.fails >= t.fail_limit) return true;
            if (a.updating)
                sv.found = true;
            else if (a.next_announce != announce_infohash::not_set)
                next = std::min(next, std::max(a.next_announce, a.min_announce));
            if (a.is_working()) sv.found = true;
            // The socket has its tracker for this version, so later ones must not bring the
            // wake-up forward.
            if (sv.found && !all_tiers && !all_trackers) sv.done = true;
            return true;
        });

    bool const before_now = now >= next;
    bool const none_eligible = next == never;
    // With now at 1000, an overdue 990 becomes 1000, a future 1300 stays, and no candidate at all
    // gives 1060, so the state is looked at again a minute later.
    time_point32 const wake = before_now ? now : none_eligible ? now + seconds32(60) : next;
    m_host.debug_log(
        "*** update tracker timer: before_now: %d none_eligible: %d m_waiting_tracker: %d next_announce_in: %d",
        int(before_now), int(none_eligible), m_waiting_tracker, int((wake - now).count()));

    time_point const expiry(wake);
    // The timer already waits for this moment. Setting it again would only cancel the wait and
    // start an identical one.
    if (m_waiting_tracker > 0 && m_tracker_timer.expiry() == expiry) return;
    m_tracker_timer.expires_at(expiry);
    // Counts handlers still to run. Moving the expiry cancels the earlier wait, whose handler runs
    // later with an error, so the count can be 2 for a while; on_tracker_timer takes one off in
    // either case.
    ++m_waiting_tracker;
    // The raw this pointer is touched only after the lifetime pointer has been locked, and keep
    // holds the owner until the handler is finished.
    m_tracker_timer.async_wait([this, alive = m_host.lifetime()](error_code const& ec) {
        auto const keep = alive.lock();
        if (!keep) return;
        try
        {
            on_tracker_timer(ec);
        }
        catch (...)
        {
            m_host.handle_exception();
        }
    });
}

void torrent_announcer::on_tracker_timer(error_code const& ec)
{
    // Comes before the error check, because cancelled waits were counted too.
    --m_waiting_tracker;
    if (ec || m_host.is_aborted()) return;
    announce_with_tracker(event_t::none, false);
}

// Makes all slots of one tracker due and marks them as forced. With now at 100 and a min announce
// of 130, the next announce is 131; with ignore_min_interval it is 101. Returns false if the
// tracker has no endpoint to announce from.
bool torrent_announcer::reannounce_entry(tracker_entry& t, reannounce_flags_t flags, time_point32 now)
{
    refresh_endpoint_list(t);
    for (announce_endpoint& ep : t.endpoints)
        for (announce_infohash& a : ep.info_hashes)
        {
            if (flags & ignore_min_interval)
            {
                a.min_announce = announce_infohash::not_set;
                a.next_announce = saturating_add(now, 1);
            }
            else
                a.next_announce = saturating_add(std::max(now, a.min_announce), 1);
            a.forced = true;
        }
    return !t.endpoints.empty();
}

// An index of -1 means all trackers, and other values outside the list are ignored. For all
// trackers, high priority starts a pass at once, while a plain request only moves the timer. A
// single tracker is announced to directly, past the tier order.
void torrent_announcer::force_tracker_request(time_point t, int tracker_index, reannounce_flags_t flags)
{
    if (m_host.is_paused()) return;
    // The host's delay may take the moment past the 32-bit clock: it stops at its end.
    time_point32 const at =
        saturating_add(time_point32{}, std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
    bool const priority = bool(flags & high_priority);
    if (tracker_index == -1)
    {
        bool any = false;
        // The |= operator makes sure each tracker is rescheduled, also after one has returned
        // true.
        for (int i = 0; i < int(m_trackers.size()); ++i) any |= reannounce_entry(m_trackers.nth(i), flags, at);
        if (!any) m_host.debug_log("*** found no tracker endpoints to announce");
        if (priority)
            announce_with_tracker(event_t::none, true);
        else
            update_tracker_timer(steady_clock_now());
        return;
    }
    if (tracker_index < 0 || tracker_index >= int(m_trackers.size())) return;
    tracker_entry& entry = m_trackers.nth(tracker_index);
    if (reannounce_entry(entry, flags, at))
        announce_to_tracker(entry, event_t::none, priority);
    else
        m_host.debug_log("*** found no tracker endpoints to announce");
}

void torrent_announcer::force_tracker_request(time_point t, std::string const& url, reannounce_flags_t flags)
{
    for (int i = 0; i < int(m_trackers.size()); ++i)
        if (m_trackers.nth(i).url == url) return force_tracker_request(t, i, flags);
    m_host.debug_log("*** tracker URL not found %s", url.c_str());
}

// An index outside the list is not an error: the last tracker that worked is used, or else the
// first. The empty check above that choice guarantees there is one to use.
void torrent_announcer::scrape_tracker(int tracker_index, bool user_triggered)
{
    if (m_trackers.empty()) return;
    tracker_entry* t = nullptr;
    if (tracker_index >= 0 && tracker_index < int(m_trackers.size()))
        t = &m_trackers.nth(tracker_index);
    else
        t = m_trackers.last_working() != nullptr ? m_trackers.last_working() : m_trackers.first();
    scrape_one_tracker(*t, user_triggered);
}

void torrent_announcer::scrape_tracker(std::string const& url, bool user_triggered)
{
    if (m_trackers.empty()) return;
    tracker_entry* t = m_trackers.find(url);
    if (t == nullptr) t = m_trackers.last_working() != nullptr ? m_trackers.last_working() : m_trackers.first();
    scrape_one_tracker(*t, user_triggered);
}

// Queues one scrape per enabled endpoint and info-hash version. Slot state is left alone, so a
// scrape neither delays an announce nor marks a slot as busy.
void torrent_announcer::scrape_one_tracker(tracker_entry& t, bool user_triggered)
{
    tracker_request req = m_host.new_tracker_request();
    // Assigned and not added, so flags from the host's request template do not carry over into the
    // scrape.
    req.flags = tracker_request::scrape;
    if (t.i2p)
        req.flags |= tracker_request::i2p;
    else if (m_host.is_i2p() && !m_host.settings().get_bool(settings_pack::allow_i2p_mixed))
        return;
    refresh_endpoint_list(t);
    req.url = t.url;
    req.auth = tracker_login();
    req.key = tracker_key();
    req.triggered_manually = user_triggered;
    for (announce_endpoint const& ep : t.endpoints)
    {
        if (!ep.enabled) continue;
        req.outgoing_socket = ep.socket;
        for (protocol_version const v : {protocol_version::V1, protocol_version::V2})
        {
            info_hash_t const& ih = m_host.announced_info_hashes();
            if (!ih.has(v)) continue;
            // The request is copied since queueing moves it away and the next version needs it
            // again.
            tracker_request copy = req;
            copy.info_hash = ih.get(v);
            m_ses.queue_tracker_request(std::move(copy), m_host.tracker_callback());
        }
    }
    m_last_scrape = steady_clock_now();
}

// Returns true only for a new URL. A known URL that gains a source also tells the host and
// announces, but returns false.
bool torrent_announcer::add_tracker(announce_entry const& e)
{
    tracker_entry const* existing = m_trackers.find(e.url);
    // Read before the call because add_tracker may update the entry in place. When a tracker is
    // added, the test below stops at added and does not touch the old pointer.
    std::uint8_t const old_source = existing != nullptr ? existing->source : 0;
    bool const added = m_trackers.add_tracker(e);
    bool const changed = added || (existing != nullptr && existing->source != old_source);
    if (!changed) return false;
    m_host.trackers_changed();
    if (m_announcing) announce_with_tracker();
    return added;
}

void torrent_announcer::replace_trackers(std::vector<announce_entry> const& list)
{
    m_trackers.replace(list);
    // Reordering comes before the announce, so the first pass over the new list already follows
    // the preferred order.
    if (m_host.settings().get_bool(settings_pack::prefer_udp_trackers)) m_trackers.prefer_udp();
    if (m_announcing && !m_trackers.empty()) announce_with_tracker();
    m_host.trackers_changed();
}

void torrent_announcer::set_tracker_login(std::string username, std::string password)
{
    m_username = std::move(username);
    m_password = std::move(password);
}

// Gives "user:password", or an empty string when both are empty. With just a user name the colon
// stays, as in "user:".
std::string torrent_announcer::tracker_login() const
{
    return m_username.empty() && m_password.empty() ? std::string() : m_username + ":" + m_password;
}

} // namespace quillon::aux
