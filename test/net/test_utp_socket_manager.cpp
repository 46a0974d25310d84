// The manager's routing, acceptance, send flags, MTU limits, pools and tick.
#include "quillon/aux/utp_socket_manager.hpp"

#include "utp_test_support.hpp"

#include "quillon/settings_pack.hpp"

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

using namespace test;
using boost::asio::ip::make_address;

// No test here moves this clock, so tick(fake_now) runs at the same instant the sockets read
// through fake_clock and no timeout can elapse. What a tick deletes therefore depends on socket
// state alone.
time_point fake_now = time_point(1000s);
time_point fake_clock() { return fake_now; }

struct captured_send
{
    udp::endpoint to;
    // An owned copy, because the span given to the send callback only borrows the manager's
    // memory.
    std::string bytes;
    udp_send_flags_t flags;
};

// Member order matters: the manager keeps callbacks and arguments that refer to the members above
// it, so it must be built after them and destroyed before them.
struct manager_fixture
{
    boost::asio::io_context ioc;
    session_settings settings;
    counters stats;
    std::vector<captured_send> sent;
    std::vector<std::unique_ptr<utp_stream>> accepted;
    // The send callback leaves its error_code untouched, so to the manager each send succeeds.
    utp_socket_manager m{
        [this](std::weak_ptr<utp_socket_interface>, udp::endpoint const& ep, std::span<char const> buf, error_code&,
               udp_send_flags_t flags) {
            sent.push_back({ep, std::string(buf.data(), buf.size()), flags});
        },
        utp_stream_factory([this](utp_stream s) { accepted.push_back(std::make_unique<utp_stream>(std::move(s))); }),
        ioc,
        settings,
        stats,
        nullptr,
        &fake_clock};

    // The accepted streams must go while the manager still exists. Left to member order they would
    // outlive it, since accepted is declared before m. Anything their closing sends still lands in
    // sent, which is alive at this point.
    ~manager_fixture() { accepted.clear(); }

    // Returns the manager's verdict: true when it took the datagram as its own, false when it did
    // not.
    bool feed(udp::endpoint const& from, std::string const& d) { return m.incoming_packet({}, from, d); }
    bool syn(udp::endpoint const& from, std::uint16_t id, std::uint16_t seq = 1000)
    {
        return feed(from, make_datagram({utp_type::syn, id, seq, 0}));
    }
};

udp::endpoint const peer1{make_address("127.0.0.1"), 6881};
udp::endpoint const peer2{make_address("127.0.0.1"), 6882};

TEST(utp_socket_manager, refuses_what_is_not_utp)
{
    manager_fixture f;
    // One byte short of the 20-byte uTP header.
    EXPECT_FALSE(f.feed(peer1, make_datagram({utp_type::syn, 5}).substr(0, 19)));
    std::string v2 = make_datagram({utp_type::syn, 5});
    // The first byte holds the type in the high four bits and the version in the low four: 0x42 is
    // still a SYN (4), but of version 2 instead of 1.
    v2[0] = 0x42;
    EXPECT_FALSE(f.feed(peer1, v2));
    // Nothing matches and it is no SYN: no answer either.
    EXPECT_FALSE(f.feed(peer1, make_datagram({utp_type::data, 5})));
    EXPECT_EQ(f.m.num_sockets(), 0u);
    EXPECT_TRUE(f.sent.empty());
}

TEST(utp_socket_manager, accepts_a_syn_and_answers_at_the_end_of_the_batch)
{
    manager_fixture f;
    // The highest id makes the wrap visible: the accepting side sends with the id from the SYN and
    // receives on that id plus one, so 65535 gives a receive id of 0 in 16 bits.
    EXPECT_TRUE(f.syn(peer1, 65535));
    ASSERT_EQ(f.accepted.size(), 1u);
    utp_socket_impl* s = f.accepted[0]->get_impl();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->send_id(), 65535);
    EXPECT_EQ(s->recv_id(), 0);
    EXPECT_EQ(s->state(), utp_state::connected);
    // 1500 bytes of Ethernet payload less 20 for IPv4 and 8 for UDP.
    EXPECT_EQ(s->mtu_ceiling(), 1472);
    EXPECT_TRUE(f.sent.empty());
    f.m.socket_drained();
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].to, peer1);
    EXPECT_EQ(type_of(f.sent[0].bytes), utp_type::state);
    EXPECT_EQ(header_of(f.sent[0].bytes).connection_id, 65535);
    EXPECT_EQ(static_cast<std::uint8_t>(f.sent[0].flags), 1); // peer traffic, no don't-fragment
}

