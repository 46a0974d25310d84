// The v2 hash messages of a BitTorrent connection against a raw peer on 127.0.0.1: requests we
// answer or refuse byte for byte, the requests we send and at most two in flight, and the messages
// that close the connection.
#include <memory>
#include <string>
#include <vector>

#include "metadata/reference_merkle.hpp"
#include "peer/bt_fixture.hpp"
#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "support/metadata_fixtures.hpp"
#include "torrent/payload_torrents.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

using namespace std::string_literals;

constexpr int kib16 = 16 * 1024;

// A single-file v2 torrent in 16 KiB pieces whose block hashes are made up. With `v1_content`
// it is hybrid, its v1 piece hashes those of these bytes: the two kinds of hash disagree.
struct v2_layout
{
    explicit v2_layout(int pieces, bool with_piece_layer, std::string const& v1_content = {})
    {
        for (int i = 0; i < pieces; ++i) leaves.push_back(sha256("leaf " + std::to_string(i)));
        tree = reference_tree(leaves);
        std::string const root = bytes_of(tree[0]);
        fields info{{"file tree", dict({{"T", v2_file(std::int64_t{pieces} * kib16, root)}})},
                    {"meta version", num(2)},
                    {"name", str("T")},
                    {"piece length", num(kib16)}};
        if (!v1_content.empty())
        {
            std::string v1_hashes;
            for (int i = 0; i < pieces; ++i)
                v1_hashes += openssl_sha1(v1_content.substr(std::size_t(i) * kib16, kib16));
            info["length"] = num(std::int64_t{pieces} * kib16);
            info["pieces"] = str(v1_hashes);
        }
        fields torrent{{"info", dict(info)}};
        if (with_piece_layer)
        {
            std::string joined;
            for (auto const& l : leaves) joined += bytes_of(l);
            torrent["piece layers"] = dict({{root, str(joined)}});
        }
        std::string const file = dict(torrent);
        ti = std::make_shared<torrent_info>(std::span<char const>(file.data(), file.size()));
    }

    std::string root() const { return bytes_of(tree[0]); }
    int first_leaf() const { return static_cast<int>(tree.size() / 2); }

    // Base-layer hashes from `index` on, then the uncles up to the proof layer.
    std::string hashes(int index, int count, int proof_layers) const
    {
        std::string out;
        int const first = first_leaf() + index;
        for (int i = 0; i < count; ++i) out += bytes_of(tree[std::size_t(first + i)]);
        int height = 0;
        while ((1 << height) < count) ++height;
        int g = ((first + 1) >> height) - 1;
        for (int layer = height; layer <= proof_layers; ++layer, g = (g - 1) / 2)
            out += bytes_of(tree[std::size_t((g & 1) ? g + 1 : g - 1)]);
        return out;
    }

    std::vector<sha256_hash> leaves;
    std::vector<sha256_hash> tree;
    std::shared_ptr<torrent_info> ti;
};

std::string head(std::string const& root, int base, int index, int count, int proofs)
{
    return root + u32(std::uint32_t(base)) + u32(std::uint32_t(index)) + u32(std::uint32_t(count))
           + u32(std::uint32_t(proofs));
}

// A v2 peer connected to us: it came in under the torrent's v2 info-hash, and our handshake, our
// extension handshake and our HAVE_NONE have been read.
struct v2_peer
{
    v2_peer(bt_fixture& f, raw_peer& peer, sha1_hash const& pid = their_id)
        : c(f.accepted_from(peer, f.ti->info_hashes().get(protocol_version::V2), pid))
    {}
    std::shared_ptr<aux::bt_peer_connection> c;
};

sha1_hash const second_id(std::string("-XX0001-secondpeer01").data());

// Several v2 peers, all from 127.0.0.1.
void allow_multiple_connections_per_ip(bt_fixture& f)
{
    settings_pack p;
    p.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
    f.apply(p);
}

// The next message whose id is `id`, skipping others (interest, unchoke, allowed-fast grants).
std::string next_message_with_id(raw_peer& peer, char id)
{
    for (int i = 0; i < 20; ++i)
    {
        std::string const m = peer.read_message();
        if (m.empty() || m[0] == id) return m;
    }
    return {};
}

} // namespace

