// The legacy DHT settings record: its bencoded bytes, and which keys and values it reads.
#include "quillon/kademlia/dht_settings.hpp"

#include "quillon/aux/dht_settings_fields.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"

#include "dht/encode_entry.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using quillon::dht::dht_settings;
using quillon::test::encode;

namespace {

// Pins the legacy settings record in both directions: a settings value becomes an entry and then
// bytes, and bytes are decoded and read back into a value or loaded into a settings pack.
// read_settings and encode are the two ends of that path, and default_record fixes the key names,
// their order and the default values. The field table is checked on its own, since it ties each
// key to a pack setting. The tests share only constants, so their order does not matter.
dht_settings read_settings(std::string const& bytes)
{
    return quillon::dht::read_dht_settings(quillon::bdecode(std::span<char const>(bytes)));
}

// The defaults, keys in byte order.
std::string const default_record = "d"
                                   "18:aggressive_lookupsi1e"
                                   "15:block_ratelimiti5e"
                                   "13:block_timeouti300e"
                                   "15:enforce_node_idi0e"
                                   "22:extended_routing_tablei1e"
                                   "20:ignore_dark_interneti1e"
                                   "13:item_lifetimei0e"
                                   "13:max_dht_itemsi700e"
                                   "14:max_fail_counti20e"
                                   "9:max_peersi500e"
                                   "15:max_peers_replyi100e"
                                   "24:max_torrent_search_replyi20e"
                                   "12:max_torrentsi2000e"
                                   "15:privacy_lookupsi0e"
                                   "9:read_onlyi0e"
                                   "20:restrict_routing_ipsi1e"
                                   "19:restrict_search_ipsi1e"
                                   "16:search_branchingi5e"
                                   "e";

} // namespace

TEST(dht_settings, field_table_names_are_unique_and_eighteen_are_saved)
{
    std::set<std::string_view> names;
    int saved = 0;
    for (auto const& field : quillon::aux::dht_settings_fields)
    {
        // insert reports false for a name already in the set, so a repeated key is named in the
        // failure.
        EXPECT_TRUE(names.insert(field.name).second) << field.name;
        saved += field.saved;
    }
    // The same number of keys as in default_record; a newly saved field changes both.
    EXPECT_EQ(saved, 18);
}

TEST(dht_settings, defaults_write_the_exact_bytes_and_read_back)
{
    EXPECT_EQ(encode(quillon::dht::save_dht_settings(dht_settings())), default_record);
    EXPECT_EQ(read_settings(default_record), dht_settings());
    // In an empty dictionary each missing key leaves its default.
    EXPECT_EQ(read_settings("de"), dht_settings());
}

TEST(dht_settings, write_read_write_keeps_every_saved_field)
{
    // Five fields are moved off their defaults, among them a negative number and a flag in each
    // direction, so that a field lost on the way shows as a difference.
    dht_settings s;
    s.max_peers_reply = 50;
    s.max_torrents = -3;
    s.restrict_routing_ips = false;
    s.privacy_lookups = true;
    s.item_lifetime = 7200;
    std::string const bytes = encode(quillon::dht::save_dht_settings(s));
    EXPECT_EQ(read_settings(bytes), s);
    // Writing what was read must give the same bytes, so repeated loading and saving does not
    // drift.
    EXPECT_EQ(encode(quillon::dht::save_dht_settings(read_settings(bytes))), bytes);
}

TEST(dht_settings, values_and_types_read)
{
    // Any non-zero integer is true and is written back as 1.
    dht_settings const read_only = read_settings("d9:read_onlyi2ee");
    EXPECT_TRUE(read_only.read_only);
    // The 2 was read as true, so the number itself is gone and the record gets i1e.
    EXPECT_NE(encode(quillon::dht::save_dht_settings(read_only)).find("9:read_onlyi1e"), std::string::npos);

    // A value of another type, and an unknown key, change nothing.
    EXPECT_EQ(read_settings("d12:max_torrents4:1000e").max_torrents, 2000);
    EXPECT_EQ(read_settings("d7:unknowni1ee"), dht_settings());
    // A list at the top level is read like an empty dictionary.
    EXPECT_EQ(read_settings("li1ee"), dht_settings());

    // Integers keep their low 32 bits: 2^32 + 7.
    EXPECT_EQ(read_settings("d9:max_peersi4294967303ee").max_peers, 7);
}

TEST(dht_settings, unsaved_fields_come_back_as_defaults)
{
    // None of the three fields set here has a key in default_record, so their values are dropped
    // on writing and reading falls back to the defaults.
    dht_settings s;
    s.upload_rate_limit = 100;
    s.sample_infohashes_interval = 1;
    s.max_infohashes_sample_count = 2;
    EXPECT_EQ(read_settings(encode(quillon::dht::save_dht_settings(s))), dht_settings());
}

TEST(dht_settings, each_field_maps_onto_the_setting_of_its_name)
{
    // Runs over the whole table, unsaved fields included: max_peers, for one, must map to
    // dht_max_peers.
    for (auto const& field : quillon::aux::dht_settings_fields)
        EXPECT_EQ(std::string(quillon::name_for_setting(field.setting)), "dht_" + std::string(field.name));
}

TEST(dht_settings, legacy_keys_load_into_a_pack)
{
    using quillon::settings_pack;
    // Four cases in one record: max_peers wraps to 4294967303 - 4294967296 = 7, read_only 2
    // becomes true, max_torrents has a string for a value and unknown matches no setting.
    std::string const bytes = "d9:max_peersi4294967303e9:read_onlyi2e12:max_torrents4:1000e7:unknowni1ee";
    settings_pack pack;
    quillon::aux::load_legacy_dht_settings(pack, quillon::bdecode(std::span<char const>(bytes)));
    EXPECT_EQ(pack.get_int(settings_pack::dht_max_peers), 7);
    EXPECT_TRUE(pack.get_bool(settings_pack::dht_read_only));
    // Keys that are missing or not integers set nothing.
    EXPECT_FALSE(pack.has_val(settings_pack::dht_max_torrents));
    // has_val tells a setting that was left alone from one that was set to its default.
    EXPECT_FALSE(pack.has_val(settings_pack::dht_max_peers_reply));
}
