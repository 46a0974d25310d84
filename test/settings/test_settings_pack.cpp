// The settings pack: type rules, sorted storage, defaults, saving and the proxy record.
#include "quillon/settings_pack.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"

#include <gtest/gtest.h>

#include <string>

using quillon::settings_pack;

namespace {

// Every id of the three tables, then the first id past each table.
template <class F>
void for_each_id(F f)
{
    for (int id = 0; id < settings_pack::num_string_settings; ++id) f(settings_pack::string_type_base + id);
    for (int id = 0; id < settings_pack::num_int_settings; ++id) f(settings_pack::int_type_base + id);
    for (int id = 0; id < settings_pack::num_bool_settings; ++id) f(settings_pack::bool_type_base + id);
}

// Gives the bencoded text of a pack. Dictionary keys are written in sorted order, so equal packs
// give equal text and the tests can compare strings.
std::string saved(settings_pack const& pack)
{
    quillon::entry e;
    quillon::save_settings_to_dict(pack, e.dict());
    std::string out;
    quillon::bencode(out, e);
    return out;
}

// The way back from saved(). Decoding and loading are separate steps, and a text whose outermost
// value is not a dictionary ends as an empty pack.
settings_pack loaded(std::string const& bencoded)
{
    quillon::bdecode_node const node = quillon::bdecode(bencoded);
    return quillon::load_pack_from_dict(node);
}

// Counts the settings a pack really holds, of all three types. Defaults do not count, because
// has_val is false for them even though the getters return a value.
int entries(settings_pack const& pack)
{
    int n = 0;
    for_each_id([&](int id) { n += pack.has_val(id); });
    return n;
}

} // namespace

// An empty pack holds nothing, yet its getters answer with the defaults. has_val is therefore the
// only way to tell a set value from a default.
TEST(settings_pack, empty_pack_reads_defaults)
{
    settings_pack const pack;
    for_each_id([&](int id) { EXPECT_FALSE(pack.has_val(id)) << std::hex << id; });
    // The ids are given as numbers rather than names, which pins the numbering itself.
    EXPECT_EQ(pack.get_int(0x4063), 2000);
    EXPECT_EQ(pack.get_str(0x0005), "0.0.0.0:6881,[::]:6881");
    EXPECT_TRUE(pack.get_bool(settings_pack::enable_dht));
}

// Integers and booleans are all present, 164 and 88 of them, whatever their value. Strings are
// present only where the default is not empty, which leaves 5.
TEST(settings_pack, default_settings_holds_every_non_empty_default)
{
    settings_pack const pack = quillon::default_settings();
    int strings = 0, ints = 0, bools = 0;
    for_each_id([&](int id) {
        if (!pack.has_val(id)) return;
        // The type is held in the high bits of the id: 0x40A3 is an integer and 0x8057 a boolean.
        // for_each_id passes no other kinds, so the default branch counts booleans only.
        switch (id & settings_pack::type_mask)
        {
        case settings_pack::string_type_base: ++strings; break;
        case settings_pack::int_type_base: ++ints; break;
        default: ++bools; break;
        }
    });
    EXPECT_EQ(strings, 5);
    EXPECT_EQ(ints, 164);
    EXPECT_EQ(bools, 88);
    // 0x0001 is a string with an empty default and so is absent. The next two are the last
    // integer, index 163, and the last boolean, index 87.
    EXPECT_FALSE(pack.has_val(0x0001));
    EXPECT_TRUE(pack.has_val(0x40A3));
    EXPECT_TRUE(pack.has_val(0x8057));
    // The full vectors are indexed directly; the values are the same as an empty pack's.
    settings_pack const empty;
    // Each id goes through all three getters, so reads of the wrong type have to agree between a
    // full and an empty pack as well.
    for_each_id([&](int id) {
        EXPECT_EQ(pack.get_str(id), empty.get_str(id));
        EXPECT_EQ(pack.get_int(id), empty.get_int(id));
        EXPECT_EQ(pack.get_bool(id), empty.get_bool(id));
    });
}

