// The torrent's outgoing connections against a raw peer on 127.0.0.1: the connection pass, its
// counters and refusals, the handshake on the wire, and the uTP attempt that falls back to TCP.
#include <string>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/network_alerts.hpp"
#include "support/raw_peer.hpp"
#include "torrent/checking_session.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

// Holds a session with one v1 torrent that has reached the downloading state when the constructor
// returns. TCP is always on for outgoing connections and uTP only on request, so the default
// fixture dials the raw peer over TCP alone.
struct connect_fixture
{
    explicit connect_fixture(bool utp = false)
    {
        settings_pack p;
        p.set_bool(settings_pack::enable_outgoing_utp, utp);
        p.set_bool(settings_pack::enable_outgoing_tcp, true);
        s.apply(p);
        t = s.add(test::payload_params(tor));
        // The tests run the connection pass right after construction, so the state change must be
        // over by then.
        EXPECT_TRUE(s.wait_for([&] { return t->state() == torrent_status::downloading; }));
    }

    std::int64_t counter(int index)
    {
        return s.get([&] { return s.loop.impl->stats_counters()[index]; });
    }

    aux::torrent_peer* add(test::tcp::endpoint const& ep)
    {
        return s.get([&] { return t->add_peer(ep, peer_info::tracker, {}); });
    }

    // Declared first because the constructor builds the torrent's parameters from it; the shared
    // pointer t comes last and is released before the session goes.
    test::payload_torrent const tor = test::make_v1_torrent({{"a", 40000}}, 16384);
    test::checking_session s;
    std::shared_ptr<test::open_torrent> t;
};

TEST(torrent_connect, the_pass_connects_the_next_candidate_and_sends_the_handshake)
{
    connect_fixture f;
    // With no peers known the pass returns false and counts once, the baseline that the last check
    // of this test raises to 2.
    EXPECT_FALSE(f.s.get([&] { return f.t->connect_one_peer(); }));
    EXPECT_EQ(f.counter(aux::counters::no_peer_connection_attempts), 1);

    test::raw_peer peer;
    aux::torrent_peer* const entry = f.add(peer.endpoint());
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(f.s.get([&] { return f.t->connect_one_peer(); }));
    ASSERT_TRUE(peer.accept());
    // A BitTorrent handshake is 1 + 19 + 8 + 20 + 20 = 68 bytes: length byte, protocol name,
    // reserved bytes, info-hash from offset 28 and peer id from offset 48.
    std::string const handshake = peer.read(68);
    ASSERT_EQ(handshake.size(), 68u);
    sha1_hash const ih = f.tor.ti->info_hashes().v1;
    EXPECT_EQ(handshake.substr(28, 20), std::string(ih.data(), 20));
    // A fresh peer id from the fingerprint, which the torrent remembers as its own.
    EXPECT_EQ(handshake.substr(48, 8), "-QZ2120-");
    // The hash takes 20 bytes from the pointer, exactly what follows offset 48 once the size of 68
    // is asserted.
    sha1_hash const ours(handshake.substr(48).data());
    EXPECT_TRUE(f.s.get([&] { return f.t->has_own_peer_id(ours); }));
    EXPECT_TRUE(f.s.get([&] { return entry->connection != nullptr && f.t->num_peers() == 1; }));
    EXPECT_GE(f.counter(aux::counters::connection_attempt_loops), 1);

    // The entry has its connection: no candidate is left.
    EXPECT_FALSE(f.s.get([&] { return f.t->connect_one_peer(); }));
    EXPECT_EQ(f.counter(aux::counters::no_peer_connection_attempts), 2);
}

TEST(torrent_connect, a_peer_given_through_the_handle_is_dialled_at_once)
{
    connect_fixture f;
    test::raw_peer peer;
    f.t->get_handle().connect_peer(peer.endpoint());
    f.s.settle();
    // That very entry was dialled: neither the boost nor the session's once-a-second pass searched
    // the list for a candidate.
    EXPECT_EQ(f.counter(aux::counters::connection_attempt_loops), 0);
    EXPECT_EQ(f.counter(aux::counters::boost_connection_attempts), 0);
    ASSERT_TRUE(peer.accept());
    EXPECT_EQ(peer.read(68).size(), 68u);

    // A peer refused by the torrent starts nothing.
    settings_pack p;
    p.set_bool(settings_pack::no_connect_privileged_ports, true);
    f.s.apply(p);
    // Port 80 is below 1024, so the new setting rules it out. The one connection counted below is
    // still the first peer's.
    f.t->get_handle().connect_peer(test::loopback(80));
    f.s.settle();
    EXPECT_EQ(f.counter(aux::counters::boost_connection_attempts), 0);
    EXPECT_TRUE(f.s.get([&] { return f.t->num_peers() == 1; }));
}

