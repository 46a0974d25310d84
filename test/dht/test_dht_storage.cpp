// The default DHT store: announces and peer replies, items and their eviction, info-hash samples and
// expiry, on a clock the tests move.
#include "quillon/aux/dht_default_storage.hpp"

#include "quillon/aux/bloom_filter.hpp"
#include "quillon/entry.hpp"
#include "quillon/settings_pack.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <string>
#include <vector>

using namespace std::string_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using quillon::entry;
using quillon::settings_pack;
using quillon::sha1_hash;
using quillon::dht::dht_default_storage;
using std::chrono::seconds;

namespace {

// A store over its own settings, and a clock that moves only when told.
struct storage_fixture
{
    // The clock function reads now through this, so a fixture must stay where it was built: a
    // copy's store would still follow the first fixture's time.
    storage_fixture() : store(settings, [this] { return now; }) {}

    // Moves the time only; old entries go when the test calls tick.
    void advance(seconds s) { now += s; }

    // settings and now stand before store because members are initialised in this order and the
    // store is built from them. Tests change settings after construction and the store follows.
    settings_pack settings;
    quillon::time_point now = quillon::time_point() + std::chrono::hours(1000);
    dht_default_storage store;
};

// Keys made this way sort by their letter, which the sample tests rely on.
sha1_hash filled_hash(char c) { return sha1_hash(std::string(20, c).c_str()); }

tcp::endpoint tcp_ep(char const* addr, unsigned short port) { return {make_address(addr), port}; }

std::string v4_peer(int i) { return "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1); }

// The decimal digits are read as hexadecimal, so i = 9 gives ::10, which is 16. The addresses skip
// values but stay distinct and rising for the small i used here.
std::string v6_peer(int i) { return "2001:db8::" + std::to_string(i + 1); }

int bits_set(std::string const& bytes)
{
    int n = 0;
    // popcount takes unsigned types only, and char may be signed.
    for (char c : bytes) n += std::popcount(static_cast<unsigned char>(c));
    return n;
}

} // namespace

TEST(dht_storage, peer_replies_pick_from_the_requesters_family)
{
    struct row
    {
        char const* name;
        bool v6_peers;
        int peers;
        int seeds; // the first peers announced as seeds
        bool v6_requester;
        int max_peers_reply;
        bool noseed;
        // For an IPv6 requester the limit is divided by four, since its endpoints take 18 bytes
        // and not 6: 100 / 4 = 25 of the 30 peers.
        std::size_t expected_values;
    };
    row const rows[] = {
        {"IPv4 requester gets all 30", false, 30, 0, false, 100, false, 30},
        {"IPv6 requester gets a quarter of the reply limit", true, 30, 0, true, 100, false, 25},
        {"the reply limit caps IPv4 too", false, 30, 0, false, 10, false, 10},
        {"noseed with only seeds", false, 5, 5, false, 100, true, 0},
        {"noseed leaves the downloaders", false, 8, 3, false, 100, true, 5},
        {"IPv6 requester of IPv4 peers gets none", false, 10, 0, true, 100, false, 0},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        storage_fixture f;
        f.settings.set_int(settings_pack::dht_max_peers_reply, r.max_peers_reply);
        // Announced in reverse: replies come in endpoint order whatever the order of announces.
        for (int i = r.peers - 1; i >= 0; --i)
            f.store.announce_peer(filled_hash('a'), tcp_ep((r.v6_peers ? v6_peer(i) : v4_peer(i)).c_str(), 6881), "",
                                  i < r.seeds);
        entry reply;
        // The result says whether the store is too full for this requester to announce; these rows
        // stay far from the default limits.
        EXPECT_FALSE(f.store.get_peers(filled_hash('a'), r.noseed, false,
                                       make_address(r.v6_requester ? "2001:db8::ffff" : "192.0.2.1"), reply));
        // The list is there even when no peer fits, as in the rows that expect 0. The checks below
        // read it, hence the ASSERT.
        ASSERT_NE(reply.find_key("values"), nullptr);
        auto const& values = reply["values"].list();
        EXPECT_EQ(values.size(), r.expected_values);
        std::vector<std::string> strings;
        for (entry const& v : values) strings.push_back(v.string());
        // Strings compare byte by byte as unsigned values, so for big-endian endpoints of one
        // family sorted strings mean sorted endpoints.
        EXPECT_TRUE(std::is_sorted(strings.begin(), strings.end()));
        for (std::string const& s : strings) EXPECT_EQ(s.size(), r.v6_peers ? 18u : 6u);
        if (r.expected_values == std::size_t(r.peers))
        {
            // Everything was taken: the first is the lowest endpoint, compact and big-endian.
            EXPECT_EQ(strings.front(), "\x0a\x00\x00\x01\x1a\xe1"s);
        }
        // Both counts cover what is stored, whatever the reply left out.
        EXPECT_EQ(f.store.num_peers(), std::size_t(r.peers));
        EXPECT_EQ(f.store.counters().peers, r.peers);
    }
}

TEST(dht_storage, announces_update_their_endpoint_and_keep_the_first_name_cut_to_100_bytes)
{
    storage_fixture f;
    f.store.announce_peer(filled_hash('a'), tcp_ep("10.0.0.1", 1000), std::string(150, 'n'), false);
    // The same address and port again: no second peer is added and the name stays, but the seed
    // flag is taken over.
    f.store.announce_peer(filled_hash('a'), tcp_ep("10.0.0.1", 1000), "other", true);
    EXPECT_EQ(f.store.num_peers(), 1u);
    f.store.announce_peer(filled_hash('a'), tcp_ep("10.0.0.1", 1001), "", false);
    // Peers of both families belong to one torrent, so this makes three peers and still one
    // torrent.
    f.store.announce_peer(filled_hash('a'), tcp_ep("::1", 1001), "", false);
    EXPECT_EQ(f.store.num_peers(), 3u);
    EXPECT_EQ(f.store.num_torrents(), 1u);

    entry reply;
    // An IPv4 requester with noseed set: port 1000 is a seed by now and ::1 is of the other
    // family, so port 1001, or 0x03e9, is left.
    f.store.get_peers(filled_hash('a'), true, false, make_address("192.0.2.1"), reply);
    EXPECT_EQ(reply["n"].string(), std::string(100, 'n'));
    // The first announce turned into a seed: noseed leaves only the second port.
    ASSERT_EQ(reply["values"].list().size(), 1u);
    EXPECT_EQ(reply["values"].list()[0].string(), "\x0a\x00\x00\x01\x03\xe9"s);
}

TEST(dht_storage, scrape_sets_the_seeds_and_downloaders_filters)
{
    storage_fixture f;
    f.store.announce_peer(filled_hash('a'), tcp_ep("10.0.0.1", 1), "", true);
    f.store.announce_peer(filled_hash('a'), tcp_ep("10.0.0.2", 1), "", false);
    entry reply;
    // With the scrape flag set the reply carries two bloom filters in place of the peer list.
    EXPECT_FALSE(f.store.get_peers(filled_hash('a'), false, true, make_address("192.0.2.1"), reply));
    EXPECT_EQ(reply.find_key("values"), nullptr);
    // These refer to strings inside reply, so reply must stay alive and unchanged while they are
    // used.
    std::string const& seeds = reply["BFsd"].string();
    std::string const& downloaders = reply["BFpe"].string();
    ASSERT_EQ(seeds.size(), 256u);
    ASSERT_EQ(downloaders.size(), 256u);
    EXPECT_GE(bits_set(seeds), 1);
    // One address sets two bits, or a single one when both positions fall together.
    EXPECT_LE(bits_set(seeds), 2);
    EXPECT_LE(bits_set(downloaders), 2);

    // Built apart from the store to check the exact bits. The input is the hash of the address
    // alone, so the port plays no part.
    quillon::aux::bloom_filter<256> expected_seeds;
    expected_seeds.set(quillon::hash_address(make_address("10.0.0.1")));
    EXPECT_EQ(seeds, std::string(expected_seeds.bytes().data(), 256));
}

TEST(dht_storage, full_tables_refuse_announces_and_get_peers_reports_them)
{
    storage_fixture f;
    f.settings.set_int(settings_pack::dht_max_torrents, 2);
    f.settings.set_int(settings_pack::dht_max_peers, 2);
    f.store.announce_peer(filled_hash('a'), tcp_ep("10.0.0.1", 1), "", false);
    f.store.announce_peer(filled_hash('b'), tcp_ep("10.0.0.1", 1), "", false);
    // A third torrent over a limit of two is refused; the two stored ones stay.
    f.store.announce_peer(filled_hash('c'), tcp_ep("10.0.0.1", 1), "", false);
    EXPECT_EQ(f.store.num_torrents(), 2u);
    EXPECT_EQ(f.store.counters().torrents, 2);

    f.store.announce_peer(filled_hash('a'), tcp_ep("10.0.0.2", 1), "", false);
    f.store.announce_peer(filled_hash('a'), tcp_ep("10.0.0.3", 1), "", false);
    EXPECT_EQ(f.store.counters().peers, 3);

    struct row
    {
        sha1_hash info_hash;
        char const* requester;
        bool full;
    };
    row const rows[] = {
        {filled_hash('c'), "10.0.0.9", true},  // not stored, and no room for it
        {filled_hash('b'), "10.0.0.9", false}, // room left in its peer list
        {filled_hash('a'), "10.0.0.9", true},  // a full list without the requester
        {filled_hash('a'), "10.0.0.2", false}, // the requester is in it and may announce again
        {filled_hash('a'), "::1", false},      // the other family's list is empty
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.requester);
        entry reply;
        // The answer depends on the requester as well as on the info-hash: the three rows for a
        // differ only in the address that asks.
        EXPECT_EQ(f.store.get_peers(r.info_hash, false, false, make_address(r.requester), reply), r.full);
    }
}

