// Session parameters and the saved session state: exact bytes, round trips and what reading skips.
#include "quillon/session_params.hpp"

#include "quillon/aux/session_plugin_wrapper.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/torrent_handle.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>

using namespace std::string_literals;
using namespace quillon::save_state_flags;
using boost::asio::ip::make_address;
using quillon::entry;
using quillon::ip_filter;
using quillon::session_params;
using quillon::settings_pack;

namespace {

// Tests compare the encoded string instead of the entry tree, so key order and string lengths are
// checked along with the values.
std::string encode(entry const& e)
{
    std::string out;
    quillon::bencode(out, e);
    return out;
}

// Takes everything by default, so a test passes flags only to show that a section is left alone.
// The span covers the string's full size, so zero bytes inside addresses and flags reach the
// decoder.
session_params read(std::string const& bytes, quillon::save_state_flags_t flags = quillon::save_state_flags_t::all())
{
    return quillon::read_session_params(std::span<char const>(bytes), flags);
}

// Copies by iterator range instead of treating the buffer as a C string, which would end at the
// first zero byte of a filter record or address.
std::string write(session_params const& p, quillon::save_state_flags_t flags = quillon::save_state_flags_t::all())
{
    auto const buf = quillon::write_session_params_buf(p, flags);
    return std::string(buf.begin(), buf.end());
}

// The count constructor is needed because a plain literal would end at its first zero byte. These
// four must stay above the constants built from them: namespace-scope objects in one source file
// are initialized in the order they are defined.
std::string const zeros4(4, '\0');
std::string const ones4(4, '\xff');
std::string const zeros16(16, '\0');
std::string const ones16(16, '\xff');

// The whole IPv4 and IPv6 spaces allowed: what a new filter exports.
std::string const open_filter_sections = "10:ip_filter4l12:" + zeros4 + ones4 + zeros4
                                         + "e"
                                           "10:ip_filter6l36:"
                                         + zeros16 + ones16 + zeros4 + "e";

// 1.2.3.4 blocked, everything else allowed.
std::string const blocked_address_v4 = "l"
                                       "12:"
                                       + zeros4 + "\x01\x02\x03\x03"s + zeros4
                                       + "12:"
                                         "\x01\x02\x03\x04"
                                         "\x01\x02\x03\x04"
                                         "\0\0\0\x01"s
                                       + "12:"
                                         "\x01\x02\x03\x05"s
                                       + ones4 + zeros4 + "e";

// Every section, typed by hand, keys in byte order.
std::string const full_state = "d"
                               "3:dht"
                               "d"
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
                               "15:max_peers_replyi50e"
                               "24:max_torrent_search_replyi20e"
                               "12:max_torrentsi2000e"
                               "15:privacy_lookupsi1e"
                               "9:read_onlyi0e"
                               "20:restrict_routing_ipsi1e"
                               "19:restrict_search_ipsi1e"
                               "16:search_branchingi5e"
                               "e"
                               "9:dht state"
                               "d"
                               "7:node-id"
                               "l"
                               "24:aaaaaaaaaaaaaaaaaaaa"
                               "\x7f\0\0\x01"s
                               + "e"
                                 "5:nodes"
                                 "l"
                                 "6:"
                                 "\x7f\0\0\x01"
                                 "\x1a\xe1"s
                               + "e"
                                 "e"
                                 "10:extensions"
                                 "d"
                                 "4:demo"
                                 "5:state"
                                 "e"
                                 "10:ip_filter4"
                               + blocked_address_v4
                               + "10:ip_filter6"
                                 "l"
                                 "36:"
                               + zeros16 + ones16 + zeros4
                               + "e"
                                 "8:settings"
                                 "d"
                                 "16:alert_queue_sizei500e"
                                 "10:enable_dhti0e"
                                 "14:proxy_password6:secret"
                                 "10:user_agent4:test"
                                 "e"
                                 "e";

} // namespace

