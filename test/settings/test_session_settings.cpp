// The live settings: locked access, applying packs and the update actions they run.
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/proxy_settings.hpp"

#include "recording_session.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using quillon::settings_pack;
using quillon::test::recording_session;
namespace aux = quillon::aux;
using actions = aux::settings_update_interface;

// Compares the live store with an empty pack, whose getters fall back to the defaults, over the
// full range of each of the three tables.
TEST(session_settings, starts_at_the_defaults)
{
    aux::session_settings const live;
    settings_pack const defaults;
    // String ids start at 0, so the index is the id. The integer and boolean loops have to add
    // their type base.
    for (int i = 0; i < settings_pack::num_string_settings; ++i) EXPECT_EQ(live.get_str(i), defaults.get_str(i));
    for (int i = 0; i < settings_pack::num_int_settings; ++i)
        EXPECT_EQ(live.get_int(settings_pack::int_type_base + i), defaults.get_int(settings_pack::int_type_base + i));
    for (int i = 0; i < settings_pack::num_bool_settings; ++i)
        EXPECT_EQ(live.get_bool(settings_pack::bool_type_base + i),
                  defaults.get_bool(settings_pack::bool_type_base + i));
    EXPECT_TRUE(live.has_val(settings_pack::announce_ip));
    EXPECT_TRUE(live.has_val(settings_pack::apply_filter_to_dht));
    // 0x8058 is one past the last boolean, 0x8057, and 0xC000 carries the type bits of no kind.
    // Both have to answer false rather than index outside a table.
    EXPECT_FALSE(live.has_val(0x8058));
    EXPECT_FALSE(live.has_val(0xC000));

    // The difference to the defaults is empty for an untouched store; one setting of each type is
    // sampled.
    settings_pack const none = quillon::non_default_settings(live);
    EXPECT_FALSE(none.has_val(settings_pack::user_agent));
    EXPECT_FALSE(none.has_val(settings_pack::alert_mask));
    EXPECT_FALSE(none.has_val(settings_pack::enable_dht));
}

// Construction stores the pack's values but has no session to notify. The actions come later
// through run_all_setting_updates, which has to find the values already in place.
TEST(session_settings, constructed_from_a_pack)
{
    settings_pack pack;
    pack.set_bool(settings_pack::enable_upnp, false);
    pack.set_int(settings_pack::alert_queue_size, 10);
    aux::session_settings const live(pack);
    EXPECT_FALSE(live.get_bool(settings_pack::enable_upnp));
    EXPECT_EQ(live.get_int(settings_pack::alert_queue_size), 10);
    // Starting the session later runs update_upnp with the setting already off.
    recording_session session;
    // The check sits inside the action because that is the moment a session would read the
    // setting. The count at the end shows that it ran, since a hook that is never called would
    // pass unnoticed.
    session.on_call = [&](aux::update_action a) {
        if (a == &actions::update_upnp)
        {
            EXPECT_FALSE(live.get_bool(settings_pack::enable_upnp));
        }
    };
    aux::run_all_setting_updates(session);
    EXPECT_EQ(session.count(&actions::update_upnp), 1);
}

// Each typed getter and setter works only on ids of its own type and within its own table. A
// mismatch is dropped silently on writing and gives 0, false or an empty string on reading.
TEST(session_settings, typed_access)
{
    aux::session_settings live;
    live.set_str(settings_pack::announce_ip, "10.0.0.1");
    live.set_int(settings_pack::connections_limit, 5);
    live.set_bool(settings_pack::enable_dht, false);
    live.set_bool(settings_pack::apply_filter_to_dht, false); // the second word of bits
    // This boolean is turned on while its neighbours here are turned off, so a setter that only
    // clears or only sets bits fails.
    live.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
    EXPECT_EQ(live.get_str(settings_pack::announce_ip), "10.0.0.1");
    EXPECT_EQ(live.get_int(settings_pack::connections_limit), 5);
    EXPECT_FALSE(live.get_bool(settings_pack::enable_dht));
    EXPECT_FALSE(live.get_bool(settings_pack::apply_filter_to_dht));
    EXPECT_TRUE(live.get_bool(settings_pack::allow_multiple_connections_per_ip));
    EXPECT_TRUE(live.get_bool(settings_pack::enable_lsd));

    // Wrong types and ids beyond the table change nothing and read empty.
    live.set_int(settings_pack::enable_lsd, 0);
    // These three ids lie just past the boolean, integer and string tables. With 88 booleans the
    // last valid id is 0x8057, and with 164 integers it is 0x40A3.
    live.set_bool(0x8058, true);
    live.set_int(0x40A4, 9);
    live.set_str(0x000E, "x");
    EXPECT_TRUE(live.get_bool(settings_pack::enable_lsd));
    EXPECT_FALSE(live.get_bool(0x8058));
    EXPECT_EQ(live.get_int(0x40A4), 0);
    EXPECT_EQ(live.get_str(0x000E), "");
    // A read through the wrong getter gives the empty value of that getter's type, not the
    // setting's default: user_agent has a default text, yet get_int returns 0.
    EXPECT_EQ(live.get_str(settings_pack::enable_lsd), "");
    EXPECT_EQ(live.get_int(settings_pack::user_agent), 0);
    EXPECT_FALSE(live.get_bool(settings_pack::connections_limit));

    // Only values that differ from their defaults are collected. enable_lsd is missing because the
    // set_int above was ignored and left it at its default.
    settings_pack const changed = quillon::non_default_settings(live);
    EXPECT_EQ(changed.get_str(settings_pack::announce_ip), "10.0.0.1");
    EXPECT_EQ(changed.get_int(settings_pack::connections_limit), 5);
    EXPECT_TRUE(changed.has_val(settings_pack::allow_multiple_connections_per_ip));
    EXPECT_FALSE(changed.has_val(settings_pack::enable_lsd));
    EXPECT_FALSE(changed.has_val(settings_pack::user_agent));
}

