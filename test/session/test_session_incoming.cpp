// Incoming connections: accepting on the listen sockets, admission with its refusals, and the
// handshake that attaches an accepted peer to its torrent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/generate_peer_id.hpp"
#include "quillon/aux/instantiate_socket.hpp"
#include "quillon/aux/peer_connection.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/network_alerts.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/aux/ssl.hpp"
#include "quillon/hex.hpp"
#include "support/child_process.hpp"
#include "support/running_session.hpp"
#include "support/session_loop.hpp"
#include "support/test_certificates.hpp"
#include "support/torrent_params.hpp"

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;
using namespace test;

// What a test reads of an alert, copied out on the network thread.
struct seen_alert
{
    // Compared with T::alert_type in of_type, so alerts can still be sorted after the originals
    // are gone.
    int type;
    std::string message;
    // Stays -1 unless the alert was a peer_blocked_alert.
    int reason = -1;
    // Taken from peer_disconnected_alert and listen_failed_alert; for other alerts it keeps its
    // default, which says nothing about them.
    error_code error;
};

// A session on its own network thread, with the client side driven from the test thread. Calls
// that change the session, and most that read it, are handed to the network thread, and the test
// thread waits for them. Sockets from connect() use client_ioc, so a test must declare the fixture
// before them.
struct incoming_fixture
{
    network_loop loop;
    // Grows over the whole test: a predicate given to wait_for sees the earlier alerts too, not
    // just the new ones. A test that needs a fresh start has to clear it.
    std::vector<seen_alert> seen;

    aux::session_impl& ses() { return *loop.impl; }

    // Runs f on the network thread and hands its result back. The local is captured by reference
    // and returned right after, so this relies on on_network_thread coming back only once f has
    // run. The result must be default-constructible and assignable, and f cannot return void.
    template <typename F>
    auto on_network(F f)
    {
        decltype(f()) out{};
        loop.on_network_thread([&] { out = f(); });
        return out;
    }

    void apply(settings_pack const& p) { loop.apply_settings(p); }

    std::int64_t counter(int index) { return ses().stats_counters()[index]; }

    std::shared_ptr<aux::torrent> add_torrent(info_hash_t const& ih, bool paused = false)
    {
        add_torrent_params p = magnet_params(ih);
        if (paused) p.flags |= torrent_flags::paused;
        return loop.add_started_torrent(ih, std::move(p));
    }

    // A client socket connected to the session's listen socket.
    tcp::socket connect()
    {
        // Asked of the session each time, so no test depends on a fixed port number.
        std::uint16_t const port = on_network([this] { return ses().listen_port(); });
        tcp::socket s(client_ioc);
        // The kernel completes a TCP connect from the listen backlog, so this returning does not
        // mean that the session has accepted, let alone admitted, the peer. Tests wait for an
        // alert or a close to learn that.
        s.connect(tcp::endpoint(make_address("127.0.0.1"), port));
        return s;
    }

