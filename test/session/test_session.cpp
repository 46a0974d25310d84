// The session object: start-up from each constructor, the running engine, destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <fstream>

#include <boost/asio/post.hpp>

#include "quillon/aux/mmap_disk_io.hpp"
#include "quillon/aux/posix_disk_io.hpp"
#include "quillon/aux/pread_disk_io.hpp"
#include "quillon/aux/submitting_disk.hpp"
#include "quillon/error_code.hpp"
#include "quillon/extensions.hpp"
#include "quillon/impl/session_handle.hpp"
#include "quillon/session.hpp"
#include "support/alert_helpers.hpp"
#include "support/session_fixtures.hpp"

namespace quillon {
namespace {

using aux::session_impl;
using test::quiet_params;
using test::quiet_settings;

// Reads the setting on the network thread and waits for the answer, so the value is the one the
// running engine uses, after any adjustment made at start-up.
int setting(session const& s, int id)
{
    return s.sync_call_ret([id](session_impl& impl) { return impl.settings().get_int(id); });
}

bool bool_setting(session const& s, int id)
{
    return s.sync_call_ret([id](session_impl& impl) { return impl.settings().get_bool(id); });
}

// Fetches the counter on the network thread, where the ticks run, and returns a copy.
std::int64_t tick_count(session const& s)
{
    return s.sync_call_ret([](session_impl& impl) { return impl.stats_counters()[aux::counters::on_tick_counter]; });
}

TEST(session, runs_init_and_first_tick_unasked)
{
    session s(quiet_params());
    // init is the first handler and queues the tick: the first call runs between the two,
    // the second after the tick.
    s.sync_call([](session_impl&) {});
    s.sync_call([](session_impl&) {});
    // More than one tick may have run before the counter is read, so only a lower bound can be
    // checked.
    EXPECT_GE(tick_count(s), 1);

    std::vector<alert*> alerts;
    s.pop_alerts(&alerts);
    auto const lines = test::log_lines(alerts);
    // Gives the index of the first matching line, or lines.size() when there is none. A missing
    // line would therefore still compare as later than the others, which is why the first and the
    // last line are also checked against the size.
    auto const at = [&](char const* line) { return std::find(lines.begin(), lines.end(), line) - lines.begin(); };
    ASSERT_LT(at("start session"), std::ptrdiff_t(lines.size()));
    EXPECT_LT(at("start session"), at(" *** session thread init"));
    EXPECT_LT(at(" *** session thread init"), at(" done starting session"));
    EXPECT_LT(at(" done starting session"), std::ptrdiff_t(lines.size()));
}

TEST(session, default_constructor_runs)
{
    session s;
    EXPECT_TRUE(s.is_valid());
    EXPECT_FALSE(s.is_paused());
}

// With no flags given, the four discovery services must be off and no plugin loaded. The alert
// mask and fingerprint arguments have to arrive as settings: the error category as 1, and QL with
// 1, 2, 3, 4 as -QL1234-.
TEST(session, legacy_constructor_without_default_features_switches_them_off)
{
    session s(fingerprint("QL", 1, 2, 3, 4), session_flags_t{}, alert_category::error);
    for (int id : {settings_pack::enable_upnp, settings_pack::enable_natpmp, settings_pack::enable_lsd,
                   settings_pack::enable_dht})
        EXPECT_FALSE(bool_setting(s, id)) << name_for_setting(id);
    EXPECT_EQ(setting(s, settings_pack::alert_mask), 1);
    EXPECT_EQ(
        s.sync_call_ret([](session_impl& impl) { return impl.settings().get_str(settings_pack::peer_fingerprint); }),
        "-QL1234-");
    EXPECT_TRUE(s.sync_call_ret([](session_impl& impl) { return impl.extensions().empty(); }));
}

TEST(session, legacy_constructor_with_default_features_and_plugins)
{
    session s(fingerprint("QL", 1, 2, 3, 4),
              session_flags::start_default_features | session_flags::add_default_plugins | session_flags::paused,
              alert_category::error);
    EXPECT_TRUE(bool_setting(s, settings_pack::enable_dht));
    // Compared with the current list of default plugins, so the test holds when that list changes.
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.extensions().size(); }), default_plugins().size());
    EXPECT_TRUE(s.is_paused());
}

