// The settings table: ids, names, the peer_tos alias, defaults and update actions.
#include "quillon/settings_pack.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/version.hpp"

#include "recording_session.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

using quillon::name_for_setting;
using quillon::setting_by_name;
using quillon::settings_pack;
namespace aux = quillon::aux;

namespace {

// Checks the settings table against literal numbers, so that a renumbered, renamed or dropped
// setting fails a test. An id is a type's base plus a row index, and the tests walk that scheme
// from both sides: name to id, id to name, and id to the row that holds the update action. The
// same counts tie the tests together, since 14 strings, 164 ints and 88 bools fix the last id of
// each type as well as the sizes of the row tables. The last test runs the actions against a
// session that records the calls.
struct type_table
{
    int base;
    int count;
};

// One entry for each type, since ids are dense only within a type and leave a gap before the next
// base.
constexpr type_table tables[] = {
    {settings_pack::string_type_base, settings_pack::num_string_settings},
    {settings_pack::int_type_base, settings_pack::num_int_settings},
    {settings_pack::bool_type_base, settings_pack::num_bool_settings},
};

} // namespace

TEST(settings_table, counts)
{
    // A new setting changes these numbers, the total of 266 names and the last ids checked below,
    // so they have to be updated together.
    EXPECT_EQ(settings_pack::num_string_settings, 14);
    EXPECT_EQ(settings_pack::num_int_settings, 164);
    EXPECT_EQ(settings_pack::num_bool_settings, 88);
    // The rows are looked up by an id's index, so each table needs exactly as many rows as its
    // type has ids.
    EXPECT_EQ(aux::string_setting_rows().size(), 14u);
    EXPECT_EQ(aux::int_setting_rows().size(), 164u);
    EXPECT_EQ(aux::bool_setting_rows().size(), 88u);
}

TEST(settings_table, ids_are_dense_and_names_round_trip)
{
    // Shared by the three types, so that a string setting and an int setting with the same name
    // also count as a duplicate.
    std::set<std::string> names;
    for (auto const& t : tables)
    {
        for (int id = t.base; id < t.base + t.count; ++id)
        {
            std::string const name = name_for_setting(id);
            // An empty name is how an id without a setting shows, so this stops at the first gap
            // in the numbering.
            ASSERT_FALSE(name.empty()) << std::hex << id;
            EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"), std::string::npos) << name;
            // The alias peer_tos never comes up here, because the loop starts from ids and 0x4028
            // gives back peer_dscp.
            EXPECT_EQ(setting_by_name(name), id) << name;
            EXPECT_TRUE(names.insert(name).second) << "duplicate " << name;
        }
        // Ids past the end of a type name nothing.
        EXPECT_STREQ(name_for_setting(t.base + t.count), "");
        // The mask itself is the highest index an id can carry, which tests the bounds check far
        // from the last row.
        EXPECT_STREQ(name_for_setting(t.base + settings_pack::index_mask), "");
    }
    // 14 + 164 + 88 = 266; an alias adds nothing to the sum.
    EXPECT_EQ(names.size(), 266u);
}

TEST(settings_table, lookups_singled_out)
{
    // The first and last ids of a type follow from its count: 164 ints end at 0x4000 + 163 =
    // 0x40A3, and 88 bools at 0x8000 + 87 = 0x8057.
    EXPECT_EQ(setting_by_name("user_agent"), 0x0000);
    EXPECT_EQ(setting_by_name("tracker_completion_timeout"), 0x4000);
    EXPECT_EQ(setting_by_name("allow_multiple_connections_per_ip"), 0x8000);
    EXPECT_EQ(setting_by_name("apply_filter_to_dht"), 0x8057);
    EXPECT_EQ(setting_by_name("max_webtorrent_offers"), 0x40A3);

    // Only an exact match counts: case, a missing last letter and a trailing space each make the
    // name unknown. Zero is the id of user_agent, so failure has to be -1.
    EXPECT_EQ(setting_by_name("USER_AGENT"), -1);
    EXPECT_EQ(setting_by_name(""), -1);
    EXPECT_EQ(setting_by_name("peer_to"), -1);
    EXPECT_EQ(setting_by_name("user_agent "), -1);

    // The type bits here are those after the bools, a type that has no table.
    EXPECT_STREQ(name_for_setting(0xC000), "");
    EXPECT_STREQ(name_for_setting(0x40A3), "max_webtorrent_offers");
    // Only the low 16 bits of an id count.
    EXPECT_STREQ(name_for_setting(0x10000 + 0x40A3), "max_webtorrent_offers");
}

