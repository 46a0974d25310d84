// The extension protocol against a scripted peer on 127.0.0.1: our extension handshake read with
// the bencode decoder, the peer's handshake and extended messages written byte by byte, and peer
// plugins given by a recording torrent plugin.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "peer/seeding_peer.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/extension_messages.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/extensions.hpp"
#include "quillon/hex.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

using namespace std::string_literals;

// The peer's side of a connection past both handshakes: what it got as our extension handshake.
struct handshaken
{
    std::shared_ptr<aux::bt_peer_connection> c;
    std::string our_extension_handshake;
};

handshaken handshake(bt_fixture& f, raw_peer& peer, bool outgoing, std::string const& theirs = {})
{
    handshaken h;
    h.c = outgoing ? f.connect_to(peer) : f.accept_from(peer);
    if (outgoing) peer.read(68);
    peer.write(handshake_from_them(f.info_hash()) + (theirs.empty() ? "" : extended(0, theirs)));
    if (!outgoing) peer.read(68);
    std::string const m = peer.read_message();
    EXPECT_EQ(hex(m.substr(0, 2)), "1400");
    h.our_extension_handshake = m.substr(std::min<std::size_t>(2, m.size()));
    return h;
}

TEST(bt_peer_connection_extensions, our_handshake_names_our_ids_and_fields)
{
    for (bool const outgoing : {true, false})
    {
        SCOPED_TRACE(outgoing ? "outgoing" : "incoming");
        bt_fixture f;
        raw_peer peer;
        auto const h = handshake(f, peer, outgoing);
        error_code ec;
        bdecode_node const d = bdecode(h.our_extension_handshake, ec);
        ASSERT_FALSE(ec) << ec.message();
        bdecode_node const m = d.dict_find_dict("m");
        EXPECT_EQ(m.dict_find_int_value("upload_only"), 3);
        EXPECT_EQ(m.dict_find_int_value("ut_holepunch"), 4);
        EXPECT_EQ(m.dict_find_int_value("qz_donthave"), 7);
        EXPECT_EQ(m.dict_find_int_value("share_mode"), 8);
        EXPECT_EQ(d.dict_find_string_value("v"), "quillon/2.1.2.0");
        EXPECT_EQ(hex(d.dict_find_string_value("yourip")), "7f000001");
        EXPECT_EQ(d.dict_find_int_value("reqq"), 2000);
        EXPECT_EQ(d.dict_find_int_value("complete_ago"), -1);
        EXPECT_FALSE(d.dict_find("upload_only"));
        // Only the side that connected tells its listen port (none here: the session has none
        // on this loop).
        if (!outgoing)
        {
            EXPECT_FALSE(d.dict_find("p"));
        }
    }
}

// "complete_ago" is now minus the time resume data gave, stopped at the ends of 64 bits.
TEST(bt_peer_connection_extensions, complete_ago_of_any_resumed_time)
{
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int64_t>::max();
    for (std::int64_t const seen : {lowest, lowest + 1, std::int64_t{-1}, std::int64_t{1000}, highest})
    {
        SCOPED_TRACE(seen);
        add_torrent_params params = in_own_folder(ten_piece_torrent());
        params.last_seen_complete = seen;
        bt_fixture f(std::move(params), torrent_status::downloading);
        raw_peer peer;
        // Exact: the POSIX time is far from both ends of 64 bits.
        auto const ago = [seen](std::int64_t now) {
            return std::int64_t(std::clamp<__int128>(__int128{now} - seen, lowest, highest));
        };
        std::int64_t const before = ago(aux::posix_time_now());
        auto const h = handshake(f, peer, true);
        std::int64_t const after = ago(aux::posix_time_now());
        error_code ec;
        bdecode_node const d = bdecode(h.our_extension_handshake, ec);
        ASSERT_FALSE(ec) << ec.message();
        EXPECT_GE(d.dict_find_int_value("complete_ago"), before);
        EXPECT_LE(d.dict_find_int_value("complete_ago"), after);
    }
}