TEST(session_params, defaults)
{
    session_params const p;
    // A settings pack with nothing set still writes its section, as an empty dictionary: `d`, the
    // key `8:settings`, `de` for the value, then the closing `e`.
    EXPECT_EQ(encode(quillon::write_session_params(p, save_settings)), "d8:settingsdee");
    EXPECT_EQ(p.flags, quillon::session_flags_t{});
    EXPECT_EQ(p.extensions.size(), 4u);
    EXPECT_TRUE(p.dht_state.nids.empty() && p.dht_state.nodes.empty() && p.dht_state.nodes6.empty());
    // Stops the test here if the constructor is empty, because the next line calls it.
    ASSERT_TRUE(p.dht_storage_constructor);
    EXPECT_NE(p.dht_storage_constructor(p.settings), nullptr);
    // Unlike the DHT storage, disk I/O has no default constructor in the parameters.
    EXPECT_FALSE(p.disk_io_constructor);
    EXPECT_TRUE(p.ext_state.empty());
    EXPECT_TRUE(p.ip_filter.empty());
    EXPECT_EQ(p.dht_settings, quillon::dht::dht_settings());

    settings_pack pack;
    pack.set_int(settings_pack::alert_queue_size, 500);
    // Building from a pack alone keeps its values and still adds the four default plugins. Passing
    // an explicit empty plugin list, as in the last check, turns them off.
    session_params const from_pack(pack);
    EXPECT_EQ(from_pack.settings.get_int(settings_pack::alert_queue_size), 500);
    EXPECT_EQ(from_pack.extensions.size(), 4u);
    EXPECT_TRUE(session_params(pack, {}).extensions.empty());
}

TEST(session_params, flag_values)
{
    // The casts pin the numeric values, so renumbering a flag fails here even though code using
    // the names would still compile.
    EXPECT_EQ(static_cast<std::uint8_t>(quillon::session_flags::add_default_plugins), 0x01);
    EXPECT_EQ(static_cast<std::uint8_t>(quillon::session_flags::start_default_features), 0x02);
    EXPECT_EQ(static_cast<std::uint8_t>(quillon::session_flags::paused), 0x04);
    EXPECT_EQ(static_cast<std::uint32_t>(save_extension_state), 0x0800u);
    EXPECT_EQ(static_cast<std::uint32_t>(save_ip_filter), 0x1000u);
}

TEST(session_params, default_plugins_wrap_factories_that_decline_every_torrent)
{
    // Passing true yields no plugins at all, while the default argument yields the four checked
    // below.
    EXPECT_TRUE(quillon::default_plugins(true).empty());
    auto const plugins = quillon::default_plugins();
    ASSERT_EQ(plugins.size(), 4u);
    for (auto const& p : plugins)
    {
        // The cast goes through the raw pointer to check the concrete type. It is an assertion
        // because a null plugin would also fail it, and the next line dereferences the pointer.
        ASSERT_NE(dynamic_cast<quillon::aux::session_plugin_wrapper*>(p.get()), nullptr);
        // An empty handle and empty user data are enough, since each factory is expected to return
        // null.
        EXPECT_EQ(p->new_torrent(quillon::torrent_handle(), {}), nullptr);
    }
}

TEST(session_params, plugin_wrapper_calls_its_factory_and_keeps_the_other_defaults)
{
    quillon::torrent_handle const* seen_handle = nullptr;
    int user_value = 7;
    int* seen_user = nullptr;
    quillon::aux::session_plugin_wrapper wrapper(
        [&](quillon::torrent_handle const& t, quillon::client_data_t user) -> std::shared_ptr<quillon::torrent_plugin> {
            // Keeps the address, not a copy, so the test can tell that the wrapper hands on the
            // caller's own handle by reference.
            seen_handle = &t;
            // The user data must come back as the same `int` pointer that was wrapped at the call.
            seen_user = user.get<int>();
            return nullptr;
        });
    quillon::torrent_handle const handle;
    wrapper.new_torrent(handle, quillon::client_data_t(&user_value));
    EXPECT_EQ(seen_handle, &handle);
    EXPECT_EQ(seen_user, &user_value);

    // What the wrapper does not override stays neutral: no features announced and no state to
    // save.
    EXPECT_EQ(wrapper.implemented_features(), quillon::feature_flags_t{});
    EXPECT_TRUE(wrapper.save_state().empty());

    // An empty factory is accepted at construction and fails only when a torrent is offered. The
    // braces matter: with parentheses this line would declare a function instead of an object.
    quillon::aux::session_plugin_wrapper empty{quillon::aux::torrent_plugin_factory()};
    EXPECT_THROW(empty.new_torrent(handle, {}), std::bad_function_call);
}