TEST(settings_table, peer_tos_is_a_second_name_of_peer_dscp)
{
    // Both names lead to one id, but the way back yields only peer_dscp, so code that writes names
    // out never produces the alias.
    EXPECT_EQ(setting_by_name("peer_tos"), 0x4028);
    EXPECT_EQ(setting_by_name("peer_dscp"), 0x4028);
    EXPECT_EQ(settings_pack::peer_dscp, 0x4028);
    EXPECT_STREQ(name_for_setting(0x4028), "peer_dscp");
}

TEST(settings_table, enumerators_are_the_ids)
{
    EXPECT_EQ(settings_pack::user_agent, 0x0000);
    EXPECT_EQ(settings_pack::webtorrent_stun_server, 0x000D);
    EXPECT_EQ(settings_pack::tracker_completion_timeout, 0x4000);
    EXPECT_EQ(settings_pack::max_webtorrent_offers, 0x40A3);
    EXPECT_EQ(settings_pack::allow_multiple_connections_per_ip, 0x8000);
    EXPECT_EQ(settings_pack::apply_filter_to_dht, 0x8057);
}

TEST(settings_table, defaults_singled_out)
{
    // Nothing is set in this pack, so the getters answer with the table's defaults.
    settings_pack const defaults;
    EXPECT_EQ(defaults.get_str(settings_pack::user_agent), std::string("quillon/") + quillon::version());
    EXPECT_EQ(defaults.get_str(settings_pack::peer_fingerprint), "-QZ2120-");
    EXPECT_EQ(defaults.get_str(settings_pack::listen_interfaces), "0.0.0.0:6881,[::]:6881");

    // Defaults a reader might remember differently.
    struct
    {
        int id;
        int value;
    } const ints[] = {
        {settings_pack::alert_queue_size, 2000},
        {settings_pack::alert_mask, 1},
        {settings_pack::tick_interval, 500},
        {settings_pack::send_buffer_watermark, 500 * 1024},
        {settings_pack::max_http_recv_buffer_size, 51 * 16384},
        {settings_pack::tracker_maximum_response_length, 1024 * 1024},
        {settings_pack::max_queued_disk_bytes, 100 * 1024 * 1024},
        {settings_pack::max_metadata_size, 30 * 1024 * 1024},
        {settings_pack::metadata_token_limit, 2500000},
        {settings_pack::max_piece_count, 1 << 21},
        {settings_pack::active_dht_limit, 88},
        {settings_pack::active_tracker_limit, 1600},
        {settings_pack::peer_dscp, 1},
        {settings_pack::dht_announce_interval, 900},
        {settings_pack::dht_upload_rate_limit, 8000},
        {settings_pack::aio_threads, 10},
        {settings_pack::hashing_threads, 1},
    };
    // The rows share one line of code, so the setting's name is what tells a failing row from the
    // others.
    for (auto const& c : ints) EXPECT_EQ(defaults.get_int(c.id), c.value) << name_for_setting(c.id);
}

TEST(settings_table, public_service_defaults_are_host_and_port)
{
    settings_pack const defaults;
    for (int id : {settings_pack::dht_bootstrap_nodes, settings_pack::webtorrent_stun_server})
    {
        std::string const value = defaults.get_str(id);
        // Searching from the end keeps the colons of an IPv6 host out of the port: in "[::1]:80"
        // it finds the one before 80.
        auto const colon = value.rfind(':');
        // Without a colon, colon + 1 would wrap to 0 and the whole value would be parsed as a
        // port, so the test stops here.
        ASSERT_NE(colon, std::string::npos) << value;
        EXPECT_GT(colon, 0u) << value;
        EXPECT_EQ(value.find(','), std::string::npos) << "one service only: " << value;
        EXPECT_GT(std::stoi(value.substr(colon + 1)), 0) << value;
    }
}

