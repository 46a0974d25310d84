// The session-wide unchoke passes: which interested peers get the regular upload slots, and which
// choked ones get the optimistic slots, across every torrent.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "quillon/aux/counters.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

// What the passes ask of the session, given as `Session`:
//   settings().get_int(id), stats_counters(), connections() (a range of connection pointers),
//   torrent_of(connection) (a pointer-like torrent, empty when gone),
//   sort_unchoke_candidates(std::vector<connection*>&, time_duration) -> slots,
//   unchoke_priority(connection) -> lower goes first, session_time(),
//   should_log(), session_log(format, ...), trigger_unchoke(), trigger_optimistic_unchoke().
// A connection answers ignore_unchoke_slots(), peer_info_struct(), is_peer_interested(),
// is_disconnecting(), is_connecting(), is_choked(), reset_choke_counters(), peer_log(...); its
// torrent is_paused(), valid_metadata(), num_uploads(), max_uploads() (negative: no limit), choke_peer(connection),
// unchoke_peer(connection, optimistic) -> false when refused.
template <typename Session>
using unchoke_connection_t = std::remove_reference_t<decltype(**std::declval<Session&>().connections().begin())>;

// Fixed slots with no limit: peers are unchoked as they ask, and the passes stand aside.
template <typename Session>
bool unchoke_unlimited(Session& s)
{
    return s.settings().get_int(settings_pack::choking_algorithm) == settings_pack::fixed_slots_choker
           && s.settings().get_int(settings_pack::unchoke_slots_limit) < 0;
}

template <typename Session>
void recalculate_unchoke_slots(Session& s, time_duration elapsed)
{
    using connection = unchoke_connection_t<Session>;
    counters& stats = s.stats_counters();

    if (unchoke_unlimited(s))
    {
        stats.set_value(counters::num_unchoke_slots, std::numeric_limits<int>::max());
        return;
    }

    // A peer that loses its optimistic slot makes room for another at once.
    auto const drop_optimistic = [&](auto& entry) {
        if (!entry.optimistic_unchoke) return;
        entry.optimistic_unchoke = false;
        stats.inc_stats_counter(counters::num_peers_up_unchoked_optimistic, -1);
        s.trigger_optimistic_unchoke();
    };

    std::vector<connection*> candidates;
    int num_connections = 0;
    for (auto const& c : s.connections())
    {
        connection& conn = *c;
        ++num_connections;
        auto const t = s.torrent_of(conn);
        auto* entry = conn.peer_info_struct();
        if (conn.ignore_unchoke_slots() || !t || entry == nullptr || entry->web_seed || t->is_paused())
        {
            conn.reset_choke_counters();
            continue;
        }
        if (!conn.is_peer_interested() || conn.is_disconnecting() || conn.is_connecting())
        {
            if (!conn.is_choked())
            {
                drop_optimistic(*entry);
                t->choke_peer(conn);
            }
            conn.reset_choke_counters();
            continue;
        }
        candidates.push_back(&conn);
    }

    int const slots = s.sort_unchoke_candidates(candidates, elapsed);
    int const algorithm = s.settings().get_int(settings_pack::choking_algorithm);
    stats.set_value(counters::num_unchoke_slots, algorithm != settings_pack::fixed_slots_choker
                                                     ? slots
                                                     : s.settings().get_int(settings_pack::unchoke_slots_limit));

    if (s.should_log())
        s.session_log("RECALCULATE UNCHOKE SLOTS: [ peers: %d eligible-peers: %d allowed-slots: %d ]", num_connections,
                      int(candidates.size()), slots);

    // Keep a fifth of the slots for optimistic unchokes while none is in place.
    int optimistic = int(stats[counters::num_peers_up_unchoked_optimistic]);
    if (optimistic == 0) optimistic = std::max(1, slots / 5);
    int regular = slots - optimistic;

    for (connection* c : candidates)
    {
        c->reset_choke_counters();
        auto const t = s.torrent_of(*c);
        auto& entry = *c->peer_info_struct();
        if (regular > 0)
        {
            // A torrent at its own upload limit refuses; the slot goes to the next candidate.
            if (c->is_choked() && !t->unchoke_peer(*c, false)) continue;
            --regular;
            drop_optimistic(entry);
        }
        else if (!c->is_choked() && !entry.optimistic_unchoke)
        {
            t->choke_peer(*c);
        }
    }
}

