// The choker's orderings (round robin, fastest upload, anti-leech) and the rate-based slot count.
#include "quillon/aux/choker.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <limits>

#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

// Ranks peers for upload slots. order_unchoke_candidates takes the slot count from the settings or
// from rate_based_slots, then partitions the index list so that the best candidates come first.
// unchoke_order compares two peers by the chosen seeding algorithm; each variant looks first at
// priority and bytes downloaded from the peer this round, then at its own measure, and last at who
// was unchoked longest ago. The statistics are only read; what moves is the indices in order.
std::int64_t uploaded_in_round(unchoke_stats const& p) noexcept { return p.uploaded - p.uploaded_at_last_round; }

std::int64_t downloaded_in_round(unchoke_stats const& p) noexcept { return p.downloaded - p.downloaded_at_last_round; }

// +1 when a goes first, -1 when b does, 0 on a tie.
int compare_peer_priority(unchoke_stats const& a, unchoke_stats const& b) noexcept
{
    if (a.priority != b.priority) return a.priority > b.priority ? 1 : -1;
    std::int64_t const da = downloaded_in_round(a);
    std::int64_t const db = downloaded_in_round(b);
    if (da != db) return da > db ? 1 : -1;
    return 0;
}

struct unchoke_order
{
    choker_settings const& settings;
    time_point now;

    bool due_for_rotation(unchoke_stats const& p) const noexcept
    {
        // A peer has had its turn once it is unchoked, has been so for over 60 seconds and has
        // taken more than the quota of pieces: with 1 MiB pieces and a quota of 20, more than 20
        // MiB.
        return !p.choked && p.uploaded - p.uploaded_at_last_unchoke > p.piece_length * settings.seeding_piece_quota
               && now - p.last_unchoke > std::chrono::seconds(60);
    }

    bool round_robin(unchoke_stats const& a, unchoke_stats const& b) const noexcept
    {
        if (int const c = compare_peer_priority(a, b); c != 0) return c > 0;
        bool const a_due = due_for_rotation(a);
        bool const b_due = due_for_rotation(b);
        // The peer that has had its turn goes behind, which frees its slot for another.
        if (a_due != b_due) return !a_due;
        // A choked peer counts as zero, so bytes sent to it earlier in the round give it no lead
        // over peers still unchoked.
        std::int64_t const ua = a.choked ? 0 : uploaded_in_round(a);
        std::int64_t const ub = b.choked ? 0 : uploaded_in_round(b);
        if (ua != ub) return ua > ub;
        return a.last_unchoke < b.last_unchoke;
    }

    bool fastest_upload(unchoke_stats const& a, unchoke_stats const& b) const noexcept
    {
        if (int const c = compare_peer_priority(a, b); c != 0) return c > 0;
        std::int64_t const ua = uploaded_in_round(a);
        std::int64_t const ub = uploaded_in_round(b);
        if (ua != ub) return ua > ub;
        return a.last_unchoke < b.last_unchoke;
    }

    bool anti_leech(unchoke_stats const& a, unchoke_stats const& b) const noexcept
    {
        if (int const c = compare_peer_priority(a, b); c != 0) return c > 0;
        int const sa = anti_leech_score(a);
        int const sb = anti_leech_score(b);
        if (sa != sb) return sa > sb;
        return a.last_unchoke < b.last_unchoke;
    }

    bool operator()(unchoke_stats const& a, unchoke_stats const& b) const noexcept
    {
        switch (settings.seed_choking_algorithm)
        {
        case settings_pack::fastest_upload: return fastest_upload(a, b);
        case settings_pack::anti_leech: return anti_leech(a, b);
        // Any other setting value falls back to round robin.
        default: return round_robin(a, b);
        }
    }
};

// One slot more than the peers whose upload rate clears a threshold rising 2 KiB/s per peer.
int rate_based_slots(std::span<unchoke_stats const> stats, std::span<int> order, time_duration unchoke_interval,
                     choker_settings const& settings)
{
    auto const weight = [&](int i) {
        unchoke_stats const& p = stats[std::size_t(i)];
        return std::int64_t(p.priority) * uploaded_in_round(p);
    };
    std::sort(order.begin(), order.end(), [&](int a, int b) { return weight(a) > weight(b); });

    // An interval under a millisecond would divide by zero.
    std::int64_t const interval_ms =
        std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(unchoke_interval).count());
    std::int64_t threshold = settings.rate_choker_initial_threshold;
    int count = 0;
    // With an initial threshold of 1024 and rates of 5000, 3500 and 3000, the first two clear 1024
    // and 3072, the third misses 5120, and the result is 3 slots. An empty list gives 1.
    for (int const i : order)
    {
        // In 64 bits: a peer may take more than 2^31 - 1 bytes a second over loopback.
        std::int64_t const rate = uploaded_in_round(stats[std::size_t(i)]) * 1000 / interval_ms;
        if (rate < threshold) break;
        ++count;
        threshold += 2048;
    }
    return count + 1;
}

} // namespace

int anti_leech_score(unchoke_stats const& peer) noexcept
{
    std::int64_t const total = peer.torrent_size;
    // Avoids dividing by zero below.
    if (total == 0) return 0;
    // Upload is capped at half the torrent, so it can pull the score down to the middle but not up
    // the far side.
    std::int64_t const given = std::min(peer.uploaded, total / 2);
    std::int64_t const have = std::max(given, peer.piece_length * peer.num_pieces);
    // The score is highest at both ends and zero halfway. For a total of 1000, having 0 gives
    // 1000, 250 gives 500, 500 gives 0 and 1000 gives 1000 again, which favours peers that are
    // just starting or nearly done.
    return static_cast<int>(std::llabs((have - total / 2) * 2000 / total));
}

int order_unchoke_candidates(std::span<unchoke_stats const> stats, std::span<int> order, time_duration unchoke_interval,
                             choker_settings const& settings, time_point now)
{
    // A negative limit means no limit.
    int slots = settings.unchoke_slots_limit < 0 ? std::numeric_limits<int>::max() : settings.unchoke_slots_limit;
    // The rate-based count replaces the configured limit altogether, and sorts order on the way.
    if (settings.choking_algorithm == settings_pack::rate_based_choker)
        slots = rate_based_slots(stats, order, unchoke_interval, settings);

    int const n = std::min(slots, static_cast<int>(order.size()));
    // When everyone gets a slot, ranking is pointless. The value returned may exceed the number of
    // peers.
    if (n == static_cast<int>(order.size())) return slots;
    unchoke_order const better{settings, now};
    // Only the split matters: the first n indices are the n best, but in no particular order among
    // themselves.
    std::nth_element(order.begin(), order.begin() + n, order.end(),
                     [&](int a, int b) { return better(stats[std::size_t(a)], stats[std::size_t(b)]); });
    return slots;
}

} // namespace quillon::aux