// The setters check the type bits of the id and drop a mismatch without an error. 0xC000 belongs
// to none of the three types.
TEST(settings_pack, wrong_type_is_ignored_and_reads_empty)
{
    settings_pack pack;
    pack.set_int(0x8001, 5);
    pack.set_bool(0x4000, true);
    pack.set_str(0x4000, "x");
    pack.set_int(0xC000, 1);
    for_each_id([&](int id) { EXPECT_FALSE(pack.has_val(id)) << std::hex << id; });
    // This id is a string setting with a non-empty default, but get_int does not look there and
    // returns 0.
    EXPECT_EQ(pack.get_int(0x0005), 0);
    EXPECT_FALSE(pack.get_bool(0x4000));
    EXPECT_EQ(pack.get_str(0x8000), "");
    EXPECT_FALSE(pack.has_val(0xC000));
    EXPECT_EQ(pack.get_int(0xC000), 0);
}

// An id can have the right type and still name no setting. Such ids are never stored, so they
// cannot turn up later when the pack is saved or applied.
TEST(settings_pack, ids_beyond_the_table_are_ignored)
{
    settings_pack pack;
    pack.set_str(0x000E, "x");
    pack.set_int(0x40A4, 5);
    pack.set_bool(0x8058, true);
    EXPECT_FALSE(pack.has_val(0x000E));
    EXPECT_FALSE(pack.has_val(0x40A4));
    EXPECT_FALSE(pack.has_val(0x8058));
    EXPECT_EQ(pack.get_str(0x000E), "");
    EXPECT_EQ(pack.get_int(0x40A4), 0);
    EXPECT_FALSE(pack.get_bool(0x8058));
    // Also on a full pack, whose reads index the vectors directly.
    settings_pack const full = quillon::default_settings();
    // In a full pack the index would be 0xA4, or 164, in a vector of 164 entries, one past the
    // end. The range has to be checked before that shortcut is taken.
    EXPECT_FALSE(full.has_val(0x40A4));
    EXPECT_EQ(full.get_int(0x40A4), 0);
    EXPECT_FALSE(full.get_bool(0x8058));
    EXPECT_EQ(saved(pack), "de");
}

TEST(settings_pack, setting_twice_keeps_one_entry_in_id_order)
{
    settings_pack pack;
    // The order is chosen to insert at the end, then at the front, then in the middle, and finally
    // to overwrite an entry that exists.
    pack.set_int(0x4005, 1);
    pack.set_int(0x4001, 2);
    pack.set_int(0x4003, 3);
    pack.set_int(0x4001, 4);
    // Reads search the entries by halving, so every set id being found shows the order holds.
    EXPECT_EQ(pack.get_int(0x4001), 4);
    EXPECT_EQ(pack.get_int(0x4003), 3);
    EXPECT_EQ(pack.get_int(0x4005), 1);
    // These ids fall between stored ones, so the search ends next to them and still has to compare
    // the id it landed on.
    EXPECT_FALSE(pack.has_val(0x4002));
    EXPECT_FALSE(pack.has_val(0x4004));

    // Removing the middle entry must leave its neighbours findable, and the cleared setting reads
    // as its default again.
    pack.clear(0x4003);
    EXPECT_FALSE(pack.has_val(0x4003));
    EXPECT_EQ(pack.get_int(0x4003), 1048576);
    EXPECT_EQ(pack.get_int(0x4001), 4);
    EXPECT_EQ(pack.get_int(0x4005), 1);
    // Clearing an entry that is already gone, or an id of no type, does nothing.
    pack.clear(0x4003);
    pack.clear(0xC000);
    EXPECT_EQ(pack.get_int(0x4005), 1);
}

// A full pack can be read by index only while no entry is missing. After one is cleared, the later
// strings sit one place lower and reads have to search by id again.
TEST(settings_pack, clear_on_a_full_pack_falls_back_to_the_default)
{
    settings_pack pack = quillon::default_settings();
    pack.set_str(settings_pack::peer_fingerprint, "-XX0000-");
    pack.clear(0x000A);
    int strings = 0;
    for (int id = 0; id < settings_pack::num_string_settings; ++id) strings += pack.has_val(id);
    EXPECT_EQ(strings, 4);
    // The text set above is gone along with its entry; what comes back is the built-in default.
    EXPECT_EQ(pack.get_str(0x000A), "-QZ2120-");
    EXPECT_EQ(pack.get_str(settings_pack::user_agent), std::string("quillon/2.1.2.0"));
}

