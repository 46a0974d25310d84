// A connection's life over real loopback sockets: how each way of ending is closed, counted and
// reported, and that every gauge it held is given back.
#include <algorithm>
#include <functional>
#include <netinet/in.h>
#include <memory>
#include <string>
#include <vector>

#include "peer/peer_fixture.hpp"
#include "quillon/aux/secret_id.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/torrent_flags.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

namespace errc = boost::system::errc;
using aux::counters;

// A SHA-1 hash is 20 bytes, so one character repeated 20 times makes a valid one, and different
// letters name different torrents within a test.
info_hash_t some_hash(char c) { return info_hash_t(sha1_hash(std::string(20, c))); }

// A port nothing listens on.
std::uint16_t closed_port()
{
    // The port number is taken while the acceptor still holds it. Closing the acceptor afterwards
    // leaves a number at which a connect is refused, as long as nothing else binds it in the
    // meantime.
    raw_peer p;
    std::uint16_t const port = p.endpoint().port();
    p.acceptor.close();
    return port;
}

// A torrent that counts as I2P from construction on, without any I2P setup. The lifecycle test
// attaches an ordinary loopback peer to it, which has to be turned away.
struct i2p_torrent final : aux::torrent
{
    i2p_torrent(aux::session_interface& ses, add_torrent_params p) : aux::torrent(ses, false, std::move(p))
    {
        m_i2p = true;
    }
};

// An incoming connection from the raw peer, attached to the torrent for `ih`.
std::shared_ptr<test_protocol_connection> attach_in(peer_fixture& f, raw_peer& peer, info_hash_t const& ih,
                                                    std::function<void(test_protocol_connection&)> before = {})
{
    // The accept is done before the job on the network thread. `before` then runs in the same job
    // as attach_incoming, so whatever it sets on the connection is in place when the torrent is
    // looked up, with nothing in between.
    auto c = f.accept_in(peer);
    f.loop.on_network_thread([&] {
        if (before) before(*c);
        c->attach_incoming(ih);
    });
    // The connection is returned even if attaching closed it. Callers check is_disconnecting()
    // themselves, and some expect it to be true at once.
    return c;
}

// One way for a connection to end. `run` sets the scene and returns the connection, which may
// still be on its way to closing; the other fields are what the test expects to find once it has
// closed.
struct lifecycle_row
{
    char const* name;
    std::function<std::shared_ptr<test_protocol_connection>(peer_fixture&, raw_peer&)> run;
    operation_t op;
    // 0 is an ordinary close, where failed() stays false. 1 sets failed() but is still reported as
    // a disconnection. 2 also counts in error_peers and is reported by an error alert instead.
    int severity;
    error_code error;
    // The classification counter; -1 when none applies.
    int counter;
};