TEST(bt_peer_connection_extensions, the_peers_handshake_sets_ids_client_and_request_limit)
{
    bt_fixture f;
    raw_peer peer;
    // 259 is cut to its low byte; the 5-byte "yourip" is ignored.
    std::string const theirs = "d1:md11:qz_donthavei0e11:upload_onlyi259ee4:reqqi77e1:v8:them/1.06:yourip5:abcdee";
    auto const h = handshake(f, peer, true, theirs);
    std::string client;
    int reqq = 0;
    EXPECT_TRUE(f.wait_for([&] {
        client = h.c->client_version();
        reqq = h.c->max_out_request_queue();
        return h.c->upload_only_id() == 3;
    }));
    EXPECT_EQ(client, "them/1.0");
    EXPECT_EQ(reqq, 77);
    EXPECT_EQ(h.c->dont_have_id(), 0);
    EXPECT_FALSE(h.c->is_disconnecting());
}

TEST(bt_peer_connection_extensions, malformed_messages_close_or_are_ignored)
{
    struct row
    {
        std::string bytes;
        char const* closed_with;
    };
    std::vector<row> const rows = {
        {message("\x14"), "invalid extended message"},
        {extended(42, "x"), "invalid message"},
        // Ignored: a bad handshake dictionary, upload_only and qz_donthave of the wrong length.
        {extended(0, "d1:m"), nullptr},
        {extended(3, "\x01\x01"), nullptr},
        {extended(7, "\0\0\0"s), nullptr},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(hex(r.bytes));
        bt_fixture f;
        raw_peer peer;
        auto const h = handshake(f, peer, true);
        peer.write(r.bytes);
        if (r.closed_with != nullptr)
            EXPECT_TRUE(f.closed_with(h.c, r.closed_with));
        else
        {
            // A handshake after it is read in turn: the connection is still there.
            peer.write(extended(0, "d4:reqqi55ee"));
            EXPECT_TRUE(f.wait_for([&] { return h.c->max_out_request_queue() == 55; }));
            EXPECT_FALSE(h.c->is_disconnecting());
        }
    }
}

TEST(bt_peer_connection_extensions, upload_only_goes_out_with_the_peers_id_only)
{
    bt_fixture f;
    raw_peer peer;
    auto const h = handshake(f, peer, true, "d1:md11:upload_onlyi9eee");
    peer.read(5);
    ASSERT_TRUE(f.wait_for([&] { return h.c->upload_only_id() == 9; }));
    f.loop.on_network_thread([&] {
        h.c->write_upload_only(true);
        h.c->write_dont_have(piece_index_t(2));
    });
    // Seven bytes, and nothing for qz_donthave, which the peer did not announce.
    EXPECT_EQ(hex(peer.read(7)), "00000003140901");
}

// A connection that can move no payload either way is closed as redundant: an upload-only peer
// whose pieces we do not want, and a seed facing our seed.
TEST(bt_peer_connection_extensions, redundant_connections_close)
{
    {
        bt_fixture f;
        raw_peer peer;
        auto const h = handshake(f, peer, true, "d11:upload_onlyi1ee");
        peer.write(message("\x0f")); // HAVE_NONE
        EXPECT_TRUE(f.closed_with(h.c, errors::make_error_code(errors::uninteresting_upload_peer).message().c_str()));
    }
    {
        payload_torrent const tor = make_v1_torrent({{"a", 2 * 16384}}, 16384);
        seeding_torrent s(tor, {});
        raw_peer peer;
        auto const c = s.dial(peer);
        peer.write(message("\x0e")); // HAVE_ALL
        EXPECT_TRUE(s.f.closed_with(c, errors::make_error_code(errors::upload_upload_connection).message().c_str()));
    }
}