TEST(dht_storage, tick_drops_peers_after_2700_seconds_and_empty_torrents)
{
    storage_fixture f;
    f.store.announce_peer(filled_hash('a'), tcp_ep("10.0.0.1", 1), "", false);
    f.advance(seconds(1));
    f.store.announce_peer(filled_hash('a'), tcp_ep("10.0.0.2", 1), "", false);
    f.store.announce_peer(filled_hash('b'), tcp_ep("::1", 1), "", false);
    // The clock is now at 2700 s from the start, so the first peer is exactly 2700 s old and the
    // other two 2699. An age equal to the limit still counts as fresh.
    f.advance(seconds(2699));
    f.store.tick();
    EXPECT_EQ(f.store.num_peers(), 3u);
    f.advance(seconds(1));
    f.store.tick(); // the first peer is 2701 s old, the others exactly 2700
    EXPECT_EQ(f.store.num_peers(), 2u);
    f.advance(seconds(1));
    // The remaining two are 2701 s old and go. Both torrents lose their last peer and are dropped
    // with it, so the torrent counts return to zero too.
    f.store.tick();
    EXPECT_EQ(f.store.num_peers(), 0u);
    EXPECT_EQ(f.store.num_torrents(), 0u);
    EXPECT_EQ(f.store.counters().torrents, 0);
    EXPECT_EQ(f.store.counters().peers, 0);
    entry sample;
    f.store.get_infohashes_sample(sample);
    // An empty store still answers with a count.
    EXPECT_EQ(sample["num"].integer(), 0);
}