TEST(bt_peer_connection_hashes, requests_are_answered_from_the_tree_or_refused)
{
    v2_layout const layout(4, true);
    std::string const other_root(32, 'r');
    struct row
    {
        char const* name;
        std::string body;
        std::string reply;
    };
    std::vector<row> const rows{
        {"the four leaves", "\x15" + head(layout.root(), 0, 0, 4, 1),
         "\x16" + head(layout.root(), 0, 0, 4, 1) + layout.hashes(0, 4, 1)},
        {"two leaves and the uncle up to the root", "\x15" + head(layout.root(), 0, 2, 2, 1),
         "\x16" + head(layout.root(), 0, 2, 2, 1) + layout.hashes(2, 2, 1)},
        {"a root of no file", "\x15" + head(other_root, 0, 0, 4, 1), "\x17" + head(other_root, 0, 0, 4, 1)},
        {"no hashes", "\x15" + head(layout.root(), 0, 0, 0, 0), "\x17" + head(layout.root(), 0, 0, 0, 0)},
        {"past the layer", "\x15" + head(layout.root(), 0, 2, 4, 1), "\x17" + head(layout.root(), 0, 2, 4, 1)},
        {"a proof above the root", "\x15" + head(layout.root(), 0, 0, 4, 2), "\x17" + head(layout.root(), 0, 0, 4, 2)},
    };
    bt_fixture f(true, layout.ti);
    raw_peer peer;
    v2_peer const p(f, peer);
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        peer.write(message(r.body));
        EXPECT_EQ(hex(peer.read_message()), hex(r.reply));
    }
    EXPECT_FALSE(p.c->is_disconnecting());
    EXPECT_EQ(f.counter(aux::counters::num_outgoing_hashes), 2);
    EXPECT_EQ(f.counter(aux::counters::num_outgoing_hash_reject), 4);
}

TEST(bt_peer_connection_hashes, malformed_messages_close_the_connection)
{
    v2_layout const layout(4, true);
    std::string const valid = head(layout.root(), 0, 0, 4, 1);
    struct row
    {
        char const* name;
        std::string body;
        char const* error;
    };
    std::vector<row> const rows{
        {"a request one byte long", "\x15" + valid + "x", "invalid hash request"},
        {"a request one byte short", "\x15" + valid.substr(1), "invalid hash request"},
        {"a reject one byte long", "\x17" + valid + "x", "invalid hash reject"},
        {"hashes with one byte more", "\x16" + valid + layout.hashes(0, 4, 1) + "x", "invalid hashes"},
        {"hashes with one byte less", "\x16" + valid + layout.hashes(0, 4, 1).substr(1), "invalid hashes"},
        {"hashes with a head that names nothing", "\x16" + head(layout.root(), 0, 0, 0, 0), "invalid hashes"},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        bt_fixture f(true, layout.ti);
        raw_peer peer;
        v2_peer const p(f, peer);
        peer.write(message(r.body));
        EXPECT_TRUE(f.closed_with(p.c, r.error));
    }
}

TEST(bt_peer_connection_hashes, replies_nobody_asked_for_are_dropped)
{
    v2_layout const layout(4, true);
    bt_fixture f(true, layout.ti);
    raw_peer peer;
    v2_peer const p(f, peer);
    std::string const h = head(layout.root(), 0, 0, 4, 1);
    peer.write(message("\x16" + h + layout.hashes(0, 4, 1)) + message("\x17" + h));
    // A request of ours after them shows they were read.
    peer.write(message("\x15" + h));
    EXPECT_EQ(hex(peer.read_message().substr(0, 1)), "16");
    EXPECT_FALSE(p.c->is_disconnecting());
}

TEST(bt_peer_connection_hashes, v2_hash_messages_need_a_v2_peer_and_torrent)
{
    // A v1 torrent: its peers never reached it under a v2 info-hash.
    bt_fixture f;
    raw_peer peer;
    auto const c = f.accepted_from(peer, f.info_hash());
    peer.write(message("\x15" + head(std::string(32, 'r'), 0, 0, 1, 0)));
    EXPECT_TRUE(f.closed_with(c, "invalid message"));
}

