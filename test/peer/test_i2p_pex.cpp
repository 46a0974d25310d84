// I2P peer exchange: the plugins of I2P torrents over I2P streams, a peer's messages turned into
// name lookups on the tests' SAM bridge and peers, the minute's message with its 50-peer cut, and
// the digest each connection is listed under.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "quillon/aux/i2p_connection.hpp"
#include "quillon/aux/i2p_pex.hpp"
#include "quillon/aux/i2p_stream.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/extensions/i2p_pex.hpp"
#include "quillon/torrent_handle.hpp"
#include "support/connection_stub.hpp"
#include "support/fake_sam_bridge.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace std::string_literals;

std::string const zeros_name = std::string(52, 'a') + ".b32.i2p";
// 32 bytes of 0xff: 255 one bits, then the last one padded with zeros.
std::string const ones_name = std::string(51, '7') + "q.b32.i2p";

std::shared_ptr<torrent_info> private_torrent()
{
    error_code ec;
    std::shared_ptr<torrent_info> ti = test::parse(test::dict({{"length", test::num(16384)},
                                                               {"name", test::str("p")},
                                                               {"piece length", test::num(16384)},
                                                               {"pieces", test::str(std::string(20, 'h'))},
                                                               {"private", test::num(1)}}),
                                                   ec);
    EXPECT_FALSE(ec) << ec.message();
    return ti;
}

add_torrent_params torrent_params(std::shared_ptr<torrent_info> ti, bool i2p)
{
    add_torrent_params p = test::magnet_params(ti->info_hashes());
    p.ti = std::move(ti);
    p.save_path.clear();
    if (i2p) p.flags |= torrent_flags::i2p;
    return p;
}

// An I2P torrent with its plugin, and a connection over an I2P stream that never connects. The
// session's SAM connection is on the tests' bridge, which knows the two names above as "dest-" and
// the name.
struct i2p_pex_torrent
{
    explicit i2p_pex_torrent(std::shared_ptr<torrent_info> ti = test::ten_piece_torrent(), bool i2p = true)
        : f(torrent_params(std::move(ti), i2p), torrent_status::downloading)
    {
        for (std::string const& name : {zeros_name, ones_name}) bridge.add_name(name, "dest-" + name);
        settings_pack p;
        p.set_str(settings_pack::i2p_hostname, "127.0.0.1");
        p.set_int(settings_pack::i2p_port, bridge.port());
        f.apply(p);
        // A torrent starts no lookup before the SAM session is open. The connection counts as open
        // while it still looks up its own destination; the open is done once its accept stream waits.
        EXPECT_TRUE(f.wait_for([&] { return f.ses().i2p_conn()->is_open() && f.ses().i2p_accept_pending(); }));
        f.loop.on_network_thread([&] { plugin = create_i2p_pex_plugin(f.t->get_handle(), {}); });
    }

    // The names the session asked the bridge for, its own aside, in order.
    std::vector<std::string> looked_up() const
    {
        std::string_view const prefix = "NAMING LOOKUP NAME=";
        std::vector<std::string> names;
        for (std::string const& line : bridge.lines())
            if (line.starts_with(prefix) && line != "NAMING LOOKUP NAME=ME")
                names.push_back(line.substr(prefix.size()));
        return names;
    }

    // The peer plugin of a new connection of the torrent over `socket`, which speaks i2p_pex as 9
    // when `handshake` is true.
    std::shared_ptr<peer_plugin> peer_plugin_over(aux::polymorphic_socket socket, bool handshake = true)
    {
        std::shared_ptr<peer_plugin> p;
        f.loop.on_network_thread([&] {
            c = f.make_bt(std::move(socket), {}, f.t, nullptr);
            f.ses().insert_peer(c);
            if (plugin) p = plugin->new_connection(peer_connection_handle(c));
            if (p && handshake)
            {
                EXPECT_TRUE(take_handshake(*p, "d1:md7:i2p_pexi9eee"));
            }
        });
        return p;
    }

    std::shared_ptr<peer_plugin> i2p_peer_plugin()
    {
        return peer_plugin_over(aux::polymorphic_socket(i2p_stream(f.loop.ios)));
    }

    static bool take_handshake(peer_plugin& p, std::string const& text)
    {
        error_code ec;
        bdecode_node const d = bdecode(text, ec);
        return p.on_extension_handshake(d);
    }

    // Whether the plugin claimed the message.
    bool receive(peer_plugin& p, std::string const& body, int id = 9)
    {
        bool claimed = false;
        f.loop.on_network_thread([&] { claimed = p.on_extended(int(body.size()), id, body); });
        return claimed;
    }

    // The I2P destinations in the torrent's peer list, with the source pex; on the network thread.
    std::vector<std::string> pex_destinations() const
    {
        std::vector<std::string> out;
        if (f.t->get_peer_list() == nullptr) return out;
        for (aux::torrent_peer const* e : *f.t->get_peer_list())
            if (e->is_i2p && (e->source & static_cast<std::uint8_t>(peer_info::pex))) out.emplace_back(e->dest());
        return out;
    }

