// The external-address tally and the session's snapshot of external addresses.
#include "quillon/aux/ip_voter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "quillon/aux/external_ip.hpp"

namespace quillon::aux {
namespace {

using boost::asio::ip::make_address;

address voter_address(int n)
{
    return make_address("198.51." + std::to_string(n / 256) + "." + std::to_string(n % 256));
}

// n voters none of which a filter holding the others mistakes for one already seen (two bits of 128
// or 256 each, so a few in ten would collide).
std::vector<address> distinct_voters(int n)
{
    std::vector<address> voters;
    bloom_filter<16> candidate_filter;
    bloom_filter<32> voter_filter;
    for (int i = 0; i < 60000 && int(voters.size()) < n; ++i)
    {
        sha1_hash const key = hash_address(voter_address(i));
        if (candidate_filter.find(key) || voter_filter.find(key)) continue;
        candidate_filter.set(key);
        voter_filter.set(key);
        voters.push_back(voter_address(i));
    }
    return voters;
}
address candidate_address(int n)
{
    return make_address("203.0." + std::to_string(n / 256) + "." + std::to_string(n % 256));
}

TEST(ip_voter, refused_reports_change_nothing)
{
    struct
    {
        char const* address;
        char const* voter;
    } const rows[] = {
        {"10.0.0.1", "198.51.100.1"},   {"127.0.0.1", "198.51.100.1"},   {"::1", "2001:db8::1"},
        {"0.0.0.0", "198.51.100.1"},    {"::", "2001:db8::1"},           {"2001:db8::5", "198.51.100.1"},
        {"203.0.113.5", "2001:db8::1"}, {"192.168.1.1", "198.51.100.1"},
    };
    for (auto const& r : rows)
    {
        external_address_voter v;
        EXPECT_FALSE(v.cast_vote(make_address(r.address), ip_source::peer, make_address(r.voter))) << r.address;
        EXPECT_TRUE(v.candidates().empty()) << r.address;
        EXPECT_EQ(v.voted_address(), make_address("0.0.0.0"));
    }
}

TEST(ip_voter, adopts_the_first_report_and_decides_on_the_second_voter)
{
    external_address_voter v;
    address const ours = make_address("203.0.113.5");
    EXPECT_TRUE(v.cast_vote(ours, ip_source::peer, voter_address(1)));
    EXPECT_EQ(v.voted_address(), ours);

    // The same voter again counts once, but its kind is still added.
    EXPECT_FALSE(v.cast_vote(ours, ip_source::tracker, voter_address(1)));
    ASSERT_EQ(v.candidates().size(), 1u);
    EXPECT_EQ(v.candidates()[0].num_votes, 1);
    EXPECT_EQ(v.candidates()[0].sources, ip_source::peer | ip_source::tracker);

    // A second voter settles it: the decision empties the list and keeps the address.
    EXPECT_FALSE(v.cast_vote(ours, ip_source::dht, voter_address(2)));
    EXPECT_TRUE(v.candidates().empty());
    EXPECT_EQ(v.voted_address(), ours);
}

TEST(ip_voter, a_later_leader_waits_for_25_votes_and_a_clear_lead)
{
    external_address_voter v;
    address const first = make_address("203.0.113.5");
    address const second = make_address("203.0.113.6");
    std::vector<address> const voters = distinct_voters(25);
    ASSERT_EQ(voters.size(), 25u);
    EXPECT_TRUE(v.cast_vote(first, ip_source::peer, voters[0]));
    // Until 25 votes are in, the overtaking address is not adopted.
    for (int i = 1; i < 24; ++i) EXPECT_FALSE(v.cast_vote(second, ip_source::peer, voters[i])) << i;
    EXPECT_EQ(v.voted_address(), first);
    EXPECT_EQ(v.candidates().size(), 2u);
    // The 25th vote decides: 24 against 1.
    EXPECT_TRUE(v.cast_vote(second, ip_source::peer, voters[24]));
    EXPECT_EQ(v.voted_address(), second);
    EXPECT_TRUE(v.candidates().empty());

    // A repeated vote runs the decision too: 3 against 1 settles it before 25 votes.
    external_address_voter early;
    early.cast_vote(first, ip_source::peer, voters[0]);
    for (int i = 1; i < 4; ++i) EXPECT_FALSE(early.cast_vote(second, ip_source::peer, voters[i]));
    EXPECT_TRUE(early.cast_vote(second, ip_source::peer, voters[1]));
    EXPECT_EQ(early.voted_address(), second);
}

// A voter past its first decision, with an empty list, at time zero.
external_address_voter settled_voter(address const& settled)
{
    external_address_voter v(time_point{});
    // Voters no other test here uses.
    v.cast_vote(settled, ip_source::peer, make_address("192.0.2.1"), time_point{});
    v.cast_vote(settled, ip_source::peer, make_address("192.0.2.2"), time_point{});
    EXPECT_TRUE(v.candidates().empty());
    return v;
}

TEST(ip_voter, a_period_is_won_only_by_a_clear_lead)
{
    struct
    {
        int for_leader;
        int for_runner_up;
        bool leader_wins;
    } const rows[] = {{3, 2, false}, {3, 1, true}, {30, 20, false}, {31, 19, true}};
    address const old_address = make_address("203.0.113.1");
    address const leader = make_address("203.0.113.5");
    address const runner_up = make_address("203.0.113.6");
    time_point const early = time_point{} + std::chrono::seconds(1);
    for (auto const& r : rows)
    {
        std::string const name = std::to_string(r.for_leader) + " against " + std::to_string(r.for_runner_up);
        external_address_voter v = settled_voter(old_address);
        std::vector<address> const voters = distinct_voters(r.for_leader + r.for_runner_up);
        ASSERT_EQ(int(voters.size()), r.for_leader + r.for_runner_up);
        std::size_t voter = 0;
        bool changed = false;
        for (int i = 0; i < r.for_runner_up; ++i)
            changed |= v.cast_vote(runner_up, ip_source::peer, voters[voter++], early);
        for (int i = 0; i < r.for_leader; ++i) changed |= v.cast_vote(leader, ip_source::peer, voters[voter++], early);
        // The 50th vote ends a period; fewer wait for 300 s, which a repeated vote then notices.
        if (r.for_leader + r.for_runner_up < 50)
        {
            EXPECT_FALSE(changed) << name;
            EXPECT_FALSE(v.cast_vote(runner_up, ip_source::peer, voters[0], early + std::chrono::seconds(298)));
            changed = v.cast_vote(runner_up, ip_source::peer, voters[0], time_point{} + std::chrono::seconds(300));
        }
        EXPECT_EQ(changed, r.leader_wins) << name;
        EXPECT_EQ(v.voted_address(), r.leader_wins ? leader : old_address) << name;
        // Without a decision the votes go on counting.
        EXPECT_EQ(v.candidates().empty(), r.leader_wins) << name;
    }
}

TEST(ip_voter, equal_votes_rank_by_their_sources)
{
    external_address_voter v = settled_voter(make_address("203.0.113.1"));
    v.cast_vote(make_address("203.0.113.8"), ip_source::tracker, voter_address(1), time_point{});
    v.cast_vote(make_address("203.0.113.16"), ip_source::router, voter_address(2), time_point{});
    // The period ends undecided, with the two best brought to the front.
    EXPECT_FALSE(v.cast_vote(make_address("203.0.113.8"), ip_source::tracker, voter_address(1),
                             time_point{} + std::chrono::seconds(300)));
    ASSERT_EQ(v.candidates().size(), 2u);
    EXPECT_EQ(v.candidates()[0].addr, make_address("203.0.113.16"));
}

TEST(ip_voter, a_reporter_brings_one_new_address_per_period)
{
    external_address_voter v = settled_voter(make_address("203.0.113.1"));
    v.cast_vote(make_address("203.0.113.5"), ip_source::peer, voter_address(1), time_point{});
    v.cast_vote(make_address("203.0.113.6"), ip_source::peer, voter_address(1), time_point{});
    ASSERT_EQ(v.candidates().size(), 1u);
    // It still votes for addresses others brought.
    v.cast_vote(make_address("203.0.113.7"), ip_source::peer, voter_address(2), time_point{});
    v.cast_vote(make_address("203.0.113.7"), ip_source::peer, voter_address(1), time_point{});
    EXPECT_EQ(v.candidates()[1].num_votes, 2);
}

TEST(ip_voter, a_full_list_drops_the_new_address_or_its_worst)
{
    std::vector<address> const voters = distinct_voters(42);
    ASSERT_EQ(voters.size(), 42u);
    bool dropped = false;
    bool replaced = false;
    // Each outcome has even odds; both show long before the bound.
    for (int round = 0; round < 200 && !(dropped && replaced); ++round)
    {
        external_address_voter v = settled_voter(make_address("203.0.113.1"));
        // 41 candidates of one vote each; the one reported by the DHT alone is the worst.
        for (int i = 0; i < 41; ++i)
            v.cast_vote(candidate_address(i), i == 10 ? ip_source::dht : ip_source::peer, voters[std::size_t(i)],
                        time_point{});
        ASSERT_EQ(v.candidates().size(), 41u);
        address const newcomer = candidate_address(99);
        v.cast_vote(newcomer, ip_source::peer, voters[41], time_point{});
        ASSERT_EQ(v.candidates().size(), 41u);
        auto const has = [&](address const& a) {
            return std::any_of(v.candidates().begin(), v.candidates().end(),
                               [&](address_candidate const& c) { return c.addr == a; });
        };
        if (has(newcomer))
        {
            replaced = true;
            EXPECT_FALSE(has(candidate_address(10)));
        }
        else
        {
            dropped = true;
            EXPECT_TRUE(has(candidate_address(10)));
        }
    }
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(replaced);
}

TEST(external_ip, picks_the_slot_of_the_peer_s_family_and_locality)
{
    address const unset = make_address("0.0.0.0");
    external_ip const ip(make_address("192.168.1.5"), make_address("203.0.113.5"), unset, unset);
    EXPECT_EQ(ip.external_address(make_address("2001:db8::1")), make_address("::"));
    EXPECT_EQ(ip.external_address(make_address("fe80::1")), make_address("::"));
    EXPECT_EQ(ip.external_address(make_address("192.168.7.7")), make_address("192.168.1.5"));
    EXPECT_EQ(ip.external_address(make_address("198.51.100.1")), make_address("203.0.113.5"));
    external_ip const six(unset, unset, make_address("fd00::5"), make_address("2001:db8::5"));
    EXPECT_EQ(six.external_address(make_address("2001:db8::1")), make_address("2001:db8::5"));
    EXPECT_EQ(six.external_address(make_address("fd00::9")), make_address("fd00::5"));
    EXPECT_EQ(six.external_address(make_address("198.51.100.1")), unset);
}

} // namespace
} // namespace quillon::aux
