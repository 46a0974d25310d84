// Peer exchange against a scripted peer on 127.0.0.1: its lists reach the torrent's peer list within
// the limits; and the pex message decoding, written byte by byte.
#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "quillon/extensions/ut_pex.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/aux/ut_pex.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/torrent_handle.hpp"
#include "quillon/torrent_status.hpp"
#include "support/extension_session.hpp"
#include "support/range_http_server.hpp"
#include "torrent/payload_torrents.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace std::string_literals;

using test::extended;

// A scripted peer connected to a torrent with the peer exchange extension; the peer calls ut_pex 5.
struct scripted_pex_peer
{
    // Incoming connections are among the torrent's connections, as an introducer must be.
    explicit scripted_pex_peer(std::string const& their_extensions = "d1:md6:ut_pexi5eee", bool outgoing = true)
    {
        f.loop.on_network_thread([&] { f.t->add_extension(create_ut_pex_plugin(f.t->get_handle(), {})); });
        c = outgoing ? f.connect_to(peer) : f.accept_from(peer);
        if (outgoing) peer.read(68);
        peer.write(test::handshake_from_them(f.info_hash()) + extended(0, their_extensions));
        if (!outgoing) peer.read(68);
    }

    int source_of(aux::tcp_endpoint const& ep)
    {
        int source = 0;
        f.wait_for([&] {
            if (f.t->get_peer_list() != nullptr)
                for (aux::torrent_peer const* e : *f.t->get_peer_list())
                    if (e->ip() == ep) source = int(e->source);
            return source != 0;
        });
        return source;
    }

    test::bt_fixture f;
    test::raw_peer peer;
    std::shared_ptr<aux::bt_peer_connection> c;
};

std::string pex(std::string const& added, std::string const& flags)
{
    return "d5:added" + std::to_string(added.size()) + ":" + added + "7:added.f" + std::to_string(flags.size()) + ":"
           + flags + "e";
}

TEST(ut_pex, a_peers_list_reaches_the_peer_list_and_a_seventh_message_in_a_minute_closes)
{
    scripted_pex_peer s;
    // 10.0.0.1:6881 from a peer on 127.0.0.1: both local, so it is taken.
    s.peer.write(extended(1, pex("\x0a\0\0\x01\x1a\xe1"s, "\x01")));
    aux::tcp_endpoint const ep(boost::asio::ip::make_address("10.0.0.1"), 6881);
    EXPECT_EQ(s.source_of(ep) & int(static_cast<std::uint8_t>(peer_info::pex)),
              int(static_cast<std::uint8_t>(peer_info::pex)));
    for (int i = 0; i < 5; ++i) s.peer.write(extended(1, pex("", "")));
    s.peer.write(extended(1, "de"));
    EXPECT_TRUE(s.f.closed_with(s.c, "pex messages sent too frequent (possible attack)"));
}

TEST(ut_pex, bad_messages_close_the_connection)
{
    // A message too large is refused on its first bytes: only they are sent.
    for (auto const& [message, text] :
         {std::pair{extended(1, "i1e"), "invalid pex message"},
          std::pair{extended(1, std::string(512001, 'x')).substr(0, 100), "pex message too large"}})
    {
        SCOPED_TRACE(text);
        scripted_pex_peer s;
        s.peer.write(message);
        EXPECT_TRUE(s.f.closed_with(s.c, text));
    }
}