TEST(session, paused_flag_starts_paused)
{
    session_params p = quiet_params();
    p.flags = session_flags::paused;
    session s(std::move(p));
    EXPECT_TRUE(s.is_paused());
    s.resume();
    EXPECT_FALSE(s.is_paused());
}

TEST(session, constructor_from_const_params_copies_them)
{
    session_params p = quiet_params();
    p.flags = session_flags::paused;
    p.extensions = {std::make_shared<plugin>()};
    // Passing a const reference selects the constructor that copies. The last two checks confirm
    // that the caller's extensions and settings are still in place after the session has started.
    session_params const& given = p;
    session s(given);
    EXPECT_TRUE(s.is_paused());
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.extensions().size(); }), 1u);
    EXPECT_EQ(p.extensions.size(), 1u);
    EXPECT_EQ(p.settings.get_str(settings_pack::listen_interfaces), "127.0.0.1:0");
}

// Covers how old-style DHT fields merge into the settings pack. A field enters only if it differs
// from its default and the pack does not set the same option. So 9 for search_branching gets
// through, 33 for max_fail_count loses to the pack's 44, and the default 100 leaves the pack's 77
// alone.
TEST(session, legacy_dht_fields_enter_only_when_not_default_and_not_set)
{
    session_params p = quiet_params();
    p.dht_settings.max_peers_reply = 100; // the default: stays out
    p.dht_settings.search_branching = 9;  // enters
    p.dht_settings.max_fail_count = 33;   // the pack's own value wins
    p.settings.set_int(settings_pack::dht_max_fail_count, 44);
    p.settings.set_int(settings_pack::dht_max_peers_reply, 77);
    p.dht_settings.restrict_routing_ips = false; // enters
    session s(std::move(p));
    EXPECT_EQ(setting(s, settings_pack::dht_max_peers_reply), 77);
    EXPECT_EQ(setting(s, settings_pack::dht_search_branching), 9);
    EXPECT_EQ(setting(s, settings_pack::dht_max_fail_count), 44);
    EXPECT_FALSE(bool_setting(s, settings_pack::dht_restrict_routing_ips));
}

TEST(session, connection_limit_is_capped_by_open_files)
{
    struct row
    {
        int given;
        int expected;
    };
    // Values up to the cap pass unchanged and larger ones are lowered to it. The last two rows sit
    // on either side of the edge: 7984 stays and 7985 becomes 7984.
    for (row r : {row{200, 200}, row{10000, 7984}, row{7984, 7984}, row{7985, 7984}})
    {
        session_params p = quiet_params();
        p.settings.set_int(settings_pack::connections_limit, r.given);
        session s(std::move(p));
        EXPECT_EQ(setting(s, settings_pack::connections_limit), r.expected) << r.given;
    }
}

TEST(session, builtin_peer_classes)
{
    session s(quiet_params());
    // The infos are copied out on the network thread, so the checks below do not touch the
    // session's own peer class objects.
    auto const infos = s.sync_call_ret([](session_impl& impl) {
        std::vector<peer_class_info> out;
        for (peer_class_t id : {impl.global_peer_class(), impl.tcp_peer_class(), impl.local_peer_class()})
            out.push_back(impl.peer_classes().at(id)->get_info());
        return out;
    });
    ASSERT_EQ(infos.size(), 3u);
    EXPECT_EQ(infos[0].label, "global");
    EXPECT_EQ(infos[1].label, "tcp");
    EXPECT_EQ(infos[2].label, "local");
    EXPECT_TRUE(infos[2].ignore_unchoke_slots);
    EXPECT_EQ(infos[2].connection_limit_factor, 150);
    // The ids the engine assigns must equal the public constants of session_handle, because
    // clients use those constants without asking the session. Creating the classes in a different
    // order at start-up could break this.
    EXPECT_EQ(s.sync_call_ret([](session_impl& impl) {
        return std::vector<peer_class_t>{impl.global_peer_class(), impl.tcp_peer_class(), impl.local_peer_class()};
    }),
              (std::vector<peer_class_t>{session_handle::global_peer_class_id, session_handle::tcp_peer_class_id,
                                         session_handle::local_peer_class_id}));
}