// Each reference is bound before the next write and compared only after the last one. A write that
// changed the old text in place, or freed it, would break a caller still holding the result of
// get_str.
TEST(session_settings, a_read_string_survives_later_writes)
{
    aux::session_settings live;
    std::string const& before = live.get_str(settings_pack::user_agent);
    live.set_str(settings_pack::user_agent, "first");
    std::string const& first = live.get_str(settings_pack::user_agent);
    live.set_str(settings_pack::user_agent, "second");
    EXPECT_EQ(before, "quillon/2.1.2.0");
    EXPECT_EQ(first, "first");
    EXPECT_EQ(live.get_str(settings_pack::user_agent), "second");
}

// Text that is not valid UTF-8 has to pass through every way in and out of the store unchanged:
// the direct setter, run_locked, construction from a pack, apply_pack and the export of
// non-default values.
TEST(session_settings, string_settings_are_byte_strings)
{
    std::string const values[] = {"\xff\xfe", "ok\xc3", std::string(20, '\xff')};
    for (std::string const& value : values)
    {
        SCOPED_TRACE(testing::PrintToString(value));
        aux::session_settings live;
        live.set_str(settings_pack::user_agent, value);
        // Inside run_locked the function writes to the single-threaded store it is handed, not
        // through the locking wrapper.
        live.run_locked(
            [&](aux::session_settings_single_thread& s) { s.set_str(settings_pack::peer_fingerprint, value); });
        EXPECT_EQ(live.get_str(settings_pack::user_agent), value);
        EXPECT_EQ(live.get_str(settings_pack::peer_fingerprint), value);

        settings_pack pack;
        pack.set_str(settings_pack::proxy_hostname, value);
        EXPECT_EQ(aux::session_settings(pack).get_str(settings_pack::proxy_hostname), value);
        recording_session session;
        aux::apply_pack(pack, live, &session);
        EXPECT_EQ(live.get_str(settings_pack::proxy_hostname), value);
        // A changed string has to be noticed as a change too, not just stored: the hostname runs
        // its action once.
        EXPECT_EQ(session.count(&actions::update_proxy), 1);
        EXPECT_EQ(quillon::non_default_settings(live).get_str(settings_pack::proxy_hostname), value);
    }
}