// A peer announcing upload-only marks its entry in the torrent's peer list, which a finished
// torrent then does not dial.
TEST(bt_peer_connection_extensions, upload_only_marks_the_peers_entry)
{
    bt_fixture f;
    raw_peer peer;
    auto const h = handshake(f, peer, true, "d11:upload_onlyi1ee");
    EXPECT_TRUE(f.wait_for([&] { return h.c->peer_info_struct() != nullptr && h.c->peer_info_struct()->upload_only; }));
}

// The peer's handshake is read to its end also when its upload-only state just closed the
// connection as redundant: it is counted like any other.
TEST(bt_peer_connection_extensions, a_handshake_that_makes_the_connection_redundant_is_read_to_its_end)
{
    payload_torrent const tor = make_v1_torrent({{"a", 2 * 16384}}, 16384);
    seeding_torrent s(tor, {});
    raw_peer peer;
    auto const c = s.dial(peer);
    std::int64_t const counted = s.f.counter(aux::counters::num_incoming_ext_handshake);
    peer.write(extended(0, "d11:upload_onlyi1e6:yourip4:"
                           "\x01\x02\x03\x04"
                           "e"));
    EXPECT_TRUE(s.f.closed_with(c, errors::make_error_code(errors::upload_upload_connection).message().c_str()));
    EXPECT_EQ(s.f.counter(aux::counters::num_incoming_ext_handshake), counted + 1);
}

// Records what a connection's plugin hears; claims extended message 33 and drops out of the
// connection when the peer's extension handshake has no "keep".
struct recording_peer_plugin final : peer_plugin
{
    std::vector<std::string>& log;
    explicit recording_peer_plugin(std::vector<std::string>& l) : log(l) {}
    void add_handshake(entry& e) override { e["m"]["recorder"] = 33; }
    bool on_handshake(std::span<char const> reserved) override
    {
        log.push_back("handshake " + hex({reserved.data(), reserved.size()}));
        return true;
    }
    bool on_extension_handshake(bdecode_node const& d) override
    {
        log.push_back("extension handshake");
        return bool(d.dict_find("keep"));
    }
    bool on_extended(int length, int msg, std::span<char const> body) override
    {
        if (msg != 33) return false;
        log.push_back("extended " + std::to_string(length) + " " + std::string(body.data(), body.size()));
        return true;
    }
    // Per-message hooks: each records; INTERESTED is taken, the rest left to the connection.
    bool on_unchoke() override { return record("unchoke"); }
    bool on_interested() override { return !record("interested"); }
    bool on_have(piece_index_t i) override { return record("have " + std::to_string(int(i))); }
    bool on_request(peer_request const& r) override { return record("request " + std::to_string(int(r.piece))); }
    bool on_cancel(peer_request const& r) override { return record("cancel " + std::to_string(int(r.piece))); }
    bool on_suggest(piece_index_t i) override { return record("suggest " + std::to_string(int(i))); }
    void sent_have_none() override { record("sent have_none"); }
    void sent_reject_request(peer_request const& r) override { record("sent reject " + std::to_string(int(r.piece))); }
    void sent_unchoke() override { record("sent unchoke"); }

    bool record(std::string const& what)
    {
        log.push_back(what);
        return false;
    }
};

struct recording_torrent_plugin final : torrent_plugin
{
    std::vector<std::string> log;
    std::shared_ptr<peer_plugin> new_connection(peer_connection_handle const& h) override
    {
        log.push_back("connection " + std::to_string(h.type()));
        return std::make_shared<recording_peer_plugin>(log);
    }
};