TEST(peer_connection, lifecycle)
{
    lifecycle_row const rows[] = {
        {"outgoing, refused",
         [](peer_fixture& f, raw_peer&) {
             return f.connect_out(f.add_torrent(some_hash('a')), loopback(closed_port()));
         },
         operation_t::connect, 1, boost::asio::error::connection_refused, counters::connrefused_peers},
        {"outgoing, reached itself",
         [](peer_fixture& f, raw_peer&) {
             std::uint16_t const port = closed_port();
             settings_pack p;
             p.set_int(settings_pack::outgoing_port, port);
             p.set_int(settings_pack::num_outgoing_ports, 0);
             f.apply(p);
             return f.connect_out(f.add_torrent(some_hash('a')), loopback(port));
         },
         operation_t::bittorrent, 1, errors::make_error_code(errors::self_connection), counters::uninteresting_peers},
        {"outgoing, peer closes",
         [](peer_fixture& f, raw_peer& peer) {
             auto c = f.connect_out(f.add_torrent(some_hash('a')), peer.endpoint());
             EXPECT_TRUE(peer.accept());
             // The peer may close only once our side is connected. Closing earlier could end the
             // connection during the connect, and the row expects a failed read instead.
             EXPECT_TRUE(f.wait_for([&] { return c->is_connected(); }));
             peer.socket.close();
             return c;
         },
         operation_t::sock_read, 0, boost::asio::error::eof, counters::eof_peers},
        {"outgoing, local close",
         [](peer_fixture& f, raw_peer& peer) {
             auto c = f.connect_out(f.add_torrent(some_hash('a')), peer.endpoint());
             EXPECT_TRUE(peer.accept());
             EXPECT_TRUE(f.wait_for([&] { return c->is_connected(); }));
             f.loop.on_network_thread([&] {
                 // No severity is passed here, and the row expects the default to be the ordinary
                 // close, 0.
                 c->disconnect(errors::make_error_code(errors::timed_out_inactivity), operation_t::bittorrent);
             });
             return c;
         },
         operation_t::bittorrent, 0, errors::make_error_code(errors::timed_out_inactivity), counters::timeout_peers},
        {"outgoing, double close",
         [](peer_fixture& f, raw_peer& peer) {
             auto c = f.connect_out(f.add_torrent(some_hash('a')), peer.endpoint());
             EXPECT_TRUE(peer.accept());
             EXPECT_TRUE(f.wait_for([&] { return c->is_connected(); }));
             // Both calls share one job, so nothing can run between them. If the second one took
             // effect, its peer_error severity, its error and its operation would each contradict
             // what this row expects.
             f.loop.on_network_thread([&] {
                 c->disconnect(errors::make_error_code(errors::timed_out_no_request), operation_t::bittorrent);
                 // The first call wins: nothing below is counted or reported.
                 c->disconnect(errors::make_error_code(errors::no_memory), operation_t::sock_write,
                               disconnect_severity::peer_error);
             });
             return c;
         },
         operation_t::bittorrent, 0, errors::make_error_code(errors::timed_out_no_request), counters::timeout_peers},
        {"incoming, unknown hash", [](peer_fixture& f, raw_peer& peer) { return attach_in(f, peer, some_hash('u')); },
         operation_t::bittorrent, 1, errors::make_error_code(errors::invalid_info_hash), -1},
        {"incoming, paused",
         [](peer_fixture& f, raw_peer& peer) {
             add_torrent_params p = magnet_params(some_hash('p'));
             // The flag goes into the parameters, so the torrent is paused from the moment it is
             // added and the peer never meets it running.
             p.flags |= torrent_flags::paused;
             f.add_torrent(some_hash('p'), std::move(p));
             return attach_in(f, peer, some_hash('p'));
         },
         operation_t::bittorrent, 2, errors::make_error_code(errors::torrent_paused), counters::uninteresting_peers},
        {"incoming, I2P torrent",
         [](peer_fixture& f, raw_peer& peer) {
             // The fixture's add_torrent takes only parameters, so a torrent of our own class is
             // built, started and inserted by hand, on the network thread like other session work.
             f.loop.on_network_thread([&] {
                 auto t = std::make_shared<i2p_torrent>(f.ses(), magnet_params(some_hash('i')));
                 t->start();
                 f.ses().insert_torrent(some_hash('i'), t);
             });
             return attach_in(f, peer, some_hash('i'));
         },
         operation_t::bittorrent, 2, errors::make_error_code(errors::peer_banned), -1},
        {"incoming, over limit",
         [](peer_fixture& f, raw_peer& peer) {
             settings_pack p;
             p.set_int(settings_pack::connections_limit, 1);
             f.apply(p);
             // Another connection, so that the session is over its limit.
             raw_peer other;
             // The fixture keeps this connection alive after the lambda returns. With a limit of
             // 1, it and the tested peer make two, so the flag set below is matched by a session
             // that really is over its limit.
             f.bystanders.push_back(f.accept_in(other));
             f.add_torrent(some_hash('o'));
             return attach_in(f, peer, some_hash('o'), [](test_protocol_connection& c) { c.set_exceeded_limit(); });
         },
         operation_t::bittorrent, 0, errors::make_error_code(errors::too_many_connections), counters::too_many_peers},
        {"incoming, peer closes",
         [](peer_fixture& f, raw_peer& peer) {
             f.add_torrent(some_hash('c'));
             auto c = attach_in(f, peer, some_hash('c'));
             EXPECT_FALSE(c->is_disconnecting());
             // Attaching alone must leave the connection open. A read has to be pending for the
             // peer's close to be noticed, and it comes back as end of file with sock_read as the
             // operation.
             f.loop.on_network_thread([&] { c->start_receive(); });
             peer.socket.close();
             return c;
         },
         operation_t::sock_read, 0, boost::asio::error::eof, counters::eof_peers},
    };

    for (lifecycle_row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // A new fixture for each row starts the counters from zero, which is why exact values such
        // as 1 can be expected below.
        peer_fixture f;
        raw_peer peer;
        std::shared_ptr<test_protocol_connection> c = r.run(f, peer);
        // Some rows have closed by the time `run` returns; others, such as the refused connect and
        // the peer's close, finish later on the network thread.
        ASSERT_TRUE(f.wait_for([&] { return c->is_disconnecting(); }));

        EXPECT_EQ(c->failed(), r.severity != 0);
        EXPECT_EQ(f.counter(counters::disconnected_peers), 1);
        EXPECT_EQ(f.counter(counters::error_peers), r.severity == 2 ? 1 : 0);
        if (r.counter >= 0)
        {
            EXPECT_EQ(f.counter(r.counter), 1);
        }

        // Without this flag the loop would pass when no matching alert was raised at all.
        bool reported = false;
        for (auto const& a : f.pop_alerts())
        {
            bool const error_alert = a.type == peer_error_alert::alert_type;
            bool const disconnected_alert = a.type == peer_disconnected_alert::alert_type;
            if (!error_alert && !disconnected_alert) continue;
            // Peer errors raise an error alert, everything else a disconnection.
            EXPECT_EQ(error_alert, r.severity == 2);
            EXPECT_EQ(a.error, r.error) << a.error.message();
            EXPECT_EQ(a.op, r.op);
            reported = true;
        }
        EXPECT_TRUE(reported);

        aux::torrent_peer const* const entry = f.last_entry;
        // The name is a char const*, so it is turned into a string to compare the text and not the
        // pointers. Reaching ourselves must ban the entry, or the same address could be tried
        // again.
        if (std::string(r.name) == "outgoing, reached itself")
        {
            EXPECT_TRUE(entry != nullptr && entry->banned);
        }

        // Our own reference has to go first, since gauges may be held until the destructor runs.
        // Bystanders are closed only now because their disconnects would have added to the
        // counters and alerts checked above.
        c.reset();
        f.loop.on_network_thread([&] {
            for (auto const& b : f.bystanders) b->disconnect({}, operation_t::bittorrent);
        });
        f.bystanders.clear();
        EXPECT_TRUE(f.wait_for([&] { return f.gauges_are_zero(); }));
    }
}