// A copy has its own storage, so changing it leaves the source alone. After a move the source
// holds no entries and can still be queried.
TEST(settings_pack, copy_and_move)
{
    settings_pack pack;
    pack.set_str(settings_pack::user_agent, "a");
    pack.set_int(settings_pack::alert_mask, 3);
    pack.set_bool(settings_pack::enable_dht, false);

    settings_pack copy = pack;
    copy.set_int(settings_pack::alert_mask, 4);
    EXPECT_EQ(pack.get_int(settings_pack::alert_mask), 3);

    settings_pack moved = std::move(pack);
    EXPECT_EQ(moved.get_str(settings_pack::user_agent), "a");
    EXPECT_FALSE(moved.get_bool(settings_pack::enable_dht));
    for_each_id([&](int id) { EXPECT_FALSE(pack.has_val(id)); }); // NOLINT(bugprone-use-after-move)
}

// Keys are the setting names, sorted, each with its length in front. enable_lsd is written
// although true is its default: what counts is that it was set, not whether it differs.
TEST(settings_pack, saves_names_and_values_booleans_as_integers)
{
    EXPECT_EQ(saved(settings_pack()), "de");

    settings_pack pack;
    pack.set_bool(settings_pack::enable_dht, false);
    pack.set_int(settings_pack::alert_mask, 3);
    pack.set_str(settings_pack::user_agent, "ua");
    pack.set_bool(settings_pack::enable_lsd, true);
    EXPECT_EQ(saved(pack), "d10:alert_maski3e10:enable_dhti0e10:enable_lsdi1e10:user_agent2:uae");
}

// Saving merges into the dictionary it is given: keys of set values are overwritten, and other
// entries stay, so several parts can share one dictionary.
TEST(settings_pack, save_replaces_keys_and_keeps_others)
{
    quillon::entry e;
    e["alert_mask"] = 7;
    e["unrelated"] = "kept";
    settings_pack pack;
    pack.set_int(settings_pack::alert_mask, 3);
    quillon::save_settings_to_dict(pack, e.dict());
    EXPECT_EQ(e["alert_mask"].integer(), 3);
    EXPECT_EQ(e["unrelated"].string(), "kept");
}

// The record can be built from an empty pack, which gives the defaults, or from a partly filled
// one, where unset fields such as proxy_hostnames still take theirs.
TEST(settings_pack, proxy_settings_from_a_pack)
{
    quillon::aux::proxy_settings const defaults{settings_pack()};
    EXPECT_EQ(defaults.type, 0);
    EXPECT_EQ(defaults.port, 0);
    EXPECT_TRUE(defaults.proxy_hostnames);
    EXPECT_TRUE(defaults.proxy_peer_connections);
    EXPECT_TRUE(defaults.proxy_tracker_connections);
    EXPECT_FALSE(defaults.send_host_in_connect);
    EXPECT_EQ(defaults.hostname, "");

    settings_pack pack;
    pack.set_str(settings_pack::proxy_hostname, "proxy.example");
    pack.set_str(settings_pack::proxy_username, "u");
    pack.set_str(settings_pack::proxy_password, "p");
    pack.set_int(settings_pack::proxy_type, settings_pack::socks5_pw);
    // The port keeps its low 16 bits.
    pack.set_int(settings_pack::proxy_port, 0x10000 + 1080);
    pack.set_bool(settings_pack::proxy_tracker_connections, false);
    pack.set_bool(settings_pack::proxy_send_host_in_connect, true);
    quillon::aux::proxy_settings const p{pack};
    EXPECT_EQ(p.hostname, "proxy.example");
    EXPECT_EQ(p.username, "u");
    EXPECT_EQ(p.password, "p");
    EXPECT_EQ(p.type, settings_pack::socks5_pw);
    // 0x10000 + 1080 is 66616; its low 16 bits are 66616 - 65536 = 1080.
    EXPECT_EQ(p.port, 1080);
    EXPECT_TRUE(p.proxy_hostnames);
    EXPECT_FALSE(p.proxy_tracker_connections);
    EXPECT_TRUE(p.send_host_in_connect);
}

// An entry with an unknown name or a value of the wrong kind is skipped and does not stop the rest
// from loading. enable_dht is kept because booleans are saved as integers.
TEST(settings_pack, load_takes_only_values_of_the_setting_kind)
{
    quillon::entry e;
    e["user_agent"] = 5;
    e["enable_dht"] = 0;
    e["connections_limit"] = "many";
    e["peer_tos"] = 4;
    e["no_such_setting"] = 1;
    e["listen_interfaces"] = quillon::entry(quillon::entry::dictionary_t);
    e["outgoing_interfaces"] = quillon::entry(quillon::entry::list_t);
    std::string text;
    quillon::bencode(text, e);
    settings_pack const pack = loaded(text);
    // Counting the entries catches a skipped key that was stored after all, even with its default
    // value.
    EXPECT_EQ(entries(pack), 1);
    EXPECT_TRUE(pack.has_val(settings_pack::enable_dht));
    EXPECT_FALSE(pack.get_bool(settings_pack::enable_dht));
}

