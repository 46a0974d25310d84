// The choker's ordering: how many upload slots there are, and which candidates come first.
#pragma once

#include <span>
#include <vector>

#include "quillon/aux/unchoke_stats.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

// The settings the ordering reads.
struct choker_settings
{
    int unchoke_slots_limit = 8;
    int choking_algorithm = 0;
    int rate_choker_initial_threshold = 1024;
    int seed_choking_algorithm = 0;
    int seeding_piece_quota = 20;
};

template <typename Settings>
choker_settings read_choker_settings(Settings const& s)
{
    choker_settings c;
    c.unchoke_slots_limit = s.get_int(settings_pack::unchoke_slots_limit);
    c.choking_algorithm = s.get_int(settings_pack::choking_algorithm);
    c.rate_choker_initial_threshold = s.get_int(settings_pack::rate_choker_initial_threshold);
    c.seed_choking_algorithm = s.get_int(settings_pack::seed_choking_algorithm);
    c.seeding_piece_quota = s.get_int(settings_pack::seeding_piece_quota);
    return c;
}

// 0..1000: high for peers with little or nearly all of the torrent, low near half.
int anti_leech_score(unchoke_stats const& peer) noexcept;

// Brings the best min(slots, candidates) of `order` (indices into `stats`) to its front, the order
// among them unspecified, and returns the slots (not reduced to the number of candidates).
int order_unchoke_candidates(std::span<unchoke_stats const> stats, std::span<int> order, time_duration unchoke_interval,
                             choker_settings const& settings, time_point now);

// `stats_of(connection)` gives a candidate's unchoke_stats; `candidates` is reordered in place.
template <typename Connection, typename StatsOf>
int sort_unchoke_candidates(std::vector<Connection*>& candidates, time_duration unchoke_interval,
                            choker_settings const& settings, time_point now, StatsOf&& stats_of)
{
    std::vector<unchoke_stats> stats;
    stats.reserve(candidates.size());
    std::vector<int> order(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i)
    {
        stats.push_back(stats_of(*candidates[i]));
        order[i] = static_cast<int>(i);
    }
    int const slots = order_unchoke_candidates(stats, order, unchoke_interval, settings, now);
    std::vector<Connection*> sorted;
    sorted.reserve(candidates.size());
    for (int const i : order) sorted.push_back(candidates[std::size_t(i)]);
    candidates.swap(sorted);
    return slots;
}

} // namespace quillon::aux