TEST(peer_connection, a_peer_probing_with_our_own_node_id_is_banned_before_it_is_closed)
{
    peer_fixture f;
    raw_peer peer;
    sha1_hash probe(std::string(20, 'x'));
    // This rewrites the hash in place into one that our side recognises as its own. No torrent has
    // it, so the ban comes from the mark alone and not from a match.
    aux::make_id_secret(probe);
    auto c = attach_in(f, peer, info_hash_t(probe));
    ASSERT_TRUE(c->is_disconnecting());
    bool banned = false;
    for (auto const& a : f.pop_alerts()) banned |= a.type == ip_ban_alert::alert_type;
    EXPECT_TRUE(banned);

    // An unmarked hash is only refused.
    raw_peer other;
    // The alerts of the first peer were already taken out, so a ban alert found below could only
    // come from this one.
    auto d = attach_in(f, other, some_hash('n'));
    ASSERT_TRUE(d->is_disconnecting());
    for (auto const& a : f.pop_alerts()) EXPECT_NE(a.type, ip_ban_alert::alert_type);
}

TEST(peer_connection, over_limit_stays_when_the_session_is_below_the_limit_again)
{
    peer_fixture f;
    raw_peer peer;
    f.add_torrent(some_hash('o'));
    // The flag is set although the session has room. Attaching must look at the present count
    // again, keep the peer and clear the flag.
    auto c = attach_in(f, peer, some_hash('o'), [](test_protocol_connection& c) { c.set_exceeded_limit(); });
    EXPECT_FALSE(c->is_disconnecting());
    EXPECT_FALSE(c->has_exceeded_limit());
    f.loop.on_network_thread([&] { c->disconnect({}, operation_t::bittorrent); });
}