TEST(bt_peer_connection_extensions, peer_plugins_join_connections_and_claim_their_messages)
{
    for (bool const keep : {true, false})
    {
        SCOPED_TRACE(keep ? "kept" : "removed");
        bt_fixture f;
        auto const plugin = std::make_shared<recording_torrent_plugin>();
        f.loop.on_network_thread([&] { f.t->add_extension(plugin); });
        raw_peer peer;
        // Incoming: the torrent attaches the connection and its plugin gives it a peer plugin.
        auto const h = handshake(f, peer, false, keep ? "d4:keepi1ee" : "de");
        EXPECT_NE(h.our_extension_handshake.find("8:recorderi33e"), std::string::npos);
        // The message comes in two parts: the plugin claims it from the first and sees it again
        // whole.
        std::string const hello = extended(33, "hello");
        peer.write(hello.substr(0, hello.size() - 3));
        if (keep)
        {
            EXPECT_TRUE(f.wait_for([&] { return plugin->log.size() == 5; }));
            peer.write(hello.substr(hello.size() - 3));
            EXPECT_TRUE(f.wait_for([&] { return plugin->log.size() == 6; }));
            f.loop.on_network_thread([&] {
                EXPECT_EQ(plugin->log,
                          (std::vector<std::string>{"connection 0", "handshake 0000000000100005", "sent have_none",
                                                    "extension handshake", "extended 5 he", "extended 5 hello"}));
            });
            EXPECT_FALSE(h.c->is_disconnecting());
        }
        else
        {
            // Removed by its handshake hook, the plugin claims nothing: nobody takes message 33,
            // and its rest is not waited for.
            EXPECT_TRUE(f.closed_with(h.c, "invalid message"));
        }
    }
}

// The per-message hooks hear every message in order; one that takes a message ends the
// connection's own handling of it, and the sent_ hooks follow what the connection writes.
TEST(bt_peer_connection_extensions, message_hooks_hear_messages_and_may_take_them)
{
    bt_fixture f;
    auto const plugin = std::make_shared<recording_torrent_plugin>();
    f.loop.on_network_thread([&] { f.t->add_extension(plugin); });
    raw_peer peer;
    auto const h = handshake(f, peer, false, "d4:keepi1ee");
    // HAVE_NONE follows our extension handshake.
    EXPECT_EQ(hex(peer.read_message()), "0f");
    std::string const request = u32(1) + u32(0) + u32(16384);
    peer.write(message("\x01") + message("\x02") + message("\x04"s + u32(3)) + message("\x0d"s + u32(4))
               + message("\x06"s + request) + message("\x08"s + request));
    // A request from a peer not seen interested implies interest, which the plugin takes too.
    std::vector<std::string> const expected{"connection 0",   "handshake 0000000000100005",
                                            "sent have_none", "extension handshake",
                                            "unchoke",        "interested",
                                            "have 3",         "suggest 4",
                                            "request 1",      "interested",
                                            "sent reject 1",  "cancel 1"};
    EXPECT_TRUE(f.wait_for([&] { return plugin->log.size() >= expected.size(); }));
    f.loop.on_network_thread([&] { EXPECT_EQ(plugin->log, expected); });
    // The plugin took INTERESTED: the connection never saw it.
    EXPECT_FALSE(h.c->is_peer_interested());

    f.loop.on_network_thread([&] { h.c->write_unchoke(); });
    EXPECT_TRUE(f.wait_for([&] { return plugin->log.back() == "sent unchoke"; }));
}

// Gives each connection a peer plugin that records the size of every BITFIELD and takes it when told.
struct bitfield_torrent_plugin final : torrent_plugin
{
    struct peer final : peer_plugin
    {
        bitfield_torrent_plugin& owner;
        explicit peer(bitfield_torrent_plugin& o) : owner(o) {}
        bool on_bitfield(typed_bitfield<piece_index_t> const& bits) override
        {
            owner.heard.push_back(bits.size());
            return owner.take;
        }
    };
    bool take = false;
    std::vector<int> heard;
    std::shared_ptr<peer_plugin> new_connection(peer_connection_handle const&) override
    {
        return std::make_shared<peer>(*this);
    }
};