TEST(utp_socket_manager, incoming_syn_admission)
{
    manager_fixture f;
    f.settings.set_bool(settings_pack::enable_incoming_utp, false);
    EXPECT_FALSE(f.syn(peer1, 10));
    EXPECT_EQ(f.m.num_sockets(), 0u);

    f.settings.set_bool(settings_pack::enable_incoming_utp, true);
    // The bounds tested below fit twice this limit: 2 * 200 = 400 existing sockets still let a SYN
    // in, 401 do not.
    f.settings.set_int(settings_pack::connections_limit, 200);
    std::vector<std::unique_ptr<utp_stream>> streams;
    for (int i = 0; i < 400; ++i)
    {
        // Held by pointer because new_socket is given the stream's address, which must stay the
        // same while the vector grows.
        streams.push_back(std::make_unique<utp_stream>(f.ioc));
        streams.back()->assign_socket(f.m.new_socket(streams.back().get()));
    }
    EXPECT_TRUE(f.syn(peer1, 10)); // 400 sockets: still accepted
    EXPECT_EQ(f.m.num_sockets(), 401u);
    EXPECT_FALSE(f.syn(peer2, 10)); // 401: refused
    EXPECT_EQ(f.m.num_sockets(), 401u);
    streams.clear();
}

TEST(utp_socket_manager, equal_ids_are_told_apart_by_endpoint)
{
    manager_fixture f;
    // Both SYNs carry id 10, so both sockets receive on 11 and only the remote endpoint tells them
    // apart.
    EXPECT_TRUE(f.syn(peer1, 10, 100));
    EXPECT_TRUE(f.syn(peer2, 10, 200));
    ASSERT_EQ(f.accepted.size(), 2u);
    f.m.socket_drained();
    f.sent.clear();
    utp_socket_impl* s1 = f.accepted[0]->get_impl();
    utp_socket_impl* s2 = f.accepted[1]->get_impl();
    EXPECT_EQ(s1->recv_id(), s2->recv_id());

    // Each peer's DATA reaches its own socket: the acknowledgement goes back to that peer.
    auto data = [](std::uint16_t seq, std::uint16_t ack) {
        packet_spec p{utp_type::data, 11, seq, ack};
        p.payload = "x";
        return make_datagram(p);
    };
    // The second peer goes first, so a lookup by id alone could not pass by simply following the
    // order of acceptance. Sequence 201 directly follows the SYN's 200, which lets ack_nr advance
    // to it. The cast brings the subtraction, done in int, back to 16 bits.
    EXPECT_TRUE(f.feed(peer2, data(201, std::uint16_t(s2->seq_nr() - 1))));
    EXPECT_TRUE(f.feed(peer1, data(101, std::uint16_t(s1->seq_nr() - 1))));
    EXPECT_EQ(s1->ack_nr(), 101);
    EXPECT_EQ(s2->ack_nr(), 201);

    // The first socket that matches decides: a type it refuses is not offered to another.
    std::string bad = data(102, std::uint16_t(s1->seq_nr() - 1));
    // Type 5 with version 1; uTP defines types 0 to 4. Id and endpoint still match the first
    // socket.
    bad[0] = 0x51;
    EXPECT_FALSE(f.feed(peer1, bad));
}

TEST(utp_socket_manager, held_ack_goes_out_before_a_foreign_datagram)
{
    manager_fixture f;
    EXPECT_TRUE(f.syn(peer1, 10, 100)); // its STATE answer is held
    utp_socket_impl* s1 = f.accepted[0]->get_impl();
    // Another datagram for the last socket: the answer stays held.
    packet_spec p{utp_type::state, 11, 101, std::uint16_t(s1->seq_nr() - 1)};
    EXPECT_TRUE(f.feed(peer1, make_datagram(p)));
    EXPECT_TRUE(f.sent.empty());
    // A datagram for someone else: the held answer goes first.
    EXPECT_TRUE(f.syn(peer2, 20, 300));
    // Exactly one: the second peer's own answer is now the held one and waits for socket_drained.
    ASSERT_EQ(f.sent.size(), 1u);
    EXPECT_EQ(f.sent[0].to, peer1);
    f.m.socket_drained();
    ASSERT_EQ(f.sent.size(), 2u);
    EXPECT_EQ(f.sent[1].to, peer2);
}