// Records what the session does with a plugin. The two counters are atomic because the session
// updates them from its own thread. added_valid and state are plain, so read them only after the
// session has been destroyed, as the test below does.
struct counting_plugin : plugin
{
    explicit counting_plugin(feature_flags_t f) : features(f) {}
    feature_flags_t implemented_features() override { return features; }
    void added(session_handle const& h) override { added_valid = h.is_valid(); }
    void load_state(std::map<std::string, std::string> const& st) override { state = st; }
    void on_tick() override { ++ticks; }
    void abort() override { ++aborts; }

    feature_flags_t features;
    bool added_valid = false;
    std::map<std::string, std::string> state;
    std::atomic<int> ticks{0};
    std::atomic<int> aborts{0};
};

TEST(session, plugins_get_state_then_join_the_lists_of_their_features)
{
    // The test keeps its own shared pointers, so both plugins outlive the session and can be
    // inspected afterwards.
    auto ticking = std::make_shared<counting_plugin>(plugin::feature_tick | plugin::feature_dht_request);
    auto quiet = std::make_shared<counting_plugin>(feature_flags_t{});
    session_params p = quiet_params();
    p.extensions = {ticking, quiet};
    p.ext_state = {{"key", "value"}};
    {
        session s(std::move(p));
        // Besides checking the number, this waits until the start-up handler has run.
        EXPECT_EQ(s.sync_call_ret([](session_impl& impl) { return impl.extensions().size(); }), 2u);
    }
    EXPECT_TRUE(ticking->added_valid);
    EXPECT_EQ(quiet->state.at("key"), "value");
    // abort reaches each plugin exactly once, whatever features it announced, whereas on_tick is
    // called only for those that asked for it: quiet has no features and stays at 0.
    EXPECT_EQ(ticking->aborts, 1);
    EXPECT_EQ(quiet->aborts, 1);
    EXPECT_EQ(quiet->ticks, 0);
}

// An empty filter leaves the session with a null pointer rather than a filter without rules, so
// code that uses session_ip_filter() has to check for null first.
TEST(session, ip_filter_installed_only_when_not_empty)
{
    {
        session s(quiet_params());
        EXPECT_FALSE(s.sync_call_ret([](session_impl& impl) { return impl.session_ip_filter() != nullptr; }));
    }
    session_params p = quiet_params();
    auto const blocked = boost::asio::ip::make_address("10.0.0.1");
    // The rule's first and last address are the same, so the range covers just this one address.
    p.ip_filter.add_rule(blocked, blocked, ip_filter::blocked);
    session s(std::move(p));
    EXPECT_EQ(s.sync_call_ret([&](session_impl& impl) { return impl.session_ip_filter()->access(blocked); }),
              ip_filter::blocked);
}

// The handle does not keep the session alive. Once the session is gone, every way of calling
// through the handle must throw in the calling thread, and the function passed in must not run.
TEST(session, handle_of_destroyed_session_throws_115_in_every_form)
{
    session_handle h;
    {
        session s(quiet_params());
        h = s;
        EXPECT_TRUE(h.is_valid());
    }
    EXPECT_FALSE(h.is_valid());
    auto expect_115 = [](auto&& f) {
        try
        {
            f();
            // Without this, a call that silently did nothing would pass, since the checks sit in
            // the catch block.
            ADD_FAILURE() << "no exception";
        }
        catch (boost::system::system_error const& e)
        {
            EXPECT_EQ(e.code(), errors::make_error_code(errors::invalid_session_handle));
            EXPECT_EQ(e.code().message(), "invalid session handle used");
        }
    };
    bool ran = false;
    // Even the asynchronous form reports the error at the call itself, as there is no network
    // thread left to do it later.
    expect_115([&] { h.async_call([&](session_impl&) { ran = true; }); });
    expect_115([&] { h.sync_call([&](session_impl&) { ran = true; }); });
    expect_115([&] { (void)h.sync_call_ret([&](session_impl&) { return ran = true; }); });
    expect_115([&] { h.pause(); });
    expect_115([&] {
        std::vector<alert*> alerts;
        h.pop_alerts(&alerts);
    });
    EXPECT_FALSE(ran);
}

