// The announce pacer over fake torrents: queued torrents first, dead ones skipped, the rest in turn,
// the cursor after a removal, when the interval is worth recomputing, and how the timer is armed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>

#include "quillon/aux/announce_pacer.hpp"
#include "quillon/error_code.hpp"

namespace quillon {
namespace {

using namespace std::chrono_literals;

struct paced_torrent
{
    std::string name;
};

struct pacer_fixture
{
    boost::asio::io_context ios;
    aux::announce_pacer<paced_torrent> pacer{ios};
    std::vector<std::shared_ptr<paced_torrent>> torrents;
    std::vector<error_code> expiries;

    pacer_fixture(std::initializer_list<char const*> names)
    {
        for (char const* n : names) torrents.push_back(std::make_shared<paced_torrent>(paced_torrent{n}));
    }
    auto handler()
    {
        return [this](error_code const& ec) { expiries.push_back(ec); };
    }
    std::string next()
    {
        auto const t = pacer.next(torrents);
        return t ? t->name : "none";
    }
    // Runs what is ready now (or within a short bound), never a long wait.
    void run_ready()
    {
        ios.restart();
        ios.run_for(50ms);
    }
};

TEST(announce_pacer, queued_torrents_go_first_then_the_others_in_turn)
{
    pacer_fixture f{"a", "b", "c"};
    auto gone = std::make_shared<paced_torrent>(paced_torrent{"gone"});
    f.pacer.prioritize(f.torrents[2], f.handler());
    f.pacer.prioritize(gone, f.handler());
    f.pacer.prioritize(f.torrents[1], f.handler());
    gone.reset();

    std::vector<std::string> order;
    for (int i = 0; i < 6; ++i) order.push_back(f.next());
    EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a", "b", "c", "a"}));
}

TEST(announce_pacer, without_torrents_there_is_no_turn)
{
    pacer_fixture f{};
    EXPECT_EQ(f.next(), "none");
    auto dead = std::make_shared<paced_torrent>(paced_torrent{"dead"});
    f.pacer.prioritize(dead, f.handler());
    dead.reset();
    EXPECT_EQ(f.next(), "none");
}

TEST(announce_pacer, cursor_wraps_when_a_removal_leaves_it_at_the_end)
{
    pacer_fixture f{"a", "b", "c"};
    EXPECT_EQ(f.next(), "a");
    EXPECT_EQ(f.next(), "b");
    // The cursor points at "c", which leaves the array.
    f.torrents.pop_back();
    f.pacer.torrent_removed(f.torrents.size());
    EXPECT_EQ(f.next(), "a");

    pacer_fixture g{"a", "b", "c", "d"};
    EXPECT_EQ(g.next(), "a");
    EXPECT_EQ(g.next(), "b");
    // A removal that leaves the cursor inside the array leaves it where it is.
    g.torrents.pop_back();
    g.pacer.torrent_removed(g.torrents.size());
    EXPECT_EQ(g.next(), "c");
}

TEST(announce_pacer, cleared_queue_leaves_the_turn_to_the_round_robin)
{
    pacer_fixture f{"a", "b"};
    f.pacer.prioritize(f.torrents[1], f.handler());
    f.pacer.clear_queue();
    EXPECT_EQ(f.next(), "a");
}

// The interval spread over the torrents, at least 1 ms, at most 4 s while torrents are queued. An
// interval past 2147483 s times 1000 wrapped in an int: 3000000 s made the DHT announce every
// millisecond.
TEST(announce_pacer, timer_delay)
{
    constexpr int most = std::numeric_limits<int>::max();
    constexpr int least = std::numeric_limits<int>::min();
    struct row
    {
        int interval;
        int torrents;
        bool queued;
        std::int64_t expected_ms;
    };
    row const rows[] = {
        {900, 1, false, 900000},
        {900, 0, false, 900000},
        {900, 4, false, 225000},
        {900, 1, true, 4000},
        {0, 3, false, 1},
        {-1, 1, false, 1},
        {least, 1, false, 1},
        {3000000, 1, false, 3000000000},
        {3000000, 7, false, 428571428},
        {most, 1, false, std::int64_t{most} * 1000},
        {most, most, false, 1000},
        {most, 1, true, 4000},
    };
    for (row const& r : rows)
        EXPECT_EQ(aux::announce_timer_delay(r.interval, r.torrents, r.queued).count(), r.expected_ms)
            << r.interval << " over " << r.torrents;
}

TEST(announce_pacer, interval_is_recomputed_only_for_a_changed_count_below_40)
{
    struct row
    {
        int computed_for;
        int now;
        bool outdated;
    };
    for (row const r : {row{0, 0, false}, row{0, 1, true}, row{5, 4, true}, row{39, 40, true}, row{40, 41, false},
                        row{100, 3, false}})
    {
        pacer_fixture f{};
        f.pacer.rearm(900, r.computed_for, f.handler());
        EXPECT_EQ(f.pacer.interval_outdated(r.now), r.outdated) << r.computed_for << " -> " << r.now;
    }
}

TEST(announce_pacer, first_queued_torrent_fires_the_timer_at_once_and_rearming_cancels_the_wait)
{
    pacer_fixture f{"a", "b"};
    f.pacer.rearm(900, 2, f.handler());
    f.run_ready();
    EXPECT_TRUE(f.expiries.empty());

    // Queuing the first torrent replaces the long wait with none.
    f.pacer.prioritize(f.torrents[0], f.handler());
    f.pacer.prioritize(f.torrents[1], f.handler());
    f.run_ready();
    ASSERT_EQ(f.expiries.size(), 2u);
    EXPECT_EQ(f.expiries[0], boost::asio::error::operation_aborted);
    EXPECT_FALSE(f.expiries[1]);

    // With torrents still queued the wait is at most 4 s, however long the interval; cancelling
    // ends it with an error.
    f.pacer.rearm(900, 1, f.handler());
    f.pacer.cancel();
    f.run_ready();
    ASSERT_EQ(f.expiries.size(), 3u);
    EXPECT_EQ(f.expiries[2], boost::asio::error::operation_aborted);
}

} // namespace
} // namespace quillon