TEST(dht_storage, immutable_items_keep_their_first_value)
{
    storage_fixture f;
    entry reply;
    EXPECT_FALSE(f.store.get_immutable_item(filled_hash('i'), reply));
    std::string const first = "5:hello";
    f.store.put_immutable_item(filled_hash('i'), first, make_address("10.0.0.1"));
    // Another value under a target already stored: the first one is kept and the item is not
    // counted twice.
    f.store.put_immutable_item(filled_hash('i'), "5:other"s, make_address("10.0.0.2"));
    EXPECT_TRUE(f.store.get_immutable_item(filled_hash('i'), reply));
    // The item was put as bencoded bytes, and the reply holds the value they stand for.
    EXPECT_EQ(reply["v"], entry("hello"));
    EXPECT_EQ(f.store.counters().immutable_data, 1);
}

TEST(dht_storage, mutable_items_change_only_for_a_higher_seq_and_reply_by_the_requesters_seq)
{
    storage_fixture f;
    quillon::dht::signature sig1{}, sig2{};
    // The fill tells later which put a reply comes from: 1 for the first, 2 for the others.
    sig1.fill('1');
    sig2.fill('2');
    quillon::dht::public_key key{};
    key.fill('k');
    f.store.put_mutable_item(filled_hash('m'), "1:a"s, sig1, 5, key, "salt"s, make_address("10.0.0.1"));
    // An equal sequence number is not enough to replace the value, and the lower one in the next
    // put is not either.
    f.store.put_mutable_item(filled_hash('m'), "1:b"s, sig2, 5, key, "salt"s, make_address("10.0.0.1"));
    f.store.put_mutable_item(filled_hash('m'), "1:c"s, sig2, 4, key, "salt"s, make_address("10.0.0.1"));
    quillon::dht::sequence_number seq = 0;
    ASSERT_TRUE(f.store.get_mutable_item_seq(filled_hash('m'), seq));
    EXPECT_EQ(seq, 5);

    struct row
    {
        std::int64_t requester_seq;
        bool force_fill;
        bool full_reply;
    };
    // The full reply comes when force_fill is set or when the requester's number is at least 0 and
    // below the stored 5. So -1 alone gets the short form, as do 5 and 6, whose sender has nothing
    // older to update.
    row const rows[] = {{-1, false, false}, {5, false, false}, {6, false, false},
                        {4, false, true},   {0, false, true},  {-1, true, true}};
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.requester_seq);
        entry reply;
        // True means that the item is stored, even when the reply holds no more than its seq.
        EXPECT_TRUE(f.store.get_mutable_item(filled_hash('m'), r.requester_seq, r.force_fill, reply));
        EXPECT_EQ(reply["seq"].integer(), 5);
        EXPECT_EQ(reply.find_key("v") != nullptr, r.full_reply);
        EXPECT_EQ(reply.find_key("sig") != nullptr, r.full_reply);
        EXPECT_EQ(reply.find_key("k") != nullptr, r.full_reply);
        if (r.full_reply)
        {
            EXPECT_EQ(reply["v"], entry("a"));
            EXPECT_EQ(reply["sig"].string(), std::string(64, '1'));
            EXPECT_EQ(reply["k"].string(), std::string(32, 'k'));
        }
    }

    // Number 6 is above 5, so value, signature and sequence number are replaced together, in the
    // same item: the count below stays 1.
    f.store.put_mutable_item(filled_hash('m'), "3:new"s, sig2, 6, key, "salt"s, make_address("10.0.0.1"));
    entry reply;
    f.store.get_mutable_item(filled_hash('m'), 0, false, reply);
    EXPECT_EQ(reply["seq"].integer(), 6);
    EXPECT_EQ(reply["v"], entry("new"));
    EXPECT_EQ(reply["sig"].string(), std::string(64, '2'));
    EXPECT_EQ(f.store.counters().mutable_data, 1);
    // force_fill does not help for a target that is not stored.
    EXPECT_FALSE(f.store.get_mutable_item(filled_hash('x'), 0, true, reply));
}

