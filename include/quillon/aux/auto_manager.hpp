// The auto-manager's run: which auto-managed torrents check, download and seed, and which of the
// running ones may announce where.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "quillon/flags.hpp"

namespace quillon::aux {

// The queue limits of one run; a negative setting arrives here as INT_MAX.
struct auto_manage_limits
{
    int downloads;
    int seeds;
    int checking;
    int dht;
    int tracker;
    int lsd;
    int active;
    bool prefer_seeds;
};

// A negative limit means no limit.
inline int unlimited_if_negative(int limit) noexcept { return limit < 0 ? INT_MAX : limit; }

} // namespace quillon::aux

namespace quillon {
using pause_flags_t = bitfield_flag<std::uint8_t, struct pause_flags_tag>;
}

namespace quillon::aux {

// How the auto-manager pauses: gracefully (bit 0), and marked as its own pause (bit 1).
inline constexpr pause_flags_t auto_manager_pause_flags{3};

// One run over copies of the three lists, so that what the torrents do meanwhile to the session's
// lists cannot disturb the walk. The torrent answers `queue_position()`, `seed_rank(settings)`,
// `is_paused()`, `is_inactive()`, `should_check_files()`, and does `resume()`, `pause()`,
// `start_checking()`, `set_paused(bool, flags)`, `set_announce_to_dht(bool)`,
// `set_announce_to_trackers(bool)`, `set_announce_to_lsd(bool)` and `log_to_all_peers(text)`.
template <typename Torrent, typename Settings>
void auto_manage_torrents(std::vector<Torrent*> checking, std::vector<Torrent*> downloading,
                          std::vector<Torrent*> seeding, auto_manage_limits limits, Settings const& settings)
{
    auto const by_queue = [](Torrent const* a, Torrent const* b) { return a->queue_position() < b->queue_position(); };
    auto const leading = [](std::vector<Torrent*>& v, int n) {
        return v.begin() + std::min(std::ptrdiff_t(v.size()), std::ptrdiff_t(n));
    };

    // With no room at all, order matters to nothing but the checks.
    if (limits.active != 0)
    {
        std::partial_sort(checking.begin(), leading(checking, limits.checking), checking.end(), by_queue);
        std::partial_sort(downloading.begin(), leading(downloading, limits.active), downloading.end(), by_queue);
        // Seed ranks are computed once each, not once per comparison.
        std::vector<std::pair<std::uint32_t, Torrent*>> ranked;
        ranked.reserve(seeding.size());
        for (Torrent* t : seeding) ranked.emplace_back(t->seed_rank(settings), t);
        auto const mid = ranked.begin() + std::min(std::ptrdiff_t(ranked.size()), std::ptrdiff_t(limits.active));
        std::partial_sort(ranked.begin(), mid, ranked.end(),
                          [](auto const& a, auto const& b) { return a.first > b.first; });
        for (std::size_t i = 0; i < ranked.size(); ++i) seeding[i] = ranked[i].second;
    }

    int check_budget = limits.checking;
    for (Torrent* t : checking)
    {
        if (check_budget <= 0)
        {
            t->pause();
            continue;
        }
        t->resume();
        if (!t->should_check_files()) continue;
        t->start_checking();
        --check_budget;
    }

    auto const start = [&limits](Torrent& t, char const* why) {
        if (t.is_paused()) t.log_to_all_peers(why);
        // Resuming lets a torrent announce everywhere: the limits are applied after it.
        t.set_paused(false, pause_flags_t{});
        t.set_announce_to_dht(limits.dht-- > 0);
        t.set_announce_to_trackers(limits.tracker-- > 0);
        t.set_announce_to_lsd(limits.lsd-- > 0);
        --limits.active;
    };
    auto const run = [&](std::vector<Torrent*> const& list, int& slots) {
        for (Torrent* t : list)
        {
            if (limits.active > 0 && t->is_inactive())
            {
                start(*t, "auto manager starting (inactive) torrent");
            }
            else if (slots > 0 && limits.active > 0)
            {
                start(*t, "auto manager starting torrent");
                --slots;
            }
            else
            {
                if (!t->is_paused()) t->log_to_all_peers("auto manager pausing torrent");
                t->set_paused(true, auto_manager_pause_flags);
                t->set_announce_to_dht(false);
                t->set_announce_to_trackers(false);
                t->set_announce_to_lsd(false);
            }
        }
    };
    if (limits.prefer_seeds)
    {
        run(seeding, limits.seeds);
        run(downloading, limits.downloads);
    }
    else
    {
        run(downloading, limits.downloads);
        run(seeding, limits.seeds);
    }
}

} // namespace quillon::aux