    // Pops alerts into `seen` every 10 ms until pred holds of them, for at most 5 seconds.
    bool wait_for(std::function<bool(std::vector<seen_alert> const&)> const& pred)
    {
        // At least one round runs, so alerts that are already queued satisfy the predicate without
        // a sleep.
        for (int i = 0; i < 500; ++i)
        {
            // No alert pointer leaves this block: type, text and the few fields the tests need are
            // copied while still on the network thread.
            loop.on_network_thread([&] {
                std::vector<alert*> all;
                ses().alerts().get_all(all);
                for (alert* a : all)
                {
                    seen_alert s{a->type(), a->message()};
                    if (auto const* b = dynamic_cast<peer_blocked_alert const*>(a)) s.reason = b->reason;
                    if (auto const* d = dynamic_cast<peer_disconnected_alert const*>(a)) s.error = d->error;
                    if (auto const* f = dynamic_cast<listen_failed_alert const*>(a)) s.error = f->error;
                    seen.push_back(std::move(s));
                }
            });
            // Runs on the test thread after the block above has returned, so a predicate may
            // itself call on_network. Several tests use that to poll session state and ignore the
            // alerts.
            if (pred(seen)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Matches the whole message, so a leading space counts, as in the line logged for a paused
    // session.
    bool wait_for_line(std::string const& line)
    {
        return wait_for([&](auto const& all) {
            return std::any_of(all.begin(), all.end(), [&](seen_alert const& a) { return a.message == line; });
        });
    }

    // Looks only at what wait_for has collected so far and pops nothing itself. A check that no
    // such alert came therefore reaches no further than the last wait_for.
    template <typename T>
    std::vector<seen_alert> of_type() const
    {
        std::vector<seen_alert> out;
        std::copy_if(seen.begin(), seen.end(), std::back_inserter(out),
                     [](seen_alert const& a) { return a.type == T::alert_type; });
        return out;
    }

    // Never run: the client sockets use blocking calls only, which need a context but no event
    // loop.
    boost::asio::io_context client_ioc;
};

// True when the session closed the client's socket within the wait, with nothing sent first.
bool closed_by_session(tcp::socket& s, std::chrono::milliseconds wait = 5s)
{
    // A socket becomes readable on data and on end of stream alike, so the read below has to tell
    // the two apart.
    pollfd p{s.native_handle(), POLLIN, 0};
    // Covers both a timeout, which gives 0, and a failed poll, which gives -1.
    if (::poll(&p, 1, int(wait.count())) != 1) return false;
    char byte;
    error_code ec;
    std::size_t const n = s.read_some(boost::asio::buffer(&byte, 1), ec);
    // A close arrives as a reset instead of an end of stream when the closing side still had
    // unread bytes from the client, so both count. A single byte received makes n 1 and the answer
    // false.
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
}

// Twenty equal bytes, so each letter names a different torrent: 's' gives 0x73 twenty times, in
// hex "7373..." with 40 digits.
sha1_hash hash_of(char c) { return sha1_hash(std::string(20, c).data()); }

// The 68 bytes a BitTorrent peer opens with: no extensions, the info-hash, a peer id.
std::string handshake(sha1_hash const& info_hash, std::string_view peer_id)
{
    // The first byte is the length of the protocol name, 19. The literal is split because a hex
    // escape takes in every hex digit after it: written together, the B of BitTorrent would become
    // part of the number.
    std::string out = "\x13"
                      "BitTorrent protocol";
    out.append(8, '\0');
    out.append(info_hash.data(), 20);
    // The id must be 20 bytes long for the total to come out at 20 + 8 + 20 + 20 = 68; the length
    // is not checked here.
    out.append(peer_id);
    return out;
}

// Up to n bytes, or what arrived before the end or 5 seconds.
std::string read_bytes(tcp::socket& s, std::size_t n)
{
    std::string out;
    // Each round waits up to 10 ms for data, so 500 silent rounds make the 5 seconds.
    for (int i = 0; i < 500 && out.size() < n; ++i)
    {
        pollfd p{s.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 10) != 1) continue;
        char buf[256];
        error_code ec;
        // Capped at what is still wanted, so bytes past n stay in the socket for a later read.
        std::size_t const got = s.read_some(boost::asio::buffer(buf, std::min(sizeof(buf), n - out.size())), ec);
        // An end of stream or an error gives a short string, so callers have to check the size.
        if (ec) break;
        out.append(buf, got);
    }
    return out;
}

// Each row prepares a session that must turn the peer away for one particular reason. The TCP
// connect itself succeeds in every row; the refusal shows in the log line, the closed socket and,
// for some reasons, a peer_blocked_alert.
TEST(session_incoming, admission_refusals_and_their_reasons)
{
    struct row
    {
        char const* name;
        std::function<void(incoming_fixture&)> setup;
        std::string line;
        // The reason expected in the peer_blocked_alert, or -1 where the refusal must post no such
        // alert.
        int reason;
    };
    std::vector<row> const rows = {
        {"no torrents", [](incoming_fixture&) {}, "<== INCOMING CONNECTION [ rejected, there are no torrents ]", -1},
        {"session paused",
         [](incoming_fixture& f) {
             // Without a torrent the peer could be refused for the reason in the first row instead
             // of the one tested here.
             f.add_torrent(info_hash_t(hash_of('a')));
             f.loop.on_network_thread([&] { f.ses().pause(); });
         },
         " <== INCOMING CONNECTION [ ignored, paused ]", -1},
        {"plain TCP disabled",
         [](incoming_fixture& f) {
             f.add_torrent(info_hash_t(hash_of('a')));
             settings_pack p;
             p.set_bool(settings_pack::enable_incoming_tcp, false);
             f.apply(p);
         },
         "<== INCOMING CONNECTION [ rejected TCP connection ]", peer_blocked_alert::tcp_disabled},
        {"blocked by the IP filter",
         [](incoming_fixture& f) {
             f.add_torrent(info_hash_t(hash_of('a')));
             auto filter = std::make_shared<ip_filter>();
             // The range has the same address at both ends, so it blocks the client's address and
             // nothing else.
             filter->add_rule(make_address("127.0.0.1"), make_address("127.0.0.1"), ip_filter::blocked);
             f.loop.on_network_thread([&] { f.ses().set_ip_filter(filter); });
         },
         "<== INCOMING CONNECTION [ filtered blocked ip ]", peer_blocked_alert::ip_filter},
        {"every torrent paused",
         [](incoming_fixture& f) {
             f.add_torrent(info_hash_t(hash_of('a')), true);
             // Two torrents, both paused: the refusal has to hold when there are several and none
             // is active.
             f.add_torrent(info_hash_t(hash_of('b')), true);
         },
         "<== INCOMING CONNECTION [ rejected, no active torrents ]", -1},
        {"local address outside the outgoing interfaces",
         [](incoming_fixture& f) {
             f.add_torrent(info_hash_t(hash_of('a')));
             settings_pack p;
             p.set_str(settings_pack::outgoing_interfaces, "10.0.0.5");
             f.apply(p);
         },
         "<== INCOMING CONNECTION [ rejected, not allowed local interface: 127.0.0.1 ]",
         peer_blocked_alert::invalid_local_interface},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // A new session for each row, so neither settings nor collected alerts carry over.
        incoming_fixture f;
        r.setup(f);
        tcp::socket client = f.connect();
        // Has to come before the of_type checks, because it is what fills the list they search.
        ASSERT_TRUE(f.wait_for_line(r.line));
        EXPECT_TRUE(closed_by_session(client));
        EXPECT_TRUE(f.of_type<incoming_connection_alert>().empty());
        auto const blocked = f.of_type<peer_blocked_alert>();
        if (r.reason < 0)
        {
            EXPECT_TRUE(blocked.empty());
        }
        else
        {
            ASSERT_EQ(blocked.size(), 1u);
            EXPECT_EQ(blocked[0].reason, r.reason);
        }
        // A refused peer leaves no trace in the accounts: no connection is held, and the counter
        // of incoming connections does not move.
        EXPECT_EQ(f.on_network([&] { return f.ses().num_connections(); }), 0);
        EXPECT_EQ(f.counter(aux::counters::incoming_connections), 0);
    }
}

// The counterpart of the refusals: here the outgoing interface matches the local address, and a
// paused torrent no longer keeps peers out once incoming_starts_queued_torrents is set.
TEST(session_incoming, an_admitted_peer_stays_connected_and_the_acceptor_keeps_accepting)
{
    struct row
    {
        char const* name;
        char const* outgoing_interfaces;
        bool incoming_starts_queued;
        bool paused_torrent;
    };
    for (row const r :
         {row{"defaults", "", false, false}, row{"outgoing interface holds the address", "127.0.0.1", false, false},
          row{"a paused torrent may start", "", true, true}})
    {
        SCOPED_TRACE(r.name);
        incoming_fixture f;
        f.add_torrent(info_hash_t(hash_of('a')), r.paused_torrent);
        settings_pack p;
        p.set_str(settings_pack::outgoing_interfaces, r.outgoing_interfaces);
        p.set_bool(settings_pack::incoming_starts_queued_torrents, r.incoming_starts_queued);
        f.apply(p);

        tcp::socket first = f.connect();
        // The second client proves that accepting was armed again after the first one.
        tcp::socket second = f.connect();
        ASSERT_TRUE(f.wait_for([](auto const& all) {
            return std::count_if(all.begin(), all.end(),
                                 [](seen_alert const& a) { return a.type == incoming_connection_alert::alert_type; })
                   == 2;
        }));
        auto const admitted = f.of_type<incoming_connection_alert>();
        EXPECT_NE(admitted[0].message.find("127.0.0.1"), std::string::npos) << admitted[0].message;
        EXPECT_EQ(f.on_network([&] { return f.ses().num_connections(); }), 2);
        EXPECT_EQ(f.counter(aux::counters::incoming_connections), 2);
        // One completed accept for each of the two clients.
        EXPECT_EQ(f.counter(aux::counters::on_accept_counter), 2);
        // One accept is always in flight.
        EXPECT_EQ(f.counter(aux::counters::num_outstanding_accept), 1);
        // Loopback peers do not show that we are reachable.
        EXPECT_EQ(f.counter(aux::counters::has_incoming_connections), 0);
        // The listen socket notes any incoming peer, loopback included, unlike the counter checked
        // just above.
        EXPECT_TRUE(f.on_network([&] { return f.ses().listen_sockets().front()->had_incoming; }));
    }
}

TEST(session_incoming, the_connection_limit_scales_by_the_class_factor_and_allows_slack)
{
    // Limit 200 x 100 / 200 = 100, slack 10.
    struct row
    {
        // Connections the session already holds when the client arrives; the client itself comes
        // on top.
        int open;
        bool admitted;
        // Whether the admitted peer is flagged as over the limit. With a limit of 100 and a slack
        // of 10, the client finding 99 open is in unmarked, the one finding 109 is in but marked,
        // and the one finding 110 is refused.
        bool marked;
        int limit = 200;
        int slack = 10;
    };
    // The largest limit x 100 passes an int: wrapped, it made a limit of 0 and refused the peer.
    for (row const r : {row{99, true, false}, row{109, true, true}, row{110, false, false},
                        row{0, true, false, std::numeric_limits<int>::max(), 0}})
    {
        SCOPED_TRACE(r.open);
        incoming_fixture f;
        f.add_torrent(info_hash_t(hash_of('a')));
        settings_pack p;
        // In the last row 2147483647 x 100 is 214748364700, and divided by 200 that leaves
        // 1073741823, far above the 0 open connections. In 32 bits the product would be -100,
        // which divided by 200 truncates to 0.
        p.set_int(settings_pack::connections_limit, r.limit);
        p.set_int(settings_pack::connections_slack, r.slack);
        f.apply(p);
        f.loop.on_network_thread([&] {
            peer_class_info info = f.ses().get_peer_class(f.ses().local_peer_class());
            // The factor divides the limit as a percentage, so 200 halves it. Only a copy is
            // changed here, which is why it is stored back on the next line.
            info.connection_limit_factor = 200;
            f.ses().set_peer_class(f.ses().local_peer_class(), info);
            // Fills the session before the client connects, so the client finds exactly r.open
            // connections.
            for (int i = 0; i < r.open; ++i) f.ses().insert_peer(std::make_shared<fake_connection>(f.ses()));
        });

        tcp::socket client = f.connect();
        if (!r.admitted)
        {
            // The message quotes the configured limit of 200, not the 100 that the class factor
            // makes of it.
            ASSERT_TRUE(f.wait_for_line(
                "<== INCOMING CONNECTION [ connections limit exceeded, conns: 110, limit: 200, slack: 10 ]"));
            // This refusal is reported as a disconnect with an error, not as a blocked peer.
            auto const refused = f.of_type<peer_disconnected_alert>();
            ASSERT_EQ(refused.size(), 1u);
            EXPECT_EQ(refused[0].error, errors::make_error_code(errors::too_many_connections));
            EXPECT_EQ(refused[0].error.message(), "too many connections");
            EXPECT_TRUE(closed_by_session(client));
            continue;
        }
        ASSERT_TRUE(f.wait_for([](auto const& all) {
            return std::any_of(all.begin(), all.end(),
                               [](seen_alert const& a) { return a.type == incoming_connection_alert::alert_type; });
        }));
        // The set also holds the fakes, so the cast picks out the first real peer connection.
        // False also comes back when there is none, but the count checked afterwards would then be
        // one short.
        bool const marked = f.on_network([&] {
            for (auto const& c : f.ses().connections())
                if (auto const* pc = dynamic_cast<aux::peer_connection const*>(c.get()))
                    return pc->has_exceeded_limit();
            return false;
        });
        EXPECT_EQ(marked, r.marked);
        EXPECT_EQ(f.on_network([&] { return f.ses().num_connections(); }), r.open + 1);
    }
}

TEST(session_incoming, a_handshake_naming_a_torrent_attaches_the_peer_and_is_answered)
{
    incoming_fixture f;
    sha1_hash const known = hash_of('k');
    auto const t = f.add_torrent(info_hash_t(known));

    tcp::socket client = f.connect();
    boost::asio::write(client, boost::asio::buffer(handshake(known, "-XX0001-abcdefghijkl")));
    // Takes exactly one handshake; whatever the session sends after it stays unread.
    std::string const reply = read_bytes(client, 68);
    ASSERT_EQ(reply.size(), 68u);
    EXPECT_EQ(reply.substr(0, 20), "\x13"
                                   "BitTorrent protocol");
    // The hash starts at 20 + 8 = 28. The eight reserved bytes from 20 to 27 are skipped, since
    // the session may announce extensions there.
    EXPECT_EQ(reply.substr(28, 20), std::string(known.data(), 20));
    // Only the first 8 of the id's 20 bytes are compared; the other 12 are left unchecked.
    EXPECT_EQ(reply.substr(48, 8), "-QZ2120-");

    bool const attached = f.on_network([&] {
        auto const& all = f.ses().connections();
        // The size is tested first so that begin() is never dereferenced on an empty set. The
        // comparison is of pointers: the peer must hold this very torrent object.
        return all.size() == 1 && (*all.begin())->associated_torrent().lock() == t;
    });
    EXPECT_TRUE(attached);
    EXPECT_EQ(f.on_network([&] { return t->num_peers(); }), 1);

    // A peer asking for a torrent the session does not have gets nothing back.
    tcp::socket stranger = f.connect();
    boost::asio::write(stranger, boost::asio::buffer(handshake(hash_of('u'), "-XX0001-mnopqrstuvwx")));
    EXPECT_TRUE(closed_by_session(stranger));
    // The stranger has to leave the session's set as well, which brings the count back to the
    // first client alone.
    EXPECT_TRUE(f.wait_for([&](auto const&) { return f.on_network([&] { return f.ses().num_connections(); }) == 1; }));
}

// Builds the outgoing connection by hand in one session and lets the other accept it, so both ends
// of the handshake are the real implementation, first over TCP and then over uTP.
TEST(session_incoming, one_sessions_outgoing_connection_handshakes_into_the_others_torrent)
{
    // Both sessions end with the connection still open.
    for (bool const utp : {false, true})
    {
        SCOPED_TRACE(utp ? "uTP" : "TCP");
        incoming_fixture seeder;
        incoming_fixture leecher;
        info_hash_t const ih(hash_of('s'));
        auto const theirs = seeder.add_torrent(ih);
        auto const ours = leecher.add_torrent(ih);
        std::uint16_t const port = seeder.on_network([&] { return seeder.ses().listen_port(); });
        tcp::endpoint const remote(make_address("127.0.0.1"), port);

        // Kept by the test as well, so that the state and the received peer id can be read from
        // the connection later on.
        std::shared_ptr<aux::bt_peer_connection> out;
        leecher.loop.on_network_thread([&] {
            aux::session_impl& ses = leecher.ses();
            aux::torrent_peer* entry = ours->add_peer(remote, peer_info::tracker, {});
            // The null argument is the place for a TLS context; the TLS test further down passes
            // one to the same function.
            aux::polymorphic_socket sock = utp ? aux::instantiate_socket(leecher.loop.ios, ses.proxy(), nullptr,
                                                                         ses.utp_socket_manager(), true, false)
                                               : aux::polymorphic_socket(tcp::socket(leecher.loop.ios));
            out = std::make_shared<aux::bt_peer_connection>(aux::peer_connection_args{
                &ses, &ses.settings(), &ses.stats_counters(), &ses.disk_thread(), &leecher.loop.ios, ours,
                std::move(sock), remote, entry, aux::generate_peer_id(ses.settings())});
            // The peer entry and the session must both know the connection before it starts. All
            // of it happens in one block on the network thread, so nothing else running there sees
            // it half set up.
            entry->connection = out.get();
            ses.insert_peer(out);
            out->start();
        });

        // Both ends are past the handshake, each attached to its own session's torrent.
        EXPECT_TRUE(leecher.wait_for([&](auto const&) {
            // Having left the handshake is not enough: the connection must also not be on its way
            // out.
            return leecher.on_network([&] { return !out->in_handshake() && !out->is_disconnecting(); });
        }));
        EXPECT_TRUE(
            seeder.wait_for([&](auto const&) { return seeder.on_network([&] { return theirs->num_peers(); }) == 1; }));
        auto const admitted = seeder.of_type<incoming_connection_alert>();
        ASSERT_EQ(admitted.size(), 1u);
        // The transport named in the alert shows that the peer really came in over the one this
        // round is about.
        EXPECT_NE(admitted[0].message.find(utp ? "(uTP)" : "(TCP)"), std::string::npos) << admitted[0].message;

        // The id the seeder uses towards this peer must be the one the leecher read from the
        // handshake. If the seeder does not hold exactly one connection, a zero hash is returned
        // and the next check fails.
        sha1_hash const seeder_id = seeder.on_network([&] {
            auto const& all = seeder.ses().connections();
            return all.size() == 1 ? (*all.begin())->our_pid() : sha1_hash();
        });
        EXPECT_FALSE(seeder_id.is_all_zeros());
        EXPECT_EQ(leecher.on_network([&] { return out->pid(); }), seeder_id);
    }
}

TEST(session_incoming, a_failed_tls_handshake_is_reported_and_the_socket_dropped)
{
    incoming_fixture f;
    settings_pack p;
    // Port 0 lets the system choose, and the trailing s asks for a TLS listen socket, which is why
    // the port is read back with ssl_listen_port.
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0s");
    f.apply(p);
    f.add_torrent(info_hash_t(hash_of('a')));
    std::uint16_t const port = f.on_network([&] { return f.ses().ssl_listen_port(); });
    ASSERT_NE(port, 0);

    // The session's peer context has no certificate of its own, and no torrent here has one.
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    boost::asio::ssl::stream<tcp::socket> client(f.client_ioc, ctx);
    client.next_layer().connect(tcp::endpoint(make_address("127.0.0.1"), port));
    // The session knows the client by the client's local endpoint. It is read before the
    // handshake, while the socket is certainly still connected.
    std::string const peer = "127.0.0.1:" + std::to_string(client.next_layer().local_endpoint().port());
    error_code ec;
    client.handshake(boost::asio::ssl::stream_base::client, ec);
    EXPECT_TRUE(ec);

    ASSERT_TRUE(f.wait_for([](auto const& all) {
        return std::any_of(all.begin(), all.end(),
                           [](seen_alert const& a) { return a.type == peer_error_alert::alert_type; });
    }));
    auto const lines = f.seen;
    // Only the start and the end of the line are compared, because the error text between them
    // comes from the TLS library.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](seen_alert const& a) {
        return a.message.starts_with(" *** peer SSL handshake done [ ip: " + peer + " ec: ")
               && a.message.ends_with(" socket: SSL/TCP ]");
    }));
    // The TLS handshake comes before admission, so a failed one must leave no admitted peer, no
    // pending handshake and no connection.
    EXPECT_TRUE(f.of_type<incoming_connection_alert>().empty());
    EXPECT_EQ(f.on_network([&] { return f.ses().num_pending_ssl_handshakes(); }), 0u);
    EXPECT_EQ(f.on_network([&] { return f.ses().num_connections(); }), 0);
}

