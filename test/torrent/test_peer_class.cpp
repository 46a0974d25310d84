// Peer class type filters and the class pool.
#include <gtest/gtest.h>

#include "quillon/aux/peer_class.hpp"
#include "quillon/peer_class_type_filter.hpp"

namespace quillon {
namespace {

TEST(peer_class_type_filter, masks_then_adds_per_socket_kind)
{
    peer_class_type_filter f;
    for (int st = 0; st < peer_class_type_filter::num_socket_types; ++st) EXPECT_EQ(f.apply(st, 0x5), 0x5u);
    f.disallow(peer_class_type_filter::tcp_socket, 0);
    f.add(peer_class_type_filter::tcp_socket, 3);
    EXPECT_EQ(f.apply(peer_class_type_filter::tcp_socket, 1), 8u);
    EXPECT_EQ(f.apply(peer_class_type_filter::utp_socket, 1), 1u);
    // Unknown kinds keep the mask; ids past 31 have no bit.
    EXPECT_EQ(f.apply(6, 1), 1u);
    f.add(peer_class_type_filter::tcp_socket, 40);
    EXPECT_EQ(f.apply(peer_class_type_filter::tcp_socket, 1), 8u);
    f.remove(peer_class_type_filter::tcp_socket, 3);
    f.allow(peer_class_type_filter::tcp_socket, 0);
    EXPECT_EQ(f, peer_class_type_filter());
}

TEST(peer_class_pool, ids_are_reused_and_limits_clamped)
{
    aux::peer_class_pool pool;
    EXPECT_EQ(pool.new_peer_class("a"), 0u);
    EXPECT_EQ(pool.new_peer_class("b"), 1u);
    EXPECT_EQ(pool.at(2), nullptr);
    pool.incref(1);
    pool.decref(1);
    ASSERT_NE(pool.at(1), nullptr);
    pool.decref(1);
    EXPECT_EQ(pool.at(1), nullptr);
    pool.decref(1);
    EXPECT_EQ(pool.new_peer_class("c"), 1u);
    EXPECT_EQ(pool.at(1)->label, "c");

    peer_class_info info;
    info.label = "limited";
    info.upload_limit = -5;
    info.download_limit = 2147483647;
    info.upload_priority = 3;
    pool.at(0)->set_info(info);
    peer_class_info const back = pool.at(0)->get_info();
    EXPECT_EQ(back.label, "limited");
    EXPECT_EQ(back.upload_limit, 0);
    EXPECT_EQ(back.download_limit, 2147483646);
    EXPECT_EQ(back.upload_priority, 3);
}

} // namespace
} // namespace quillon
