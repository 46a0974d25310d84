// The torrent's tracker list: tier order, merging by URL, UDP first within a host, moving a failing
// tracker back, and the schedule resets.
#include "quillon/aux/tracker_list.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillon/aux/listen_socket.hpp"

namespace quillon::aux {
namespace {

announce_entry tracker(std::string url, int tier, std::uint8_t source = 0)
{
    announce_entry e(std::move(url));
    e.tier = std::uint8_t(tier);
    e.source = source & 0xf;
    return e;
}

std::vector<std::string> urls(tracker_list const& l)
{
    std::vector<std::string> out;
    l.for_each([&](tracker_entry const& e) { out.push_back(e.url); });
    return out;
}

// An endpoint not bound to a socket, enough to hold slot state.
void add_endpoint(tracker_entry& e) { e.endpoints.emplace_back(listen_socket_handle()); }

TEST(tracker_list, adding_keeps_tier_order_and_merges_sources_of_a_listed_url)
{
    tracker_list l;
    EXPECT_FALSE(l.add_tracker(tracker("", 0)));
    EXPECT_TRUE(l.empty());
    ASSERT_TRUE(l.add_tracker(tracker("http://a/announce", 0, source_torrent)));
    ASSERT_TRUE(l.add_tracker(tracker("http://b/announce", 1)));
    ASSERT_TRUE(l.add_tracker(tracker("http://c/announce", 2)));
    ASSERT_TRUE(l.add_tracker(tracker("http://d/announce", 1)));
    EXPECT_EQ(urls(l), (std::vector<std::string>{"http://a/announce", "http://b/announce", "http://d/announce",
                                                 "http://c/announce"}));

    EXPECT_FALSE(l.add_tracker(tracker("http://a/announce", 3, source_magnet_link)));
    EXPECT_EQ(l.size(), 4u);
    EXPECT_EQ(l.find("http://a/announce")->source, source_torrent | source_magnet_link);
    EXPECT_EQ(l.find("http://a/announce")->tier, 0);
    // No source given counts as the client's.
    EXPECT_EQ(l.find("http://b/announce")->source, source_client);
    EXPECT_EQ(l.nth(-1).url, "http://c/announce");
    EXPECT_EQ(l.nth(0).url, "http://a/announce");
    EXPECT_EQ(l.find("http://A/announce"), nullptr);
}

TEST(tracker_list, replacing_merges_duplicates_sorts_stably_and_forgets_the_last_working)
{
    tracker_list l;
    l.add_tracker(tracker("http://old/announce", 0));
    l.set_last_working(l.first());
    l.replace({tracker("http://x/announce", 2), tracker("http://y/announce", 0, source_torrent), tracker("", 0),
               tracker("http://z/announce", 2), tracker("http://y/announce", 1, source_tex)});
    EXPECT_EQ(urls(l), (std::vector<std::string>{"http://y/announce", "http://x/announce", "http://z/announce"}));
    EXPECT_EQ(l.find("http://y/announce")->source, source_torrent | source_tex);
    EXPECT_EQ(l.find("http://old/announce"), nullptr);
    EXPECT_EQ(l.last_working(), nullptr);
    EXPECT_EQ(l.current_tracker(), "");
}

TEST(tracker_list, udp_trackers_trade_places_with_the_first_earlier_tracker_of_their_host)
{
    struct row
    {
        char const* name;
        std::vector<announce_entry> given;
        std::vector<std::string> expected;
    };
    std::vector<row> const rows = {
        {"same host moves ahead, tier kept",
         {tracker("http://t.example/announce", 0), tracker("udp://t.example:80", 1)},
         {"udp://t.example:80", "http://t.example/announce"}},
        {"other host stays",
         {tracker("http://t.example/announce", 0), tracker("udp://u.example:80", 0)},
         {"http://t.example/announce", "udp://u.example:80"}},
        {"upper-case scheme is not UDP",
         {tracker("http://t.example/announce", 0), tracker("UDP://t.example:80", 0)},
         {"http://t.example/announce", "UDP://t.example:80"}},
        {"first match of the host only",
         {tracker("http://a.example/x", 0), tracker("https://t.example/a", 0), tracker("http://t.example/b", 0),
          tracker("udp://t.example:1", 0)},
         {"http://a.example/x", "udp://t.example:1", "http://t.example/b", "https://t.example/a"}},
    };
    for (row const& r : rows)
    {
        tracker_list l;
        l.replace(r.given);
        l.prefer_udp();
        EXPECT_EQ(urls(l), r.expected) << r.name;
    }
    tracker_list l;
    l.replace({tracker("http://t.example/announce", 0), tracker("udp://t.example:80", 1)});
    l.prefer_udp();
    EXPECT_EQ(l.nth(0).tier, 1);
}

TEST(tracker_list, deprioritize_moves_behind_every_other_entry_of_its_tier_only)
{
    struct row
    {
        char const* name;
        std::vector<announce_entry> given;
        bool prefer_udp;
        char const* failing;
        std::vector<std::string> expected;
    };
    std::vector<row> const rows = {
        {"first of three in a tier",
         {tracker("http://a", 0), tracker("http://b", 0), tracker("http://c", 0), tracker("http://d", 1)},
         false,
         "http://a",
         {"http://b", "http://c", "http://a", "http://d"}},
        {"alone in the last tier",
         {tracker("http://a", 0), tracker("http://d", 1)},
         false,
         "http://d",
         {"http://a", "http://d"}},
        {"already last of its tier",
         {tracker("http://a", 0), tracker("http://b", 0), tracker("http://d", 1)},
         false,
         "http://b",
         {"http://a", "http://b", "http://d"}},
        {"tier split by a UDP tracker moved ahead",
         {tracker("http://a", 0), tracker("udp://a", 1), tracker("http://z", 1)},
         true,
         "udp://a",
         {"http://a", "http://z", "udp://a"}},
        {"entry of the other tier left where it stands",
         {tracker("http://a", 0), tracker("http://b", 0), tracker("udp://a", 1), tracker("http://z", 1)},
         true,
         "http://b",
         {"udp://a", "http://a", "http://b", "http://z"}},
    };
    for (row const& r : rows)
    {
        tracker_list l;
        l.replace(r.given);
        if (r.prefer_udp) l.prefer_udp();
        l.deprioritize(*l.find(r.failing));
        EXPECT_EQ(urls(l), r.expected) << r.name;
    }
}

TEST(tracker_list, never_retry_gives_up_after_the_next_failure)
{
    tracker_list l;
    l.replace({tracker("http://b", 0)});
    tracker_list::never_retry(*l.find("http://b"));
    EXPECT_EQ(l.find("http://b")->fail_limit, 1);
}

TEST(tracker_list, schedule_resets_touch_the_slots_they_name)
{
    tracker_list l;
    l.replace({tracker("http://a", 0), tracker("http://b", 0)});
    add_endpoint(*l.find("http://a"));
    add_endpoint(*l.find("http://b"));
    EXPECT_FALSE(l.any_verified());
    l.find("http://b")->verified = true;
    EXPECT_TRUE(l.any_verified());

    time_point32 const t(seconds32(1000));
    auto& a = l.find("http://a")->endpoints[0];
    auto& b = l.find("http://b")->endpoints[0];
    a.info_hashes[0].start_sent = true;
    a.info_hashes[1].complete_sent = true;
    b.enabled = false;

    l.set_announce_times_unless_completed(t);
    EXPECT_EQ(a.info_hashes[0].next_announce, t);
    EXPECT_EQ(a.info_hashes[0].min_announce, t);
    EXPECT_EQ(a.info_hashes[1].next_announce, announce_infohash::not_set);
    EXPECT_EQ(b.info_hashes[0].next_announce, announce_infohash::not_set);

    l.set_announce_times(t);
    EXPECT_EQ(b.info_hashes[1].min_announce, t);

    l.reset_all();
    for (auto const* ep : {&a, &b})
        for (auto const& slot : ep->info_hashes)
        {
            EXPECT_EQ(slot.next_announce, announce_infohash::not_set);
            EXPECT_EQ(slot.min_announce, announce_infohash::not_set);
            EXPECT_FALSE(slot.start_sent);
        }

    l.mark_complete_sent();
    EXPECT_TRUE(b.info_hashes[0].complete_sent);
    EXPECT_TRUE(a.info_hashes[0].complete_sent);
}

} // namespace
} // namespace quillon::aux
