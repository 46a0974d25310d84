/*
 * Checks a ring that owns packets filed under 16-bit sequence numbers, which wrap from 65535 to 0.
 * Packets go in through insert() and come out through remove(), both of which return ownership,
 * while at() only lends a pointer. Each packet carries a tag, so a test can tell which one it got
 * back.
 */
#include "quillon/aux/packet_ring.hpp"

#include <gtest/gtest.h>

namespace quillon::aux {
namespace {

// The tag overwrites the packet's size field, so it must fit in 16 bits and says nothing about the
// real size.
packet_ptr tagged(int tag)
{
    packet_ptr p = make_utp_packet(20);
    p->size = static_cast<std::uint16_t>(tag);
    return p;
}

TEST(packet_ring, empty_ring_holds_nothing)
{
    packet_ring r;
    EXPECT_EQ(r.at(0), nullptr);
    EXPECT_EQ(r.at(65535), nullptr);
    EXPECT_EQ(r.remove(7), nullptr);
    EXPECT_EQ(r.size(), 0u);
}

TEST(packet_ring, first_insert_wraps_last)
{
    packet_ring r;
    EXPECT_EQ(r.insert(65535, tagged(1)), nullptr);
    EXPECT_EQ(r.capacity(), 16u);
    EXPECT_EQ(r.first(), 65535u);
    // last() is one past the highest number held: 65535 + 1 wraps to 0.
    EXPECT_EQ(r.last(), 0u);
    ASSERT_NE(r.at(65535), nullptr);
    EXPECT_EQ(r.at(65535)->size, 1);
    EXPECT_EQ(r.at(0), nullptr);
}

TEST(packet_ring, grows_and_keeps_every_packet_under_its_number)
{
    packet_ring r;
    // The numbers run from 65530 to 65535 and on from 0 to 10. That is 17 packets, one more than
    // 16 entries hold, so the ring doubles.
    for (int i = 0; i <= 16; ++i) r.insert(std::uint32_t(65530 + i) & 0xffff, tagged(i + 1));
    EXPECT_EQ(r.capacity(), 32u);
    EXPECT_EQ(r.size(), 17u);
    for (int i = 0; i <= 16; ++i)
    {
        utp_packet* p = r.at(std::uint32_t(65530 + i) & 0xffff);
        ASSERT_NE(p, nullptr) << i;
        EXPECT_EQ(p->size, i + 1);
    }
}

TEST(packet_ring, insert_below_first_uses_free_entries_before_growing)
{
    packet_ring r;
    r.insert(100, tagged(1));
    r.insert(110, tagged(2));
    // 95 to 110 spans exactly 16 numbers, so it still fits.
    r.insert(95, tagged(3)); // five entries below 100 are free
    EXPECT_EQ(r.capacity(), 16u);
    EXPECT_EQ(r.first(), 95u);

    packet_ring full;
    for (std::uint32_t i = 100; i < 116; ++i) full.insert(i, tagged(int(i)));
    full.insert(99, tagged(99)); // every entry occupied
    EXPECT_EQ(full.capacity(), 32u);
    EXPECT_EQ(full.first(), 99u);
    for (std::uint32_t i = 99; i < 116; ++i) EXPECT_EQ(full.at(i)->size, i);
}

TEST(packet_ring, insert_over_a_packet_returns_it)
{
    packet_ring r;
    r.insert(5, tagged(1));
    packet_ptr old = r.insert(5, tagged(2));
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->size, 1);
    EXPECT_EQ(r.size(), 1u);
    EXPECT_EQ(r.at(5)->size, 2);
}

TEST(packet_ring, remove_moves_first_and_last)
{
    packet_ring one;
    one.insert(9, tagged(1));
    EXPECT_NE(one.remove(9), nullptr);
    EXPECT_EQ(one.size(), 0u);
    EXPECT_EQ(one.last(), one.first());

    packet_ring r;
    for (std::uint32_t i : {5u, 6u, 8u}) r.insert(i, tagged(int(i)));
    r.remove(5);
    EXPECT_EQ(r.first(), 6u);
    // Number 7 was never filled, so first() skips it and lands on 8.
    r.remove(6);
    EXPECT_EQ(r.first(), 8u);
    r.remove(8);
    EXPECT_EQ(r.size(), 0u);

    packet_ring tail;
    for (std::uint32_t i : {5u, 6u, 8u}) tail.insert(i, tagged(int(i)));
    tail.remove(8);
    // last() falls from 9 past the empty 7 to one above packet 6.
    EXPECT_EQ(tail.last(), 7u);
    EXPECT_EQ(tail.remove(300), nullptr);
    EXPECT_EQ(tail.size(), 2u);
}

} // namespace
} // namespace quillon::aux