TEST(session_params, write_selects_sections_by_flag)
{
    session_params p;
    // With no section selected the result is still a valid, empty dictionary, not an empty buffer.
    EXPECT_EQ(write(p, {}), "de");
    // Flags that name no section add nothing.
    EXPECT_EQ(write(p, save_encryption_settings | save_as_map | save_proxy | save_tracker_proxy), "de");
    // A selected section is written even when it has nothing in it, so its key is present with an
    // empty dictionary.
    EXPECT_EQ(write(p, save_extension_state), "d10:extensionsdee");
    // A filter without rules is written as one record per address family, running from the lowest
    // to the highest address with access 0.
    EXPECT_EQ(write(p, save_ip_filter), "d" + open_filter_sections + "e");
    // The node-id list appears even when empty (`le`), while the node lists are left out when
    // there are no nodes.
    EXPECT_EQ(write(p, save_dht_state), "d9:dht stated7:node-idleee");
}

TEST(session_params, new_filter_reads_back_as_the_default)
{
    // Reading applies a rule over each whole address space, yet `empty()` must still hold, because
    // access 0 blocks nothing.
    session_params const p = read("d" + open_filter_sections + "e");
    EXPECT_TRUE(p.ip_filter.empty());
}

TEST(session_params, blocked_address_writes_three_records_and_reads_back_equal)
{
    session_params p;
    p.ip_filter.add_rule(make_address("1.2.3.4"), make_address("1.2.3.4"), ip_filter::blocked);
    std::string const bytes = write(p, save_ip_filter);
    EXPECT_EQ(bytes, "d10:ip_filter4" + blocked_address_v4 + "10:ip_filter6l36:" + zeros16 + ones16 + zeros4 + "ee");

    session_params const back = read(bytes);
    // Comparing the exported ranges covers both address families, beyond the single address looked
    // up next.
    EXPECT_EQ(back.ip_filter.export_filter(), p.ip_filter.export_filter());
    EXPECT_EQ(back.ip_filter.access(make_address("1.2.3.4")), ip_filter::blocked);
}

TEST(session_params, filter_records_that_are_skipped)
{
    struct row
    {
        char const* what;
        std::string list;
        bool blocked; // 1.2.3.4
    };
    // An IPv4 record is 12 bytes: first address, last address, then the access flags as a
    // big-endian number, here 1. The `s` suffix keeps the zero bytes, which would otherwise end
    // the string.
    std::string const record = "\x01\x02\x03\x04"
                               "\x01\x02\x03\x04"
                               "\0\0\0\x01"s;
    row const rows[] = {
        {"12 bytes", "l12:" + record + "e", true},
        {"13 bytes: the first 12 count", "l13:" + record + "Xe", true},
        {"11 bytes", "l11:" + record.substr(0, 11) + "e", false},
        {"last below first",
         "l12:"
         "\x01\x02\x03\x05"
         "\x01\x02\x03\x04"
         "\0\0\0\x01"s
             + "e",
         false},
        {"not a string, then a record", "li5e12:" + record + "e", true},
        {"not a list", "12:" + record, false},
    };
    for (auto const& r : rows)
    {
        SCOPED_TRACE(r.what);
        session_params const p = read("d10:ip_filter4" + r.list + "e");
        EXPECT_EQ(p.ip_filter.access(make_address("1.2.3.4")), r.blocked ? ip_filter::blocked : 0u);
        // A skipped record must leave no trace in the filter, so `empty()` is the exact opposite
        // of the address being blocked.
        EXPECT_EQ(p.ip_filter.empty(), !r.blocked);
    }
}