TEST(ut_pex, messages_decode_families_with_matching_flags_only)
{
    std::string const v4 = "\x0a\0\0\x01\x1a\xe1\x0a\0\0\x02\x1a\xe2"s;
    std::string const v6 = std::string(15, '\0') + "\x01\x1a\xe3"s;
    // Seven IPv4 entries with six flags add nobody from that family; IPv6 is fine.
    std::string const seven = v4 + v4 + v4 + v4.substr(0, 6);
    std::string const msg = "d5:added" + std::to_string(seven.size()) + ":" + seven + "7:added.f6:ffffff6:added6"
                            + std::to_string(v6.size()) + ":" + v6 + "8:added6.f1:\x02" + "7:dropped6:" + v4.substr(6)
                            + "8:dropped60:e";
    auto const m = aux::parse_pex_message(msg);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->num_added, 8);
    ASSERT_EQ(m->added.size(), 1u);
    EXPECT_EQ(print_endpoint(m->added[0].endpoint), "[::1]:6883");
    EXPECT_EQ(m->added[0].flags, 2);
    ASSERT_EQ(m->dropped.size(), 1u);
    EXPECT_EQ(print_endpoint(m->dropped[0]), "10.0.0.2:6882");
    EXPECT_FALSE(aux::parse_pex_message("i1e"s));
}

// A peer that told us of an endpoint and speaks ut_holepunch is asked to introduce us when our
// own connection to that endpoint fails.
TEST(ut_pex, a_failed_connection_asks_the_peer_that_told_of_it_for_a_rendezvous)
{
    scripted_pex_peer s("d1:md6:ut_pexi5e12:ut_holepunchi6eee", false);
    settings_pack p;
    p.set_bool(settings_pack::enable_outgoing_utp, false);
    // The endpoint shares the scripted peer's address.
    p.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
    s.f.apply(p);
    // A port nothing listens on any more.
    std::uint16_t port = 0;
    {
        boost::asio::io_context ioc;
        test::tcp::acceptor a(ioc, test::loopback());
        port = a.local_endpoint().port();
    }
    std::string const ep = "\x7f\0\0\x01"s + char(port >> 8) + char(port & 0xff);
    // Flag 0x08: the peer says the endpoint supports hole punching.
    s.peer.write(extended(1, pex(ep, "\x08")));
    // Past our extension handshake and HAVE_NONE.
    std::string m;
    for (int i = 0; i < 10 && !(m.size() >= 2 && m[0] == '\x14' && m[1] == '\x06'); ++i) m = s.peer.read_message();
    // Our rendezvous (0) for an IPv4 endpoint (0), with the peer's id 6.
    EXPECT_EQ(m, "\x14\x06\0\0"s + ep);
}

// The ports a pex message lists as added; every peer here is on 127.0.0.1.
std::vector<int> added_ports(std::span<char const> payload)
{
    std::vector<int> ports;
    if (auto const m = aux::parse_pex_message(payload))
        for (aux::pex_peer const& p : m->added) ports.push_back(p.endpoint.port());
    return ports;
}

// A web seed connected beside a BitTorrent peer: peer exchange lists the BitTorrent peer, never
// the HTTP server, in a new peer's full list and in the minute's message alike.
TEST(ut_pex, a_web_seed_is_never_listed)
{
    test::bt_fixture f;
    settings_pack p;
    p.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
    p.set_bool(settings_pack::enable_outgoing_utp, false);
    f.apply(p);

    // Requests are held: the web seed stays connected with nothing served.
    test::range_http_server server(f.folder.path());
    server.hold_after(0);
    f.loop.on_network_thread([&] {
        f.t->add_web_seed(server.url("/ten"));
        f.t->maybe_connect_web_seeds();
    });
    ASSERT_TRUE(f.wait_for([&] {
        return std::any_of(f.t->connections().begin(), f.t->connections().end(), [](auto const* c) {
            auto const* pc = dynamic_cast<aux::peer_connection const*>(c);
            return pc != nullptr && pc->type() == aux::peer_connection::connection_type::url_seed
                   && !pc->is_connecting();
        });
    }));

    // Both peers are dialled by the torrent, as its own connections.
    test::raw_peer bt_peer;
    f.dialled_by_torrent(bt_peer);

    std::shared_ptr<torrent_plugin> plugin;
    f.loop.on_network_thread([&] {
        plugin = create_ut_pex_plugin(f.t->get_handle(), {});
        f.t->add_extension(plugin);
    });
    test::raw_peer third;
    f.handshaken_by_torrent(third, sha1_hash(std::string("-XX0001-thirdpeer001").data()));
    third.write(extended(0, "d1:md6:ut_pexi5eee"));
    std::string full_list;
    for (int i = 0; i < 10 && full_list.empty(); ++i)
        if (std::string const m = third.read_message(); m.size() >= 2 && m[0] == '\x14' && m[1] == '\x05')
            full_list = m.substr(2);
    ASSERT_FALSE(full_list.empty());

    std::vector<int> from_diff;
    ASSERT_TRUE(f.wait_for([&] {
        auto const& pex = static_cast<aux::ut_pex_plugin const&>(*plugin);
        if (pex.entries_in_message() > 0) from_diff = added_ports(pex.diff_message());
        return !from_diff.empty();
    }));
    for (auto const& [message, ports] : {std::pair{"full list", added_ports(full_list)}, std::pair{"diff", from_diff}})
    {
        SCOPED_TRACE(message);
        EXPECT_EQ(std::ranges::count(ports, int(bt_peer.endpoint().port())), 1);
        EXPECT_EQ(std::ranges::count(ports, int(server.port())), 0);
    }
}

