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

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

using namespace std::string_literals;

constexpr int kib16 = 16 * 1024;

// A single-file v2 torrent in 16 KiB pieces whose block hashes are made up (no data moves here).
struct v2_layout
{
    explicit v2_layout(int pieces, bool with_piece_layer)
    {
        for (int i = 0; i < pieces; ++i) leaves.push_back(sha256("leaf " + std::to_string(i)));
        tree = reference_tree(leaves);
        std::string const root = bytes_of(tree[0]);
        fields const info{{"file tree", dict({{"T", v2_file(std::int64_t{pieces} * kib16, root)}})},
                          {"meta version", num(2)},
                          {"name", str("T")},
                          {"piece length", num(kib16)}};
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
    v2_peer(bt_fixture& f, raw_peer& peer) : c(f.accepted_from(peer, f.ti->info_hashes().get(protocol_version::V2))) {}
    std::shared_ptr<aux::bt_peer_connection> c;
};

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

} // namespace quillon::test
