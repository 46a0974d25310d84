// Sent bytes split into payload and protocol, whatever the chunks the socket reports.
#include "quillon/aux/payload_ranges.hpp"

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

TEST(payload_ranges, two_piece_messages_in_any_chunks)
{
    // Two PIECE messages of 13 header bytes and 16384 and 1000 block bytes, back to back.
    int const total = 13 + 16384 + 13 + 1000;
    for (int chunk : {1, 7, 13, 1000, 4096, total})
    {
        SCOPED_TRACE(chunk);
        payload_ranges ranges;
        ranges.add(13, 16384);
        ranges.add(13 + 16384 + 13, 1000);
        int payload = 0;
        for (int sent = 0; sent < total; sent += chunk) payload += ranges.on_sent(std::min(chunk, total - sent));
        EXPECT_EQ(payload, 17384);
        EXPECT_TRUE(ranges.empty());
    }
}

TEST(payload_ranges, protocol_only)
{
    payload_ranges ranges;
    EXPECT_EQ(ranges.on_sent(100), 0);
    ranges.add(50, 10);
    EXPECT_EQ(ranges.on_sent(50), 0);
    EXPECT_EQ(ranges.on_sent(5), 5);
    EXPECT_EQ(ranges.on_sent(100), 5);
    EXPECT_TRUE(ranges.empty());
}

} // namespace
} // namespace quillon::aux
