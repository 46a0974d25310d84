// Attaching incoming connections: refusals, the connection limit with its class factor and the
// two ways of making room, and removal of closed connections.
#include <string>
#include <vector>

#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/ip_filter.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_files.hpp"
#include "torrent/torrent_peers.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using namespace std::chrono_literals;

std::string address_of(int i) { return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

TEST(torrent_connections, refusals)
{
    struct row
    {
        char const* name;
        errors::error_code_enum expected; // 0: attached
    };
    // The names also steer the setup: the lambda below compares them to choose the state, the
    // address and whether the session knows the connection. A renamed row must be renamed there
    // too, or it runs as the plain attached case and misses its expected error.
    row const rows[] = {
        {"attached", errors::no_error},
        {"blocked address", errors::banned_by_ip_filter},
        {"checking with metadata", errors::torrent_not_ready},
        {"unknown to the session", errors::peer_not_constructed},
    };
    test::network_loop loop;
    auto filter = std::make_shared<ip_filter>();
    // Both ends of the range are the same address, so the filter shared by all rows blocks just
    // that one.
    filter->add_rule(make_address("10.9.9.9"), make_address("10.9.9.9"), ip_filter::blocked);
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto const t = test::make_torrent(loop, test::one_file_params());
        auto c = std::make_shared<test::torrent_connection>(*loop.impl);
        bool attached = false;
        loop.on_network_thread([&] {
            t->set_ip_filter(filter);
            // Checking refuses peers here because the torrent has its metadata; the magnet link at
            // the end of the test shows the other side.
            t->set_state(std::string(r.name) == "checking with metadata" ? torrent_status::checking_files
                                                                         : torrent_status::downloading);
            c->remote_endpoint = {make_address(std::string(r.name) == "blocked address" ? "10.9.9.9" : "10.0.0.1"),
                                  6881};
            c->torrent = t;
            // Attaching requires the connection to be in the session's own list already. Leaving
            // this step out is the whole setup of the last row.
            if (std::string(r.name) != "unknown to the session") loop.impl->insert_peer(c);
            attached = t->attach_peer(c);
        });
        EXPECT_EQ(attached, r.expected == errors::no_error);
        if (r.expected == errors::no_error)
        {
            EXPECT_TRUE(c->disconnect_errors.empty());
            EXPECT_EQ(t->num_peers(), 1);
        }
        else
        {
            // A refusal shows in two ways: attach_peer returns false, and the connection is closed
            // exactly once with the reason.
            ASSERT_EQ(c->disconnect_errors.size(), 1u);
            EXPECT_EQ(c->disconnect_errors[0], errors::make_error_code(r.expected));
            EXPECT_EQ(c->disconnect_operations[0], operation_t::bittorrent);
        }
    }

    // Without metadata, a torrent that is not ready still takes peers: they may bring it.
    auto const magnet = test::make_torrent(loop, test::magnet_params(info_hash_t(sha1_hash("abcdefghijklmnopqrst"))));
    std::shared_ptr<test::torrent_connection> c;
    loop.on_network_thread([&] { c = test::attach(*loop.impl, magnet); });
    EXPECT_TRUE(c->disconnect_errors.empty());
}

// A connection's peer class can shrink the limit that applies to it. The factor works as a
// percentage, so 100 would leave the limit of 50 as it is and 200 halves it.
TEST(torrent_connections, the_class_factor_scales_the_limit)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::one_file_params());
    peer_class_t cls{0};
    std::vector<std::shared_ptr<test::torrent_connection>> cs;
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        t->set_max_connections(50);
        cls = loop.impl->peer_classes().new_peer_class("factor");
        loop.impl->peer_classes().at(cls)->connection_limit_factor = 200;
        // The rank value falls from 100 for the first connection to 75 for the 26th. A newcomer
        // can only push out a peer of lower rank, so with this order the limit is seen as a plain
        // refusal.
        for (int i = 0; i < 26; ++i)
        {
            auto c = std::make_shared<test::torrent_connection>(*loop.impl);
            c->remote_endpoint = {make_address(address_of(i)), 6881};
            c->torrent = t;
            // The class must be on the connection before it is attached, since the limit is worked
            // out during that call.
            c->classes.add_class(loop.impl->peer_classes(), cls);
            // Each ranks above the ones before, so none is replaced.
            c->rank = std::uint32_t(100 - i);
            loop.impl->insert_peer(c);
            t->attach_peer(c);
            // Kept beyond the lambda, so that refused connections can still be asked for their
            // errors.
            cs.push_back(c);
        }
    });
    // 25 fit under 50 x 100 / 200; the 26th is refused for a lower rank than every peer.
    for (int i = 0; i < 25; ++i) EXPECT_TRUE(cs[std::size_t(i)]->disconnect_errors.empty()) << i;
    ASSERT_EQ(cs[25]->disconnect_errors.size(), 1u);
    EXPECT_EQ(cs[25]->disconnect_errors[0], errors::make_error_code(errors::too_many_connections));
}