TEST(dht_storage, a_full_item_table_evicts_the_item_with_fewest_announcers_far_from_every_node)
{
    storage_fixture f;
    f.settings.set_int(settings_pack::dht_max_dht_items, 3);
    // The local node sits next to 0x80..: targets there are close, 0x00.. is far.
    sha1_hash near_target = filled_hash('\x80');
    sha1_hash far_target = filled_hash('\x00');
    sha1_hash crowded_far_target = filled_hash('\x01');
    // Distance is the XOR of target and node id. From 0x80.. the near target is at 0, while 0x00..
    // and 0x01.. differ from it in the very first bit.
    f.store.update_node_ids({filled_hash('\x80')});
    f.store.put_immutable_item(near_target, "1:n"s, make_address("10.0.0.1"));
    f.store.put_immutable_item(crowded_far_target, "1:c"s, make_address("10.0.0.1"));
    // Ten distinct announcers lift the crowded item's score by two.
    for (int i = 2; i <= 10; ++i)
        f.store.put_immutable_item(crowded_far_target, "1:c"s, make_address(("10.0.1." + std::to_string(i)).c_str()));
    // One announcer, like the near item, but far away: neither ground for keeping an item applies.
    f.store.put_immutable_item(far_target, "1:f"s, make_address("10.0.0.1"));

    // A fourth item over a limit of three. The lowest-ranked one, far_target, makes room and the
    // new item is stored.
    f.store.put_immutable_item(filled_hash('\x81'), "1:x"s, make_address("10.0.0.1"));
    entry reply;
    EXPECT_FALSE(f.store.get_immutable_item(far_target, reply));
    EXPECT_TRUE(f.store.get_immutable_item(crowded_far_target, reply));
    EXPECT_TRUE(f.store.get_immutable_item(near_target, reply));
    EXPECT_TRUE(f.store.get_immutable_item(filled_hash('\x81'), reply));
    EXPECT_EQ(f.store.counters().immutable_data, 3);

    // The mutable table has its own limit count.
    f.settings.set_int(settings_pack::dht_max_dht_items, 1);
    quillon::dht::signature const sig{};
    quillon::dht::public_key const key{};
    f.store.put_mutable_item(filled_hash('a'), "1:a"s, sig, 1, key, {}, make_address("10.0.0.1"));
    // With a limit of 1 the item under a is the only candidate, so it goes whatever its score. The
    // three immutable items do not count here.
    f.store.put_mutable_item(filled_hash('b'), "1:b"s, sig, 1, key, {}, make_address("10.0.0.1"));
    EXPECT_EQ(f.store.counters().mutable_data, 1);
    EXPECT_FALSE(f.store.get_mutable_item(filled_hash('a'), 0, true, reply));
    EXPECT_TRUE(f.store.get_mutable_item(filled_hash('b'), 0, true, reply));
}