TEST(settings_table, rows_with_update_actions)
{
    // Generic because it is handed the rows of three tables; each comparison adds 1 for a row that
    // has an action.
    auto with_action = [](auto rows) {
        int n = 0;
        for (auto const& row : rows) n += row.action != nullptr;
        return n;
    };
    // 8 + 27 + 12 = 47, the number of calls the last test expects.
    EXPECT_EQ(with_action(aux::string_setting_rows()), 8);
    EXPECT_EQ(with_action(aux::int_setting_rows()), 27);
    EXPECT_EQ(with_action(aux::bool_setting_rows()), 12);

    // Splits an id into type and index: 0x40A3 has the type bits 0x4000 and the index 163, so it
    // reads the last int row. The three returns must have one type, so the tables have to share
    // the action's pointer type.
    auto action_of = [](int id) {
        if ((id & settings_pack::type_mask) == settings_pack::string_type_base)
            return aux::string_setting_rows()[id & settings_pack::index_mask].action;
        if ((id & settings_pack::type_mask) == settings_pack::int_type_base)
            return aux::int_setting_rows()[id & settings_pack::index_mask].action;
        // Whatever is neither string nor int is taken for a bool, so only ids of real settings may
        // be passed.
        return aux::bool_setting_rows()[id & settings_pack::index_mask].action;
    };
    EXPECT_EQ(action_of(settings_pack::alert_mask), &aux::settings_update_interface::update_alert_mask);
    EXPECT_EQ(action_of(settings_pack::enable_dht), &aux::settings_update_interface::update_dht);
    EXPECT_EQ(action_of(settings_pack::upload_rate_limit), &aux::settings_update_interface::update_upload_rate_limit);
    EXPECT_EQ(action_of(settings_pack::unchoke_slots_limit),
              &aux::settings_update_interface::update_unchoke_slots_limit);
    EXPECT_EQ(action_of(settings_pack::announce_ip), nullptr);
    // Rows naming one action refer to it by equal references.
    for (int id : {int(settings_pack::proxy_username), int(settings_pack::proxy_password),
                   int(settings_pack::proxy_type), int(settings_pack::proxy_port)})
        EXPECT_EQ(action_of(id), action_of(settings_pack::proxy_hostname)) << name_for_setting(id);
}

TEST(settings_table, run_all_setting_updates_calls_every_row_action)
{
    quillon::test::recording_session session;
    aux::run_all_setting_updates(session);
    // Each row with an action makes one call, even when rows share an action. Stopping on a
    // mismatch also keeps front() and back() from being called on an empty list.
    ASSERT_EQ(session.calls.size(), 47u);
    EXPECT_EQ(session.calls.front(), &aux::settings_update_interface::update_user_agent);
    EXPECT_EQ(session.calls.back(), &aux::settings_update_interface::update_validate_https_trackers);
    // One call for each row that names the action, with no merging of repeats.
    EXPECT_EQ(session.count(&aux::settings_update_interface::update_proxy), 5);
    EXPECT_EQ(session.count(&aux::settings_update_interface::trigger_auto_manage), 5);
    EXPECT_EQ(session.count(&aux::settings_update_interface::update_i2p_bridge), 2);
    EXPECT_EQ(session.count(&aux::settings_update_interface::update_socket_buffer_size), 2);
    EXPECT_EQ(session.count(&aux::settings_update_interface::update_disk_threads), 2);

    // Every action of the interface is named by some row.
#define QUILLON_EXPECT_CALLED(name) EXPECT_GE(session.count(&aux::settings_update_interface::name), 1) << #name;
    // The macro applies the check to each action in the interface's list, so an action added there
    // without a row that uses it fails here by name.
    QUILLON_SETTING_UPDATE_ACTIONS(QUILLON_EXPECT_CALLED)
#undef QUILLON_EXPECT_CALLED
}