// Covers both ways of choosing a victim when the torrent is full. With 6 of 50 peers still
// connecting, the oldest of those is closed whatever the ranks are; with 5, the peer of lowest
// rank is closed, but only for a newcomer that ranks strictly higher.
TEST(torrent_connections, making_room_for_a_newcomer)
{
    struct row
    {
        char const* name;
        int connecting;
        std::uint32_t lowest_rank;
        std::uint32_t newcomer_rank;
        int victim; // -1: the newcomer is refused
    };
    // 50 connections at the limit of 50; the first `connecting` are still connecting, the oldest
    // first. Connection 10 has the lowest rank.
    row const rows[] = {
        {"6 connecting: the oldest connecting goes", 6, 1, 0, 0},
        {"5 connecting: the lowest rank goes", 5, 1, 2, 10},
        {"5 connecting: equal rank is not lower", 5, 2, 2, -1},
    };
    test::network_loop loop;
    auto const now = clock_type::now();
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto const t = test::make_torrent(loop, test::one_file_params());
        std::vector<std::shared_ptr<test::torrent_connection>> cs;
        std::shared_ptr<test::torrent_connection> newcomer;
        loop.on_network_thread([&] {
            t->set_state(torrent_status::downloading);
            t->set_max_connections(50);
            for (int i = 0; i < 50; ++i)
            {
                auto c = std::make_shared<test::torrent_connection>(*loop.impl);
                c->remote_endpoint = {make_address(address_of(i)), 6881};
                c->torrent = t;
                c->rank = i == 10 ? r.lowest_rank : 1000;
                // Connection 0 is 100 seconds old and connection 49 is 51, which makes the lowest
                // index the oldest. One time point taken before the loop keeps these ages exact.
                c->connected = now - std::chrono::seconds(100 - i);
                loop.impl->insert_peer(c);
                ASSERT_TRUE(t->attach_peer(c));
                cs.push_back(c);
            }
            // The flag on the connection and the torrent's count of connecting peers are separate
            // and have to be changed together: the count decides which way is taken, the flag
            // which peers qualify.
            for (int i = 0; i < r.connecting; ++i)
            {
                cs[std::size_t(i)]->connecting = true;
                t->inc_num_connecting(nullptr);
            }
            newcomer = std::make_shared<test::torrent_connection>(*loop.impl);
            newcomer->remote_endpoint = {make_address("10.200.0.1"), 6881};
            newcomer->torrent = t;
            newcomer->rank = r.newcomer_rank;
            loop.impl->insert_peer(newcomer);
            // The result is not needed, as the outcome is read from the recorded errors of all 51
            // connections.
            t->attach_peer(newcomer);
        });
        // Collects every closed index, so the comparison also fails when a second peer is closed
        // along with the expected victim.
        std::vector<int> closed;
        for (int i = 0; i < 50; ++i)
            if (!cs[std::size_t(i)]->disconnect_errors.empty()) closed.push_back(i);
        if (r.victim >= 0)
        {
            EXPECT_EQ(closed, std::vector<int>{r.victim});
            EXPECT_EQ(cs[std::size_t(r.victim)]->disconnect_errors[0],
                      errors::make_error_code(errors::too_many_connections));
            EXPECT_TRUE(newcomer->disconnect_errors.empty());
            // Once the victim has made room, the newcomer is an ordinary peer and not one over the
            // limit.
            EXPECT_FALSE(newcomer->exceeded_limit);
        }
        else
        {
            EXPECT_TRUE(closed.empty());
            ASSERT_EQ(newcomer->disconnect_errors.size(), 1u);
            EXPECT_EQ(newcomer->disconnect_errors[0], errors::make_error_code(errors::too_many_connections));
        }
        // An empty round trip to the network thread lets the posted removal run first. The count
        // is 50 either way: one out and one in, or nobody in.
        loop.on_network_thread([] {});
        EXPECT_EQ(t->num_peers(), 50);
    }
}

TEST(torrent_connections, closed_connections_leave_once_the_deferred_removal_runs)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::one_file_params());
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        auto a = test::attach(*loop.impl, t, "10.0.0.1");
        auto b = test::attach(*loop.impl, t, "10.0.0.2");
        // The lambda occupies the network thread, so the removals posted by these two calls cannot
        // run before it returns. That makes the state in between visible to the checks that
        // follow.
        a->disconnect(error_code(), operation_t::bittorrent, {});
        b->disconnect(error_code(), operation_t::bittorrent, {});
        // Still listed until the posted removal runs, but no longer counted.
        EXPECT_EQ(t->connections().size(), 2u);
        EXPECT_EQ(t->num_peers(), 0);
    });
    // Queued behind the posted removals, so they are done when this returns.
    loop.on_network_thread([] {});
    EXPECT_TRUE(t->connections().empty());

    // A connection never attached is removed at once.
    loop.on_network_thread([&] {
        auto stray = std::make_shared<test::torrent_connection>(*loop.impl);
        t->remove_peer(stray);
        EXPECT_TRUE(t->connections().empty());
    });
}

TEST(torrent_connections, disconnect_peers_closes_at_most_what_there_is)
{
    test::network_loop loop;
    auto const t = test::make_torrent(loop, test::one_file_params());
    int closed = 0;
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        test::attach(*loop.impl, t, "10.0.0.1");
        test::attach(*loop.impl, t, "10.0.0.2");
        // Asks for 5 with only 2 attached; the result is the number really closed, not the number
        // asked for.
        closed = t->disconnect_peers(5, errors::make_error_code(errors::optimistic_disconnect));
    });
    EXPECT_EQ(closed, 2);
    loop.on_network_thread([] {});
    EXPECT_EQ(t->num_peers(), 0);
}

} // namespace
} // namespace quillon