TEST(bt_peer_connection_hashes, piece_layers_are_asked_for_two_at_a_time)
{
    // 1100 pieces: three groups of piece hashes, none known; 2048 leaves, 11 layers.
    v2_layout const layout(1100, false);
    bt_fixture f(true, layout.ti);
    raw_peer peer;
    v2_peer const p(f, peer);
    std::string const root = layout.root();

    // HAVE_ALL: the first group, with the two uncles that reach the root.
    peer.write(message("\x0e"));
    EXPECT_EQ(hex(next_message_with_id(peer, '\x15')), hex("\x15" + root + u32(0) + u32(0) + u32(512) + u32(10)));
    // Each HAVE may send one more, up to two in flight.
    peer.write(message("\x04" + u32(0)));
    EXPECT_EQ(hex(next_message_with_id(peer, '\x15')), hex("\x15" + root + u32(0) + u32(512) + u32(512) + u32(10)));
    peer.write(message("\x04" + u32(1)));
    // A request we refuse shows the HAVE was read without a third request.
    peer.write(message("\x15" + head(std::string(32, 'r'), 0, 0, 1, 0)));
    EXPECT_EQ(hex(peer.read_message().substr(0, 1)), "17");
    EXPECT_EQ(f.counter(aux::counters::num_outgoing_hash_request), 2);

    // The first group's reply is taken and the third group asked for at once, with the group
    // above it now known.
    peer.write(message("\x16" + head(root, 0, 0, 512, 10) + layout.hashes(0, 512, 10)));
    EXPECT_EQ(hex(next_message_with_id(peer, '\x15')), hex("\x15" + root + u32(0) + u32(1024) + u32(128) + u32(9)));
    // A rejected group is asked for again at once.
    peer.write(message("\x17" + head(root, 0, 512, 512, 10)));
    EXPECT_EQ(hex(next_message_with_id(peer, '\x15')), hex("\x15" + root + u32(0) + u32(512) + u32(512) + u32(9)));
    EXPECT_FALSE(p.c->is_disconnecting());

    // A reply whose hashes do not lead to the root is a lie.
    std::string bad = layout.hashes(1024, 128, 9);
    bad[40] ^= 1;
    peer.write(message("\x16" + head(root, 0, 1024, 128, 9) + bad));
    EXPECT_TRUE(f.closed_with(p.c, "invalid hashes"));
}

TEST(bt_peer_connection_hashes, a_request_or_reject_of_the_wrong_length_is_refused_before_its_body)
{
    // Only the length and the id arrive: what is refused is refused on them alone. Whether the
    // peer may speak of v2 hashes at all is asked first.
    v2_layout const layout(4, true);
    struct row
    {
        char const* name;
        bool v2;
        char id;
        char const* error;
    };
    std::vector<row> const rows{
        {"a long request from a v2 peer", true, '\x15', "invalid hash request"},
        {"a long reject from a v2 peer", true, '\x17', "invalid hash reject"},
        {"a long request from a peer of the v1 torrent", false, '\x15', "invalid message"},
        {"a long reject from a peer of the v1 torrent", false, '\x17', "invalid message"},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.name);
        bt_fixture f(true, r.v2 ? layout.ti : ten_piece_torrent());
        raw_peer peer;
        auto const c = f.accepted_from(peer, r.v2 ? f.ti->info_hashes().get(protocol_version::V2) : f.info_hash());
        peer.write(u32(1000000) + r.id);
        EXPECT_TRUE(f.closed_with(c, r.error));
    }
}

