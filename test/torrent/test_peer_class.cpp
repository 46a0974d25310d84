// Peer class type filters and the class pool.
#include <gtest/gtest.h>

#include <string>

#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/peer_class_set.hpp"
#include "quillon/peer_class_type_filter.hpp"

namespace quillon {
namespace {

// A fresh filter returns the mask as given, so 0x5 comes back for each socket kind. Disallowing id
// 0 clears bit 0 and adding id 3 sets bit 3, which turns mask 1 into 8 for TCP while uTP still
// yields 1.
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
    // Undoing both changes must leave a filter equal to a default one, which also shows that
    // adding id 40 left no trace.
    f.remove(peer_class_type_filter::tcp_socket, 3);
    f.allow(peer_class_type_filter::tcp_socket, 0);
    EXPECT_EQ(f, peer_class_type_filter());
}

TEST(peer_class_pool, ids_are_reused_most_recently_released_first)
{
    aux::peer_class_pool pool;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(pool.new_peer_class("c" + std::to_string(i)), peer_class_t(i));
    EXPECT_EQ(pool.at(6), nullptr);

    // A class lives while it is referenced.
    pool.incref(3);
    // A class starts with one reference, so after the extra incref this drop leaves one and the
    // class stays. The next drop takes the last one.
    pool.decref(3);
    ASSERT_NE(pool.at(3), nullptr);
    pool.decref(3);
    // Released in the order 3, 5, so the next classes get 5, then 3, and after that the unused id
    // 6.
    pool.decref(5);
    EXPECT_EQ(pool.at(3), nullptr);
    EXPECT_EQ(pool.at(5), nullptr);
    pool.decref(3); // gone already: ignored

    EXPECT_EQ(pool.new_peer_class("again"), 5u);
    EXPECT_EQ(pool.new_peer_class("and again"), 3u);
    EXPECT_EQ(pool.new_peer_class("new"), 6u);
    // A reused id holds a fresh class.
    EXPECT_EQ(pool.at(3)->label, "and again");
    EXPECT_EQ(pool.at(3)->references, 1);
    EXPECT_EQ(pool.at(3)->priority[0], 1);
}

TEST(peer_class, set_info_clamps_limits_and_priorities)
{
    struct row
    {
        int limit_in;
        int limit_out;
        int priority_in;
        int priority_out;
    };
    // Limits below zero become 0, 1 to 9 rise to 10, and the largest int drops by one to
    // 2147483646. Priorities are held to 1 through 255, so 300 gives 255 and -3 gives 1.
    row const rows[] = {
        {-5, 0, 0, 1},  {0, 0, 1, 1},   {1, 10, 255, 255}, {5, 10, 300, 255},
        {9, 10, -3, 1}, {10, 10, 7, 7}, {11, 11, 2, 2},    {2147483647, 2147483646, 100, 100},
    };
    // One object serves all rows, so each set_info must fully replace the values of the row
    // before.
    aux::peer_class pc("limited");
    for (row const& r : rows)
    {
        peer_class_info info;
        info.label = "renamed";
        info.ignore_unchoke_slots = true;
        info.connection_limit_factor = 150;
        info.upload_limit = r.limit_in;
        info.download_limit = r.limit_in;
        info.upload_priority = r.priority_in;
        info.download_priority = r.priority_in;
        pc.set_info(info);
        peer_class_info const back = pc.get_info();
        EXPECT_EQ(back.upload_limit, r.limit_out) << r.limit_in;
        EXPECT_EQ(back.download_limit, r.limit_out) << r.limit_in;
        EXPECT_EQ(pc.channel[1].throttle(), r.limit_out) << r.limit_in;
        EXPECT_EQ(back.upload_priority, r.priority_out) << r.priority_in;
        EXPECT_EQ(back.download_priority, r.priority_out) << r.priority_in;
        EXPECT_EQ(back.label, "renamed");
        EXPECT_TRUE(back.ignore_unchoke_slots);
        EXPECT_EQ(back.connection_limit_factor, 150);
    }
}

TEST(peer_class_set, holds_up_to_fifteen_referenced_ids)
{
    aux::peer_class_pool pool;
    for (int i = 0; i < 17; ++i) pool.new_peer_class("c");
    aux::peer_class_set set;
    // Ids 0 to 14 fill the set. Ids 15 and 16 are turned away without taking a reference, so class
    // 16 keeps just the one from its creation.
    for (peer_class_t id = 0; id < 17; ++id) set.add_class(pool, id);
    // Adding a member again takes no second reference: class 0 stays at 2, one from creation and
    // one from the set.
    set.add_class(pool, 0);
    EXPECT_EQ(set.num_classes(), aux::peer_class_set::max_classes);
    EXPECT_EQ(pool.at(0)->references, 2);
    EXPECT_EQ(pool.at(16)->references, 1);

    // The last id takes the place of the one removed.
    set.remove_class(pool, 2);
    EXPECT_EQ(set.num_classes(), 14);
    EXPECT_EQ(set.class_at(2), 14u);
    EXPECT_EQ(set.class_at(13), 13u);
    EXPECT_FALSE(set.has_class(2));
    EXPECT_EQ(pool.at(2)->references, 1);
    // Removing an id that is not in the set must not drop a reference, or the pool would release a
    // class still in use.
    set.remove_class(pool, 2);
    EXPECT_EQ(pool.at(2)->references, 1);
}

} // namespace
} // namespace quillon