TEST(session, network_thread_is_named)
{
    session s(quiet_params());
    std::string const name = s.sync_call_ret([](session_impl&) {
        // Linux thread names hold at most 15 characters plus the terminating zero, and this name
        // uses all 15.
        char buf[16] = {};
        pthread_getname_np(pthread_self(), buf, sizeof(buf));
        return std::string(buf);
    });
    EXPECT_EQ(name, "quillon-network");
}

// Counts by the name found in each thread's comm file. A thread that ends during the walk may
// leave a file that cannot be opened; the name then stays empty and is not counted.
int network_threads_alive()
{
    int n = 0;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "quillon-network") ++n;
    }
    return n;
}

// Set by a thread-local object of the network thread as the thread ends. The kernel may still list
// a joined thread for a moment while it finishes exiting, so /proc cannot tell when it ended.
std::atomic<bool> network_thread_ended{false};

// Lives in thread-local storage, so its destructor runs on the thread that created it, as that
// thread exits.
struct end_of_thread_mark
{
    ~end_of_thread_mark() { network_thread_ended = true; }
};

TEST(session, destructor_returns_after_the_network_thread_ended)
{
    // The flag is global, so it is cleared here in case the test is repeated in one process.
    network_thread_ended = false;
    {
        session s(quiet_params());
        // A thread-local object in a function is created when control first reaches it, so the
        // mark belongs to the network thread because this function runs there.
        s.sync_call([](session_impl&) { thread_local end_of_thread_mark const mark; });
        EXPECT_EQ(network_threads_alive(), 1);
        EXPECT_FALSE(network_thread_ended);
    }
    // Read right after the destructor returns, without waiting. It can be relied on only because
    // the destructor joins the thread, whose thread-local objects are destroyed before the join
    // completes.
    EXPECT_TRUE(network_thread_ended);
}

TEST(session, an_exception_escaping_a_handler_aborts_and_the_thread_ends)
{
    session s(quiet_params());
    s.sync_call([](session_impl& impl) {
        // Posted as a separate handler, so that the exception escapes into the event loop and not
        // through the synchronous call around it.
        boost::asio::post(impl.get_context(), [] { throw std::runtime_error("stray handler"); });
    });
    // The loop goes on to wind the session down; then synchronous calls fail.
    bool ended = false;
    // Calls may still succeed while the session winds down, so this repeats until one throws. The
    // bound makes the test fail instead of hanging if the session never ends.
    for (int i = 0; i < 100000 && !ended; ++i)
    {
        try
        {
            s.sync_call([](session_impl&) {});
            std::this_thread::yield();
        }
        catch (boost::system::system_error const& e)
        {
            EXPECT_EQ(e.code(), errors::make_error_code(errors::invalid_session_handle));
            ended = true;
        }
    }
    ASSERT_TRUE(ended);

    std::vector<alert*> alerts;
    // Alerts can still be collected after the network thread has stopped, although synchronous
    // calls now throw.
    s.pop_alerts(&alerts);
    auto const lines = test::log_lines(alerts);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "FATAL SESSION ERROR [stray handler]"), 1);
    // Exactly one abort line is expected: the wind-down after the error must not start twice.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), " *** ABORT CALLED ***"), 1);
}

TEST(session, teardown_never_calls_the_notify_function)
{
    // Declared outside the block so that they outlive the session, whose notify function refers to
    // them. They are atomic because that function can run on the network thread.
    std::atomic<bool> destroying{false};
    std::atomic<int> calls{0};
    std::atomic<int> late_calls{0};
    {
        session s(quiet_params());
        s.set_alert_notify([&] {
            ++calls;
            if (destroying) ++late_calls;
        });
        // Waits for start-up to run, so that the queue is then emptied by pop_alerts with the
        // start-up messages already in it.
        s.sync_call([](session_impl&) {});
        std::vector<alert*> alerts;
        s.pop_alerts(&alerts);
        // With an empty queue the abort's first log line would call it.
        destroying = true;
    }
    // Shows that the notify function was really installed and working. Otherwise zero late calls
    // would prove nothing.
    EXPECT_GE(calls, 1);
    EXPECT_EQ(late_calls, 0);
}

