// Admission of a peer's requests: validity, the queue limit, the rules while choked, the watermark.
#include "quillon/aux/request_admission.hpp"

#include <chrono>

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

using namespace std::chrono_literals;

TEST(request_admission, validity)
{
    // A 100-piece torrent; the piece asked for is 40,000 bytes (a short last piece, say).
    struct row
    {
        int piece, start, length;
        bool serve;
        bool valid;
    };
    for (row const& r : {
             row{5, 0, 16384, true, true},
             row{5, 100, 16384, true, true},
             row{5, 16384, 16384, true, true},
             row{5, 32768, 7232, true, true},
             row{5, 32768, 7233, true, false},
             row{5, 0, 16385, true, false},
             row{5, 0, 0, true, false},
             row{5, -1, 10, true, false},
             row{5, 40000, 1, true, false},
             row{5, 0x7fffffff, 0x7fffffff, true, false},
             row{-1, 0, 16384, true, false},
             row{100, 0, 16384, true, false},
             row{5, 0, 16384, false, false},
         })
    {
        SCOPED_TRACE(testing::Message() << r.piece << " " << r.start << " " << r.length);
        EXPECT_EQ(is_valid_request({piece_index_t(r.piece), r.start, r.length}, 100, 40000, 16384, r.serve), r.valid);
    }
}

TEST(request_admission, queue_limit_takes_the_2001st)
{
    EXPECT_FALSE(request_queue_full(2000, 2000));
    EXPECT_TRUE(request_queue_full(2001, 2000));
}

TEST(request_admission, requests_while_choked)
{
    using v = choked_request_verdict;
    // Not in the allowed-fast set: refused; closed once our choke is over 2 s old or never sent.
    EXPECT_EQ(judge_choked_request(-1, 16, 1s), v::reject);
    EXPECT_EQ(judge_choked_request(-1, 16, 2s), v::reject);
    EXPECT_EQ(judge_choked_request(-1, 16, 2001ms), v::reject_and_close);
    EXPECT_EQ(judge_choked_request(-1, 16, time_duration::max()), v::reject_and_close);
    // An allowed-fast 256 KiB piece of 16 blocks: 48 requests, the 49th closes.
    EXPECT_EQ(judge_choked_request(47, 16, 1s), v::accept);
    EXPECT_EQ(judge_choked_request(48, 16, 1s), v::close);
}

TEST(request_admission, every_tenth_invalid_request_while_choking_chokes_again_and_past_300_closes)
{
    using v = invalid_request_verdict;
    struct row
    {
        int count;
        bool we_choke, peer_chokes_us;
        v verdict;
    };
    for (row const& r : {
             row{9, true, false, v::none},
             row{10, true, false, v::choke},
             row{10, false, false, v::none},
             row{300, true, false, v::choke},
             row{301, true, false, v::none},
             row{310, true, false, v::close},
             row{310, false, false, v::none},
             // A peer that chokes us is only choked again.
             row{310, true, true, v::choke},
         })
    {
        SCOPED_TRACE(testing::Message() << r.count << " " << r.we_choke << " " << r.peer_chokes_us);
        EXPECT_EQ(judge_invalid_request(r.count, r.we_choke, r.peer_chokes_us), r.verdict);
    }
}

TEST(request_admission, watermark)
{
    EXPECT_EQ(send_buffer_watermark(0, 50, 10240, 512000), 10240);
    EXPECT_EQ(send_buffer_watermark(100000, 50, 10240, 512000), 50000);
    EXPECT_EQ(send_buffer_watermark(2000000, 50, 10240, 512000), 512000);
    // No overflow at the top of the range.
    EXPECT_EQ(send_buffer_watermark(2147483647, 100, 10240, 512000), 512000);
}

} // namespace
} // namespace quillon::aux