TEST(session_params, ipv6_records_read)
{
    // Four prefix bytes and twelve zeros make the 16 bytes of 2001:db8::, and the next string ends
    // in 0xff instead, giving 2001:db8::ff. An IPv6 record is 36 bytes: two such addresses and
    // four bytes of flags.
    std::string const first = "\x20\x01\x0d\xb8"s + std::string(12, '\0');
    std::string const last = "\x20\x01\x0d\xb8"s + std::string(11, '\0') + "\xff";
    // The second record holds the same two addresses with first and last exchanged. After both are
    // read, the range must end exactly at ::ff, so ::100, the next address, stays allowed.
    session_params const p =
        read("d10:ip_filter6l36:" + first + last + "\0\0\0\x01"s + "36:" + last + first + "\0\0\0\x01"s + "ee");
    EXPECT_EQ(p.ip_filter.access(make_address("2001:db8::ff")), ip_filter::blocked);
    EXPECT_EQ(p.ip_filter.access(make_address("2001:db8::100")), 0u);
}

TEST(session_params, reading_follows_the_flags)
{
    std::string const state = "d8:settingsd10:user_agent4:testee";
    EXPECT_EQ(read(state).settings.get_str(settings_pack::user_agent), "test");
    // The same bytes read with another section's flag leave the setting without a value, so the
    // flags limit reading just as they limit writing.
    EXPECT_FALSE(read(state, save_ip_filter).settings.has_val(settings_pack::user_agent));
    EXPECT_TRUE(read("d" + open_filter_sections + "e", save_settings).ip_filter.empty());
}

TEST(session_params, settings_replace_what_dht_set)
{
    // With no settings section, a value from the dht section lands in two places: the settings
    // pack and `dht_settings`.
    session_params const dht_only = read("d3:dhtd15:max_peers_replyi50eee");
    EXPECT_EQ(dht_only.settings.get_int(settings_pack::dht_max_peers_reply), 50);
    EXPECT_EQ(dht_only.dht_settings.max_peers_reply, 50);

    // With both sections present, the settings section replaces the whole pack instead of merging
    // into it, so the 50 taken from dht is gone from the pack. `dht_settings` still holds it.
    session_params const both = read("d3:dhtd15:max_peers_replyi50ee8:settingsd10:user_agent4:testee");
    EXPECT_FALSE(both.settings.has_val(settings_pack::dht_max_peers_reply));
    EXPECT_EQ(both.settings.get_str(settings_pack::user_agent), "test");
    EXPECT_EQ(both.dht_settings.max_peers_reply, 50);
}

TEST(session_params, extension_entries_that_are_not_strings_are_skipped)
{
    // Key `a` holds an integer and is dropped without an error, and `b`, which follows it, is
    // still read.
    session_params const p = read("d10:extensionsd1:ai1e1:b5:stateee");
    EXPECT_EQ(p.ext_state, (std::map<std::string, std::string>{{"b", "state"}}));
}

TEST(session_params, malformed_sections_keep_the_defaults)
{
    // The first two inputs have a root that is not a dictionary. The third has a proper root whose
    // sections have the wrong type: an integer for dht, a string for the DHT state, a list for
    // extensions and an integer for settings. These decode correctly, so reading must not throw.
    for (std::string const state : {"le", "i1e", "d3:dhti1e9:dht state4:spam10:extensionsle8:settingsi2ee"})
    {
        SCOPED_TRACE(state);
        session_params const p = read(state);
        // Encoding every section on both sides compares the whole state at once, so one changed
        // value anywhere shows up.
        EXPECT_EQ(encode(quillon::write_session_params(p)), encode(quillon::write_session_params(session_params())));
        EXPECT_EQ(p.extensions.size(), 4u);
    }
}

TEST(session_params, reading_always_gives_the_four_default_plugins)
{
    EXPECT_EQ(read(full_state).extensions.size(), 4u);
    // The plugins do not depend on the saved bytes or the flags: an empty dictionary read with no
    // flags still gives all four.
    EXPECT_EQ(read("de", {}).extensions.size(), 4u);
}