TEST(session, start_and_destroy_in_a_loop)
{
    for (int i = 0; i < 20; ++i)
    {
        session s(quiet_params());
        // Even rounds wait for start-up to finish. Odd rounds destroy the session at once, perhaps
        // before its first handler has run, so both kinds of early teardown are exercised.
        if (i % 2 == 0) s.sync_call([](session_impl&) {});
    }
}

} // namespace
} // namespace quillon

namespace quillon {
namespace {

// Threads of this process whose name is "quillon-disk-th" (the kernel keeps 15 characters).
int disk_threads()
{
    int n = 0;
    for (auto const& task : std::filesystem::directory_iterator("/proc/self/task"))
    {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        n += name == "quillon-disk-th" ? 1 : 0;
    }
    return n;
}

// The back end behind the disk the session hands its torrents and connections.
disk_interface& back_end_of(aux::session_impl& impl)
{
    // The cast is unchecked: it is valid only as long as the session wraps its back end in a
    // submitting_disk. Call this on the network thread, as the tests do through sync_call_ret.
    return static_cast<aux::submitting_disk&>(impl.disk_thread()).back_end();
}

TEST(session, starts_the_positional_disk_back_end_by_default_and_stops_it)
{
    // Bounded waits: on a loaded machine threads start and end late.
    auto const wait_for = [](auto pred) {
        // Polls up to 1000 times with 10 ms pauses, about ten seconds at the most, and returns as
        // soon as the condition holds.
        for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    };
    // Counts are compared with this starting value, so disk threads already present do not upset
    // the test.
    int const before = disk_threads();
    {
        session s(test::quiet_params());
        bool const positional = s.sync_call_ret(
            [](aux::session_impl& impl) { return dynamic_cast<aux::pread_disk_io*>(&back_end_of(impl)) != nullptr; });
        EXPECT_TRUE(positional);
        // At least one general thread is started with the back end.
        EXPECT_TRUE(wait_for([&] { return disk_threads() > before; }));
    }
    // The session is destroyed by now. Its disk threads must disappear from the list too, though
    // the kernel may show them a little longer, hence the wait.
    EXPECT_TRUE(wait_for([&] { return disk_threads() == before; }));
}

TEST(session, runs_the_disk_back_end_its_parameters_name)
{
    auto const wait_for = [](auto pred) {
        for (int i = 0; i < 1000 && !pred(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return pred();
    };
    // One back end: how to make it, how to recognise its type, and whether it starts threads. The
    // recognisers are lambdas without captures, which convert to plain function pointers.
    struct row
    {
        char const* name;
        disk_io_constructor_type make;
        bool (*is)(disk_interface*);
        bool has_threads;
    };
    for (auto const& r :
         {row{"mmap", mmap_disk_io_constructor,
              [](disk_interface* d) { return dynamic_cast<aux::mmap_disk_io*>(d) != nullptr; }, true},
          row{"posix", posix_disk_io_constructor,
              [](disk_interface* d) { return dynamic_cast<aux::posix_disk_io*>(d) != nullptr; }, false}})
    {
        SCOPED_TRACE(r.name);
        int const before = disk_threads();
        {
            auto params = test::quiet_params();
            params.disk_io_constructor = r.make;
            session s(std::move(params));
            // The dynamic cast inside r.is looks behind the wrapper at the real type, so a session
            // that ignored the parameter and used its default would fail here.
            bool const chosen = s.sync_call_ret([&](aux::session_impl& impl) { return r.is(&back_end_of(impl)); });
            EXPECT_TRUE(chosen);
            if (r.has_threads)
            {
                EXPECT_TRUE(wait_for([&] { return disk_threads() > before; }));
            }
            else
                EXPECT_EQ(disk_threads(), before);
        }
        EXPECT_TRUE(wait_for([&] { return disk_threads() == before; }));
    }
}

} // namespace
} // namespace quillon