    // Outlives the session.
    test::fake_sam_bridge bridge;
    test::bt_fixture f;
    std::shared_ptr<torrent_plugin> plugin;
    std::shared_ptr<aux::bt_peer_connection> c;
};

std::string added(std::string const& entries) { return "d5:added" + std::to_string(entries.size()) + ":" + entries; }

TEST(i2p_pex, received_messages_look_up_whole_entries_or_close_the_connection)
{
    struct row
    {
        char const* what;
        std::string body;
        std::vector<std::string> names;
        char const* closed_with;
    };
    std::string const two = std::string(32, '\0') + std::string(32, '\xff');
    row const rows[] = {
        {"65 bytes are two peers", added(two + "x") + "e", {zeros_name, ones_name}, nullptr},
        {"flags and dropped are not read",
         added(two.substr(0, 32)) + "7:added.f0:7:dropped3:abce",
         {zeros_name},
         nullptr},
        {"nobody", "de", {}, nullptr},
        {"not a dictionary", "i1e", {}, "invalid pex message"},
        {"too large", std::string(512001, 'x'), {}, "pex message too large"},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.what);
        i2p_pex_torrent s;
        std::shared_ptr<peer_plugin> const p = s.i2p_peer_plugin();
        ASSERT_TRUE(p);
        EXPECT_TRUE(s.receive(*p, r.body));
        if (r.closed_with != nullptr)
        {
            EXPECT_TRUE(s.f.closed_with(s.c, r.closed_with));
            continue;
        }
        std::vector<std::string> expected;
        for (std::string const& n : r.names) expected.push_back("dest-" + n);
        EXPECT_TRUE(s.f.wait_for([&] { return s.looked_up().size() == r.names.size(); }));
        EXPECT_EQ(s.looked_up(), r.names);
        std::vector<std::string> added;
        EXPECT_TRUE(s.f.wait_for([&] {
            added = s.pex_destinations();
            return added.size() == expected.size();
        }));
        std::sort(added.begin(), added.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(added, expected);
        EXPECT_FALSE(s.c->is_disconnecting());
    }
}

TEST(i2p_pex, a_seventh_message_within_a_minute_closes_the_connection)
{
    i2p_pex_torrent s;
    std::shared_ptr<peer_plugin> const p = s.i2p_peer_plugin();
    ASSERT_TRUE(p);
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(s.receive(*p, "de"));
    EXPECT_FALSE(s.c->is_disconnecting());
    EXPECT_TRUE(s.receive(*p, "de"));
    EXPECT_TRUE(s.f.closed_with(s.c, "pex messages sent too frequent (possible attack)"));
}

TEST(i2p_pex, only_a_peer_that_speaks_it_is_read)
{
    i2p_pex_torrent s;
    std::shared_ptr<peer_plugin> const silent =
        s.peer_plugin_over(aux::polymorphic_socket(i2p_stream(s.f.loop.ios)), false);
    ASSERT_TRUE(silent);
    EXPECT_FALSE(s.receive(*silent, added(std::string(32, 'a')) + "e"));
    for (char const* handshake : {"d1:md6:ut_pexi1eee", "d1:md7:i2p_pexi-1eee", "i9e"})
    {
        SCOPED_TRACE(handshake);
        s.f.loop.on_network_thread([&] { EXPECT_FALSE(i2p_pex_torrent::take_handshake(*silent, handshake)); });
    }
    std::shared_ptr<peer_plugin> const speaking = s.i2p_peer_plugin();
    // Our id for i2p_pex is 9; another id is not ours.
    EXPECT_FALSE(s.receive(*speaking, "de", 1));
    EXPECT_TRUE(s.looked_up().empty());

    entry handshake;
    speaking->add_handshake(handshake);
    EXPECT_EQ(handshake["m"]["i2p_pex"].integer(), 9);
}

TEST(i2p_pex, only_public_i2p_torrents_have_the_plugin_and_only_i2p_streams_a_peer_plugin)
{
    struct row
    {
        bool i2p;
        bool is_private;
        bool has_plugin;
    };
    for (row const r : {row{true, false, true}, row{false, false, false}, row{true, true, false}})
    {
        SCOPED_TRACE(std::to_string(r.i2p) + std::to_string(r.is_private));
        i2p_pex_torrent s(r.is_private ? private_torrent() : test::ten_piece_torrent(), r.i2p);
        EXPECT_EQ(bool(s.plugin), r.has_plugin);
    }
    i2p_pex_torrent s;
    EXPECT_FALSE(s.peer_plugin_over(aux::polymorphic_socket(test::tcp::socket(s.f.loop.ios))));
    EXPECT_TRUE(s.i2p_peer_plugin());
}