// The same failure as in the TCP case, but reached through an outgoing connection whose socket is
// given the peer TLS context and the TLS uTP socket manager.
TEST(session_incoming, tls_over_utp_shakes_hands_before_admission)
{
    incoming_fixture seeder;
    incoming_fixture leecher;
    settings_pack p;
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0s");
    seeder.apply(p);
    leecher.apply(p);
    info_hash_t const ih(hash_of('t'));
    seeder.add_torrent(ih);
    auto const ours = leecher.add_torrent(ih);
    std::uint16_t const port = seeder.on_network([&] { return seeder.ses().ssl_listen_port(); });
    tcp::endpoint const remote(make_address("127.0.0.1"), port);

    std::shared_ptr<aux::bt_peer_connection> out;
    leecher.loop.on_network_thread([&] {
        aux::session_impl& ses = leecher.ses();
        aux::torrent_peer* entry = ours->add_peer(remote, peer_info::tracker, {});
        out = std::make_shared<aux::bt_peer_connection>(aux::peer_connection_args{
            &ses, &ses.settings(), &ses.stats_counters(), &ses.disk_thread(), &leecher.loop.ios, ours,
            aux::instantiate_socket(leecher.loop.ios, ses.proxy(), &ses.peer_ssl_ctx(), ses.ssl_utp_socket_manager(),
                                    true, false),
            remote, entry, aux::generate_peer_id(ses.settings())});
        entry->connection = out.get();
        ses.insert_peer(out);
        out->start();
    });

    // The seeder's peer context has no certificate, so the handshake fails on its side.
    ASSERT_TRUE(seeder.wait_for([](auto const& all) {
        return std::any_of(all.begin(), all.end(),
                           [](seen_alert const& a) { return a.type == peer_error_alert::alert_type; });
    }));
    EXPECT_TRUE(std::any_of(seeder.seen.begin(), seeder.seen.end(), [](seen_alert const& a) {
        // The prefix stops at the colon, as the port the leecher sends from is not known to the
        // test.
        return a.message.starts_with(" *** peer SSL handshake done [ ip: 127.0.0.1:")
               && a.message.ends_with(" socket: SSL/uTP ]");
    }));
    EXPECT_TRUE(seeder.of_type<incoming_connection_alert>().empty());
    // The leecher may retry over TCP, whose handshake fails the same way; none stays pending.
    std::size_t pending = 1;
    // Up to 500 rounds with 20 ms between them, about 10 seconds, which leaves time for a retry to
    // fail too. The count starts at 1 so that the session is asked at least once.
    for (int i = 0; i < 500 && pending != 0; ++i)
    {
        pending = seeder.on_network([&] { return seeder.ses().num_pending_ssl_handshakes(); });
        if (pending != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(pending, 0u);
}

// A torrent that counts as an SSL torrent without metadata: its context trusts the test CA and
// holds a certificate for any torrent.
struct tls_torrent : aux::torrent
{
    using aux::torrent::m_ssl_torrent;
    using aux::torrent::torrent;
};

TEST(session_incoming, the_server_name_picks_the_tls_torrent_whose_context_shakes_hands)
{
    incoming_fixture f;
    settings_pack p;
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0s");
    f.apply(p);
    test_certificate const ca("quillon test CA", nullptr);
    // Signed by the test CA and valid for any name. The torrent and the client both present this
    // one certificate, so each side can verify the other.
    pem_pair const anyone = test_certificate("*", "DNS:*", &ca).pem();
    sha1_hash const tls_hash = hash_of('s');
    // A torrent without TLS in the same session: naming its hash must not get a client in.
    f.add_torrent(info_hash_t(hash_of('p')));
    f.loop.on_network_thread([&] {
        auto t = std::make_shared<tls_torrent>(f.ses(), false, magnet_params(info_hash_t(tls_hash)));
        t->m_ssl_torrent = true;
        // The torrent is made a TLS torrent first, then gets the CA to trust and then its own
        // certificate and key. It is inserted last, so no lookup can find it half prepared.
        t->init_ssl(ca.pem().certificate);
        t->set_ssl_cert_buffer(anyone.certificate, anyone.key, dh_params_pem());
        t->start();
        f.ses().insert_torrent(info_hash_t(tls_hash), t);
    });
    std::uint16_t const port = f.on_network([&] { return f.ses().ssl_listen_port(); });
    ASSERT_NE(port, 0);

    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
    ctx.use_certificate(boost::asio::buffer(anyone.certificate), boost::asio::ssl::context::pem);
    ctx.use_private_key(boost::asio::buffer(anyone.key), boost::asio::ssl::context::pem);
    // Makes the client check the session's certificate against the CA set below. A handshake
    // answered with some other certificate then fails on the client's side as well.
    ctx.set_verify_mode(boost::asio::ssl::verify_peer);
    error_code ec;
    aux::ssl::set_trust_certificate(ctx.native_handle(), ca.pem().certificate, ec);
    ASSERT_FALSE(ec);

    std::string const tls_hex = to_hex({tls_hash.data(), 20});
    std::string const plain_hex = to_hex({hash_of('p').data(), 20});
    struct row
    {
        std::string name; // empty: no server name sent
        bool accepted;
    };
    // The full 40 digits match, alone or as the first label of a longer name. Refused are 39
    // digits, 40 characters with one that is not hex, a well-formed hash of no torrent here, the
    // hash of the torrent without TLS, and no name at all.
    row const rows[] = {
        {tls_hex, true},
        {tls_hex + ".example", true},
        {tls_hex.substr(0, 39), false},
        {"x" + tls_hex.substr(1), false},
        {to_hex({hash_of('u').data(), 20}), false},
        {plain_hex, false},
        {"", false},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        boost::asio::ssl::stream<tcp::socket> client(f.client_ioc, ctx);
        // The name travels in the client's first handshake message, so it has to be set before
        // handshake() is called.
        if (!r.name.empty()) ::SSL_set_tlsext_host_name(client.native_handle(), r.name.c_str());
        client.next_layer().connect(tcp::endpoint(make_address("127.0.0.1"), port));
        client.handshake(boost::asio::ssl::stream_base::client, ec);
        EXPECT_EQ(!ec, r.accepted) << ec.message();
        // With TLS 1.3 a client can finish its side before the server has checked the client's
        // certificate, so success here does not yet prove that the session agreed.
        if (r.accepted)
        {
            // The session finished its side too and took the peer in.
            EXPECT_TRUE(f.wait_for([](auto const& all) {
                return std::any_of(all.begin(), all.end(),
                                   [](seen_alert const& a) { return a.type == incoming_connection_alert::alert_type; });
            }));
        }
        // Without this the alert from the first accepted row would satisfy the wait in the second
        // one.
        f.seen.clear();
    }
}

TEST(session_incoming, shutting_down_closes_tls_sockets_still_shaking_hands)
{
    incoming_fixture f;
    settings_pack p;
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0s");
    f.apply(p);
    std::uint16_t const port = f.on_network([&] { return f.ses().ssl_listen_port(); });
    // A peer that never says hello.
    tcp::socket client(f.client_ioc);
    client.connect(tcp::endpoint(make_address("127.0.0.1"), port));
    // The abort must find the handshake under way. Without this wait it could run before the
    // session has even accepted the socket.
    ASSERT_TRUE(f.wait_for(
        [&](auto const&) { return f.on_network([&] { return f.ses().num_pending_ssl_handshakes(); }) == 1; }));

    f.loop.on_network_thread([&] { f.ses().abort(); });
    EXPECT_TRUE(closed_by_session(client));
    EXPECT_TRUE(f.wait_for(
        [&](auto const&) { return f.on_network([&] { return f.ses().num_pending_ssl_handshakes(); }) == 0; }));
}

TEST(session_incoming, a_tls_peer_silent_past_the_handshake_timeout_is_closed_without_an_alert)
{
    incoming_fixture f;
    settings_pack p;
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0s");
    // One second, so that the test need not sit out a longer limit.
    p.set_int(settings_pack::handshake_timeout, 1);
    f.apply(p);
    std::uint16_t const port = f.on_network([&] { return f.ses().ssl_listen_port(); });
    // Connected, and never a word.
    tcp::socket client(f.client_ioc);
    // Taken before the connect, so the time measured includes the whole period the session
    // allowed.
    auto const start = std::chrono::steady_clock::now();
    client.connect(tcp::endpoint(make_address("127.0.0.1"), port));
    // The session is running all along: only the time limit can have closed it.
    EXPECT_TRUE(closed_by_session(client, 30s));
    // Rules out a socket that was closed at once for some other reason.
    EXPECT_GT(std::chrono::steady_clock::now() - start, 1s);
    // Also collects the alerts, without which the check below would be looking at an empty list.
    EXPECT_TRUE(f.wait_for(
        [&](auto const&) { return f.on_network([&] { return f.ses().num_pending_ssl_handshakes(); }) == 0; }));
    // Closed, the socket has no remote endpoint to report.
    EXPECT_TRUE(f.of_type<peer_error_alert>().empty());
}

// In a child: accepts while the process has no descriptor left, then with descriptors again.
std::string accept_out_of_descriptors(int connections_limit)
{
    // The session is driven by hand through poll_one on this one thread, so its state can be read
    // directly. Problems are returned as text, and an empty string means that everything held.
    settings_pack p = quiet_settings();
    p.set_int(settings_pack::connections_limit, connections_limit);
    session_loop loop(p);
    aux::session_impl& ses = *loop.impl;
    // The two torrents differ in the number passed, 3 against 5, and the checks at the end expect
    // the one with 5 to be the one that loses a peer.
    auto quiet = std::make_shared<recording_torrent>(ses, 3, info_hash_t(hash_of('q')));
    auto busy = std::make_shared<recording_torrent>(ses, 5, info_hash_t(hash_of('b')));
    ses.insert_torrent(quiet->ih, quiet);
    ses.insert_torrent(busy->ih, busy);

    boost::asio::io_context client_ioc;
    tcp::socket client(client_ioc);
    // Must come before the limit is lowered, since the client's socket needs a descriptor too. The
    // kernel completes the connect although no accept has run yet.
    client.connect(tcp::endpoint(make_address("127.0.0.1"), ses.listen_port()));

    // UBSan checks an object's type through a pipe of its own: meet these types once while the
    // process still has descriptors, so that the checks while it has none hit its cache.
    ses.alerts().emplace_alert<performance_alert>(torrent_alert_origin(), performance_alert::too_few_file_descriptors);
    ses.alerts().emplace_alert<listen_failed_alert>("", tcp::endpoint(), operation_t::sock_accept, error_code(),
                                                    socket_type_t::tcp);
    // Takes the warm-up alerts out of the queue, or they would be counted among the results below.
    std::vector<alert*> warm;
    ses.alerts().get_all(warm);

    // Every descriptor below the lowest free one is taken: with that as the limit, accept fails.
    int const lowest_free = ::open("/dev/null", O_RDONLY);
    ::close(lowest_free);
    rlimit old{};
    ::getrlimit(RLIMIT_NOFILE, &old);
    // Only the soft limit is lowered. The hard limit stays, so the old value can be restored
    // without privileges.
    rlimit low = old;
    // The limit is one above the highest descriptor allowed. If the lowest free one is 7, a limit
    // of 7 permits 0 to 6, and those are all in use.
    low.rlim_cur = rlim_t(lowest_free);
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return "setrlimit failed";
    // The connection waits in the backlog, so every re-armed accept fails again at once.
    for (int i = 0; i < 20; ++i) loop.ios.poll_one();
    ::setrlimit(RLIMIT_NOFILE, &old);
    // With descriptors available again, polls until the waiting connection has been taken in,
    // giving up after 200 rounds.
    for (int i = 0; i < 200 && ses.stats_counters()[aux::counters::incoming_connections] == 0; ++i) loop.ios.poll_one();

    std::vector<alert*> all;
    ses.alerts().get_all(all);
    std::string problems;
    // Gathers every failed condition instead of stopping at the first, so the parent's message
    // shows the whole picture.
    auto expect = [&](bool ok, std::string const& what) {
        if (!ok) problems += what + "; ";
    };
    // A limit above 10 is expected to come down to 10, while one at or below it stays: 50 becomes
    // 10 and 8 remains 8.
    bool const lowered = connections_limit > 10;
    auto const perf = alerts_of<performance_alert>(all);
    // One warning at most although accept fails repeatedly: once the limit is down at 10 there is
    // nothing left to lower.
    expect(perf.size() == (lowered ? 1u : 0u), "performance alerts: " + std::to_string(perf.size()));
    if (!perf.empty())
        expect(perf[0]->warning_code == performance_alert::too_few_file_descriptors, "performance warning");
    auto const failed = alerts_of<listen_failed_alert>(all);
    // Each failed accept may post one of these, so at least one is required and only the first is
    // examined.
    expect(!failed.empty(), "no listen_failed_alert");
    if (!failed.empty())
    {
        expect(failed[0]->op == operation_t::sock_accept, "operation");
        expect(failed[0]->error == boost::system::errc::too_many_files_open, failed[0]->error.message());
        expect(failed[0]->socket_type == socket_type_t::tcp, "socket type");
    }
    expect(ses.settings().get_int(settings_pack::connections_limit) == (lowered ? 10 : connections_limit),
           "connections_limit " + std::to_string(ses.settings().get_int(settings_pack::connections_limit)));
    // Lowering the limit costs exactly one peer, taken from the busy torrent; with no lowering,
    // nobody is dropped.
    expect(busy->disconnected == (lowered ? 1 : 0) && quiet->disconnected == 0, "disconnected peers");
    if (lowered) expect(busy->disconnect_error == boost::system::errc::too_many_files_open, "disconnect error");
    // The connection that waited through the failures was taken in once, and another accept is
    // armed behind it.
    expect(ses.stats_counters()[aux::counters::incoming_connections] == 1, "accepting stopped");
    expect(ses.stats_counters()[aux::counters::num_outstanding_accept] == 1, "no accept in flight");
    // Only after the checks, because one of them needs the accept still in flight.
    loop.impl->abort();
    return problems;
}

TEST(session_incoming, running_out_of_descriptors_lowers_the_limit_and_keeps_accepting)
{
    // One limit on each side of 10, so that both the lowering and the unchanged case are run.
    for (int const limit : {50, 8})
    {
        SCOPED_TRACE(limit);
        // In a child because the descriptor limit holds for the whole process and would disturb
        // the other tests. On failure the list of problems appears as the mismatch.
        EXPECT_EQ(run_in_child([limit] { return accept_out_of_descriptors(limit); }), "");
    }
}

} // namespace
} // namespace quillon
