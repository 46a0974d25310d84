// Tests the handle's legacy setters and getters, listen_on and the peer id.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "support/running_session.hpp"

namespace quillon {
namespace {

using namespace test;

// The tests here call a setter on a quiet session and read the outcome back, mostly as plain
// settings, so they check how the older calls translate. This proxy record feeds both the setter
// table and the getter test.
aux::proxy_settings socks_proxy()
{
    aux::proxy_settings p;
    p.hostname = "127.0.0.1";
    p.username = "user";
    p.password = "pass";
    p.type = settings_pack::socks5_pw;
    p.port = 1080;
    p.proxy_hostnames = false;
    p.proxy_peer_connections = false;
    // This flag and the next are the opposite of what the table expects after set_proxy (tracker
    // 1, connect 0), so a setter that copied them would fail its row.
    p.proxy_tracker_connections = false;
    p.send_host_in_connect = true;
    return p;
}

// One row checks one setting after one call. A setter that writes several settings, such as
// set_pe_settings, therefore takes several rows.
struct legacy_case
{
    char const* what;
    std::function<void(session&)> call;
    // The index carries its type in its upper bits, which is how the loop knows which getter to
    // use.
    int setting;
    int expected; // booleans as 0 or 1
};

TEST(session_handle_settings, legacy_setters_write_their_settings)
{
    pe_settings pe;
    // The two policies differ so that swapping them would show: the rows expect 0 for out and 2
    // for in.
    pe.out_enc_policy = settings_pack::pe_forced;
    pe.in_enc_policy = settings_pack::pe_disabled;
    pe.allowed_enc_level = settings_pack::pe_rc4;
    pe.prefer_rc4 = true;
    // The lambdas capture pe by value, so each stored call owns its copy.
    legacy_case const cases[] = {
        {"set_max_uploads", [](session& s) { s.set_max_uploads(12); }, settings_pack::unchoke_slots_limit, 12},
        {"set_max_connections", [](session& s) { s.set_max_connections(50); }, settings_pack::connections_limit, 50},
        {"set_download_rate_limit", [](session& s) { s.set_download_rate_limit(300); },
         settings_pack::download_rate_limit, 300},
        {"set_local_upload_rate_limit", [](session& s) { s.set_local_upload_rate_limit(400); },
         settings_pack::local_upload_rate_limit, 400},
        {"set_pe_settings out", [pe](session& s) { s.set_pe_settings(pe); }, settings_pack::out_enc_policy, 0},
        {"set_pe_settings in", [pe](session& s) { s.set_pe_settings(pe); }, settings_pack::in_enc_policy, 2},
        {"set_pe_settings level", [pe](session& s) { s.set_pe_settings(pe); }, settings_pack::allowed_enc_level, 2},
        {"set_pe_settings rc4", [pe](session& s) { s.set_pe_settings(pe); }, settings_pack::prefer_rc4, 1},
        {"set_proxy port", [](session& s) { s.set_proxy(socks_proxy()); }, settings_pack::proxy_port, 1080},
        {"set_peer_proxy type", [](session& s) { s.set_peer_proxy(socks_proxy()); }, settings_pack::proxy_type,
         settings_pack::socks5_pw},
        {"set_proxy peer flag", [](session& s) { s.set_proxy(socks_proxy()); }, settings_pack::proxy_peer_connections,
         0},
        // Neither the tracker nor the CONNECT flag comes from set_proxy.
        {"set_proxy tracker flag", [](session& s) { s.set_proxy(socks_proxy()); },
         settings_pack::proxy_tracker_connections, 1},
        {"set_proxy connect flag", [](session& s) { s.set_proxy(socks_proxy()); },
         settings_pack::proxy_send_host_in_connect, 0},
        {"set_tracker_proxy of type none", [](session& s) { s.set_tracker_proxy(aux::proxy_settings()); },
         settings_pack::proxy_tracker_connections, 0},
        {"set_i2p_proxy", [](session& s) { s.set_i2p_proxy(socks_proxy()); }, settings_pack::i2p_port, 1080},
        {"start_upnp", [](session& s) { s.start_upnp(); }, settings_pack::enable_upnp, 1},
        {"stop_natpmp",
         [](session& s) {
             // Started first, so that the 0 read afterwards has to come from the stop.
             s.start_natpmp();
             s.stop_natpmp();
         },
         settings_pack::enable_natpmp, 0},
        {"start_lsd", [](session& s) { s.start_lsd(); }, settings_pack::enable_lsd, 1},
        {"start_dht", [](session& s) { s.start_dht(); }, settings_pack::enable_dht, 1},
        {"set_alert_mask", [](session& s) { s.set_alert_mask(alert_category::status); }, settings_pack::alert_mask,
         0x40},
    };
    for (legacy_case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        // Each row needs its own session because rows overlap: set_proxy also writes the proxy
        // type, so on a shared session the set_peer_proxy row could pass on a value left by the
        // row before it.
        session s(quiet_params());
        c.call(s);
        settings_pack const live = s.get_settings();
        // Booleans become 0 or 1 here, so one int comparison serves both kinds of setting; asking
        // for a bool through get_int would read the wrong kind.
        int const value = (c.setting & settings_pack::type_mask) == settings_pack::bool_type_base
                              ? int(live.get_bool(c.setting))
                              : live.get_int(c.setting);
        EXPECT_EQ(value, c.expected);
    }
}

TEST(session_handle_settings, legacy_getters_read_the_settings)
{
    session s(quiet_params());
    pe_settings pe;
    pe.in_enc_policy = settings_pack::pe_forced;
    s.set_pe_settings(pe);
    // Compares the whole record: only the incoming policy was changed, so the other fields must
    // come back with their defaults.
    EXPECT_EQ(s.get_pe_settings(), pe);

    s.set_proxy(socks_proxy());
    aux::proxy_settings const p = s.proxy();
    EXPECT_EQ(p.hostname, "127.0.0.1");
    EXPECT_EQ(p.password, "pass");
    EXPECT_EQ(p.port, 1080);
    EXPECT_FALSE(p.proxy_hostnames);
    // A single proxy stands behind all these getters, so the one set_proxy call above is enough
    // for each.
    EXPECT_EQ(s.peer_proxy().hostname, "127.0.0.1");
    EXPECT_EQ(s.dht_proxy().hostname, "127.0.0.1");
    EXPECT_EQ(s.web_seed_proxy().hostname, "127.0.0.1");
    EXPECT_EQ(s.tracker_proxy().hostname, "127.0.0.1");

    // A tracker proxy of type none leaves the proxy alone but keeps trackers out of it.
    s.set_tracker_proxy(aux::proxy_settings());
    // The tracker getter gives an empty record of type 0 here, while proxy() still names the host.
    EXPECT_EQ(s.tracker_proxy().hostname, "");
    EXPECT_EQ(s.tracker_proxy().type, 0);
    EXPECT_EQ(s.proxy().hostname, "127.0.0.1");

    s.set_i2p_proxy(socks_proxy());
    aux::proxy_settings const i2p = s.i2p_proxy();
    EXPECT_EQ(i2p.hostname, "127.0.0.1");
    EXPECT_EQ(i2p.port, 1080);
    // I2P keeps only host and port: the socks5_pw type and the user name passed in do not come
    // back.
    EXPECT_EQ(i2p.type, 0);
    EXPECT_TRUE(i2p.username.empty());

    EXPECT_EQ(s.num_connections(), 0);
}

TEST(session_handle_settings, peer_id_is_generated_from_the_new_fingerprint)
{
    session s(quiet_params());
    sha1_hash id;
    // Exactly 20 characters, 8 of prefix and 12 of tail, to fill the hash; the copy below has no
    // bound of its own, so a longer string would write past the end.
    std::string const print = "-XY1234-abcdefghijkl";
    std::copy(print.begin(), print.end(), id.begin());
    s.set_peer_id(id);
    EXPECT_EQ(s.get_settings().get_str(settings_pack::peer_fingerprint), print);
    // All 20 bytes come from the fingerprint here, so the generated id equals it.
    EXPECT_EQ(s.id(), id);

    settings_pack p;
    p.set_str(settings_pack::peer_fingerprint, "-AB0000-");
    s.apply_settings(p);
    sha1_hash const a = s.id();
    // The short fingerprint fixes only the first 8 bytes, so the other 12 are left out of the
    // comparison.
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(a.begin()), 8), "-AB0000-");
}