TEST(peer_connection, over_the_limit_an_incoming_peer_takes_the_place_of_the_lowest_ranked_peer_elsewhere)
{
    peer_fixture f;
    settings_pack p;
    // Each peer of 127.0.0.1 an entry of its own, ranked by its port.
    p.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
    f.apply(p);
    f.add_torrent(some_hash('b'));
    f.add_torrent(some_hash('a'));
    raw_peer busy_peers[3];
    std::vector<std::shared_ptr<test_protocol_connection>> busy;
    // These attach before the limit is lowered, so none of them is turned away or replaced while
    // the scene is being built.
    for (raw_peer& p : busy_peers) busy.push_back(attach_in(f, p, some_hash('b')));

    // The ranks come from the peers' ports against ours. Only the highest-ranked peer is no seed,
    // so that closing by rank and closing the least useful peer part ways.
    std::vector<std::uint32_t> ranks;
    f.loop.on_network_thread([&] {
        for (auto const& c : busy) ranks.push_back(c->peer_rank());
    });
    std::size_t const lowest = std::size_t(std::min_element(ranks.begin(), ranks.end()) - ranks.begin());
    std::size_t const highest = std::size_t(std::max_element(ranks.begin(), ranks.end()) - ranks.begin());
    // If the ranks were equal, both searches would give the same index and the test would show
    // nothing about the order.
    ASSERT_NE(ranks[lowest], ranks[highest]);
    // With ranks 30, 10 and 20, for example, `lowest` is 1 and `highest` is 0. Peers 1 and 2
    // become seeds, and only peer 1 may be closed below.
    for (std::size_t i = 0; i < busy.size(); ++i) busy[i]->seed = i != highest;

    // The limit equals the three busy peers, so the newcomer is the fourth connection and exactly
    // one has to give way.
    p.set_int(settings_pack::connections_limit, int(busy.size()));
    f.apply(p);
    raw_peer peer;
    auto c = attach_in(f, peer, some_hash('a'), [](test_protocol_connection& c) { c.set_exceeded_limit(); });
    EXPECT_FALSE(c->is_disconnecting());
    EXPECT_FALSE(c->has_exceeded_limit());
    for (std::size_t i = 0; i < busy.size(); ++i) EXPECT_EQ(busy[i]->is_disconnecting(), i == lowest) << i;
    f.loop.on_network_thread([&] {
        c->disconnect({}, operation_t::bittorrent);
        for (auto const& b : busy) b->disconnect({}, operation_t::bittorrent);
    });
}

TEST(peer_connection, an_outgoing_connect_counts_its_syn_and_its_handshake_as_ip_overhead)
{
    peer_fixture f;
    raw_peer peer;
    auto c = f.connect_out(f.add_torrent(some_hash('a')), peer.endpoint());
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(f.wait_for([&] { return c->is_connected(); }));
    f.loop.on_network_thread([&] {
        // The SYN up; the handshake's packet and acknowledgement each way.
        EXPECT_EQ(c->statistics().channel(aux::traffic_stats::upload_ip_protocol).m_total, 80);
        // An IPv4 header and a TCP header without options take 20 bytes each, so a bare packet is
        // 40. Two go up, the SYN and the final acknowledgement, making 80; one comes down, the
        // SYN-ACK, making 40.
        EXPECT_EQ(c->statistics().channel(aux::traffic_stats::download_ip_protocol).m_total, 40);
        EXPECT_EQ(c->connected_calls, 1);
        // The connection is counted in one of these two gauges at a time, so completing the
        // connect must move it from half-open to connected.
        EXPECT_EQ(f.counter(counters::num_peers_connected), 1);
        EXPECT_EQ(f.counter(counters::num_peers_half_open), 0);
        c->disconnect({}, operation_t::bittorrent);
    });
}

// Connections in both directions mark their sockets with the DSCP setting, its two ECN bits clear,
// as the listen sockets do; 0 leaves the system's marking alone.
TEST(peer_connection, the_dscp_setting_marks_outgoing_and_incoming_sockets)
{
    struct row
    {
        char const* name;
        int dscp;
        int tos;
    };
    // The expected byte is the setting with its low two bits cleared: 0xb9 is 10111001 in binary
    // and becomes 10111000, or 0xb8. The default of 1 has only an ECN bit set and becomes 0.
    row const rows[] = {{"the default", 1, 0x00}, {"expedited forwarding", 0xb9, 0xb8}, {"off", 0, 0}};
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        peer_fixture f;
        settings_pack p;
        p.set_int(settings_pack::peer_dscp, r.dscp);
        f.apply(p);
        raw_peer reached;
        auto out = f.connect_out(f.add_torrent(some_hash('d')), reached.endpoint());
        ASSERT_TRUE(reached.accept());
        ASSERT_TRUE(f.wait_for([&] { return out->is_connected(); }));
        raw_peer dialling;
        auto in = f.accept_in(dialling);
        f.loop.on_network_thread([&] {
            for (auto const& c : {out, in})
            {
                // Asio has no ready-made option for the IP type-of-service byte, so its generic
                // integer option is given the level and name that getsockopt needs.
                boost::asio::detail::socket_option::integer<IPPROTO_IP, IP_TOS> tos;
                std::get<aux::tcp_socket>(c->socket().stream()).get_option(tos);
                EXPECT_EQ(tos.value(), r.tos);
                c->disconnect({}, operation_t::bittorrent);
            }
        });
    }
}

