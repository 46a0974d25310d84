// Peer exchange against a scripted peer on 127.0.0.1: its lists reach the torrent's peer list within
// the limits; and the pex message decoding, written byte by byte.
#include <string>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "quillon/extensions/ut_pex.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_peer.hpp"
#include "quillon/aux/ut_pex.hpp"
#include "quillon/endpoint.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using namespace std::string_literals;

std::string extended(char id, std::string const& body) { return test::message("\x14"s + id + body); }

// A scripted peer connected to a torrent with the peer exchange extension; the peer calls ut_pex 5.
struct scripted_pex_peer
{
    scripted_pex_peer()
    {
        f.loop.on_network_thread([&] { f.t->add_extension(create_ut_pex_plugin(f.t->get_handle(), {})); });
        c = f.connect_to(peer);
        peer.read(68);
        peer.write(test::handshake_from_them(f.info_hash()) + extended(0, "d1:md6:ut_pexi5eee"));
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
    for (auto const& [body, text] :
         {std::pair{"i1e"s, "invalid pex message"}, std::pair{std::string(512001, 'x'), "pex message too large"}})
    {
        SCOPED_TRACE(text);
        scripted_pex_peer s;
        s.peer.write(extended(1, body));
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

} // namespace
} // namespace quillon
