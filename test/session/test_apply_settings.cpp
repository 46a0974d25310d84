// Tests applying settings packs to a running session: stored values, logs, alerts and what the actions reach.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>

#include <openssl/ssl.h>

#include "quillon/aux/peer_class_set.hpp"
#include "quillon/aux/single_setting.hpp"
#include "support/fake_sam_bridge.hpp"
#include "support/running_session.hpp"

namespace quillon {
namespace {

using aux::session_impl;
using namespace test;

// Sends settings packs to real sessions and compares the result with what was asked for: the value
// kept in the settings, the log lines, the alerts, the listen ports, or the calls counted by
// recording torrents. State inside the session is read through sync_call_ret, which hands a lambda
// the session_impl. Tests that judge logs or alerts drain the session before the pack of interest,
// so that earlier output does not count. Table-driven tests that need a session build a new one
// for each row, which keeps one row's settings from leaking into the next.
constexpr int max_int = std::numeric_limits<int>::max();

// Reads the value the session holds, which can differ from the one in the pack after clamping or
// repair.
int live_int(session& s, int id)
{
    return s.sync_call_ret([id](session_impl& impl) { return impl.settings().get_int(id); });
}

std::string live_str(session& s, int id)
{
    return s.sync_call_ret([id](session_impl& impl) { return impl.settings().get_str(id); });
}

// Compares whole lines, not substrings, so an expected log text has to be complete.
bool contains(std::vector<std::string> const& lines, std::string const& line)
{
    return std::ranges::find(lines, line) != lines.end();
}

// One setting sent as value and expected back as stored; the two are equal where the session keeps
// what it was given.
struct int_case
{
    int setting;
    int value;
    int stored;
    // Logged after the application line; empty for none.
    char const* log;
};

TEST(apply_settings, integer_values_are_clamped_repaired_or_kept)
{
    // The rows show three outcomes: silent clamping, repair with a log line, and a log line with
    // the value kept. For dht_upload_rate_limit the cap equals max_int / 3 in integer division,
    // 715827882; the row that sends exactly that number shows that the cap itself is accepted.
    int_case const cases[] = {
        {settings_pack::connection_speed, -1, 200, ""},
        {settings_pack::connections_limit, 0, 10000, ""},
        {settings_pack::connections_limit, -4, 10000, ""},
        {settings_pack::dht_upload_rate_limit, max_int, 715827882, ""},
        {settings_pack::dht_upload_rate_limit, 715827882, 715827882, ""},
        {settings_pack::upload_rate_limit, -5, 0, ""},
        {settings_pack::aio_threads, -3, 0, ""},
        {settings_pack::hashing_threads, -1, 0, ""},
        {settings_pack::allowed_enc_level, 0, 3, "invalid allowed_enc_level setting: 0"},
        {settings_pack::out_enc_policy, 7, 2, "invalid out_enc_policy setting: 7"},
        {settings_pack::in_enc_policy, -1, 2, "invalid in_enc_policy setting: -1"},
        {settings_pack::seed_choking_algorithm, 3, 0, "invalid seed_choking_algorithm setting: 3"},
        // Validated only: logged and kept.
        {settings_pack::proxy_type, 9, 9, "invalid proxy_type setting: 9"},
        {settings_pack::disk_write_mode, 3, 3, "invalid disk_write_mode setting: 3"},
        {settings_pack::choking_algorithm, 2, 2, ""},
    };
    for (int_case const& c : cases)
    {
        SCOPED_TRACE(name_for_setting(c.setting));
        session s(quiet_params());
        // Output from the session's start has to go first, because the check below expects the
        // application line at the front.
        drain(s);
        settings_pack p;
        p.set_int(c.setting, c.value);
        apply_now(s, p);
        EXPECT_EQ(live_int(s, c.setting), c.stored);

        std::vector<std::string> const logs = log_lines(pop(s));
        // Stops the test here, since front() on an empty vector is undefined.
        ASSERT_FALSE(logs.empty());
        // The prefix ends before the true or false, which is left open because it depends on the
        // setting.
        EXPECT_TRUE(logs.front().starts_with("applying settings pack, reopen_listen_port="));
        // With no text expected, no line at all may begin with "invalid ", whichever setting it
        // names.
        if (*c.log != '\0')
            EXPECT_TRUE(contains(logs, c.log));
        else
            EXPECT_FALSE(std::ranges::any_of(logs, [](std::string const& l) { return l.starts_with("invalid "); }));
    }
}

// Limits are read back through the session's getters. A negative limit comes back as 0, and
// max_int comes back one lower, as 2147483646.
TEST(apply_settings, rate_limits_reach_the_peer_class_channels)
{
    session s(quiet_params());
    settings_pack p;
    p.set_int(settings_pack::upload_rate_limit, -5);
    p.set_int(settings_pack::download_rate_limit, max_int);
    p.set_int(settings_pack::local_upload_rate_limit, 1000);
    p.set_int(settings_pack::local_download_rate_limit, 2000);
    s.apply_settings(p);
    EXPECT_EQ(s.upload_rate_limit(), 0);
    EXPECT_EQ(s.download_rate_limit(), max_int - 1);
    EXPECT_EQ(s.local_upload_rate_limit(), 1000);
    EXPECT_EQ(s.local_download_rate_limit(), 2000);

    // The dedicated setter has to change both what the getter reports and the stored setting,
    // hence the two checks.
    s.set_upload_rate_limit(4096);
    EXPECT_EQ(s.upload_rate_limit(), 4096);
    EXPECT_EQ(live_int(s, settings_pack::upload_rate_limit), 4096);
}

TEST(apply_settings, line_feeds_in_the_user_agent_become_spaces)
{
    session s(quiet_params());
    settings_pack p;
    // Each line feed is replaced one for one while the carriage return stays, so the length does
    // not change and the final line feed becomes a trailing space.
    p.set_str(settings_pack::user_agent, "quillon\r\nX-Injected: 1\n");
    s.apply_settings(p);
    EXPECT_EQ(live_str(s, settings_pack::user_agent), "quillon\r X-Injected: 1 ");
}

TEST(apply_settings, ssl_listen_doubles_or_drops_the_tls_interfaces)
{
    session s(quiet_params());
    settings_pack p;
    p.set_str(settings_pack::listen_interfaces, "127.0.0.1:6881");
    p.set_int(settings_pack::ssl_listen, 4433);
    s.apply_settings(p);
    // The added item repeats the address and port of the plain one with an "s" suffix; the 4433
    // given to ssl_listen does not appear in the list.
    EXPECT_EQ(live_str(s, settings_pack::listen_interfaces), "127.0.0.1:6881,127.0.0.1:6881s");

    settings_pack off;
    off.set_int(settings_pack::ssl_listen, 0);
    s.apply_settings(off);
    // Going back to 0 removes the item that the first pack added and restores the list as the host
    // wrote it.
    EXPECT_EQ(live_str(s, settings_pack::listen_interfaces), "127.0.0.1:6881");
}

// The TLS items reach the sockets, whether ssl_listen comes with the session or later.
TEST(apply_settings, ssl_listen_opens_and_closes_tls_sockets)
{
    settings_pack with_tls = quiet_settings();
    with_tls.set_int(settings_pack::ssl_listen, 4433);
    session born_with_it(session_params(with_tls, {}));
    EXPECT_NE(born_with_it.ssl_listen_port(), 0);
    // The TLS socket must have a port of its own, not share the plain one.
    EXPECT_NE(born_with_it.ssl_listen_port(), born_with_it.listen_port());

    session s(quiet_params());
    // Establishes that no TLS socket exists yet, so that the port seen after the next pack can
    // only come from that pack.
    ASSERT_EQ(s.ssl_listen_port(), 0);
    apply_now(s, aux::single_setting(settings_pack::ssl_listen, 4433));
    EXPECT_NE(s.ssl_listen_port(), 0);
    EXPECT_NE(s.listen_port(), 0);
    apply_now(s, aux::single_setting(settings_pack::ssl_listen, 0));
    EXPECT_EQ(s.ssl_listen_port(), 0);
    // Closing the TLS socket must leave the plain listener open.
    EXPECT_NE(s.listen_port(), 0);
}

// TLS items a host lists itself at ssl_listen 0 keep their socket through later packs and reopens,
// whether the list comes with the session, after its start or from the session's own saved state.
TEST(apply_settings, tls_items_of_the_host_keep_their_socket_whenever_the_list_comes)
{
    // Port 0 lets the system choose a free port for each socket, so the sessions alive at the same
    // time below do not collide.
    std::string const with_tls = "127.0.0.1:0,127.0.0.1:0s";
    // Checks the list and the TLS port, applies an unrelated pack, reopens the sockets and checks
    // both again. An "s" item written by the host must not be dropped the way a generated one is
    // when ssl_listen is 0.
    auto const keeps_tls = [&](session& s) {
        EXPECT_EQ(live_str(s, settings_pack::listen_interfaces), with_tls);
        EXPECT_NE(s.ssl_listen_port(), 0);
        // A pack that does not reopen the sockets parses the stored list again.
        apply_now(s, aux::single_setting(settings_pack::user_agent, "another agent"));
        s.reopen_network_sockets();
        EXPECT_EQ(live_str(s, settings_pack::listen_interfaces), with_tls);
        EXPECT_NE(s.ssl_listen_port(), 0);
    };

    settings_pack at_start = quiet_settings();
    at_start.set_str(settings_pack::listen_interfaces, with_tls);
    {
        SCOPED_TRACE("given at start");
        session s(session_params(at_start, {}));
        keeps_tls(s);
    }
    // Declared outside the blocks because its saved state is needed again for the restored session
    // at the end.
    session s(quiet_params());
    apply_now(s, aux::single_setting(settings_pack::listen_interfaces, with_tls));
    {
        SCOPED_TRACE("given after start");
        keeps_tls(s);
    }
    SCOPED_TRACE("restored from the session's state");
    // The saved state is taken after the pack and the reopen, so the TLS item has to survive those
    // as well as the save.
    session restored(s.session_state());
    keeps_tls(restored);
}

// A pack and whether the session should announce a reopen for it in its first log line.
struct reopen_case
{
    char const* what;
    settings_pack pack;
    bool reopens;
};

TEST(apply_settings, only_a_change_of_the_listen_settings_reopens_the_sockets)
{
    // Sending the listen interfaces again unchanged does not reopen, and neither does a proxy host
    // by itself, while a new proxy type does. Only the announcement is checked, so the row with
    // port 1 does not depend on that port being available.
    reopen_case const cases[] = {
        {"same listen interfaces", aux::single_setting(settings_pack::listen_interfaces, "127.0.0.1:0"), false},
        {"other listen interfaces", aux::single_setting(settings_pack::listen_interfaces, "127.0.0.1:1"), true},
        {"proxy type", aux::single_setting(settings_pack::proxy_type, settings_pack::socks5), true},
        {"proxy host only", aux::single_setting(settings_pack::proxy_hostname, "127.0.0.1"), false},
        {"proxy peer connections", aux::single_setting(settings_pack::proxy_peer_connections, false), true},
        {"ssl listen", aux::single_setting(settings_pack::ssl_listen, 4433), true},
        {"unrelated", aux::single_setting(settings_pack::tick_interval, 400), false},
    };
    for (reopen_case const& c : cases)
    {
        SCOPED_TRACE(c.what);
        session s(quiet_params());
        drain(s);
        apply_now(s, c.pack);
        std::vector<std::string> const logs = log_lines(pop(s));
        ASSERT_FALSE(logs.empty());
        // Unlike the prefix check for integer settings, this compares the whole line, including
        // the flag.
        EXPECT_EQ(logs.front(), c.reopens ? "applying settings pack, reopen_listen_port=true"
                                          : "applying settings pack, reopen_listen_port=false");
    }
}

// The slot limit and the optimistic slots sent to the session, then the counter value and whether
// a warning is expected.
struct unchoke_case
{
    int limit;
    int optimistic;
    std::int64_t slots;
    bool warns;
};

TEST(apply_settings, unchoke_slots_set_the_counter_and_warn_about_optimistic_slots)
{
    // The rows fit a warning whenever the optimistic slots reach half the limit in integer
    // division: 4 against 9 / 2 = 4 warns, 1 against 3 / 2 = 1 warns, and 0 against 0 warns too. A
    // limit of -1 counts as max_int slots, so 5 optimistic ones stay far below half.
    unchoke_case const cases[] = {
        // 8 is the default, which would change nothing.
        {9, 0, 9, false}, {9, 4, 9, true}, {3, 1, 3, true}, {0, 0, 0, true}, {-1, 5, max_int, false},
    };
    for (unchoke_case const& c : cases)
    {
        SCOPED_TRACE(c.limit);
        session s(quiet_params());
        apply_now(s, aux::single_setting(settings_pack::num_optimistic_unchoke_slots, c.optimistic));
        // Drops whatever the optimistic setting itself caused, so that the count below belongs to
        // the limit change alone.
        drain(s);
        apply_now(s, aux::single_setting(settings_pack::unchoke_slots_limit, c.limit));
        EXPECT_EQ(s.sync_call_ret([](session_impl& i) { return i.stats_counters()[aux::counters::num_unchoke_slots]; }),
                  c.slots);
        auto const warnings = alerts_of<performance_alert>(pop(s));
        // Has to be fatal, because the checks below index the first warning.
        ASSERT_EQ(warnings.size(), c.warns ? 1u : 0u);
        if (c.warns)
        {
            EXPECT_EQ(warnings[0]->warning_code, performance_alert::too_many_optimistic_unchoke_slots);
            // Pins the numeric value as well as the name, so reordering the enumerators fails
            // here.
            EXPECT_EQ(int(warnings[0]->warning_code), 5);
        }
    }
}

TEST(apply_settings, the_optimistic_slot_warning_needs_its_category)
{
    session s(quiet_params());
    settings_pack p;
    // The mask is unsigned while set_int takes an int; the casts carry the bit pattern over
    // unchanged.
    p.set_int(settings_pack::alert_mask,
              static_cast<int>(static_cast<std::uint32_t>(alert_category::all & ~alert_category::performance_warning)));
    p.set_int(settings_pack::num_optimistic_unchoke_slots, 4);
    apply_now(s, p);
    drain(s);
    // A limit of 2 with 4 optimistic slots would warn under the default mask, as the rows of the
    // previous test show, so silence here comes from the missing category.
    apply_now(s, aux::single_setting(settings_pack::unchoke_slots_limit, 2));
    EXPECT_TRUE(alerts_of<performance_alert>(pop(s)).empty());
}

// Peers per torrent, the limit and the session's total connections; closed holds the expected
// number to close for each torrent, in the same order.
struct share_case
{
    std::vector<int> peers;
    int limit;
    int connections;
    std::vector<int> closed;
};

TEST(connections_to_close, shares_the_limit_fairly)
{
    // In each row that has torrents, the closed numbers add up to connections minus limit. For 10,
    // 2 and 0 peers with limit 6 that is 12 - 6 = 6, all taken from the first torrent, which keeps
    // 4 while the second keeps both of its peers. With no torrents the result is empty even though
    // the limit is exceeded.
    share_case const cases[] = {
        {{10, 2, 0}, 6, 12, {6, 0, 0}},
        {{5, 5}, 6, 10, {2, 2}},
        // The remainder of the division lets the first large torrent keep one more.
        {{4, 4, 4}, 10, 12, {0, 1, 1}},
        // What a small torrent leaves unused goes to the large one.
        {{1, 20}, 10, 21, {0, 11}},
        {{3, 3}, 6, 6, {0, 0}},
        {{}, 6, 12, {}},
    };
    for (share_case const& c : cases)
        EXPECT_EQ(aux::connections_to_close(c.peers, c.limit, c.connections), c.closed) << c.limit;
}

TEST(apply_settings, lowering_the_connection_limit_disconnects_the_fair_excess)
{
    session s(quiet_params());
    std::vector<std::shared_ptr<recording_torrent>> const torrents{
        add_recording_torrent(s, 10), add_recording_torrent(s, 2), add_recording_torrent(s, 0)};
    // The session's own connection count has to exceed the new limit. Twelve connections match the
    // 10 + 2 peers of the torrents and repeat the first row of the sharing table.
    s.sync_call([](session_impl& impl) {
        for (int i = 0; i < 12; ++i) impl.insert_peer(std::make_shared<fake_connection>(impl));
    });

    s.set_max_connections(6);
    EXPECT_EQ(s.max_connections(), 6);
    EXPECT_EQ(torrents[0]->disconnected, 6);
    // The torrent is also told why its peers go, through the error code handed to it.
    EXPECT_EQ(torrents[0]->disconnect_error, errors::make_error_code(errors::too_many_connections));
    EXPECT_EQ(torrents[1]->disconnected, 0);
    EXPECT_EQ(torrents[2]->disconnected, 0);
}

TEST(apply_settings, actions_over_torrents_reach_every_registered_torrent)
{
    session s(quiet_params());
    auto const a = add_recording_torrent(s);
    auto const b = add_recording_torrent(s);

    apply_now(s, aux::single_setting(settings_pack::enable_outgoing_utp, true)); // already on
    EXPECT_EQ(a->want_peers_updates, 0);
    apply_now(s, aux::single_setting(settings_pack::enable_outgoing_utp, false));
    apply_now(s, aux::single_setting(settings_pack::seeding_outgoing_connections, false));
    // The two packs above each turned one setting off, and each change updates a torrent once. The
    // earlier pack added nothing because it left its setting as it was.
    EXPECT_EQ(a->want_peers_updates, 2);
    EXPECT_EQ(b->want_peers_updates, 2);

    apply_now(s, aux::single_setting(settings_pack::auto_sequential, false));
    EXPECT_EQ(a->auto_sequential_updates, 1);
    apply_now(s, aux::single_setting(settings_pack::dont_count_slow_torrents, false));
    EXPECT_EQ(a->inactivity_ticks, 1);
    // Checking the second torrent too shows that the action walks the whole list and does not stop
    // at the first.
    EXPECT_EQ(b->inactivity_ticks, 1);
}

TEST(apply_settings, alert_settings_reach_the_alert_queue)
{
    session s(quiet_params());
    s.set_alert_mask(alert_category::status);
    EXPECT_EQ(s.sync_call_ret([](session_impl& i) { return i.alerts().alert_mask(); }), alert_category::status);

    s.apply_settings(aux::single_setting(settings_pack::alert_queue_size, 123));
    // The queue's limit was set by the action; the legacy setter reports it and skips the action.
    EXPECT_EQ(s.set_alert_queue_size_limit(50), 123);
    // Although the action is skipped, the new limit must still be stored in the settings.
    EXPECT_EQ(live_int(s, settings_pack::alert_queue_size), 50);
    // The setter returns the previous limit, so 50 proves that the call before it really changed
    // the queue.
    EXPECT_EQ(s.set_alert_queue_size_limit(60), 50);
}

TEST(apply_settings, https_tracker_validation_sets_the_client_verify_mode)
{
    session s(quiet_params());
    auto mode = [&] {
        return s.sync_call_ret([](session_impl& i) { return SSL_CTX_get_verify_mode(i.ssl_ctx().native_handle()); });
    };
    // In OpenSSL, 7 is SSL_VERIFY_PEER (1), SSL_VERIFY_FAIL_IF_NO_PEER_CERT (2) and
    // SSL_VERIFY_CLIENT_ONCE (4) together, and 0 is SSL_VERIFY_NONE.
    EXPECT_EQ(mode(), 7); // on by default
    s.apply_settings(aux::single_setting(settings_pack::validate_https_trackers, false));
    EXPECT_EQ(mode(), 0);
    s.apply_settings(aux::single_setting(settings_pack::validate_https_trackers, true));
    EXPECT_EQ(mode(), 7);
}

// Lets the session fill an empty class set for a peer with this address and socket type, then
// copies the classes out by index. The order is kept, so the comparisons in the test depend on it.
std::vector<peer_class_t> classes_of(session& s, char const* addr, peer_class_type_filter::socket_type_t st)
{
    return s.sync_call_ret([addr, st](session_impl& impl) {
        aux::peer_class_set set;
        impl.set_peer_classes(&set, boost::asio::ip::make_address(addr), st);
        std::vector<peer_class_t> out;
        for (int i = 0; i < set.num_classes(); ++i) out.push_back(set.class_at(i));
        return out;
    });
}

TEST(apply_settings, peer_class_filters_follow_their_settings)
{
    using ids = std::vector<peer_class_t>;
    session s(quiet_params());
    EXPECT_EQ(classes_of(s, "8.8.8.8", peer_class_type_filter::utp_socket), (ids{0}));
    EXPECT_EQ(classes_of(s, "127.0.0.1", peer_class_type_filter::utp_socket), (ids{2}));
    s.apply_settings(aux::single_setting(settings_pack::rate_limit_utp, false));
    EXPECT_EQ(classes_of(s, "8.8.8.8", peer_class_type_filter::utp_socket), (ids{}));
    EXPECT_EQ(classes_of(s, "8.8.8.8", peer_class_type_filter::ssl_utp_socket), (ids{}));
    // Loopback peers keep their class: switching rate_limit_utp off only takes class 0 from the
    // public address.
    EXPECT_EQ(classes_of(s, "127.0.0.1", peer_class_type_filter::utp_socket), (ids{2}));
    s.apply_settings(aux::single_setting(settings_pack::rate_limit_utp, true));
    EXPECT_EQ(classes_of(s, "8.8.8.8", peer_class_type_filter::ssl_utp_socket), (ids{0}));

    EXPECT_EQ(classes_of(s, "10.1.2.3", peer_class_type_filter::tcp_socket), (ids{1, 2}));
    s.apply_settings(aux::single_setting(settings_pack::ignore_limits_on_local_network, false));
    // With the limits no longer ignored, class 0 applies to the private address and class 2 goes,
    // while class 1 stays in both states.
    EXPECT_EQ(classes_of(s, "10.1.2.3", peer_class_type_filter::tcp_socket), (ids{0, 1}));
    s.apply_settings(aux::single_setting(settings_pack::ignore_limits_on_local_network, true));
    EXPECT_EQ(classes_of(s, "10.1.2.3", peer_class_type_filter::tcp_socket), (ids{1, 2}));
}

// The I2P router is a bridge of the test's own: an address with nothing behind it would answer the
// connection with an error, as it should.
TEST(apply_settings, services_switched_on_with_only_loopback_post_no_error)
{
    // Declared before the session so that it is destroyed after it, and the session never outlives
    // its router.
    fake_sam_bridge bridge;
    session s(quiet_params());
    drain(s);
    settings_pack p;
    for (int id : {settings_pack::enable_lsd, settings_pack::enable_upnp, settings_pack::enable_natpmp,
                   settings_pack::enable_ip_notifier})
        p.set_bool(id, true);
    p.set_str(settings_pack::i2p_hostname, "127.0.0.1");
    p.set_int(settings_pack::i2p_port, bridge.port());
    s.apply_settings(p);
    // Bounded: the session's accept on the bridge is the last step of its start.
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls from the test thread every 10 ms, asking the session through a synchronous call each
    // time.
    while (s.sync_call_ret([](session_impl& impl) { return !impl.i2p_accept_pending(); })
           && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    flush(s);
    std::vector<alert*> const alerts = pop(s);
    // The loop also ends when the deadline passes, so the success has to be checked separately.
    EXPECT_TRUE(s.sync_call_ret([](session_impl& impl) { return impl.i2p_accept_pending(); }));
    for (alert* a : alerts) EXPECT_FALSE(a->category() & alert_category::error) << a->what() << ": " << a->message();
}

} // namespace
} // namespace quillon
