// The session's passes over peers: the regular and optimistic unchoke passes over every connection,
// and the per-second pass that connects torrents to more peers.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "quillon/aux/choker.hpp"
#include "quillon/aux/peer_connector.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/aux/unchoke_passes.hpp"
#include "quillon/extensions.hpp"
#include "quillon/peer_connection_interface.hpp"

namespace quillon::aux {

// Runs the session's passes by handing its state to shared algorithms. The two recalculate methods
// wrap the session in this view, through which an unchoke pass reads settings, counters and
// connections and calls back to sort, log or trigger another pass. The connecting methods instead
// give the peer connector the torrent lists, limits and counters it works on. The view holds a
// plain reference and must not outlive the session, so each unchoke pass builds one on the stack
// for a single call.
struct session_impl::unchoke_view
{
    session_impl& ses;

    session_settings const& settings() const { return ses.m_settings; }
    counters& stats_counters() const { return ses.m_stats_counters; }
    auto const& connections() const { return ses.m_connections; }
    static std::shared_ptr<torrent> torrent_of(peer_connection_interface const& c)
    {
        // The connection refers to its torrent weakly, so the result is null once the torrent is
        // gone.
        return c.associated_torrent().lock();
    }
    int sort_unchoke_candidates(std::vector<peer_connection_interface*>& candidates, time_duration elapsed) const
    {
        // Settings and clock are read at each call, so a changed choker setting counts from the
        // next sort on.
        return aux::sort_unchoke_candidates(
            candidates, elapsed, read_choker_settings(ses.m_settings), clock_type::now(),
            [](peer_connection_interface const& c) { return c.unchoke_candidate_stats(); });
    }
    // The lowest priority any optimistic-unchoke plugin gives the connection; lower goes first.
    std::uint64_t unchoke_priority(peer_connection_interface& c) const
    {
        // The maximum is the neutral start: without plugins it is returned as it is, and of two
        // answers, 9 and 5, the 5 stands whichever plugin is asked first.
        std::uint64_t priority = std::numeric_limits<std::uint64_t>::max();
        if (ses.m_ses_extensions_optimistic_unchoke.empty()) return priority;
        peer_connection_handle const handle(c.shared_connection());
        for (auto const& ext : ses.m_ses_extensions_optimistic_unchoke)
            priority = std::min(priority, ext->get_unchoke_priority(handle));
        return priority;
    }
    std::uint16_t session_time() const { return ses.session_time(); }
    bool should_log() const { return ses.should_log(); }
    template <typename... Args>
    void session_log(char const* format, Args... args) const
    {
        ses.session_log(format, args...);
    }
    void trigger_unchoke() const { ses.trigger_unchoke(); }
    void trigger_optimistic_unchoke() const { ses.trigger_optimistic_unchoke(); }
};

void session_impl::recalculate_unchoke_slots()
{
    // One clock reading serves as both the end of this interval and the start of the next, so no
    // time is lost or counted twice.
    time_point const now = clock_type::now();
    time_duration const elapsed = now - m_last_choke;
    m_last_choke = now;
    unchoke_view view{*this};
    aux::recalculate_unchoke_slots(view, elapsed);
}

void session_impl::recalculate_optimistic_unchoke_slots()
{
    unchoke_view view{*this};
    aux::recalculate_optimistic_unchoke_slots(view);
}

void session_impl::inc_boost_connections() { m_peer_connector.inc_boost_connections(m_stats_counters); }

void session_impl::prioritize_connections(std::weak_ptr<torrent> t) { m_peer_connector.prioritize(std::move(t)); }

void session_impl::try_connect_more_peers()
{
    if (m_abort) return;
    connect_limits const limits{m_settings.get_int(settings_pack::connection_speed),
                                m_settings.get_int(settings_pack::connections_limit),
                                m_settings.get_int(settings_pack::connect_seed_every_n_download),
                                m_settings.get_bool(settings_pack::smooth_connects)};
    // The connection count goes in as a callback, not a number, so that it can be asked again
    // while the pass adds connections.
    m_peer_connector.connect_more_peers(
        m_torrent_lists[torrent_want_peers_download], m_torrent_lists[torrent_want_peers_finished], limits,
        [this] { return num_connections(); }, m_stats_counters);
}

} // namespace quillon::aux