TEST(utp_socket_manager, send_flags_keep_only_dont_fragment_and_add_peer_traffic)
{
    manager_fixture f;
    error_code ec;
    char const byte = 0;
    f.m.send_datagram({}, peer1, &byte, 1, ec, udp_send_flags::dont_fragment | udp_send_flags::tracker_connection);
    f.m.send_datagram({}, peer1, &byte, 1, ec, {});
    ASSERT_EQ(f.sent.size(), 2u);
    // The second send shows that peer traffic alone is 1, so the other 8 here is don't-fragment
    // and the tracker flag has been dropped.
    EXPECT_EQ(static_cast<std::uint8_t>(f.sent[0].flags), 9);
    EXPECT_EQ(static_cast<std::uint8_t>(f.sent[1].flags), 1);
}

TEST(utp_socket_manager, mtu_for_address)
{
    manager_fixture f;
    auto const v4 = make_address("127.0.0.1");
    struct row
    {
        char const* address;
        int proxy_type;
        int mtu;
    };
    // Without a proxy, IPv6 gives 1500 - 40 - 8 = 1452. 2001::1 lies in the Teredo range, where
    // the base is 1280: 1280 - 40 - 8 = 1232. For IPv4, proxy type 2 takes a further 10 bytes off
    // 1472.
    for (row const r : {row{"127.0.0.1", 0, 1472}, row{"::1", 0, 1452}, row{"127.0.0.1", 2, 1462}, row{"::1", 3, 1450},
                        row{"2001::1", 0, 1232}, row{"2001::1", 3, 1230}, row{"::1", 1, 1452}})
    {
        f.settings.set_int(settings_pack::proxy_type, r.proxy_type);
        EXPECT_EQ(f.m.mtu_for_address(make_address(r.address)), r.mtu) << r.address << " " << r.proxy_type;
    }
    // The last row leaves the proxy type at 1; the checks below expect the plain ceilings.
    f.settings.set_int(settings_pack::proxy_type, 0);

    // The limit is the largest of the last three reports.
    f.m.record_mtu_limit(1000);
    f.m.record_mtu_limit(1200);
    // Two reports do not lower anything yet, as the third slot still allows the full size. The
    // next one, 1100, fills it and the maximum of 1000, 1200 and 1100 applies.
    EXPECT_EQ(f.m.mtu_for_address(v4), 1472);
    f.m.record_mtu_limit(1100);
    EXPECT_EQ(f.m.mtu_for_address(v4), 1200);
    // Never above the destination's own ceiling.
    EXPECT_EQ(f.m.mtu_for_address(make_address("2001::1")), 1200);
    f.m.record_mtu_limit(1400);
    EXPECT_EQ(f.m.mtu_for_address(make_address("2001::1")), 1232);
    // A high report holds until three later ones have pushed it out of the ring.
    f.m.record_mtu_limit(1000);
    f.m.record_mtu_limit(1150);
    // The ring now holds 1400, 1000 and 1150. The next report replaces 1400, leaving 1250 as the
    // largest.
    EXPECT_EQ(f.m.mtu_for_address(v4), 1400);
    f.m.record_mtu_limit(1250);
    EXPECT_EQ(f.m.mtu_for_address(v4), 1250);
    // Accepted sockets start under it too.
    EXPECT_TRUE(f.syn(peer1, 10));
    EXPECT_EQ(f.accepted[0]->get_impl()->mtu_ceiling(), 1250);
}

TEST(utp_socket_manager, tick_deletes_finished_sockets)
{
    manager_fixture f;
    EXPECT_TRUE(f.syn(peer1, 10, 100));
    utp_socket_impl* s = f.accepted[0]->get_impl();
    // Read before the stream goes, so the RESET below acknowledges the SYN's answer and not the
    // later FIN.
    std::uint16_t const ack = std::uint16_t(s->seq_nr() - 1);
    f.m.socket_drained();
    f.accepted.clear(); // the stream goes: FIN sent, the socket lives on detached
    EXPECT_EQ(s->state(), utp_state::fin_sent);
    f.m.tick(fake_now);
    // A socket waiting in fin_sent is not finished, so the tick keeps it even though no stream
    // owns it.
    EXPECT_EQ(f.m.num_sockets(), 1u);

    // A RESET ends it; the next tick deletes it and the last-socket slot forgets it.
    EXPECT_TRUE(f.feed(peer1, make_datagram({utp_type::reset, 11, 101, ack})));
    EXPECT_EQ(s->state(), utp_state::error_wait);
    // This frees the object behind s; the pointer must not be used after it.
    f.m.tick(fake_now);
    EXPECT_EQ(f.m.num_sockets(), 0u);
    EXPECT_EQ(f.stats[counters::num_utp_close_wait], 0);
    EXPECT_FALSE(f.feed(peer1, make_datagram({utp_type::state, 11, 101, ack})));
}

