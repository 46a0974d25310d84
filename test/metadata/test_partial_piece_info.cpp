// The download queue's block records: the peer kept as address bytes and read back, and the bit
// fields that share a word.
#include "quillon/partial_piece_info.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quillon {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(block_info, zero_filled_is_a_block_nobody_was_asked_for)
{
    block_info const b{};
    EXPECT_EQ(b.peer(), tcp::endpoint());
    EXPECT_EQ(b.state, block_info::none);
    EXPECT_EQ(b.num_peers, 0u);
    EXPECT_EQ(b.bytes_progress, 0u);
    EXPECT_EQ(b.block_size, 0u);
}

TEST(block_info, peer_round_trips)
{
    tcp::endpoint const cases[] = {
        {make_address("10.0.0.1"), 6881},
        {make_address("2001:db8::1"), 443},
        {make_address("::ffff:1.2.3.4"), 65535},
        {make_address("0.0.0.0"), 0},
    };
    for (auto const& ep : cases)
    {
        block_info b{};
        b.set_peer(ep);
        EXPECT_EQ(b.peer(), ep) << ep;
        EXPECT_EQ(b.is_v6, ep.address().is_v6()) << ep;
    }

    // An IPv4 peer after an IPv6 one reads back as IPv4.
    block_info b{};
    b.set_peer({make_address("2001:db8::1"), 443});
    b.set_peer({make_address("10.0.0.2"), 80});
    EXPECT_EQ(b.peer(), tcp::endpoint(make_address("10.0.0.2"), 80));
}

TEST(block_info, fields_hold_their_widths)
{
    block_info b{};
    b.num_peers = 0x3fff;
    b.bytes_progress = 0x7fff;
    b.block_size = 16384;
    b.state = block_info::finished;
    b.set_peer({make_address("2001:db8::1"), 443});
    EXPECT_EQ(b.num_peers, 0x3fffu);
    EXPECT_EQ(b.bytes_progress, 0x7fffu);
    EXPECT_EQ(b.block_size, 16384u);
    EXPECT_EQ(b.state, block_info::finished);
    EXPECT_TRUE(b.is_v6);
    EXPECT_EQ(sizeof(block_info), 24u);
}

} // namespace
} // namespace quillon
