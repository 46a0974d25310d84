// The choker's slot count and orderings.
#include "quillon/aux/choker.hpp"

#include <algorithm>
#include <chrono>
#include <climits>
#include <vector>

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

using namespace std::chrono_literals;

struct peer
{
    int name;
    unchoke_stats stats;
};

// A fixed time, so the ages computed from it are exact and no test depends on the real clock.
time_point const now = time_point(1000h);

// Sorts the first n names, so a test checks who is in front and not in which order. n must not
// exceed the size of v.
std::vector<int> names(std::vector<peer*> const& v, int n)
{
    std::vector<int> out;
    for (int i = 0; i < n; ++i) out.push_back(v[std::size_t(i)]->name);
    std::sort(out.begin(), out.end());
    return out;
}

// Refills out with pointers into peers, lets the choker reorder them and returns its slot count.
// peers must not be resized while out is in use.
int sort(std::vector<peer>& peers, std::vector<peer*>& out, choker_settings const& s, time_duration interval = 15s)
{
    out.clear();
    for (peer& p : peers) out.push_back(&p);
    return sort_unchoke_candidates(out, interval, s, now, [](peer const& p) { return p.stats; });
}

TEST(choker, unlimited_slots_leave_everyone_in_front)
{
    std::vector<peer> peers(5);
    for (int i = 0; i < 5; ++i) peers[std::size_t(i)].name = i;
    std::vector<peer*> out;
    choker_settings s;
    s.unchoke_slots_limit = -1;
    EXPECT_EQ(sort(peers, out, s), INT_MAX);
    EXPECT_EQ(names(out, 5), (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(choker, rate_based_slot_count)
{
    // 60,000, 30,000 and 10,000 bytes in a 15 s round: 4000 B/s clears 1024, 2000 fails 3072.
    std::vector<peer> peers(3);
    // Not in rate order, so leaving the candidates as they came would put the wrong two in front.
    std::int64_t const uploads[] = {10000, 60000, 30000};
    for (int i = 0; i < 3; ++i)
    {
        peers[std::size_t(i)].name = i;
        peers[std::size_t(i)].stats.uploaded = uploads[i];
    }
    std::vector<peer*> out;
    choker_settings s;
    s.choking_algorithm = settings_pack::rate_based_choker;
    // The count is one more than the peers that clear their threshold: the first clears 1024, the
    // second fails, so 1 + 1 = 2.
    EXPECT_EQ(sort(peers, out, s), 2);
    EXPECT_EQ(names(out, 2), (std::vector<int>{1, 2}));
    // The bittyrant value behaves as fixed slots.
    s.choking_algorithm = settings_pack::bittyrant_choker;
    s.unchoke_slots_limit = 1;
    EXPECT_EQ(sort(peers, out, s), 1);
    // An interval below a millisecond does not divide by zero.
    s.choking_algorithm = settings_pack::rate_based_choker;
    // With so short an interval all three peers clear their thresholds, giving 3 + 1 slots.
    EXPECT_EQ(sort(peers, out, s, 0s), 4);
    // 3 GB/s, beyond the int range, clears the threshold as any fast peer does.
    std::vector<peer> fast(1);
    // Over 15 s this is 3,000,000,000 B/s, while an int ends at 2,147,483,647. A rate that wrapped
    // negative would fail the first threshold and give one slot.
    fast[0].stats.uploaded = 45'000'000'000;
    EXPECT_EQ(sort(fast, out, s), 2);
}

TEST(choker, anti_leech_scores)
{
    unchoke_stats p;
    p.piece_length = 16384;
    p.torrent_size = 1000 * 16384;
    p.num_pieces = 0;
    // The score is highest at both ends of a download and 0 in the middle: 0 of 1000 pieces gives
    // 1000, 250 gives 500, 500 gives 0 and 1000 gives 1000 again.
    EXPECT_EQ(anti_leech_score(p), 1000);
    p.num_pieces = 500;
    EXPECT_EQ(anti_leech_score(p), 0);
    p.num_pieces = 1000;
    EXPECT_EQ(anti_leech_score(p), 1000);
    p.num_pieces = 250;
    EXPECT_EQ(anti_leech_score(p), 500);
    // A torrent of size 0 has no fraction to compute, so the score is 0 and nothing is divided by
    // it.
    p.torrent_size = 0;
    EXPECT_EQ(anti_leech_score(p), 0);
}

TEST(choker, orderings)
{
    // Common starting point for the rows, so that just the fields a row changes can decide its
    // order.
    auto const base = [] {
        unchoke_stats s;
        s.piece_length = 16384;
        s.torrent_size = 1000 * 16384;
        s.last_unchoke = now - 10min;
        return s;
    };
    struct row
    {
        int algorithm;
        char const* what;
        std::vector<unchoke_stats> peers;
        // Index into peers of the one that must come first.
        int winner;
    };
    std::vector<row> rows;
    {
        // Class priority beats everything, in all three orderings.
        for (int a :
             {int(settings_pack::round_robin), int(settings_pack::fastest_upload), int(settings_pack::anti_leech)})
        {
            unchoke_stats lo = base();
            // The low-priority peer gets the traffic and the unchoked state, so that only priority
            // can put the other one ahead.
            lo.downloaded = 1 << 20;
            lo.uploaded = 1 << 20;
            lo.choked = false;
            unchoke_stats hi = base();
            hi.priority = 2;
            rows.push_back({a, "priority", {lo, hi}, 1});
        }
    }
    {
        unchoke_stats due = base();
        due.choked = false;
        // 344,065 bytes since the unchoke, one more than 21 pieces of 16384. Together with ten
        // minutes unchoked this makes the peer due to give up its slot.
        due.uploaded = 21 * 16384 + 1;
        due.uploaded_at_last_unchoke = 0;
        unchoke_stats choked = base();
        rows.push_back({settings_pack::round_robin, "due peer after choked", {due, choked}, 1});
        unchoke_stats recent = due;
        // Same bytes sent, but unchoked for only 30 s: the peer is not due and stays ahead of the
        // choked one.
        recent.last_unchoke = now - 30s;
        rows.push_back({settings_pack::round_robin, "unchoked recently is not due", {choked, recent}, 1});
    }
    {
        unchoke_stats slow = base();
        slow.uploaded = 100;
        unchoke_stats fast = base();
        fast.uploaded = 1000;
        // The row holds copies, so changing fast below does not alter it.
        rows.push_back({settings_pack::fastest_upload, "more uploaded", {slow, fast}, 1});
        // Round robin counts a choked peer's upload as 0, so the earlier unchoke decides.
        fast.last_unchoke = now - 1min;
        rows.push_back({settings_pack::round_robin, "choked upload counts 0", {slow, fast}, 0});
        // Half complete scores 0 and a peer without pieces 1000, so fresh wins.
        unchoke_stats half = base();
        half.num_pieces = 500;
        unchoke_stats fresh = base();
        rows.push_back({settings_pack::anti_leech, "anti-leech score", {half, fresh}, 1});
    }
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.what);
        std::vector<peer> peers;
        for (std::size_t i = 0; i < r.peers.size(); ++i) peers.push_back({int(i), r.peers[i]});
        std::vector<peer*> out;
        choker_settings s;
        // The three orderings are selected by the seed setting; choking_algorithm, used above,
        // decides the slot count.
        s.seed_choking_algorithm = r.algorithm;
        // With one slot, the front element is the peer that gets it.
        s.unchoke_slots_limit = 1;
        EXPECT_EQ(sort(peers, out, s), 1);
        EXPECT_EQ(out.front()->name, r.winner);
    }
}

} // namespace
} // namespace quillon::aux