TEST(dht_storage, items_expire_after_at_least_7200_seconds_and_never_with_a_zero_lifetime)
{
    struct row
    {
        int lifetime_setting;
        int survives;
        int expires; // 0: never
    };
    // A setting below 7200 is raised to it, so 60 acts as 7200, while 10000 is used as it is. Zero
    // is no short lifetime but switches expiry off, tried here with ten million seconds.
    row const rows[] = {{60, 7199, 7200}, {10000, 9999, 10000}, {0, 10'000'000, 0}};
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.lifetime_setting);
        storage_fixture f;
        f.settings.set_int(settings_pack::dht_item_lifetime, r.lifetime_setting);
        quillon::dht::signature const sig{};
        quillon::dht::public_key const key{};
        f.store.put_immutable_item(filled_hash('i'), "1:i"s, make_address("10.0.0.1"));
        f.store.put_mutable_item(filled_hash('m'), "1:m"s, sig, 1, key, {}, make_address("10.0.0.1"));
        // One second short of the lifetime, where a tick must keep both items.
        f.advance(seconds(r.survives));
        f.store.tick();
        EXPECT_EQ(f.store.counters().immutable_data, 1);
        EXPECT_EQ(f.store.counters().mutable_data, 1);
        if (r.expires == 0) continue;
        // Brings the age to exactly the lifetime, 7199 + 1 = 7200 in the first row. Items go at
        // that age, while a peer is still kept when its age equals its limit.
        f.advance(seconds(r.expires - r.survives));
        f.store.tick();
        EXPECT_EQ(f.store.counters().immutable_data, 0);
        EXPECT_EQ(f.store.counters().mutable_data, 0);
        entry reply;
        EXPECT_FALSE(f.store.get_immutable_item(filled_hash('i'), reply));
    }
}