// Without an open SAM connection no lookup is started, and nobody joins the peer list.
TEST(i2p_pex, without_a_router_no_peer_is_added)
{
    test::bt_fixture f(torrent_params(test::ten_piece_torrent(), true), torrent_status::downloading);
    f.pop_alerts();
    f.loop.on_network_thread([&] { f.t->add_i2p_peer(sha256_hash(), peer_info::pex); });
    // Popped on the network thread, after whatever a lookup would have answered at once.
    for (auto const& a : f.pop_alerts()) EXPECT_EQ(a.message.find("i2p_resolve"), std::string::npos) << a.message;
    f.loop.on_network_thread([&] {
        int const peers = f.t->get_peer_list() == nullptr ? 0 : f.t->get_peer_list()->num_peers();
        EXPECT_EQ(peers, 0);
    });
}

sha256_hash digest_of(int i)
{
    sha256_hash d;
    d[0] = std::uint8_t(i >> 8);
    d[31] = std::uint8_t(i);
    return d;
}

std::vector<sha256_hash> digests_except(int n, std::vector<int> const& gone)
{
    std::vector<sha256_hash> out;
    for (int i = 0; i < n; ++i)
        if (std::find(gone.begin(), gone.end(), i) == gone.end()) out.push_back(digest_of(i));
    return out;
}

// The minute's message over 60 connections: 50 added, the 51st and on next time; only digests
// once sent are dropped.
TEST(i2p_pex, diff_messages_add_at_most_fifty_and_drop_only_what_was_sent)
{
    struct step
    {
        std::vector<int> gone;
        int first_added;
        int num_added;
        std::vector<int> dropped;
    };
    step const steps[] = {
        {{}, 0, 50, {}},
        // #0 leaves and #59 (never sent) leaves: the rest of the first cut go, only #0 is dropped.
        {{0, 59}, 50, 9, {0}},
        {{0, 59, 55}, 0, 0, {55}},
        {{0, 59, 55}, 0, 0, {}},
    };
    aux::i2p_pex_diff diff;
    for (step const& k : steps)
    {
        SCOPED_TRACE(k.first_added);
        diff.build(digests_except(60, k.gone));
        auto const m = aux::parse_i2p_pex_message(diff.message());
        ASSERT_TRUE(m);
        ASSERT_EQ(int(m->added.size()), k.num_added);
        for (int i = 0; i < k.num_added; ++i) EXPECT_EQ(m->added[std::size_t(i)], digest_of(k.first_added + i));
        EXPECT_EQ(m->num_dropped, int(k.dropped.size()));
        std::string expected_dropped;
        for (int i : k.dropped) expected_dropped.append(digest_of(i).data(), 32);
        error_code ec;
        bdecode_node const d = bdecode(diff.message(), ec);
        EXPECT_EQ(d.dict_find_string_value("dropped"), expected_dropped);
        EXPECT_EQ(d.dict_find_string_value("added.f"), std::string(std::size_t(k.num_added), '\0'));
        EXPECT_EQ(diff.entries(), k.num_added + int(k.dropped.size()));
    }

    int listed = 0;
    auto const full = aux::pex_full_list<aux::i2p_pex_lists>(digests_except(60, {}), listed);
    EXPECT_EQ(listed, 50);
    EXPECT_EQ(aux::parse_i2p_pex_message(full)->added.size(), 50u);
}

TEST(i2p_pex, messages_carry_three_keys)
{
    aux::i2p_pex_diff diff;
    diff.build({});
    EXPECT_EQ(std::string(diff.message().begin(), diff.message().end()), "d5:added0:7:added.f0:7:dropped0:e");
    std::vector<sha256_hash> const one{digest_of(1)};
    diff.build(one);
    std::string const d(digest_of(1).data(), 32);
    EXPECT_EQ(std::string(diff.message().begin(), diff.message().end()),
              "d5:added32:" + d + "7:added.f1:\0"s + "7:dropped0:e");
    diff.build({});
    EXPECT_EQ(std::string(diff.message().begin(), diff.message().end()), "d5:added0:7:added.f0:7:dropped32:" + d + "e");
}

// A connection is listed under the SHA-256 of its entry's destination, decoded from I2P base64.
TEST(i2p_pex, connections_are_listed_by_the_digest_of_their_destination)
{
    aux::i2p_peer abc("YWJj", true, peer_info::tracker);
    aux::i2p_peer not_base64("not base64!", true, peer_info::tracker);
    struct row
    {
        char const* what;
        peer_class_type_filter::socket_type_t kind;
        aux::torrent_peer* entry;
        char const* digest;
    };
    row const rows[] = {
        {"I2P stream", peer_class_type_filter::i2p_socket, &abc,
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"no peer-list entry", peer_class_type_filter::i2p_socket, nullptr, nullptr},
        {"TCP", peer_class_type_filter::tcp_socket, &abc, nullptr},
        {"destination not base64", peer_class_type_filter::i2p_socket, &not_base64, nullptr},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.what);
        test::connection_stub c;
        c.kind = r.kind;
        c.entry = r.entry;
        std::optional<sha256_hash> const d = aux::i2p_pex_digest(c);
        ASSERT_EQ(d.has_value(), r.digest != nullptr);
        if (d)
        {
            EXPECT_EQ(to_hex({d->data(), 32}), r.digest);
        }
    }
}

} // namespace
} // namespace quillon
