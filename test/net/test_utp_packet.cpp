/*
 * Checks the uTP wire format and the packet recycling pool. A header is written to 20 bytes,
 * compared byte by byte and read back, and hand-built extension chains go through the parser,
 * which reports validity, the blocks found and where the payload starts. The pool tests acquire,
 * release and decay packets and follow the idle count of each size class, so the order of calls
 * within a test determines the expected numbers.
 */
#include "quillon/aux/utp_packet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace quillon::aux {
namespace {

// Takes ints so values above 0x7f need no cast at the call, and appends one by one so zero bytes
// are kept.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

TEST(utp_packet, header_is_big_endian)
{
    utp_header h;
    h.type = std::uint8_t(utp_type::state);
    h.extension = 1;
    h.connection_id = 0x1234;
    h.timestamp_microseconds = 0x01020304;
    h.timestamp_difference_microseconds = 0x05060708;
    h.wnd_size = 0x00100000;
    h.seq_nr = 0xabcd;
    h.ack_nr = 0x0102;
    char buf[utp_header_size];
    write_utp_header(h, buf);
    // The first byte 0x21 packs type 2 in the high four bits and version 1 in the low four. The
    // explicit length keeps the zero bytes in the comparison.
    EXPECT_EQ(std::string(buf, sizeof(buf)),
              bytes({0x21, 0x01, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x10, 0x00, 0x00, 0xab, 0xcd, 0x01, 0x02}));
    utp_header const back = read_utp_header(buf);
    EXPECT_EQ(back.type, h.type);
    EXPECT_EQ(back.version, 1);
    EXPECT_EQ(back.connection_id, h.connection_id);
    EXPECT_EQ(back.timestamp_difference_microseconds, h.timestamp_difference_microseconds);
    EXPECT_EQ(back.seq_nr, h.seq_nr);
    EXPECT_EQ(back.ack_nr, h.ack_nr);
}

TEST(utp_packet, extension_chain)
{
    std::string const header = bytes({0x01, 0x01}) + std::string(18, '\0');
    struct row
    {
        char const* name;
        std::string chain;
        bool valid;
        bool sack;
        std::size_t sack_len;
        bool close;
        std::uint16_t reason;
        std::size_t payload;
    };
    // Each block is next type, length, data; the header names the first type. In the first row the
    // sack takes 2 + 4 bytes and the close reason 2 + 4, so the payload starts at 20 + 12 = 32.
    row const rows[] = {
        {"sack then close reason 300", bytes({3, 4, 0x0f, 0, 0, 0, 0, 4, 0, 0, 1, 0x2c}) + "xy", true, true, 4, true,
         300, 32},
        {"empty sack", bytes({0, 0}), true, true, 0, false, 0, 22},
        {"unknown type skipped", bytes({9, 1, 0xff, 0, 2, 1, 1}), true, true, 1, false, 0, 27},
        {"chain past the end", bytes({0, 5, 1, 2}), false, false, 0, false, 0, 20},
        {"header cut", bytes({0}), false, false, 0, false, 0, 20},
    };
    for (row const& r : rows)
    {
        std::string const d = header + r.chain;
        utp_extensions const e = parse_utp_extensions(d);
        EXPECT_EQ(e.valid, r.valid) << r.name;
        EXPECT_EQ(e.has_sack, r.sack) << r.name;
        EXPECT_EQ(e.sack.size(), r.sack_len) << r.name;
        EXPECT_EQ(e.has_close_reason, r.close) << r.name;
        EXPECT_EQ(e.close_reason, r.reason) << r.name;
        // For a broken chain the payload column is only a filler and is not compared.
        if (r.valid)
        {
            EXPECT_EQ(e.payload_offset, r.payload) << r.name;
        }
    }

    // A close reason of length 2 is skipped.
    std::string const short_reason = bytes({0x01, 0x03}) + std::string(18, '\0') + bytes({0, 2, 1, 0x2c});
    utp_extensions const e = parse_utp_extensions(short_reason);
    EXPECT_TRUE(e.valid);
    EXPECT_FALSE(e.has_close_reason);
}

TEST(utp_packet, pool_classes_and_limits)
{
    utp_packet_pool pool;
    struct row
    {
        int request;
        int capacity;
    };
    // Each packet goes back before the next request, so requests 1 and 20 share one block and
    // leave a count of 1, not 2.
    for (row const r : {row{1, 20}, row{20, 20}, row{21, 548}, row{548, 548}, row{549, 1472}, row{1473, 1473}})
    {
        packet_ptr p = pool.acquire(r.request);
        EXPECT_EQ(p->capacity, r.capacity) << r.request;
        pool.release(std::move(p));
    }
    EXPECT_EQ(pool.pooled(0), 1u);
    EXPECT_EQ(pool.pooled(1), 1u);
    EXPECT_EQ(pool.pooled(2), 1u); // the 1473-byte block was freed

    std::vector<packet_ptr> many;
    // Eleven are held at once, so releasing them all exceeds the limit of ten by one.
    for (int i = 0; i < 11; ++i) many.push_back(pool.acquire(20));
    for (auto& p : many) pool.release(std::move(p));
    EXPECT_EQ(pool.pooled(0), 10u);

    // Recycled packets come back clean.
    packet_ptr p = pool.acquire(20);
    EXPECT_EQ(p->size, 0);
    EXPECT_EQ(p->num_transmissions, 0);
    EXPECT_FALSE(p->need_resend);

    // One packet is still held in p, so class 0 goes from 9 to 8 here.
    pool.decay();
    EXPECT_EQ(pool.pooled(0), 8u);
    EXPECT_EQ(pool.pooled(1), 0u);
}

TEST(utp_packet, a_window_freed_at_once_keeps_ten_of_each_size_and_decays_one_at_a_time)
{
    utp_packet_pool pool;
    for (int const size : utp_packet_pool::class_sizes)
    {
        std::vector<packet_ptr> burst;
        for (int i = 0; i < 700; ++i) burst.push_back(pool.acquire(size));
        for (auto& p : burst) pool.release(std::move(p));
        // Sizes run in ascending order, so smaller classes still hold their ten from earlier
        // rounds while larger ones are empty.
        for (std::size_t c = 0; c < utp_packet_pool::class_sizes.size(); ++c)
            EXPECT_EQ(pool.pooled(int(c)), utp_packet_pool::class_sizes[c] <= size ? 10u : 0u) << size;
    }
    // Idle, each size gives back one packet a second until none is left.
    for (std::size_t left = 9;; --left)
    {
        pool.decay();
        for (int c = 0; c < 3; ++c) EXPECT_EQ(pool.pooled(c), left);
        // Leaves before the unsigned counter would wrap below zero.
        if (left == 0) break;
    }
    // Decaying an empty pool must leave it at zero.
    pool.decay();
    EXPECT_EQ(pool.pooled(2), 0u);
}

} // namespace
} // namespace quillon::aux