// A port range turns into two settings: its first port goes into the interface string and its
// width becomes the number of bind retries.
TEST(session_handle_settings, listen_on_writes_the_interface_and_retries)
{
    session s(quiet_params());
    error_code ec;
    s.listen_on({6881, 6891}, ec, "127.0.0.1");
    ASSERT_FALSE(ec);
    settings_pack live = s.get_settings();
    EXPECT_EQ(live.get_str(settings_pack::listen_interfaces), "127.0.0.1:6881");
    // 6891 - 6881 = 10 retries after the first port.
    EXPECT_EQ(live.get_int(settings_pack::max_retry_port_bind), 10);
    EXPECT_TRUE(live.get_bool(settings_pack::listen_system_port_fallback));

    // Equal ends give a width of 0, the IPv6 address gains brackets in the setting, and the flag
    // turns the system port fallback off.
    s.listen_on({6882, 6882}, ec, "::1", session_handle::listen_no_system_port);
    ASSERT_FALSE(ec);
    // live is a copy, so it has to be fetched again after each call.
    live = s.get_settings();
    EXPECT_EQ(live.get_str(settings_pack::listen_interfaces), "[::1]:6882");
    EXPECT_EQ(live.get_int(settings_pack::max_retry_port_bind), 0);
    EXPECT_FALSE(live.get_bool(settings_pack::listen_system_port_fallback));

    // A name is no address: reported, nothing changes.
    s.listen_on({7000, 7001}, ec, "eth0");
    EXPECT_TRUE(ec);
    EXPECT_EQ(s.get_settings().get_str(settings_pack::listen_interfaces), "[::1]:6882");
}

