// The snapshot of a live connection against a raw peer on 127.0.0.1: what the peer told us, what
// we know of its entry, and the torrent's list and alert of them.
#include <memory>
#include <string>
#include <vector>

#include "peer/bt_fixture.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/peer_info.hpp"

#include <gtest/gtest.h>

namespace quillon::test {
namespace {

// The connection's snapshot taken on the network thread.
peer_info snapshot(bt_fixture& f, std::shared_ptr<aux::bt_peer_connection> const& c)
{
    peer_info p;
    f.loop.on_network_thread([&] { c->get_peer_info(p); });
    return p;
}

TEST(peer_connection_info, an_outgoing_connection_after_the_handshake_and_a_have)
{
    bt_fixture f;
    raw_peer peer;
    auto const c = f.connected_to(peer);
    peer.write(message("\x04" + u32(3)));
    ASSERT_TRUE(f.wait_for([&] { return c->has_piece(piece_index_t(3)); }));

    peer_info const p = snapshot(f, c);
    EXPECT_EQ(p.pid, their_id);
    EXPECT_FALSE(p.client.empty());
    EXPECT_EQ(p.remote_endpoint(), peer.endpoint());
    EXPECT_EQ(p.ip, peer.endpoint());
    EXPECT_EQ(p.local_endpoint().address(), peer.endpoint().address());
    EXPECT_NE(p.local_endpoint().port(), 0);
    EXPECT_EQ(p.connection_type, peer_info::standard_bittorrent);
    EXPECT_TRUE(p.flags & peer_info::local_connection);
    EXPECT_TRUE(p.flags & peer_info::supports_extensions);
    EXPECT_TRUE(p.flags & peer_info::choked);
    EXPECT_TRUE(p.flags & peer_info::remote_choked);
    EXPECT_FALSE(p.flags
                 & (peer_info::handshake | peer_info::connecting | peer_info::seed | peer_info::upload_only
                    | peer_info::utp_socket | peer_info::ssl_socket | peer_info::i2p_socket));
    EXPECT_EQ(p.source, peer_info::tracker);
    EXPECT_EQ(p.failcount, 0);
    ASSERT_EQ(p.pieces.size(), 10);
    EXPECT_EQ(p.pieces.count(), 1);
    EXPECT_TRUE(p.pieces.get_bit(piece_index_t(3)));
    EXPECT_EQ(p.num_pieces, 1);
    EXPECT_FLOAT_EQ(p.progress, 0.1f);
    EXPECT_EQ(p.progress_ppm, 100000);
    // Nothing asked for: no request can time out, no block is arriving.
    EXPECT_EQ(p.request_timeout, -1);
    EXPECT_EQ(p.downloading_piece_index, piece_index_t(-1));
    EXPECT_EQ(p.downloading_block_index, -1);
    EXPECT_EQ(p.upload_limit, -1);
    EXPECT_EQ(p.download_limit, -1);
    EXPECT_EQ(p.download_queue_length, 0);
    EXPECT_EQ(p.upload_queue_length, 0);
    EXPECT_EQ(p.total_download, 0);
    EXPECT_GT(p.receive_buffer_size, 0);
    EXPECT_LT(p.last_active, std::chrono::seconds(10));
}

TEST(peer_connection_info, a_seed_that_connected_to_us)
{
    bt_fixture f;
    raw_peer peer;
    auto const c = f.accepted_from(peer, f.info_hash());
    peer.write(message("\x0e"));
    ASSERT_TRUE(f.wait_for([&] { return c->is_seed(); }));

    peer_info const p = snapshot(f, c);
    EXPECT_FALSE(p.flags & peer_info::local_connection);
    EXPECT_TRUE(p.flags & peer_info::seed);
    EXPECT_TRUE(p.flags & peer_info::upload_only);
    // The entry the torrent made when it attached the peer.
    EXPECT_EQ(p.source, aux::incoming_source);
    EXPECT_EQ(p.progress_ppm, 1000000);
    EXPECT_FLOAT_EQ(p.progress, 1.f);
}

TEST(peer_connection_info, the_torrent_lists_its_peers_and_posts_them)
{
    bt_fixture f;
    raw_peer peer;
    // An accepted connection joins the torrent's list through the handshake.
    auto const c = f.accepted_from(peer, f.info_hash());
    ASSERT_TRUE(f.wait_for([&] { return !c->in_handshake(); }));
    f.pop_alerts();

    std::vector<peer_info> peers;
    std::vector<sha1_hash> posted;
    f.loop.on_network_thread([&] {
        f.t->get_peer_info(peers);
        f.t->post_peer_info();
        std::vector<alert*> all;
        f.ses().alerts().get_all(all);
        for (alert* a : all)
            if (auto const* pa = dynamic_cast<peer_info_alert const*>(a))
                for (peer_info const& i : pa->peer_info) posted.push_back(i.pid);
    });
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].pid, their_id);
    EXPECT_EQ(posted, std::vector<sha1_hash>{their_id});
}

} // namespace
} // namespace quillon::test