TEST(settings_pack, load_values)
{
    struct
    {
        char const* text;
        int id;
        int int_value;
    } const cases[] = {
        // Integers keep their low 32 bits.
        {"d17:connections_limiti4294967303ee", settings_pack::connections_limit, 7},
        {"d17:connections_limiti-1ee", settings_pack::connections_limit, -1},
        {"d17:connections_limiti2147483648ee", settings_pack::connections_limit, -2147483647 - 1},
        // Booleans are any integer, true when not 0.
        {"d10:enable_lsdi0ee", settings_pack::enable_lsd, 0},
        {"d10:enable_lsdi-2ee", settings_pack::enable_lsd, 1},
    };
    for (auto const& c : cases)
    {
        settings_pack const pack = loaded(c.text);
        // Without this the value check could pass by accident: enable_lsd is true by default, so
        // the last row would match even if nothing had been loaded.
        ASSERT_TRUE(pack.has_val(c.id)) << c.text;
        if ((c.id & settings_pack::type_mask) == settings_pack::int_type_base)
            EXPECT_EQ(pack.get_int(c.id), c.int_value) << c.text;
        else
            EXPECT_EQ(pack.get_bool(c.id), c.int_value != 0) << c.text;
    }
    EXPECT_EQ(loaded("d10:user_agent3:abce").get_str(settings_pack::user_agent), "abc");
    // Anything but a dictionary gives an empty pack.
    EXPECT_EQ(entries(loaded("li1ee")), 0);
    EXPECT_EQ(entries(loaded("3:abc")), 0);
    // A default-constructed node is not a dictionary either, and is accepted as input.
    EXPECT_EQ(entries(quillon::load_pack_from_dict(quillon::bdecode_node())), 0);
}

// Bencoded strings carry their length in front, so a zero byte or a broken sequence needs no
// escaping. The value holding a zero byte is built with an explicit length, as it would otherwise
// end after the first letter.
TEST(settings_pack, string_settings_are_byte_strings)
{
    // Not UTF-8, cut off inside a sequence, a surrogate, a zero byte: each is kept, and saved and
    // loaded, byte for byte.
    std::string const values[] = {"\xff\xfe", "ok\xc3", "\xed\xa0\x80", std::string("a\0b", 3)};
    for (std::string const& value : values)
    {
        SCOPED_TRACE(testing::PrintToString(value));
        settings_pack pack;
        // An ordinary text goes in first, so the next line replaces an existing entry, while
        // peer_fingerprint below takes the path of a new one.
        pack.set_str(settings_pack::user_agent, "agent/1");
        pack.set_str(settings_pack::user_agent, value);
        pack.set_str(settings_pack::peer_fingerprint, value);
        EXPECT_EQ(pack.get_str(settings_pack::user_agent), value);
        EXPECT_EQ(pack.get_str(settings_pack::peer_fingerprint), value);
        settings_pack const back = loaded(saved(pack));
        EXPECT_EQ(back.get_str(settings_pack::user_agent), value);
        EXPECT_EQ(back.get_str(settings_pack::peer_fingerprint), value);
    }
}

// Tries a small pack and then the full set of defaults. The full set is compared as text, which
// covers every name and value at once.
TEST(settings_pack, save_then_load_gives_the_same_pack)
{
    settings_pack pack;
    pack.set_bool(settings_pack::enable_dht, false);
    pack.set_int(settings_pack::alert_mask, 3);
    settings_pack const back = loaded(saved(pack));
    EXPECT_EQ(entries(back), 2);
    EXPECT_FALSE(back.get_bool(settings_pack::enable_dht));
    EXPECT_EQ(back.get_int(settings_pack::alert_mask), 3);

    settings_pack const all = quillon::default_settings();
    std::string const text = saved(all);
    EXPECT_EQ(saved(loaded(text)), text);
    // The sum is 257. The comparison above would also hold if saving dropped an entry; this count
    // would not.
    EXPECT_EQ(entries(loaded(text)), 5 + 164 + 88);
}
