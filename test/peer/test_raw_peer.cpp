// The scripted peer the connection tests drive: a read that found nothing in time leaves nothing
// behind to take the bytes meant for the next one.
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/raw_peer.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

TEST(raw_peer, a_read_that_timed_out_leaves_the_next_bytes_to_the_next_read)
{
    test::raw_peer peer;
    boost::asio::io_context ioc;
    test::tcp::socket other(ioc);
    other.connect(peer.endpoint());
    ASSERT_TRUE(peer.accept());

    EXPECT_EQ(peer.read(4), "");
    boost::asio::write(other, boost::asio::buffer(std::string("abcdefgh")));
    EXPECT_EQ(peer.read(4), "abcd");
    EXPECT_EQ(peer.read(4), "efgh");
}

} // namespace
} // namespace quillon