template <typename Session>
void recalculate_optimistic_unchoke_slots(Session& s)
{
    using connection = unchoke_connection_t<Session>;
    counters& stats = s.stats_counters();
    if (stats[counters::num_unchoke_slots] == 0 || unchoke_unlimited(s)) return;

    struct candidate
    {
        connection* conn;
        // Asked of the plugins only when two candidates tie on time, then kept for the pass.
        mutable std::uint64_t priority = 0;
        mutable bool priority_known = false;
    };
    std::vector<candidate> candidates;
    std::vector<connection*> previous;

    for (auto const& c : s.connections())
    {
        connection& conn = *c;
        auto* entry = conn.peer_info_struct();
        if (entry == nullptr || entry->web_seed) continue;
        if (entry->optimistic_unchoke) previous.push_back(&conn);

        auto const t = s.torrent_of(conn);
        if (!t || t->is_paused() || conn.is_connecting() || conn.is_disconnecting() || !conn.is_peer_interested())
            continue;
        // A torrent without an upload limit answers -1.
        if (int const limit = t->max_uploads(); limit >= 0 && t->num_uploads() >= limit) continue;
        if (!conn.is_choked() && !entry->optimistic_unchoke) continue;
        if (conn.ignore_unchoke_slots() || !t->valid_metadata()) continue;
        candidates.push_back({&conn});
    }

    int slots = s.settings().get_int(settings_pack::num_optimistic_unchoke_slots);
    if (slots == 0) slots = std::max(1, int(stats[counters::num_unchoke_slots] / 5));
    auto const chosen_end =
        candidates.begin() + std::clamp(std::ptrdiff_t(slots), std::ptrdiff_t(0), std::ptrdiff_t(candidates.size()));

    auto const priority_of = [&s](candidate const& c) {
        if (!c.priority_known)
        {
            c.priority = s.unchoke_priority(*c.conn);
            c.priority_known = true;
        }
        return c.priority;
    };
    std::partial_sort(candidates.begin(), chosen_end, candidates.end(), [&](candidate const& a, candidate const& b) {
        auto const ta = a.conn->peer_info_struct()->last_optimistic_unchoke;
        auto const tb = b.conn->peer_info_struct()->last_optimistic_unchoke;
        if (ta != tb) return ta < tb;
        return priority_of(a) < priority_of(b);
    });

    for (auto it = candidates.begin(); it != chosen_end; ++it)
    {
        connection& conn = *it->conn;
        auto& entry = *conn.peer_info_struct();
        if (entry.optimistic_unchoke)
        {
            conn.peer_log(peer_log_alert::info, peer_log_event::OPTIMISTIC_UNCHOKE,
                          "already unchoked | session-time: %d", int(entry.last_optimistic_unchoke));
            std::erase(previous, &conn);
            continue;
        }
        if (!s.torrent_of(conn)->unchoke_peer(conn, true)) continue;
        entry.optimistic_unchoke = true;
        stats.inc_stats_counter(counters::num_peers_up_unchoked_optimistic, 1);
        entry.last_optimistic_unchoke = s.session_time();
        conn.peer_log(peer_log_alert::info, peer_log_event::OPTIMISTIC_UNCHOKE, "session-time: %d",
                      int(entry.last_optimistic_unchoke));
    }

    for (connection* conn : previous)
    {
        conn->peer_info_struct()->optimistic_unchoke = false;
        stats.inc_stats_counter(counters::num_peers_up_unchoked_optimistic, -1);
        if (auto const t = s.torrent_of(*conn)) t->choke_peer(*conn);
    }

    if (stats[counters::num_unchoke_slots] < stats[counters::num_peers_up_unchoked_all]) s.trigger_unchoke();
}

} // namespace quillon::aux