aux::tcp_endpoint peer_at(int i)
{
    return {boost::asio::ip::make_address_v4(0x0a000000u + std::uint32_t(i)), std::uint16_t(6881 + i)};
}

std::vector<aux::pex_candidate> peers_except(int n, std::vector<int> const& gone)
{
    std::vector<aux::pex_candidate> out;
    for (int i = 0; i < n; ++i)
        if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back({peer_at(i), std::uint8_t(i % 16)});
    return out;
}

// The minute's diff over 150 connections: at most 100 added a message, the rest next time; only
// peers once listed are ever dropped, and a live peer never is.
TEST(ut_pex, diff_messages_add_at_most_a_hundred_and_drop_only_what_was_sent)
{
    struct step
    {
        std::vector<int> gone;
        int first_added;
        int num_added;
        std::vector<int> dropped;
    };
    step const steps[] = {
        {{}, 0, 100, {}},
        // #0 leaves; #149 (never sent) leaves: the rest of the first cut go, only #0 is dropped.
        {{0, 149}, 100, 49, {0}},
        {{0, 149, 120}, 0, 0, {120}},
        {{0, 149, 120}, 0, 0, {}},
    };
    aux::pex_diff diff;
    for (step const& k : steps)
    {
        SCOPED_TRACE(k.first_added);
        auto const connected = peers_except(150, k.gone);
        diff.build(connected);
        auto const m = aux::parse_pex_message(diff.message());
        ASSERT_TRUE(m);
        ASSERT_EQ(int(m->added.size()), k.num_added);
        for (int i = 0; i < k.num_added; ++i)
        {
            EXPECT_EQ(m->added[std::size_t(i)].endpoint, peer_at(k.first_added + i));
            EXPECT_EQ(m->added[std::size_t(i)].flags, (k.first_added + i) % 16);
        }
        std::vector<aux::tcp_endpoint> expected_dropped;
        for (int i : k.dropped) expected_dropped.push_back(peer_at(i));
        EXPECT_EQ(m->dropped, expected_dropped);
        EXPECT_EQ(diff.entries(), k.num_added + int(k.dropped.size()));
    }
}