TEST(torrent_connect, attempts_that_cannot_start_count_as_missed)
{
    struct row
    {
        char const* name;
        bool tcp;
        bool utp;
        bool i2p;
    };
    // The second row leaves TCP on, so its miss comes from the i2p address and not from a lack of
    // transports. Each row gets a new fixture, which lets the counter be compared with exactly 1.
    for (row const& r : {row{"no transport", false, false, false}, row{"i2p without a router", true, false, true}})
    {
        SCOPED_TRACE(r.name);
        connect_fixture f;
        settings_pack p;
        p.set_bool(settings_pack::enable_outgoing_tcp, r.tcp);
        p.set_bool(settings_pack::enable_outgoing_utp, r.utp);
        f.s.apply(p);
        bool const started = f.s.get([&] {
            aux::torrent_peer* entry = nullptr;
            if (r.i2p)
            {
                // The list has to exist before it can be fetched. The i2p entry is put straight
                // into it, and the cast is needed because the torrent hands the list out as const.
                f.t->need_peer_list();
                aux::peer_list_state st = f.t->get_peer_list_state();
                entry = const_cast<aux::peer_list*>(f.t->get_peer_list())
                            ->add_i2p_peer("somewhere.b32.i2p", peer_info::tracker, {}, &st);
            }
            else
                entry = f.t->add_peer(test::loopback(7001), peer_info::tracker, {});
            // A null entry would give false as well; the missed count and the fail count of 1
            // below show that the entry was there and was really tried.
            return entry != nullptr && f.t->connect_one_peer();
        });
        EXPECT_FALSE(started);
        EXPECT_EQ(f.counter(aux::counters::missed_connection_attempts), 1);
        EXPECT_EQ(f.s.get([&] { return int(f.t->get_peer_list()->begin()[0]->failcount); }), 1);
        f.s.settle();
        if (r.i2p)
        {
            ASSERT_EQ(f.s.of_type<i2p_alert>().size(), 1u);
        }
        else
        {
            // The TCP row is recognised by its log line instead of an alert. The entry still shows
            // uTP support, which only a failed uTP attempt takes away in the last test.
            EXPECT_EQ(
                f.s.log_lines("discarding peer \"127.0.0.1\": TCP connections disabled [ supports-utp: 1 ]").size(),
                1u);
        }
    }
}

TEST(torrent_connect, a_failed_utp_attempt_is_retried_over_tcp)
{
    connect_fixture f(true);
    // Nothing answers uTP on this port; the TCP acceptor does.
    test::raw_peer peer;
    settings_pack p;
    // The uTP attempt gives up quickly.
    p.set_int(settings_pack::utp_connect_timeout, 300);
    p.set_int(settings_pack::utp_syn_resends, 1);
    f.s.apply(p);
    aux::torrent_peer* const entry = f.add(peer.endpoint());
    ASSERT_NE(entry, nullptr);
    // The pass is run by hand once, for the uTP attempt; the test makes no second call for the TCP
    // one.
    EXPECT_TRUE(f.s.get([&] { return f.t->connect_one_peer(); }));
    bool accepted = false;
    // The TCP connection comes only after the uTP attempt has timed out, so an accept that ends
    // empty is repeated, up to six times.
    for (int i = 0; i < 6 && !accepted; ++i) accepted = peer.accept();
    ASSERT_TRUE(accepted);
    EXPECT_EQ(peer.read(68).size(), 68u);
    // The cleared flag is what turns the entry to TCP.
    EXPECT_FALSE(f.s.get([&] { return bool(entry->supports_utp); }));
}

} // namespace
} // namespace quillon