// A BITFIELD one byte too long for the ten pieces closes the connection in the message layer with
// "bitfield of invalid size", whether or not a plugin would take it: no plugin hears it, and the
// connection logs none of its bits.
TEST(bt_peer_connection_extensions, a_bitfield_of_the_wrong_size_closes_whatever_the_plugins_say)
{
    for (bool const take : {false, true})
    {
        SCOPED_TRACE(take ? "a plugin takes bitfields" : "no plugin takes bitfields");
        bt_fixture f;
        auto const plugin = std::make_shared<bitfield_torrent_plugin>();
        plugin->take = take;
        f.loop.on_network_thread([&] { f.t->add_extension(plugin); });
        raw_peer peer;
        auto const h = handshake(f, peer, false);
        EXPECT_EQ(hex(peer.read_message()), "0f");
        f.pop_alerts();
        peer.write(message("\x05\xff\xc0\x00"s));
        ASSERT_TRUE(f.wait_for([&] { return h.c->is_disconnecting(); }));
        f.loop.on_network_thread([&] { EXPECT_TRUE(plugin->heard.empty()); });
        bool closed_for_the_size = false;
        for (auto const& a : f.pop_alerts())
        {
            EXPECT_FALSE(!a.log_line.empty() && a.event == peer_log_event::BITFIELD
                         && a.direction == peer_log_alert::incoming_message)
                << a.log_line;
            if (a.error == errors::make_error_code(errors::invalid_bitfield_size) && a.op == operation_t::bittorrent)
                closed_for_the_size = true;
        }
        EXPECT_TRUE(closed_for_the_size);
    }
}

TEST(bt_peer_connection_extensions, rendezvous_answers_for_peers_we_cannot_introduce)
{
    bt_fixture f;
    raw_peer peer;
    // Incoming, so that the torrent lists the connection.
    auto const h = handshake(f, peer, false, "d1:md12:ut_holepunchi6eee");
    peer.read(5);
    ASSERT_TRUE(f.wait_for([&] { return h.c->holepunch_id() == 6; }));
    std::uint16_t const own_port = peer.socket.local_endpoint().port();
    std::string const self = "\x7f\0\0\x01"s + char(own_port >> 8) + char(own_port & 0xff);
    struct row
    {
        char const* name;
        std::string endpoint;
        char const* error;
    };
    for (row const& r : {row{"not connected", "\x7f\0\0\x01\0\x01"s, "00000002"}, row{"no self", self, "00000004"}})
    {
        SCOPED_TRACE(r.name);
        // rendezvous (0), IPv4 (0), the endpoint.
        peer.write(extended(4, "\0\0"s + r.endpoint));
        std::string const reply = peer.read_message();
        // failed (2), IPv4, the endpoint, the error; with the peer's id 6.
        EXPECT_EQ(hex(reply), "1406"
                              "0200"
                                  + hex(r.endpoint) + r.error);
    }
    EXPECT_FALSE(h.c->is_disconnecting());
}

TEST(bt_peer_connection_extensions, holepunch_and_metadata_bodies_decode)
{
    auto const hp = aux::parse_holepunch_message("\x02\x00\x0a\0\0\x01\x1a\xe1\0\0\0\x03"s);
    ASSERT_TRUE(hp);
    EXPECT_EQ(hp->type, 2);
    EXPECT_EQ(print_endpoint(hp->endpoint), "10.0.0.1:6881");
    EXPECT_EQ(hp->error, 3u);
    EXPECT_FALSE(aux::parse_holepunch_message("\x00\x01\0\0"s));
    EXPECT_EQ(aux::parse_holepunch_message("\x00\x07"s)->address_type, 7);

    char const* error = nullptr;
    // The data refers into the payload, which must outlive it.
    std::string const payload = "d8:msg_typei257e5:piecei3e10:total_sizei9eeDATA";
    auto const m = aux::parse_metadata_message(payload, error);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->type, 1);
    EXPECT_EQ(m->piece, 3);
    EXPECT_EQ(m->total_size, 9);
    EXPECT_EQ(std::string(m->data.data(), m->data.size()), "DATA");
    EXPECT_FALSE(aux::parse_metadata_message("d8:msg_type1:xe"s, error));
    EXPECT_STREQ(error, "missing or invalid keys");
}

} // namespace
} // namespace quillon::test