TEST(peer_connection, short_lived_disconnect_is_logged_for_end_of_file_after_the_handshake)
{
    for (bool handshaking : {false, true})
    {
        peer_fixture f;
        raw_peer peer;
        f.add_torrent(some_hash('c'));
        auto c = attach_in(f, peer, some_hash('c'));
        f.loop.on_network_thread([&] {
            // The flag must be set before reading starts, since the end of file could otherwise be
            // handled while it still has its old value.
            c->handshaking = handshaking;
            c->start_receive();
        });
        peer.socket.close();
        ASSERT_TRUE(f.wait_for([&] { return c->is_disconnecting(); }));
        bool logged = false;
        for (auto const& a : f.pop_alerts())
            logged |= a.type == peer_log_alert::alert_type && a.event == peer_log_event::SHORT_LIVED_DISCONNECT;
        EXPECT_EQ(logged, !handshaking);
    }
}

TEST(peer_connection, an_incoming_socket_reset_by_the_peer_closes_before_peer_classes)
{
    peer_fixture f;
    raw_peer peer;
    // The accept is done here and not through accept_in, so that the peer can reset the connection
    // between the accept and start().
    tcp::acceptor acceptor(f.loop.ios, loopback());
    peer.socket.connect(acceptor.local_endpoint());
    tcp::socket s = acceptor.accept();
    // A reset: the accepted socket no longer has a peer to name.
    peer.socket.set_option(boost::asio::socket_base::linger(true, 0));
    peer.socket.close();
    // The reset needs a moment to reach the accepted socket. If start() ran before that, the
    // peer's address could still be read and the connection would go on.
    std::this_thread::sleep_for(50ms);
    std::shared_ptr<test_protocol_connection> c;
    f.loop.on_network_thread([&] {
        c = f.make_connection(aux::polymorphic_socket(std::move(s)), loopback(1));
        f.ses().insert_peer(c);
        c->start();
    });
    // No waiting is needed: start() itself must find the address missing and close, before the
    // connection is put into any peer class.
    ASSERT_TRUE(c->is_disconnecting());
    EXPECT_EQ(c->num_classes(), 0);
    bool reported = false;
    for (auto const& a : f.pop_alerts())
    {
        if (a.type != peer_disconnected_alert::alert_type) continue;
        reported = true;
        EXPECT_EQ(a.op, operation_t::getpeername);
    }
    EXPECT_TRUE(reported);
}

TEST(peer_connection, the_destructor_gives_back_every_gauge_still_held)
{
    peer_fixture f;
    raw_peer peer;
    auto c = f.connect_out(f.add_torrent(some_hash('a')), peer.endpoint());
    // Half-open until the connect completes, which may already have happened. Read on the network
    // thread: the completion leaves half-open before it counts as connected.
    std::int64_t held = 0;
    // Both gauges are read in one job and added up, so the sum is 1 whether or not the connect has
    // completed.
    f.loop.on_network_thread(
        [&] { held = f.counter(counters::num_peers_half_open) + f.counter(counters::num_peers_connected); });
    EXPECT_EQ(held, 1);
    EXPECT_EQ(f.counter(counters::num_tcp_peers), 1);
    ASSERT_TRUE(peer.accept());
    ASSERT_TRUE(f.wait_for([&] { return c->is_connected(); }));
    f.loop.on_network_thread([&] { c->disconnect({}, operation_t::bittorrent); });
    // Dropping our reference lets the connection be destroyed once nothing on the network thread
    // holds it any more, which is why the gauges are waited for and not read at once.
    c.reset();
    EXPECT_TRUE(f.wait_for([&] { return f.gauges_are_zero(); }));
}

} // namespace
} // namespace quillon::test