// The function works on the store behind the lock, and whatever it throws reaches the caller of
// run_locked.
TEST(session_settings, run_locked)
{
    aux::session_settings live;
    live.run_locked([](aux::session_settings_single_thread& store) { store.set_int(settings_pack::alert_mask, 7); });
    EXPECT_EQ(live.get_int(settings_pack::alert_mask), 7);
    // The lock is released when the function throws.
    EXPECT_THROW(live.run_locked([](aux::session_settings_single_thread&) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // This read needs the lock again, so it also fails if the exception left the lock held. The
    // value is still the 7 from the first call, as the throwing function wrote nothing.
    EXPECT_EQ(live.get_int(settings_pack::alert_mask), 7);
    // An empty std::function throws bad_function_call when it is invoked, and run_locked lets that
    // through like any other exception.
    EXPECT_THROW(live.run_locked(std::function<void(aux::session_settings_single_thread&)>()), std::bad_function_call);
}

// The proxy record is also built straight from the live store. The three written fields are
// carried over, and proxy_peer_connections shows that a setting left alone arrives with its
// default.
TEST(session_settings, proxy_settings_from_the_live_settings)
{
    aux::session_settings live;
    live.set_str(settings_pack::proxy_hostname, "proxy.example");
    live.set_int(settings_pack::proxy_port, 8080);
    live.set_int(settings_pack::proxy_type, settings_pack::http);
    aux::proxy_settings const p(live);
    EXPECT_EQ(p.hostname, "proxy.example");
    EXPECT_EQ(p.port, 8080);
    EXPECT_EQ(p.type, settings_pack::http);
    EXPECT_TRUE(p.proxy_peer_connections);
}

namespace {

// One row of the table below: fill writes into an empty pack, and expected lists the actions in
// the exact order in which apply_pack has to run them.
struct apply_case
{
    char const* what;
    std::function<void(settings_pack&)> fill;
    std::vector<aux::update_action> expected;
};

} // namespace

// The order of the actions follows the settings' ids, strings before integers before booleans, and
// not the order of the set calls in fill. An action shared by several changed settings runs once,
// at the place of the first of them.
TEST(apply_pack, runs_each_changed_action_once_in_first_met_order)
{
    apply_case const cases[] = {
        {"empty pack", [](settings_pack&) {}, {}},
        {"every value equal to the live one", [](settings_pack& p) { p = quillon::default_settings(); }, {}},
        {"proxy host and port share one action",
         [](settings_pack& p) {
             // Both values differ from the live ones and both ask for update_proxy, so the second
             // setting finds the action already noted and adds nothing.
             p.set_str(settings_pack::proxy_hostname, "proxy.example");
             p.set_int(settings_pack::proxy_port, 1080);
         },
         {&actions::update_proxy}},
        {"integers before booleans",
         [](settings_pack& p) {
             // The boolean is set first on purpose. Integer ids start at 0x4000 and boolean ids at
             // 0x8000, so the alert mask is still met first.
             p.set_bool(settings_pack::enable_dht, false);
             p.set_int(settings_pack::alert_mask, 3);
         },
         {&actions::update_alert_mask, &actions::update_dht}},
        {"strings first, then by id",
         [](settings_pack& p) {
             // Six settings are accepted but only five actions expected, because active_limit and
             // active_downloads together account for the single trigger_auto_manage. The set calls
             // are shuffled, so the expected order can only come from the ids.
             p.set_bool(settings_pack::enable_lsd, false);
             p.set_int(settings_pack::active_limit, 1);
             p.set_int(settings_pack::connections_limit, 5);
             p.set_int(settings_pack::active_downloads, 1);
             p.set_str(settings_pack::listen_interfaces, "127.0.0.1:0");
             p.set_str(settings_pack::user_agent, "ua");
             p.set_int(settings_pack::peer_fingerprint, 0); // wrong type: never in the pack
         },
         {&actions::update_user_agent, &actions::update_listen_interfaces, &actions::trigger_auto_manage,
          &actions::update_connections_limit, &actions::update_lsd}},
        {"settings without an action", [](settings_pack& p) { p.set_int(settings_pack::num_want, 5); }, {}},
        {"ids beyond the table",
         [](settings_pack& p) {
             // The pack's own setters drop these ids, so apply_pack is given an empty pack.
             p.set_bool(0x8058, true);
             p.set_int(0x40A4, 1);
         },
         {}},
    };
    for (auto const& c : cases)
    {
        // Pack, store and session are new for each row. With a shared store, a value left by an
        // earlier row could equal the new one and its action would not run.
        settings_pack pack;
        c.fill(pack);
        aux::session_settings live;
        recording_session session;
        aux::apply_pack(pack, live, &session);
        EXPECT_EQ(session.calls, c.expected) << c.what;
    }
}

// An action may read any setting, including one whose own action has not run yet, so storing and
// notifying have to be two separate passes.
TEST(apply_pack, stores_everything_before_any_action_runs)
{
    aux::session_settings live;
    recording_session session;
    int checked = 0;
    // The alert mask action runs first. If values were stored one by one between the actions,
    // enable_dht would still be true at that point.
    session.on_call = [&](aux::update_action) {
        EXPECT_EQ(live.get_int(settings_pack::alert_mask), 3);
        EXPECT_FALSE(live.get_bool(settings_pack::enable_dht));
        ++checked;
    };
    settings_pack pack;
    pack.set_int(settings_pack::alert_mask, 3);
    pack.set_bool(settings_pack::enable_dht, false);
    aux::apply_pack(pack, live, &session);
    // One check for each of the two actions; without this count the test would pass even if no
    // action ran.
    EXPECT_EQ(checked, 2);
}

// An action runs because a value changed, not because the pack contains it. The first call turns
// two changed settings into one action, and the second finds both values already equal.
TEST(apply_pack, the_same_pack_twice_runs_nothing_the_second_time)
{
    aux::session_settings live;
    settings_pack pack;
    pack.set_str(settings_pack::proxy_hostname, "proxy.example");
    pack.set_int(settings_pack::proxy_port, 1080);
    recording_session first, second;
    aux::apply_pack(pack, live, &first);
    aux::apply_pack(pack, live, &second);
    EXPECT_EQ(first.calls.size(), 1u);
    EXPECT_TRUE(second.calls.empty());
    EXPECT_EQ(live.get_str(settings_pack::proxy_hostname), "proxy.example");
}

// A null session is allowed: the values are stored and no action is run.
TEST(apply_pack, without_a_session_only_stores)
{
    aux::session_settings live;
    settings_pack pack;
    pack.set_str(settings_pack::user_agent, "ua");
    pack.set_int(settings_pack::alert_mask, 3);
    aux::apply_pack(pack, live, nullptr);
    EXPECT_EQ(live.get_str(settings_pack::user_agent), "ua");
    EXPECT_EQ(live.get_int(settings_pack::alert_mask), 3);
}

// An exception from an action passes through apply_pack and skips the remaining actions, but
// nothing is rolled back. The session then holds new values that some of its parts were never told
// about.
TEST(apply_pack, a_throwing_action_leaves_values_stored_and_stops)
{
    aux::session_settings live;
    recording_session session;
    session.on_call = [](aux::update_action a) {
        // The alert mask is an integer and so comes before the boolean enable_dht, which leaves
        // update_dht as the action that is skipped.
        if (a == &actions::update_alert_mask) throw std::runtime_error("action failed");
    };
    settings_pack pack;
    pack.set_int(settings_pack::alert_mask, 3);
    pack.set_bool(settings_pack::enable_dht, false);
    EXPECT_THROW(aux::apply_pack(pack, live, &session), std::runtime_error);
    // The throwing action is in the list because recording_session records it before calling
    // on_call.
    EXPECT_EQ(session.calls, std::vector<aux::update_action>{&actions::update_alert_mask});
    // update_dht never ran, yet its value is in the store.
    EXPECT_FALSE(live.get_bool(settings_pack::enable_dht));
    // The lock was released: the settings are usable.
    EXPECT_EQ(live.get_int(settings_pack::alert_mask), 3);
}

// Readers on other threads keep using strings the network thread replaces; run under the
// sanitizers, a freed string would show as a use after free.
TEST(apply_pack, user_agent_changes_while_other_threads_read_it)
{
    aux::session_settings live;
    // The first text is also the default user agent, so a reader that starts before the first
    // write already sees an expected value. The lengths differ so that short and long strings
    // replace each other.
    std::string const values[] = {"quillon/2.1.2.0", "agent-a", "agent-b with a longer text than fits inline"};
    std::atomic<bool> done{false};
    std::atomic<int> bad{0};

    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&] {
            // The loop ends with the writer, or after a million reads at the latest.
            for (int i = 0; i < 1000000 && !done.load(); ++i)
            {
                std::string const& ua = live.get_str(settings_pack::user_agent);
                // Copying reads every byte of the string, by which time the writer may already
                // have replaced it in the store.
                std::string const copy = ua;
                // A text mixed from two values, or cut short, matches none of the three.
                if (copy != values[0] && copy != values[1] && copy != values[2]) ++bad;
                // Bulk reads under the lock meet the writer too.
                if (i % 256 == 0 && quillon::non_default_settings(live).get_str(settings_pack::user_agent).empty())
                    ++bad;
            }
        });

    // Only this thread applies packs, so the unsynchronised list of calls is not shared with the
    // readers.
    recording_session session;
    // Every round differs from the one before, so each stores a new string and runs the action.
    int const rounds = 20000;
    // Counting starts at 1 because values[0] is the default. From round 0 the first pack would
    // change nothing, and the count at the end would be one short.
    for (int round = 1; round <= rounds; ++round)
    {
        settings_pack pack;
        pack.set_str(settings_pack::user_agent, values[round % 3]);
        aux::apply_pack(pack, live, &session);
    }
    done = true;
    // The readers are joined before the result is checked, so no late read can go uncounted.
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(session.count(&actions::update_user_agent), rounds);
}