TEST(dht_storage, samples_are_capped_and_kept_for_their_interval)
{
    storage_fixture f;
    // Both settings are above what the store allows: the interval is held to 21600 s and the
    // sample to 20 hashes.
    f.settings.set_int(settings_pack::dht_sample_infohashes_interval, 30000);
    f.settings.set_int(settings_pack::dht_max_infohashes_sample_count, 50);
    for (int i = 0; i < 30; ++i) f.store.announce_peer(filled_hash(char('a' + i)), tcp_ep("10.0.0.1", 1), "", false);

    entry reply;
    // Returns how many hashes were sampled; num in the reply is the number of torrents stored, 30
    // here.
    EXPECT_EQ(f.store.get_infohashes_sample(reply), 20);
    EXPECT_EQ(reply["interval"].integer(), 21600);
    EXPECT_EQ(reply["num"].integer(), 30);
    std::string const first = reply["samples"].string();
    // The samples are one string of 20-byte hashes without separators, 400 bytes in all. The loop
    // below cuts it up, so a wrong length must stop the test.
    ASSERT_EQ(first.size(), 20u * 20u);
    // In key order, each a stored info-hash.
    for (std::size_t i = 0; i + 1 < 20; ++i) EXPECT_LT(first.substr(i * 20, 20), first.substr(i * 20 + 20, 20));

    // One second before the interval ends the same sample must come back.
    f.advance(seconds(21599));
    entry again;
    f.store.get_infohashes_sample(again);
    EXPECT_EQ(again["samples"].string(), first);

    // A smaller store than the cap is sampled whole, at once, once the interval is 0.
    storage_fixture small;
    small.settings.set_int(settings_pack::dht_sample_infohashes_interval, 0);
    small.store.announce_peer(filled_hash('a'), tcp_ep("10.0.0.1", 1), "", false);
    entry one;
    EXPECT_EQ(small.store.get_infohashes_sample(one), 1);
    EXPECT_EQ(one["interval"].integer(), 0);
    // The clock has not moved since the last sample, so this torrent can only appear because an
    // interval of 0 keeps no sample.
    small.store.announce_peer(filled_hash('b'), tcp_ep("10.0.0.1", 1), "", false);
    entry two;
    EXPECT_EQ(small.store.get_infohashes_sample(two), 2);
    EXPECT_EQ(two["samples"].string(), std::string(20, 'a') + std::string(20, 'b'));
}

TEST(dht_storage, the_default_constructor_reads_the_settings_it_was_given)
{
    settings_pack settings;
    // The pack is created first and so outlives the store, which goes on reading it.
    auto store = quillon::dht::dht_default_storage_constructor(settings);
    ASSERT_NE(store, nullptr);
    // Set after the store was built and still in force below: the second torrent is refused. A
    // store that copied its settings at construction would take both.
    settings.set_int(settings_pack::dht_max_torrents, 1);
    store->announce_peer(filled_hash('a'), tcp_ep("10.0.0.1", 1), "", false);
    store->announce_peer(filled_hash('b'), tcp_ep("10.0.0.1", 1), "", false);
    EXPECT_EQ(store->num_torrents(), 1u);
    EXPECT_EQ(store->counters().torrents, 1);
}