TEST(utp_socket_manager, tick_empties_the_held_ack_slot_of_a_deleted_socket)
{
    manager_fixture f;
    EXPECT_TRUE(f.syn(peer1, 10, 100)); // the answer is held in the slot
    utp_socket_impl* s = f.accepted[0]->get_impl();
    std::uint16_t const ack = std::uint16_t(s->seq_nr() - 1);
    EXPECT_TRUE(f.feed(peer1, make_datagram({utp_type::reset, 11, 101, ack})));
    // The RESET has already ended the socket, and dropping the stream removes its last user, so
    // the tick may delete it although its answer was never flushed.
    f.accepted.clear();
    f.m.tick(fake_now);
    EXPECT_EQ(f.m.num_sockets(), 0u);
    // Nothing left to flush: the end of the batch must not reach the deleted socket.
    f.sent.clear();
    f.m.socket_drained();
    EXPECT_TRUE(f.sent.empty());
}

TEST(utp_socket_manager, outgoing_socket_ids)
{
    manager_fixture f;
    for (int i = 0; i < 50; ++i)
    {
        // Destroyed at the end of each pass, which leaves the manager with a detached socket that
        // never connected.
        utp_stream s(f.ioc);
        utp_socket_impl* impl = f.m.new_socket(&s);
        s.assign_socket(impl);
        // The side that connects receives one below its send id, the mirror of an accepted socket.
        // The cast covers the wrap: a send id of 0 pairs with 65535.
        EXPECT_EQ(impl->recv_id(), std::uint16_t(impl->send_id() - 1));
    }
    f.m.tick(fake_now); // streams gone, never connected: all deletable
    EXPECT_EQ(f.m.num_sockets(), 0u);
}

TEST(utp_socket_manager, decay_frees_one_pooled_packet_per_class_and_second)
{
    manager_fixture f;
    std::vector<packet_ptr> held;
    // All six packets are held at once; releasing each before the next acquire would let the pool
    // hand the same one out again. Sizes 20 and 548 fall into classes 0 and 1.
    for (int i = 0; i < 3; ++i)
    {
        held.push_back(f.m.acquire_packet(20));
        held.push_back(f.m.acquire_packet(548));
    }
    for (auto& p : held) f.m.release_packet(std::move(p));
    EXPECT_EQ(f.m.pooled_packets(0), 3u);
    f.m.decay();
    EXPECT_EQ(f.m.pooled_packets(0), 2u);
    EXPECT_EQ(f.m.pooled_packets(1), 2u);
    // A class with nothing pooled stays at zero.
    EXPECT_EQ(f.m.pooled_packets(2), 0u);
}

TEST(utp_socket_manager, a_manager_that_goes_first_aborts_and_detaches_the_streams_it_served)
{
    boost::asio::io_context ioc;
    session_settings settings;
    counters stats;
    auto m = std::make_unique<utp_socket_manager>([](std::weak_ptr<utp_socket_interface>, udp::endpoint const&,
                                                     std::span<char const>, error_code&, udp_send_flags_t) {},
                                                  utp_stream_factory([](utp_stream) {}), ioc, settings, stats, nullptr,
                                                  &fake_clock);
    utp_stream s(ioc);
    s.assign_socket(m->new_socket(&s));
    error_code connect_ec;
    error_code read_ec;
    // The send callback discards everything, so no reply can arrive and both operations are still
    // pending when the manager goes.
    s.async_connect({make_address("127.0.0.1"), 6881}, [&](error_code const& ec) { connect_ec = ec; });
    char buf[16];
    s.async_read_some(boost::asio::buffer(buf), [&](error_code const& ec, std::size_t) { read_ec = ec; });

    m.reset();
    // The aborted handlers are delivered through the io_context, so their results can be checked
    // only after it has run.
    ioc.run();
    EXPECT_EQ(connect_ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(read_ec, boost::asio::error::operation_aborted);
    EXPECT_EQ(s.get_impl(), nullptr);
    // From then on it answers like a stream that never had a socket.
    error_code write_ec;
    s.async_write_some(boost::asio::buffer("x", 1), [&](error_code const& ec, std::size_t) { write_ec = ec; });
    // The first run ended for lack of work and left the context stopped. Without a restart the
    // second run would return at once and the write handler would never be called.
    ioc.restart();
    ioc.run();
    EXPECT_EQ(write_ec, boost::asio::error::not_connected);
}

} // namespace
} // namespace quillon::aux