// A range whose width passes the int range gives the fewest retries; a first port no socket can
// have is refused and changes nothing; every other range keeps its width.
TEST(session_handle_settings, listen_on_ranges_at_the_ends_of_int)
{
    constexpr int least = std::numeric_limits<int>::min();
    constexpr int most = std::numeric_limits<int>::max();
    // Input range and expected outcome. A null interfaces marks a refused range, whose retries
    // value is not read.
    struct row
    {
        int first;
        int last;
        char const* interfaces; // nullptr: refused
        int retries;
    };
    // Width is last minus first. For 1..least that would pass the bottom of int, so least is
    // expected; 0..least fits exactly. 65535..most gives 2147418112, and the reversed 6881..6871
    // keeps its negative width of -10. The refused rows start just outside 0..65535 or at the ends
    // of int.
    row const rows[] = {
        {1, least, "127.0.0.1:1", least},
        {65535, least, "127.0.0.1:65535", least},
        {0, least, "127.0.0.1:0", least},
        {0, most, "127.0.0.1:0", most},
        {65535, most, "127.0.0.1:65535", most - 65535},
        {6881, 6871, "127.0.0.1:6881", -10},
        {least, 0, nullptr, 0},
        {-1, 10, nullptr, 0},
        {65536, 65540, nullptr, 0},
        {most, most, nullptr, 0},
    };
    session s(quiet_params());
    for (row const& r : rows)
    {
        SCOPED_TRACE(std::to_string(r.first) + ".." + std::to_string(r.last));
        error_code ec;
        // Puts a known state, port 40000 and width 0, before every row, so a refused range can be
        // seen to leave it untouched and no row leans on the one before.
        s.listen_on({40000, 40000}, ec, "127.0.0.1");
        s.listen_on({r.first, r.last}, ec, "127.0.0.1");
        settings_pack const live = s.get_settings();
        if (r.interfaces == nullptr)
        {
            EXPECT_EQ(ec, errors::make_error_code(errors::invalid_port));
            // Still the baseline: both the interface string and the retry count must have survived
            // the refusal.
            EXPECT_EQ(live.get_str(settings_pack::listen_interfaces), "127.0.0.1:40000");
            EXPECT_EQ(live.get_int(settings_pack::max_retry_port_bind), 0);
            continue;
        }
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_EQ(live.get_str(settings_pack::listen_interfaces), r.interfaces);
        EXPECT_EQ(live.get_int(settings_pack::max_retry_port_bind), r.retries);
    }
}

} // namespace
} // namespace quillon