TEST(bt_peer_connection_hashes, a_reject_has_the_other_connections_ask_first_and_the_rejecting_one_last)
{
    // 1100 pieces: three groups of piece hashes, none known.
    v2_layout const layout(1100, false);
    bt_fixture f(true, layout.ti);
    allow_multiple_connections_per_ip(f);
    raw_peer a_peer;
    raw_peer b_peer;
    v2_peer const a(f, a_peer);
    v2_peer const b(f, b_peer, second_id);
    std::string const root = layout.root();
    auto const request = [&](int index, int count) { return hex("\x15" + head(root, 0, index, count, 10)); };

    // a is asked for the first two groups, b for the third.
    a_peer.write(message("\x0e"));
    EXPECT_EQ(hex(next_message_with_id(a_peer, '\x15')), request(0, 512));
    a_peer.write(message("\x04" + u32(0)));
    EXPECT_EQ(hex(next_message_with_id(a_peer, '\x15')), request(512, 512));
    b_peer.write(message("\x0e"));
    EXPECT_EQ(hex(next_message_with_id(b_peer, '\x15')), request(1024, 128));

    // a refuses the first group: b, which has room, asks for it; a then finds nothing left.
    a_peer.write(message("\x17" + head(root, 0, 0, 512, 10)));
    EXPECT_EQ(hex(next_message_with_id(b_peer, '\x15')), request(0, 512));
    // A request a answers shows the refusal was read, with no request of ours after it.
    a_peer.write(message("\x15" + head(std::string(32, 'r'), 0, 0, 1, 0)));
    EXPECT_EQ(hex(a_peer.read_message().substr(0, 1)), "17");
    EXPECT_EQ(f.counter(aux::counters::num_outgoing_hash_request), 4);

    // a refuses the second group while b has two requests out: a asks again itself.
    a_peer.write(message("\x17" + head(root, 0, 512, 512, 10)));
    EXPECT_EQ(hex(next_message_with_id(a_peer, '\x15')), request(512, 512));
    EXPECT_FALSE(a.c->is_disconnecting());
    EXPECT_FALSE(b.c->is_disconnecting());
}

TEST(bt_peer_connection_hashes, piece_hashes_from_a_peer_that_contradict_a_piece_passed_on_its_v1_hash_stop_the_torrent)
{
    // The v1 hashes describe these bytes, the v2 root the made-up leaves.
    std::string content;
    for (char c : {'a', 'b', 'c', 'd'}) content += std::string(kib16, c);
    v2_layout const layout(4, false, content);
    bt_fixture f(in_own_folder(layout.ti), torrent_status::downloading);
    raw_peer peer;
    v2_peer const p(f, peer);
    f.loop.on_network_thread([&] { f.t->add_piece(piece_index_t(0), std::span<char const>(content.data(), kib16)); });
    ASSERT_TRUE(f.wait_for([&] { return f.t->have_piece(piece_index_t(0)); }));

    peer.write(message("\x0e"));
    std::string const root = layout.root();
    EXPECT_EQ(hex(next_message_with_id(peer, '\x15')), hex("\x15" + head(root, 0, 0, 4, 1)));
    // The leaves prove the root, and leaf 0 is not the hash of the piece we had.
    peer.write(message("\x16" + head(root, 0, 0, 4, 1) + layout.hashes(0, 4, 1)));
    EXPECT_TRUE(f.wait_for([&] { return f.t->error() == errors::torrent_inconsistent_hashes; }));
    EXPECT_EQ(f.t->error().value(), 217);
}

TEST(bt_peer_connection_hashes, a_failed_v2_piece_asks_a_peer_for_its_block_hashes)
{
    // Two pieces of two blocks, the piece layer known: a bad piece does not tell which block was bad.
    test::payload_torrent const tor = test::make_v2_torrent(4 * kib16, 2 * kib16, false);
    bt_fixture f(in_own_folder(tor.ti), torrent_status::downloading);
    allow_multiple_connections_per_ip(f);
    raw_peer a_peer;
    raw_peer b_peer;
    v2_peer const a(f, a_peer);
    v2_peer const b(f, b_peer, second_id);

    // a has the first piece (BITFIELD 80) and unchokes us; it sends junk for both blocks.
    a_peer.write(message("\x05\x80") + message("\x01"));
    for (int asked = 0; asked < 2;)
    {
        std::string const m = next_message_with_id(a_peer, '\x06');
        ASSERT_EQ(m.size(), 13u);
        a_peer.write(message("\x07" + m.substr(1, 8) + std::string(kib16, 'x')));
        ++asked;
    }
    ASSERT_TRUE(f.wait_for([&] { return f.counter(aux::counters::num_piece_failed) == 1; }));

    // The next peer to tell us of a piece is asked for the block hashes of the failed piece; the
    // piece hash above them is known, so no proof is asked for.
    b_peer.write(message("\x04" + u32(1)));
    sha256_hash const root = tor.ti->layout().root(file_index_t(0));
    EXPECT_EQ(hex(next_message_with_id(b_peer, '\x15')), hex("\x15" + head(bytes_of(root), 0, 0, 2, 0)));
    EXPECT_FALSE(b.c->is_disconnecting());
}

} // namespace quillon::test