// proxy_password is part of the saved settings in clear text: a restarted session needs it.
TEST(session_params, full_state_reads_and_writes_back_the_same_bytes)
{
    session_params const p = read(full_state);
    EXPECT_EQ(p.settings.get_int(settings_pack::alert_queue_size), 500);
    EXPECT_FALSE(p.settings.get_bool(settings_pack::enable_dht));
    EXPECT_EQ(p.settings.get_str(settings_pack::proxy_password), "secret");
    EXPECT_EQ(p.dht_settings.max_peers_reply, 50);
    EXPECT_TRUE(p.dht_settings.privacy_lookups);
    // Asserted before indexing, since an empty list would make the next line read out of range.
    ASSERT_EQ(p.dht_state.nids.size(), 1u);
    // The 24-byte node-id item is a 20-byte ID followed by the IPv4 address it belongs to, here 7f
    // 00 00 01.
    EXPECT_EQ(p.dht_state.nids[0].first, make_address("127.0.0.1"));
    ASSERT_EQ(p.dht_state.nodes.size(), 1u);
    // A 6-byte node is an IPv4 address and a big-endian port: 0x1ae1 is 26 * 256 + 225 = 6881.
    EXPECT_EQ(p.dht_state.nodes[0].port(), 6881);
    EXPECT_EQ(p.ext_state.at("demo"), "state");
    EXPECT_EQ(p.ip_filter.access(make_address("1.2.3.4")), ip_filter::blocked);

    // Byte equality means that a key the writer adds, drops or reorders fails here until
    // `full_state` is changed to match.
    EXPECT_EQ(write(p), full_state);
}

TEST(session_params, write_read_write)
{
    session_params p;
    p.settings.set_str(settings_pack::user_agent, "test");
    p.settings.set_bool(settings_pack::enable_lsd, false);
    p.dht_settings.block_timeout = 10;
    // An IPv6 node, which the hand-typed state does not contain.
    p.dht_state.nodes6.emplace_back(make_address("::1"), 6882);
    // The explicit length keeps both bytes; without it the string would end at the leading zero
    // byte and be empty.
    p.ext_state["x"] = std::string("\0\xff", 2);
    // Access 6 instead of the blocked flag shows that the flags travel as a full number, not as a
    // yes or no.
    p.ip_filter.add_rule(make_address("::1"), make_address("::2"), 6);
    std::string const bytes = write(p);
    EXPECT_EQ(write(read(bytes)), bytes);
}

TEST(session_params, buffers_that_do_not_decode_throw)
{
    // The 101 nested lists are all closed, so the depth is the only thing the decoder can object
    // to.
    std::string const deep = std::string(101, 'l') + std::string(101, 'e');
    // Caught by hand instead of with EXPECT_THROW, because the error code is checked as well as
    // the exception type.
    try
    {
        read(deep);
        ADD_FAILURE() << "no exception";
    }
    catch (quillon::system_error const& e)
    {
        EXPECT_EQ(e.code(), quillon::bdecode_errors::depth_exceeded);
    }
    // The input ends after the key: it has no value and the dictionary is never closed.
    EXPECT_THROW(read("d3:dht"), quillon::system_error);
}

TEST(session_params, copies_share_plugins_and_moves_keep_the_source_filter)
{
    session_params p;
    p.ip_filter.add_rule(make_address("1.2.3.4"), make_address("1.2.3.4"), ip_filter::blocked);
    p.ext_state["a"] = "b";

    session_params const copy = p;
    // The plugins are compared as pointers, so equality means the copy holds the same plugin
    // objects, not new ones.
    EXPECT_EQ(copy.extensions, p.extensions);
    EXPECT_EQ(copy.ext_state, p.ext_state);

    session_params moved;
    moved = std::move(p);
    EXPECT_EQ(moved.ip_filter.access(make_address("1.2.3.4")), ip_filter::blocked);
    // Reading `p` after the move is deliberate: move assignment must leave the filter in the
    // source as well as in the target. An assignment that emptied the source's filter would fail
    // here.
    EXPECT_EQ(p.ip_filter.access(make_address("1.2.3.4")), ip_filter::blocked);
    // Compared with the earlier copy, because `p` has been moved from.
    EXPECT_EQ(moved.ext_state, copy.ext_state);

    session_params const constructed(std::move(moved));
    EXPECT_EQ(constructed.extensions, copy.extensions);
    // The move constructor has to keep the source's filter in the same way as move assignment.
    EXPECT_EQ(moved.ip_filter.access(make_address("1.2.3.4")), ip_filter::blocked);
}
