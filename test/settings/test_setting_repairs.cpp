// What the settings store and packs make of values they cannot keep as given: integers that size a
// loop or an allocation, and strings that are not UTF-8.
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/setting_repairs.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

using quillon::settings_pack;
namespace aux = quillon::aux;

TEST(setting_repairs, integers_that_size_loops_keep_a_floor)
{
    struct row
    {
        int id;
        int given;
        int stored;
    };
    row const rows[] = {
        {settings_pack::file_pool_size, -1, 0},
        {settings_pack::file_pool_size, INT_MIN, 0},
        {settings_pack::max_http_recv_buffer_size, -1, 0},
        {settings_pack::max_http_recv_buffer_size, INT_MIN, 0},
        {settings_pack::aio_threads, -1, 0},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(testing::Message() << r.id << " = " << r.given);
        EXPECT_EQ(aux::repaired_int_setting(r.id, r.given), r.stored);

        settings_pack pack;
        pack.set_int(r.id, r.given);
        aux::session_settings const constructed(pack);
        EXPECT_EQ(constructed.get_int(r.id), r.stored);

        aux::session_settings applied;
        aux::apply_pack(pack, applied, nullptr);
        EXPECT_EQ(applied.get_int(r.id), r.stored);

        aux::session_settings written;
        written.set_int(r.id, r.given);
        EXPECT_EQ(written.get_int(r.id), r.stored);
        written.run_locked([&](aux::session_settings_single_thread& s) { s.set_int(r.id, r.given); });
        EXPECT_EQ(written.get_int(r.id), r.stored);
    }

    // Values above the floor, and settings without one, are kept as given.
    EXPECT_EQ(aux::repaired_int_setting(settings_pack::file_pool_size, 7), 7);
    EXPECT_EQ(aux::repaired_int_setting(settings_pack::connection_speed, -1), -1);
    EXPECT_EQ(aux::repaired_int_setting(settings_pack::unchoke_slots_limit, INT_MIN), INT_MIN);
}

TEST(setting_repairs, strings_that_are_not_utf8_are_refused)
{
    std::string const bad[] = {"\xff\xfe", std::string("ok\xc3"), "\xed\xa0\x80"};
    for (std::string const& value : bad)
    {
        SCOPED_TRACE(testing::PrintToString(value));
        EXPECT_FALSE(aux::storable_string_setting(value));

        // A pack keeps what it held before, and a pack without the value leaves the store alone.
        settings_pack pack;
        pack.set_str(settings_pack::user_agent, value);
        EXPECT_FALSE(pack.has_val(settings_pack::user_agent));
        pack.set_str(settings_pack::proxy_hostname, "proxy.example");
        pack.set_str(settings_pack::proxy_hostname, value);
        EXPECT_EQ(pack.get_str(settings_pack::proxy_hostname), "proxy.example");

        aux::session_settings live;
        live.set_str(settings_pack::user_agent, "agent/1");
        live.set_str(settings_pack::user_agent, value);
        live.run_locked(
            [&](aux::session_settings_single_thread& s) { s.set_str(settings_pack::peer_fingerprint, value); });
        EXPECT_EQ(live.get_str(settings_pack::user_agent), "agent/1");
        EXPECT_EQ(live.get_str(settings_pack::peer_fingerprint), "-QZ2120-");
    }
    EXPECT_TRUE(aux::storable_string_setting("quillon/2.1.2.0 \xc3\xa9"));
    settings_pack pack;
    pack.set_str(settings_pack::user_agent, "caf\xc3\xa9");
    EXPECT_EQ(aux::session_settings(pack).get_str(settings_pack::user_agent), "caf\xc3\xa9");
}
