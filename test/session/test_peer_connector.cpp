// The connect pass over fake torrents: budgets and boosts, smooth ramp-up, the share of finished
// torrents, prioritised torrents and the stop on misses.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "quillon/aux/peer_connector.hpp"

namespace quillon {
namespace {

using aux::counters;

// Offers what the connector asks of a torrent. The two pointers lead to counters shared by all
// torrents of a fixture and have to be set before connect_one_peer is called.
struct connecting_torrent
{
    std::string name;
    // Attempts it can still start; each one adds a connection.
    int candidates = 1000;
    bool wants = true;
    int* connections = nullptr;
    std::vector<std::string>* served = nullptr;

    bool want_peers() const { return wants; }
    bool connect_one_peer()
    {
        // Recorded before the candidates are checked, so served lists misses as well as successful
        // attempts. The test of the stop on misses relies on this.
        served->push_back(name);
        if (candidates == 0) return false;
        --candidates;
        ++*connections;
        return true;
    }
};

// Owns the torrents, while the two lists and the connector's input are plain pointers into owned.
// The torrents in turn point at connections and served, so a fixture has to stay where it was
// created.
struct connect_fixture
{
    std::vector<std::shared_ptr<connecting_torrent>> owned;
    std::vector<connecting_torrent*> downloading;
    std::vector<connecting_torrent*> finished;
    aux::peer_connector<connecting_torrent> connector;
    counters stats;
    int connections = 0;
    std::vector<std::string> served;

    std::shared_ptr<connecting_torrent> add(std::string name, bool is_finished)
    {
        auto t = std::make_shared<connecting_torrent>();
        t->name = std::move(name);
        t->connections = &connections;
        t->served = &served;
        owned.push_back(t);
        (is_finished ? finished : downloading).push_back(t.get());
        return t;
    }
    // served is cleared and so shows the latest pass only, but connections and the connector's own
    // state carry over. The count is passed as a function because it grows during the pass, and
    // the limit must be noticed midway.
    void pass(aux::connect_limits limits)
    {
        served.clear();
        connector.connect_more_peers(
            downloading, finished, limits, [this] { return connections; }, stats);
    }
};

aux::connect_limits limits(int speed, int limit = 200, bool smooth = false) { return {speed, limit, 10, smooth}; }

// Budgets -> attempts.
TEST(peer_connector, budgets_boosts_and_smooth_connects)
{
    struct row
    {
        char const* name;
        int boosts;
        int existing;
        aux::connect_limits limits;
        int attempts;
        int boosts_left;
    };
    // Boosts are paid from the budget first: 40 against a budget of 30 leave no attempts and 10
    // boosts, while 10 leave 20 attempts. With 190 of 200 connections in use, 10 attempts fill the
    // limit although the budget is 30. Smooth mode with only 5 slots free starts 3 attempts, but
    // does not reduce anything when the limit is far off.
    row const rows[] = {
        {"plain", 0, 0, limits(30), 30, 0},
        {"boosts beyond the budget", 40, 0, limits(30), 0, 10},
        {"boosts within the budget", 10, 0, limits(30), 20, 0},
        {"smooth near the limit", 0, 195, limits(30, 200, true), 3, 0},
        {"smooth far from it", 0, 0, limits(30, 200, true), 30, 0},
        {"at the limit", 0, 200, limits(30), 0, 0},
        {"limit reached midway", 0, 190, limits(30), 10, 0},
        {"no budget", 0, 0, limits(0), 0, 0},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        connect_fixture f;
        f.add("d", false);
        f.connections = r.existing;
        for (int i = 0; i < r.boosts; ++i) f.connector.inc_boost_connections(f.stats);
        f.pass(r.limits);
        // Existing connections are taken off, since only those added by the pass count as
        // attempts.
        EXPECT_EQ(f.connections - r.existing, r.attempts);
        EXPECT_EQ(f.stats[counters::connection_attempts], r.attempts);
        EXPECT_EQ(f.connector.boost_connections(), r.boosts_left);
    }

    // What 40 boosts leave over costs the next pass its share.
    connect_fixture f;
    f.add("d", false);
    for (int i = 0; i < 40; ++i) f.connector.inc_boost_connections(f.stats);
    EXPECT_EQ(f.stats[counters::boost_connection_attempts], 40);
    // The first pass starts nothing and leaves 10 boosts. The second takes those from its 30 and
    // makes 20 attempts.
    f.pass(limits(30));
    f.pass(limits(30));
    EXPECT_EQ(f.connections, 20);
}

TEST(peer_connector, every_eleventh_torrent_served_is_finished)
{
    connect_fixture f;
    f.add("d1", false);
    f.add("d2", false);
    f.add("s1", true);
    f.add("s2", true);
    f.pass(limits(33));
    std::vector<std::string> expected;
    char const* downloads[] = {"d1", "d2"};
    char const* seeds[] = {"s1", "s2"};
    int d = 0, s = 0;
    // Turns 11, 22 and 33 go to s1, s2 and s1, and the other 30 alternate between d1 and d2. Each
    // list keeps its own place, so a finished torrent's turn does not disturb the alternation of
    // the downloads.
    for (int i = 0; i < 33; ++i) expected.push_back((i + 1) % 11 == 0 ? seeds[s++ % 2] : downloads[d++ % 2]);
    EXPECT_EQ(f.served, expected);
}

TEST(peer_connector, prioritised_torrents_first_up_to_nine_times)
{
    connect_fixture f;
    f.add("d1", false);
    auto p = f.add("p", false);
    f.connector.prioritize(p);
    f.pass(limits(12));
    // After nine turns of priority the ordinary rotation takes over at the head of the list with
    // d1. The later p is its normal turn as the second downloading torrent.
    EXPECT_EQ(f.served, (std::vector<std::string>{"p", "p", "p", "p", "p", "p", "p", "p", "p", "d1", "p", "d1"}));

    // Only while it wants peers; a gone torrent is dropped.
    connect_fixture g;
    g.add("d1", false);
    auto q = g.add("q", false);
    g.connector.prioritize(q);
    // This torrent is in neither list of the fixture and has no other owner, so after the reset
    // the connector is left with an entry that has expired.
    auto gone = std::make_shared<connecting_torrent>();
    g.connector.prioritize(gone);
    gone.reset();
    // q loses its priority but not its ordinary place in the list, so it is served second, after
    // d1.
    q->wants = false;
    g.pass(limits(2));
    EXPECT_EQ(g.served, (std::vector<std::string>{"d1", "q"}));
}

TEST(peer_connector, stops_after_a_round_of_misses)
{
    connect_fixture f;
    f.add("d1", false)->candidates = 0;
    f.add("d2", false)->candidates = 0;
    f.add("s1", true)->candidates = 0;
    // Every attempt misses, so the pass ends at the fifth miss with most of its budget of 30
    // unspent. Without such a stop it could go round forever, as misses add no connections.
    f.pass(limits(30));
    // S = 3: misses > 4 ends the pass.
    EXPECT_EQ(f.served.size(), 5u);
    EXPECT_EQ(f.connections, 0);

    // With no torrents at all the pass has to return at once, even though its budget is untouched.
    connect_fixture empty;
    empty.pass(limits(30));
    EXPECT_TRUE(empty.served.empty());
}

} // namespace
} // namespace quillon