TEST(ut_pex, messages_carry_six_keys_and_both_entry_sizes)
{
    aux::pex_diff diff;
    diff.build({});
    std::vector<char> const& empty = diff.message();
    EXPECT_EQ(std::string(empty.begin(), empty.end()),
              "d5:added0:7:added.f0:6:added60:8:added6.f0:7:dropped0:8:dropped60:e");

    aux::tcp_endpoint const v4(boost::asio::ip::make_address("10.0.0.1"), 6881);
    aux::tcp_endpoint const v6(boost::asio::ip::make_address("2001:db8::1"), 6882);
    std::vector<aux::pex_candidate> const both{{v4, 0x03}, {v6, 0x0c}};
    diff.build(both);
    std::vector<char> const& added = diff.message();
    EXPECT_EQ(std::string(added.begin(), added.end()),
              "d5:added6:\x0a\0\0\x01\x1a\xe1"s + "7:added.f1:\x03" + "6:added618:" + "\x20\x01\x0d\xb8"s
                  + std::string(11, '\0') + "\x01\x1a\xe2"s + "8:added6.f1:\x0c" + "7:dropped0:8:dropped60:e");

    diff.build(std::vector<aux::pex_candidate>{{v6, 0x0c}});
    std::vector<char> const& dropped = diff.message();
    EXPECT_EQ(std::string(dropped.begin(), dropped.end()),
              "d5:added0:7:added.f0:6:added60:8:added6.f0:7:dropped6:\x0a\0\0\x01\x1a\xe1"s + "8:dropped60:e");
}

// Three sessions on 127.0.0.1: a seed, and two downloaders each told only of the seed. The seed's
// peer exchange tells each downloader of the other, and they connect to each other.
TEST(ut_pex, three_sessions_spread_peers_by_peer_exchange)
{
    auto const tor = test::make_v1_torrent({{"a", 150000}, {"b", 50001}}, 16384);
    settings_pack p = test::quiet_settings();
    // One address for every session: without this the seed's peer list takes the second
    // downloader for a second connection of the first and closes it ("duplicate peer-id").
    p.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
    p.set_bool(settings_pack::enable_outgoing_utp, false);
    p.set_bool(settings_pack::enable_incoming_utp, false);
    settings_pack slow_seed = p;
    // Slow enough that the downloaders still need pieces when they hear of each other.
    slow_seed.set_int(settings_pack::upload_rate_limit, 40000);
    slow_seed.set_bool(settings_pack::ignore_limits_on_local_network, false);

    test::extension_session seeder(slow_seed);
    tor.write_files(seeder.dir.path());
    add_torrent_params sp;
    sp.ti = tor.ti;
    sp.save_path = seeder.dir.path();
    torrent_handle const seed = seeder.ses.add_torrent(sp);
    ASSERT_TRUE(seeder.wait_for([&] { return seed.status().state == torrent_status::seeding; }));

    std::vector<std::unique_ptr<test::extension_session>> downloaders;
    std::vector<torrent_handle> handles;
    for (int i = 0; i < 2; ++i)
    {
        auto& d = *downloaders.emplace_back(std::make_unique<test::extension_session>(p));
        add_torrent_params lp;
        lp.ti = std::make_shared<torrent_info>(*tor.ti);
        lp.save_path = d.dir.path();
        lp.peers.emplace_back(boost::asio::ip::make_address("127.0.0.1"), seeder.ses.listen_port());
        handles.push_back(d.ses.add_torrent(lp));
    }
    auto const connected_to_other = [&](int i) {
        auto const& to = downloaders[std::size_t(i)]->connected_to;
        int const other_port = downloaders[std::size_t(1 - i)]->ses.listen_port();
        return std::any_of(to.begin(), to.end(), [&](auto const& ep) { return ep.port() == other_port; });
    };
    // Each waits for its download; one of them has met the other through the seed's list.
    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(downloaders[std::size_t(i)]->wait_for([&] { return downloaders[std::size_t(i)]->finished > 0; }));
    EXPECT_TRUE(connected_to_other(0) || connected_to_other(1));
    // The downloaders may dial each other at the same moment, and one of those two connections
    // then closes as a duplicate, rightly; the connection to the seeder never does.
    std::string const to_seeder = "peer 127.0.0.1:" + std::to_string(seeder.ses.listen_port()) + " ";
    for (int i = 0; i < 2; ++i)
    {
        for (std::string const& m : downloaders[std::size_t(i)]->seen)
            EXPECT_FALSE(m.find("duplicate peer-id") != std::string::npos && m.find(to_seeder) != std::string::npos)
                << m;
    }
}

} // namespace
} // namespace quillon
