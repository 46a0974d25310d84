// The engine on a test-owned event loop: start-up, abort, the tick and the small operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include <openssl/ssl.h>

#include "support/allocation_counter.hpp"
#include "support/fake_bandwidth_socket.hpp"
#include "quillon/aux/generate_peer_id.hpp"
#include "quillon/aux/peer_class_set.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/entry.hpp"
#include "quillon/error_code.hpp"
#include "quillon/extensions.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/time.hpp"
#include "support/alert_helpers.hpp"
#include "support/session_fixtures.hpp"
#include "support/session_loop.hpp"
#include "support/torrent_params.hpp"

namespace quillon {
namespace {

using aux::counters;
using aux::session_impl;
using boost::asio::ip::make_address;
using namespace std::chrono_literals;

// A session_impl started on a loop the test runs itself, without a network thread.
struct engine : test::session_loop
{
    // The base builds and starts the engine, so when this returns the start-up lines are already
    // queued and the first tick has run. Tests that count log lines or ticks have to allow for
    // both, which is why many of them call logs() once before the step they check.
    explicit engine(settings_pack pack = test::quiet_settings(), session_flags_t flags = {})
        : test::session_loop(std::move(pack), {}, flags)
    {}

    // Runs one tick now: a cancelled wait completes like an expiry. Only that handler runs, so a
    // short tick interval cannot slip a second tick in.
    void tick()
    {
        // cancel() queues the handler of the pending wait and poll_one() runs a single ready
        // handler. Work posted earlier would be run in place of the tick, so a test that has
        // posted something drains it with ios.poll() first.
        impl->tick_timer().cancel();
        ios.poll_one();
    }

    // Takes what has been queued since the last call, so a call whose result is dropped serves to
    // clear the log. The lines are returned as strings and can be kept while further alerts are
    // fetched.
    std::vector<std::string> logs()
    {
        std::vector<alert*> alerts;
        impl->alerts().get_all(alerts);
        return test::log_lines(alerts);
    }

    // The engine and the caller each hold a reference. Keeping the result makes the connection
    // linger once it is closed; dropping it leaves the engine as the sole owner, and the abort
    // tests use both cases.
    std::shared_ptr<test::fake_connection> connect()
    {
        auto c = std::make_shared<test::fake_connection>(*impl);
        impl->insert_peer(c);
        return c;
    }

    // Goes through apply_settings_pack, the path of a change made while the session runs, and not
    // through the pack the engine is built from. The pack holds just this one setting.
    void set_int(int id, int value)
    {
        auto p = std::make_shared<settings_pack>();
        p->set_int(id, value);
        impl->apply_settings_pack(p);
    }

    void set_bool(int id, bool value)
    {
        auto p = std::make_shared<settings_pack>();
        p->set_bool(id, value);
        impl->apply_settings_pack(p);
    }

    std::int64_t counter(int index) const { return impl->stats_counters()[index]; }
};

TEST(session_impl, start_up_logs_in_order_and_ticks_once)
{
    // Taken before the engine exists, so elapsed spans at least the session's own life and 1 +
    // elapsed is a true upper bound. If start-up took 2.3 seconds, elapsed is 2 and a session time
    // of up to 3 passes.
    auto const before = clock_type::now();
    engine e;
    auto const lines = e.logs();
    EXPECT_EQ(test::times_logged(lines, "start session"), 1);
    EXPECT_EQ(test::times_logged(lines, "version: 2.1.2.0 revision: 5155494c4c4f4e"), 1);
    EXPECT_EQ(test::times_logged(lines, "max-connections: 200 max-files: 10000"), 1);
    EXPECT_EQ(e.counter(counters::on_tick_counter), 1);
    // The session's clock starts at 1 and counts whole seconds: a slow start-up (a sanitizer
    // build on a busy machine) may already be past the first.
    auto const elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() - before).count();
    EXPECT_GE(e.impl->session_time(), 1);
    EXPECT_LE(e.impl->session_time(), 1 + elapsed);
}

TEST(session_impl, settings_it_starts_with_are_validated_and_repaired_before_it_starts)
{
    struct start_case
    {
        int setting;
        int value;
        // What the setting holds after start-up: the replacement when the value is repaired, or
        // the value itself when it is merely logged.
        int stored;
        char const* log;
    };
    start_case const cases[] = {
        {settings_pack::allowed_enc_level, 0, settings_pack::pe_both, "invalid allowed_enc_level setting: 0"},
        {settings_pack::out_enc_policy, 7, settings_pack::pe_disabled, "invalid out_enc_policy setting: 7"},
        {settings_pack::seed_choking_algorithm, 9, settings_pack::round_robin,
         "invalid seed_choking_algorithm setting: 9"},
        // Validated only: logged and kept.
        {settings_pack::disk_write_mode, 3, 3, "invalid disk_write_mode setting: 3"},
    };
    settings_pack p = test::quiet_settings();
    for (start_case const& c : cases) p.set_int(c.setting, c.value);
    engine e(p);
    auto const lines = e.logs();
    // Positions in the log are compared through iterators. A line that is missing is found at the
    // end, which is not before this position, so a repair that was not logged fails the order
    // check as well.
    auto const started = std::ranges::find(lines, "start session");
    for (start_case const& c : cases)
    {
        SCOPED_TRACE(name_for_setting(c.setting));
        EXPECT_EQ(e.impl->settings().get_int(c.setting), c.stored);
        EXPECT_EQ(test::times_logged(lines, c.log), 1);
        // Before the start and so before any update action saw the value.
        EXPECT_LT(std::ranges::find(lines, c.log), started);
    }
}

TEST(session_impl, tls_contexts_refuse_old_protocols_and_peer_certificates_go_unchecked)
{
    engine e;
    SSL_CTX* const client = e.impl->ssl_ctx().native_handle();
    SSL_CTX* const peer = e.impl->peer_ssl_ctx().native_handle();
    for (SSL_CTX* ctx : {client, peer})
    {
        // The SSL_OP_NO_ bits switch a protocol off when set. The older versions and compression
        // must have their bit set, while TLS 1.2 and 1.3 must have theirs clear to stay usable.
        auto const options = SSL_CTX_get_options(ctx);
        for (auto refused : {SSL_OP_NO_SSLv3, SSL_OP_NO_TLSv1, SSL_OP_NO_TLSv1_1, SSL_OP_NO_COMPRESSION})
            EXPECT_TRUE(options & refused) << refused;
        EXPECT_FALSE(options & SSL_OP_NO_TLSv1_2);
        EXPECT_FALSE(options & SSL_OP_NO_TLSv1_3);
    }
    // With SSL_VERIFY_NONE a handshake is not ended by a certificate that fails verification. This
    // is asserted for the peer context alone.
    EXPECT_EQ(SSL_CTX_get_verify_mode(peer), SSL_VERIFY_NONE);
}

TEST(session_impl, abort_runs_once_and_stage2_follows_at_once)
{
    engine e;
    e.logs();
    e.impl->abort();
    // The second call must change nothing: each of the log lines below is expected exactly once.
    e.impl->abort();
    EXPECT_TRUE(e.impl->is_aborted());
    // The disk is not stopped inside abort() itself. The second stage is posted to the loop, so
    // the count stays 0 until the poll below runs it.
    EXPECT_EQ(e.disk->aborts_without_wait, 0);
    e.ios.poll();
    EXPECT_EQ(e.disk->aborts_without_wait, 1);
    EXPECT_EQ(e.disk->aborts_with_wait, 0);
    auto const lines = e.logs();
    EXPECT_EQ(test::times_logged(lines, " *** ABORT CALLED ***"), 1);
    EXPECT_EQ(test::times_logged(lines, " aborting all torrents (0)"), 1);
    EXPECT_EQ(test::times_logged(lines, " aborting all tracker requests"), 1);
    EXPECT_EQ(test::times_logged(lines, " aborting all connections (0)"), 1);
    // Nothing is left: the loop runs out of work.
    e.ios.restart();
    // An io_context that has run out of work stays stopped, and polling it then returns 0 at once.
    // After the restart the 0 means that no handler is ready, and stopped() turning true again
    // means that no timer or socket operation is pending either.
    EXPECT_EQ(e.ios.poll(), 0u);
    EXPECT_TRUE(e.ios.stopped());
}

// Notes, as it is disconnected, whether the session's listen sockets are still open.
class listen_watching_connection final : public test::connection_stub,
                                         public std::enable_shared_from_this<listen_watching_connection>
{
public:
    explicit listen_watching_connection(session_impl& ses) : m_ses(ses) {}

    // Keeps the stub's bookkeeping, samples the listen sockets, and then takes itself out of the
    // session. The sample comes before close_connection so that it shows the state at the moment
    // the engine disconnects its peers.
    void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity) override
    {
        connection_stub::disconnect(ec, op, severity);
        // Adds one entry for each listen socket, true when the TCP acceptor and the UDP socket are
        // both still open.
        for (auto const& ls : m_ses.listen_sockets())
            sockets_open_at_disconnect.push_back(ls->acceptor->is_open() && !ls->udp->sock.is_closed());
        // close_connection makes the engine give up its reference, so this one keeps the object
        // alive until the function returns. shared_from_this needs a shared_ptr owner, so the
        // connection has to be created with make_shared.
        auto const me = shared_from_this();
        m_ses.close_connection(this);
    }

    std::vector<bool> sockets_open_at_disconnect;

private:
    session_impl& m_ses;
};

TEST(session_impl, abort_closes_the_listen_sockets_after_the_torrents_trackers_and_connections)
{
    engine e;
    // One listen socket and one disconnect give exactly one sample, which is what the comparison
    // with a single true below relies on.
    ASSERT_EQ(e.impl->listen_sockets().size(), 1u);
    auto const c = std::make_shared<listen_watching_connection>(*e.impl);
    e.impl->insert_peer(c);
    e.logs();
    e.impl->abort();
    // Still open while the connection was being dropped, yet closed by the time abort() returned:
    // the loop below checks the second half without running the event loop in between.
    EXPECT_EQ(c->sockets_open_at_disconnect, std::vector<bool>{true});
    for (auto const& ls : e.impl->listen_sockets())
    {
        EXPECT_FALSE(ls->acceptor->is_open());
        EXPECT_TRUE(ls->udp->sock.is_closed());
    }
    auto const lines = e.logs();
    std::vector<std::string> const steps = {" *** ABORT CALLED ***", " aborting all torrents (0)",
                                            " aborting all tracker requests", " aborting all connections (1)"};
    std::vector<std::string> seen;
    // Keeps the four step lines and any line that mentions a listen socket. Comparing the result
    // with steps then checks the order of the steps and, at the same time, that no listen socket
    // line was written.
    std::ranges::copy_if(lines, std::back_inserter(seen), [&](std::string const& l) {
        return std::ranges::find(steps, l) != steps.end() || l.find("listen socket") != std::string::npos;
    });
    // Closing the listen sockets writes no line of its own.
    EXPECT_EQ(seen, steps);
}

// Counts the calls to abort() and optionally fails. The count goes up before the throw, so a
// failing call is counted too; an empty exception_ptr converts to false and the call returns
// normally.
struct aborting_plugin : plugin
{
    explicit aborting_plugin(std::exception_ptr f = {}) : failure(std::move(f)) {}
    void abort() override
    {
        ++aborts;
        if (failure) std::rethrow_exception(failure);
    }
    std::exception_ptr failure;
    int aborts = 0;
};

// A system error whose what() differs from its bare message by the " [category:value]" suffix.
system_error const closing(errors::make_error_code(errors::session_is_closing), "cannot close");

TEST(session_impl, a_failing_abort_step_is_logged_and_skipped)
{
    engine e;
    auto first = std::make_shared<aborting_plugin>(std::make_exception_ptr(std::runtime_error("cannot stop")));
    auto second = std::make_shared<aborting_plugin>();
    auto third = std::make_shared<aborting_plugin>(std::make_exception_ptr(closing));
    // A failing plugin comes first, a working one second and another failing one last, so the
    // counts of 1 show that neither failure keeps a later plugin from being called.
    for (auto const& p : {first, second, third}) e.impl->add_ses_extension(p);
    e.logs();
    e.impl->abort();
    e.ios.poll();
    EXPECT_EQ(first->aborts, 1);
    EXPECT_EQ(second->aborts, 1);
    EXPECT_EQ(third->aborts, 1);
    auto const lines = e.logs();
    EXPECT_EQ(test::times_logged(lines, "abort: plugin abort failed: cannot stop"), 1);
    // A log line keeps what() whole.
    ASSERT_NE(std::string(closing.what()), exception_message(closing));
    EXPECT_EQ(test::times_logged(lines, "abort: plugin abort failed: " + std::string(closing.what())), 1);
    // The failures do not hold up the second stage: the disk is still stopped once.
    EXPECT_EQ(e.disk->aborts_without_wait, 1);
}

TEST(session_impl, abort_disconnects_every_connection_with_stopping_torrent)
{
    engine e;
    auto a = e.connect();
    auto b = e.connect();
    e.impl->abort();
    for (auto const& c : {a, b})
        EXPECT_EQ(c->disconnect_errors, std::vector<error_code>{errors::make_error_code(errors::stopping_torrent)});
    // Both connections are still referenced by a and b here, so they linger, but num_connections()
    // no longer counts them. Nothing was polled, so the disconnects happened inside abort().
    EXPECT_EQ(e.impl->num_connections(), 0);
}

TEST(session_impl, lingering_connection_delays_stage2_until_the_tick_releases_it)
{
    engine e;
    auto held = e.connect();
    e.impl->abort();
    // held is a second owner, so the closed connection goes on the lingering list, and the disk is
    // not stopped while that list has an entry.
    ASSERT_EQ(e.impl->num_lingering_connections(), 1u);
    e.ios.poll();
    EXPECT_EQ(e.disk->aborts_without_wait, 0);

    // A tick looks through the lingering list, but this connection still has an owner outside it,
    // so it stays and the second stage keeps waiting.
    e.tick();
    e.ios.poll();
    EXPECT_EQ(e.disk->aborts_without_wait, 0);

    // Now the lingering list is the last owner, and the next tick can let the connection go. That
    // tick merely posts the second stage, so one more poll is needed before the disk is stopped.
    held.reset();
    e.tick();
    EXPECT_EQ(e.impl->num_lingering_connections(), 0u);
    e.ios.poll();
    EXPECT_EQ(e.disk->aborts_without_wait, 1);
}

TEST(session_impl, a_closed_connection_nobody_holds_does_not_linger)
{
    engine e;
    // The returned pointer is dropped at once, which leaves the engine's reference as the only
    // one.
    e.connect();
    e.impl->abort();
    EXPECT_EQ(e.impl->num_lingering_connections(), 0u);
}

TEST(session_impl, tick_timer_failure_aborts_the_session_and_the_host_lives_on)
{
    engine e;
    e.logs();
    // A cancelled wait is an ordinary tick.
    e.tick();
    EXPECT_FALSE(e.impl->is_aborted());
    EXPECT_TRUE(e.logs().empty());
    // One tick from start-up and one from the call above. The cancelled wait counted like an
    // expired one and logged nothing.
    EXPECT_EQ(e.counter(counters::on_tick_counter), 2);

    auto const failure = make_error_code(boost::system::errc::io_error);
    // Calls the handler directly with an error that is not a cancellation. This takes the failure
    // branch without having to make a real timer fail.
    e.impl->on_tick(failure);
    EXPECT_TRUE(e.impl->is_aborted());
    auto const lines = e.logs();
    EXPECT_EQ(test::times_logged(lines, "*** TICK TIMER FAILED " + failure.message()), 1);
    EXPECT_EQ(test::times_logged(lines, "FATAL SESSION ERROR (generic : " + std::to_string(failure.value()) + ") ["
                                            + failure.message() + "]"),
              1);
    EXPECT_EQ(test::times_logged(lines, " *** ABORT CALLED ***"), 1);
}

TEST(session_impl, fatal_exception_logs_and_aborts)
{
    struct row
    {
        char const* name;
        // A reference keeps the dynamic type, so what() is that of the derived class. The objects
        // a row names must outlive the table, as broken and closing do.
        std::exception const& failure;
        std::string line;
    };
    std::runtime_error const broken("broken");
    row const rows[] = {
        {"standard exception", broken, "FATAL SESSION ERROR [broken]"},
        {"system error, what() whole", closing, "FATAL SESSION ERROR [" + std::string(closing.what()) + "]"},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        // Each row needs its own engine, because on_exception aborts the session and an abort runs
        // just once.
        engine e;
        e.logs();
        e.impl->on_exception(r.failure);
        EXPECT_TRUE(e.impl->is_aborted());
        EXPECT_EQ(test::times_logged(e.logs(), r.line), 1);
    }
}

TEST(session_impl, wrap_posts_an_error_and_pauses_each_time)
{
    engine e;
    for (int round = 1; round <= 2; ++round)
    {
        // wrap must catch the exception: if it got out, the test would fail here instead of
        // finding an alert.
        e.impl->wrap([](session_impl&) { throw std::runtime_error("tick went wrong"); });
        EXPECT_TRUE(e.impl->is_paused());
        std::vector<alert*> alerts;
        e.impl->alerts().get_all(alerts);
        auto const errors = test::alerts_of<session_error_alert>(alerts);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(std::string(errors[0]->error_message()), "tick went wrong");
        // The error alert comes in both rounds, but the session is already paused in the second,
        // so the pause line is written in the first round alone.
        EXPECT_EQ(test::times_logged(test::log_lines(alerts), " *** session paused ***"), round == 1 ? 1 : 0);
    }
}

struct throwing_ticker : plugin
{
    // The plugin asks for ticks by declaring this feature; on_dht_request further down depends on
    // its own feature flag in the same way.
    feature_flags_t implemented_features() override { return feature_tick; }
    void on_tick() override { throw std::runtime_error("plugin tick"); }
};

TEST(session_impl, throwing_tick_plugin_pauses_and_the_tick_goes_on)
{
    settings_pack pack = test::quiet_settings();
    // With a negative interval each tick counts as a full second, so work done once a second runs
    // in both rounds without waiting.
    pack.set_int(settings_pack::tick_interval, -1);
    engine e(pack);
    e.impl->add_ses_extension(std::make_shared<throwing_ticker>());
    // Start-up's poll may already have run a second 1 ms tick on a busy machine.
    auto const ticks_before = e.counter(counters::on_tick_counter);
    // The first round pauses the session. The second shows that a paused session still ticks its
    // plugins and reports the error again.
    for (int round = 1; round <= 2; ++round)
    {
        e.tick();
        EXPECT_TRUE(e.impl->is_paused());
        std::vector<alert*> alerts;
        e.impl->alerts().get_all(alerts);
        ASSERT_EQ(test::alerts_of<session_error_alert>(alerts).size(), 1u);
        EXPECT_EQ(std::string(test::alerts_of<session_error_alert>(alerts)[0]->error_message()), "plugin tick");
    }
    // The tick was re-armed before the plugins ran, so it goes on.
    EXPECT_EQ(e.counter(counters::on_tick_counter), ticks_before + 2);
}

TEST(session_impl, tick_rearms_by_interval_and_at_100ms_while_aborting)
{
    struct row
    {
        int interval;
        bool aborting;
        std::chrono::milliseconds delay;
    };
    // Intervals of 0 and -3 are raised to 1 ms, so the timer cannot spin without a delay. While
    // aborting, the configured 500 ms gives way to 100 ms.
    for (row r : {row{500, false, 500ms}, row{0, false, 1ms}, row{-3, false, 1ms}, row{500, true, 100ms}})
    {
        settings_pack pack = test::quiet_settings();
        pack.set_int(settings_pack::tick_interval, r.interval);
        engine e(pack);
        // A lingering connection keeps the aborting tick alive.
        auto held = e.connect();
        if (r.aborting) e.impl->abort();
        // Read before the tick arms the timer, so the measured delay cannot fall below the
        // interval. Time spent in the tick adds to it, hence the 50 ms of room: an interval of 500
        // passes from 500 up to just under 550 ms.
        time_point const before = clock_type::now();
        e.tick();
        auto const delay = e.impl->tick_timer().expiry() - before;
        EXPECT_GE(delay, r.delay) << r.interval;
        EXPECT_LT(delay, r.delay + 50ms) << r.interval;
    }
}

TEST(session_impl, tick_rearm_and_deferred_submission_allocate_nothing)
{
    engine e;
    // Right after the first tick: no per-second work, only the re-arm and the quotas.
    e.tick();
    {
        // Each block has its own counter, so the two operations are measured apart. This one
        // covers both the completion of the cancelled wait and the arming of the next.
        test::allocation_counter allocations;
        e.tick();
        EXPECT_EQ(allocations.count(), 0);
    }
    {
        test::allocation_counter allocations;
        e.impl->deferred_submit_jobs();
        EXPECT_EQ(allocations.count(), 0);
    }
    // The deferred call only posted the submission; the disk sees it when the loop runs.
    e.ios.poll();
    EXPECT_EQ(e.disk->submits, 1);
}

TEST(session_impl, per_second_work_needs_a_second_unless_the_interval_is_negative)
{
    engine e;
    // The first tick's per-second run set the countdowns; a tick right after it runs none.
    int const turnover = e.impl->peer_turnover_countdown();
    e.tick();
    EXPECT_EQ(e.impl->peer_turnover_countdown(), turnover);

    // From here each tick counts as a second whatever the clock says, so two ticks in a row take
    // exactly 2 off the countdown.
    e.set_int(settings_pack::tick_interval, -1);
    e.tick();
    e.tick();
    EXPECT_EQ(e.impl->peer_turnover_countdown(), turnover - 2);
}

TEST(session_impl, paused_session_skips_auto_scrape_countdown)
{
    settings_pack pack = test::quiet_settings();
    pack.set_int(settings_pack::tick_interval, -1);
    // Starts paused, so the first tick as well as the one below leaves the scrape countdown alone.
    // After resume() a single tick takes 1 off, which shows that the pause was what held it.
    engine e(pack, session_flags::paused);
    int const scrape = e.impl->auto_scrape_countdown();
    e.tick();
    EXPECT_EQ(e.impl->auto_scrape_countdown(), scrape);
    e.impl->resume();
    e.tick();
    EXPECT_EQ(e.impl->auto_scrape_countdown(), scrape - 1);
}

TEST(session_impl, handshake_timeout)
{
    settings_pack pack = test::quiet_settings();
    pack.set_int(settings_pack::tick_interval, -1);
    engine e(pack);
    // Gives one row a torrent to be attached to. It is not inserted into the session, because the
    // row needs no more than a connection whose torrent is set.
    auto const t = std::make_shared<aux::torrent>(*e.impl, false, test::magnet_params());
    // The connections keep ageing between this line and the tick, so the rows that must survive
    // need some distance to their limit. The rows place that limit between 9 and 11 seconds for
    // TCP and between 39 and 41 for I2P.
    auto const now = clock_type::now();
    struct row
    {
        std::chrono::seconds age;
        peer_class_type_filter::socket_type_t kind;
        bool attached;
        bool timed_out;
    };
    std::vector<row> const rows = {
        {11s, peer_class_type_filter::tcp_socket, false, true}, {9s, peer_class_type_filter::tcp_socket, false, false},
        {60s, peer_class_type_filter::tcp_socket, true, false}, {39s, peer_class_type_filter::i2p_socket, false, false},
        {41s, peer_class_type_filter::i2p_socket, false, true},
    };
    std::vector<std::shared_ptr<test::fake_connection>> conns;
    for (row const& r : rows)
    {
        auto c = e.connect();
        c->connected = now - r.age;
        c->kind = r.kind;
        // An attached connection is past the stage this timeout guards: the 60 second row is kept
        // although it is far older than the TCP row dropped at 11 seconds.
        if (r.attached) c->torrent = t;
        conns.push_back(c);
    }
    e.tick();
    for (std::size_t i = 0; i < rows.size(); ++i)
    {
        std::vector<error_code> const expected =
            rows[i].timed_out ? std::vector<error_code>{errors::make_error_code(errors::timed_out)}
                              : std::vector<error_code>{};
        EXPECT_EQ(conns[i]->disconnect_errors, expected) << i;
    }
}

// A torrent that reports made-up peer, candidate and limit numbers, so the turnover rules can be
// checked without real peers. disconnect_peers adds up what it was asked to drop and claims to
// have dropped all of it.
struct crowded_torrent final : aux::torrent
{
    crowded_torrent(aux::session_interface& ses, int peers_, int candidates_, int limit_)
        : aux::torrent(ses, false, test::magnet_params()), peers(peers_), candidates(candidates_), limit(limit_)
    {}
    int num_peers() const override { return peers; }
    int num_connect_candidates() const override { return candidates; }
    int max_connections() const override { return limit; }
    int disconnect_peers(int n, error_code const& ec) override
    {
        disconnected += n;
        EXPECT_EQ(ec, errors::make_error_code(errors::optimistic_disconnect));
        return n;
    }
    int peers, candidates, limit;
    int disconnected = 0;
};

TEST(session_impl, peer_turnover)
{
    struct torrent_row
    {
        // The last value is the number of peers the torrent must be asked to drop; the others are
        // what it reports about itself.
        int peers, candidates, limit, disconnected;
    };
    struct row
    {
        char const* name;
        int connections_limit;
        int connections;
        std::vector<torrent_row> torrents;
        // A percentage of the connection limit; rows that leave it out use 90.
        int cutoff = 90;
    };
    // In the second row 0 connections are far from the session's limit, so each torrent is judged
    // alone. 45 of 50 is exactly 90%, and 4% of 45 is 1.8, cut to 1; 89 of 100 falls just short;
    // 100 of 100 would give 4 but has 2 candidates. In the third row the session's limit of 5
    // turns the whole pass off, even for a full torrent.
    std::vector<row> const rows = {
        // 9 of 10 connections reach the 90% cutoff: the first torrent with the most peers gives 4%,
        // at most its candidates.
        {"session near its limit", 10, 9, {{50, 10, 100, 0}, {100, 1, 100, 1}, {100, 50, 100, 0}}},
        // Else each torrent at 90% of its own limit, when that limit is above 5.
        {"torrents near theirs",
         10,
         0,
         {{45, 10, 50, 1}, {5, 5, 5, 0}, {89, 50, 100, 0}, {100, 2, 100, 2}, {3, 0, 3, 0}}},
        {"off for tiny limits", 5, 5, {{100, 50, 100, 0}}},
        // 10000 * -300000 is beyond an int: wrapped, it made the session's share positive, and a
        // torrent whose own limit is 5 kept its peers.
        {"a negative cutoff takes from the fullest torrent", 10000, 0, {{50, 10, 5, 2}}, -300000},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        settings_pack pack = test::quiet_settings();
        pack.set_int(settings_pack::tick_interval, -1);
        pack.set_int(settings_pack::connections_limit, r.connections_limit);
        pack.set_int(settings_pack::peer_turnover_cutoff, r.cutoff);
        engine e(pack);
        std::vector<std::shared_ptr<test::fake_connection>> conns;
        // These make up the session's connection count. They are unrelated to the peer numbers the
        // torrents report.
        for (int i = 0; i < r.connections; ++i) conns.push_back(e.connect());
        std::vector<std::shared_ptr<crowded_torrent>> torrents;
        for (torrent_row const& t : r.torrents)
        {
            torrents.push_back(std::make_shared<crowded_torrent>(*e.impl, t.peers, t.candidates, t.limit));
            e.impl->insert_torrent(info_hash_t(), torrents.back());
        }
        // The countdown starts at 90 seconds; only the tick that ends it turns peers over.
        for (int i = 0; i < 200 && e.impl->peer_turnover_countdown() > 1; ++i) e.tick();
        // The loop stops with one second left, so nothing may have been dropped yet. The next tick
        // ends the countdown, does the turnover and sets the countdown to 300.
        for (auto const& t : torrents) EXPECT_EQ(t->disconnected, 0);
        e.tick();
        EXPECT_EQ(e.impl->peer_turnover_countdown(), 300);
        for (std::size_t i = 0; i < torrents.size(); ++i)
            EXPECT_EQ(torrents[i]->disconnected, r.torrents[i].disconnected) << i;
    }
}

TEST(session_impl, mixed_mode_limits_the_tcp_class)
{
    settings_pack pack = test::quiet_settings();
    pack.set_int(settings_pack::tick_interval, -1);
    engine e(pack);
    // Builds a connection that counts as uploading: it has something queued and its upload side is
    // waiting on the network.
    auto uploader = [&](peer_class_type_filter::socket_type_t kind) {
        auto c = e.connect();
        c->kind = kind;
        c->upload_queue = 1;
        c->upload_state = peer_connection_flags::bw_network;
        return c;
    };
    // Channel 0 is the upload direction, and a throttle of 0 means no limit.
    auto const tcp_limit = [&] { return e.impl->peer_classes().at(e.impl->tcp_peer_class())->channel[0].throttle(); };
    std::vector<std::shared_ptr<test::fake_connection>> conns;
    // Four TCP uploaders, so that the uTP one added next makes five. The formulas test below
    // expects no limit at all for three TCP and one uTP.
    for (int i = 0; i < 4; ++i) conns.push_back(uploader(peer_class_type_filter::tcp_socket));
    e.tick();
    EXPECT_EQ(tcp_limit(), 0) << "no uTP uploader";

    conns.push_back(uploader(peer_class_type_filter::utp_socket));
    e.tick();
    EXPECT_EQ(tcp_limit(), 5000) << "no rate yet: the floor";

    conns.back()->handshaking = true;
    e.tick();
    EXPECT_EQ(tcp_limit(), 0) << "a connection in its handshake does not count";

    // Both changes are made before the next tick. The uTP connection counts again, so the 0 that
    // follows comes from the algorithm and not from a lack of uTP uploaders.
    e.set_int(settings_pack::mixed_mode_algorithm, settings_pack::prefer_tcp);
    conns.back()->handshaking = false;
    e.tick();
    EXPECT_EQ(tcp_limit(), 0);
}

TEST(session_impl, ip_overhead_filling_the_global_limit_warns)
{
    settings_pack pack = test::quiet_settings();
    pack.set_int(settings_pack::tick_interval, -1);
    engine e(pack);
    // get_info returns a full record and set_info writes one back, so the current values are read
    // first and just the two limits are changed.
    peer_class_info info = e.impl->peer_classes().at(e.impl->global_peer_class())->get_info();
    info.upload_limit = 1000;
    info.download_limit = 80;
    e.impl->peer_classes().at(e.impl->global_peer_class())->set_info(info);
    auto warnings = [&] {
        std::vector<alert*> alerts;
        e.impl->alerts().get_all(alerts);
        std::vector<int> out;
        for (alert* a : alerts)
            if (auto const* p = dynamic_cast<performance_alert const*>(a)) out.push_back(p->warning_code);
        return out;
    };
    // Discards what start-up queued, so the checks below see the warnings of their own tick.
    warnings();
    // Two packets of overhead both ways: 80 bytes reach the download limit, not the upload one.
    e.impl->trancieve_ip_packet(1461, false);
    e.tick();
    EXPECT_EQ(warnings(), std::vector<int>{performance_alert::download_limit_too_low});
    // The counters started a new second.
    e.tick();
    EXPECT_TRUE(warnings().empty());

    e.impl->trancieve_ip_packet(1461, false);
    // The same 80 bytes as before, but overhead is no longer held against the limits, so no
    // warning may follow.
    e.set_bool(settings_pack::rate_limit_ip_overhead, false);
    e.tick();
    EXPECT_TRUE(warnings().empty());
}

TEST(session_impl, formulas)
{
    struct mixed
    {
        std::int64_t rate;
        int tcp, utp, floor, expected;
    };
    // The expected values agree with rate * 4 * max(tcp, 1) / (tcp + utp): 10000 * 4 * 4 / 5 is
    // 32000 and 10000 * 4 * 1 / 5 is 8000. The floor applies below that, and 2147483646 caps it so
    // the result fits an int. Without uTP peers, or with four peers in all, the result is 0,
    // meaning no limit.
    for (mixed m : {mixed{10000, 4, 1, 5000, 32000}, mixed{10000, 4, 0, 5000, 0}, mixed{10000, 3, 1, 5000, 0},
                    mixed{0, 4, 1, 5000, 5000}, mixed{0, 4, 1, 30000, 30000}, mixed{10000, 0, 5, 5000, 8000},
                    mixed{std::int64_t(1) << 40, 4, 1, 5000, 2147483646}})
        EXPECT_EQ(aux::mixed_mode_limit(m.rate, m.tcp, m.utp, m.floor), m.expected) << m.rate << " " << m.tcp;

    struct scrape
    {
        int n, expected;
    };
    // The interval is shared among the torrents but kept at the minimum or above: 1800 / 3 is 600,
    // while 1800 / 10 is 180 and becomes 300. No torrents at all count as one, which avoids a
    // division by zero.
    for (scrape s : {scrape{3, 600}, scrape{10, 300}, scrape{0, 1800}, scrape{1, 1800}, scrape{2, 900}})
        EXPECT_EQ(aux::auto_scrape_delay(1800, 300, s.n), s.expected) << s.n;

    struct turnover
    {
        int peers, percent, candidates, expected;
    };
    // Twice the largest percentage wrapped to a count of 1.
    for (turnover t : {turnover{100, 4, 50, 4}, turnover{10, 4, 50, 1}, turnover{100, 4, 2, 2}, turnover{100, 4, 0, 0},
                       turnover{2, std::numeric_limits<int>::max(), 50, 50}})
        EXPECT_EQ(aux::turnover_count(t.peers, t.percent, t.candidates), t.expected) << t.peers;
}

// Reset to the most negative interval, a countdown stays there and its work runs every second:
// wrapped to the largest, the work would not run again for 68 years.
TEST(session_impl, countdowns_reset_to_the_most_negative_interval_do_not_wrap)
{
    settings_pack pack = test::quiet_settings();
    pack.set_int(settings_pack::tick_interval, -1);
    // The minimum scrape interval has to be lowered too. The delay is the larger of the two, so an
    // ordinary minimum would win and the scrape countdown would not reach the extreme value.
    for (int const name : {settings_pack::auto_manage_interval, settings_pack::unchoke_interval,
                           settings_pack::optimistic_unchoke_interval, settings_pack::peer_turnover_interval,
                           settings_pack::auto_scrape_interval, settings_pack::auto_scrape_min_interval})
        pack.set_int(name, std::numeric_limits<int>::min());
    engine e(pack);
    // The unchoke pass runs only with a connection.
    auto const held = e.connect();
    // Turnover and the automatic scrape start 90 and 180 seconds away.
    for (int i = 0; i < 200; ++i) e.tick();
    auto const countdowns =
        std::array{e.impl->auto_manage_countdown(), e.impl->unchoke_countdown(), e.impl->optimistic_unchoke_countdown(),
                   e.impl->peer_turnover_countdown(), e.impl->auto_scrape_countdown()};
    // All five must have been reset at least once: 200 ticks of one second each go past the
    // longest start value of 180. Taking one more off this value is what would wrap.
    for (int const countdown : countdowns) EXPECT_EQ(countdown, std::numeric_limits<int>::min());
}

TEST(session_impl, ip_overhead)
{
    struct row
    {
        int bytes;
        bool ipv6;
        int overhead;
    };
    // Each packet costs 40 bytes of headers on IPv4 and 60 on IPv6, and a 1500 byte packet leaves
    // 1460 or 1440 for data. 1460 bytes fit one packet and 1461 need two, so 80. A transfer of 0
    // bytes still costs one packet.
    for (row r : {row{0, false, 40}, row{1460, false, 40}, row{1461, false, 80}, row{0, true, 60}, row{1440, true, 60},
                  row{1441, true, 120}})
    {
        // The counters add up over the life of a session, so each row starts with a new one.
        engine e;
        e.impl->trancieve_ip_packet(r.bytes, r.ipv6);
        EXPECT_EQ(e.counter(counters::sent_ip_overhead_bytes), r.overhead) << r.bytes;
        EXPECT_EQ(e.counter(counters::recv_ip_overhead_bytes), r.overhead) << r.bytes;
        EXPECT_EQ(e.impl->stat(session_impl::upload_ip_protocol).m_total, r.overhead);
        EXPECT_EQ(e.impl->stat(session_impl::download_ip_protocol).m_total, r.overhead);
    }

    engine e;
    e.impl->sent_syn(true);
    EXPECT_EQ(e.counter(counters::sent_ip_overhead_bytes), 60);
    EXPECT_EQ(e.counter(counters::recv_ip_overhead_bytes), 0);
    // The answer to a SYN costs a packet each way: 40 more sent, on top of the 60 of the IPv6 SYN,
    // and 40 received.
    e.impl->received_synack(false);
    EXPECT_EQ(e.counter(counters::sent_ip_overhead_bytes), 100);
    EXPECT_EQ(e.counter(counters::recv_ip_overhead_bytes), 40);
}

TEST(session_impl, traffic_and_rates)
{
    settings_pack pack = test::quiet_settings();
    pack.set_int(settings_pack::tick_interval, -1);
    engine e(pack);
    // Payload comes first and protocol bytes second. The total counter takes both, 1000 + 200,
    // while the payload counter takes the first alone.
    e.impl->sent_bytes(1000, 200);
    e.impl->received_bytes(3000, 400);
    EXPECT_EQ(e.counter(counters::sent_bytes), 1200);
    EXPECT_EQ(e.counter(counters::sent_payload_bytes), 1000);
    EXPECT_EQ(e.counter(counters::recv_bytes), 3400);
    EXPECT_EQ(e.counter(counters::recv_payload_bytes), 3000);
    EXPECT_EQ(e.impl->stat(session_impl::upload_payload).m_counter, 1000);

    aux::stat_channel c;
    c.add(5000);
    c.second_tick(1000);
    // A rate moves a fifth of the way to each new sample: 5000 bytes in 1000 ms are 5000 a second,
    // and a fifth of that, starting from 0, is 1000. The tick also clears m_counter for the next
    // period.
    EXPECT_EQ(c.m_rate, 1000);
    EXPECT_EQ(c.m_counter, 0);
    c.add(5000);
    c.second_tick(500);
    // 5000 bytes in 500 ms are 10000 a second. A fifth of that is 2000, and four fifths of the old
    // rate of 1000 are 800. m_total is not cleared by a tick, so it holds both additions.
    EXPECT_EQ(c.m_rate, 2000 + 800);
    EXPECT_EQ(c.m_total, 10000);
}

TEST(session_impl, buffer_histograms)
{
    struct row
    {
        int size;
        int bucket;
    };
    // The bucket is the position of the highest set bit less 3, held between 0 and 17. 16 is 2 to
    // the 4th and lands in 1; 7 would be below 0 and lands in 0; everything from 2 to the 20th
    // upwards shares 17.
    for (row r : {row{7, 0}, row{8, 0}, row{15, 0}, row{16, 1}, row{1 << 19, 16}, row{(1 << 20) - 1, 16},
                  row{1 << 20, 17}, row{1 << 30, 17}})
    {
        engine e;
        e.impl->received_buffer(r.size);
        e.impl->sent_buffer(r.size);
        EXPECT_EQ(e.counter(counters::socket_recv_size3 + r.bucket), 1) << r.size;
        EXPECT_EQ(e.counter(counters::socket_send_size3 + r.bucket), 1) << r.size;
    }
}

TEST(session_impl, pending_dht_nodes_stay_at_200)
{
    engine e;
    for (int i = 0; i < 500; ++i)
        e.impl->add_dht_node(boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), std::uint16_t(1000 + i)));
    auto const& nodes = e.impl->pending_dht_nodes();
    ASSERT_EQ(nodes.size(), 200u);
    EXPECT_EQ(nodes.front().address(), make_address("127.0.0.1"));
    // Nodes with port 1200 and up were added when 200 were already waiting, so finding one shows
    // that a full list still takes in new nodes in place of old ones.
    EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](auto const& n) { return n.port() >= 1200; }));
}

TEST(session_impl, deferred_disk_submission_is_coalesced)
{
    engine e;
    e.impl->deferred_submit_jobs();
    // A submission is already waiting, so the repeated calls post nothing more.
    e.impl->deferred_submit_jobs();
    e.impl->deferred_submit_jobs();
    EXPECT_EQ(e.disk->submits, 0);
    e.ios.poll();
    EXPECT_EQ(e.disk->submits, 1);
    // Once the posted submission has run, the next call must post again. If the pending mark were
    // not cleared, jobs added later would not be submitted.
    e.impl->deferred_submit_jobs();
    e.ios.poll();
    EXPECT_EQ(e.disk->submits, 2);
}

TEST(session_impl, peer_classes_by_address_and_socket)
{
    engine e;
    peer_class_t const global = e.impl->global_peer_class();
    peer_class_t const tcp = e.impl->tcp_peer_class();
    peer_class_t const local = e.impl->local_peer_class();
    // Starts from an empty set for each address, so the result holds exactly what this one lookup
    // added. The comparisons below check the order of the classes too.
    auto classes = [&](char const* addr, peer_class_type_filter::socket_type_t st) {
        aux::peer_class_set set;
        e.impl->set_peer_classes(&set, make_address(addr), st);
        std::vector<peer_class_t> out;
        for (int i = 0; i < set.num_classes(); ++i) out.push_back(set.class_at(i));
        return out;
    };
    using ids = std::vector<peer_class_t>;
    // A local address gets the local class in place of the global one, so the global limits do not
    // apply to it, while the TCP class depends on the socket type alone.
    EXPECT_EQ(classes("192.168.1.5", peer_class_type_filter::tcp_socket), (ids{tcp, local}));
    EXPECT_EQ(classes("8.8.8.8", peer_class_type_filter::tcp_socket), (ids{global, tcp}));
    EXPECT_EQ(classes("8.8.8.8", peer_class_type_filter::ssl_tcp_socket), (ids{global, tcp}));
    EXPECT_EQ(classes("8.8.8.8", peer_class_type_filter::i2p_socket), (ids{global, tcp}));
    EXPECT_EQ(classes("8.8.8.8", peer_class_type_filter::utp_socket), (ids{global}));
    // rate_limit_utp (on by default) allows the global class to uTP connections; it adds none.
    EXPECT_EQ(classes("127.0.0.1", peer_class_type_filter::ssl_utp_socket), (ids{local}));
    // The whole link-local block is local, up to febf:ffff:...; fec0:: is not.
    EXPECT_EQ(classes("fe80::1", peer_class_type_filter::utp_socket), (ids{local}));
    EXPECT_EQ(classes("febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff", peer_class_type_filter::utp_socket), (ids{local}));
    EXPECT_EQ(classes("fec0::1", peer_class_type_filter::utp_socket), (ids{global}));
    EXPECT_EQ(classes("::1", peer_class_type_filter::utp_socket), (ids{local}));

    // Without the special treatment of local networks, a private address falls under the global
    // class like any other.
    e.impl->init_peer_class_filter(false);
    EXPECT_EQ(classes("10.1.2.3", peer_class_type_filter::utp_socket), (ids{global}));
}

TEST(session_impl, peer_class_sets_and_channels)
{
    engine e;
    aux::peer_class_pool& pool = e.impl->peer_classes();
    peer_class_t const a = pool.new_peer_class("a");
    peer_class_t const b = pool.new_peer_class("b");
    peer_class_info info = pool.at(a)->get_info();
    info.upload_limit = 100;
    info.download_limit = 300;
    pool.at(a)->set_info(info);
    // Still the record written to the first class, so both classes share the download limit of 300
    // and differ in upload: 100 and 200.
    info.upload_limit = 200;
    pool.at(b)->set_info(info);

    aux::peer_class_set set;
    set.add_class(pool, a);
    // A class already in the set is not added twice. It takes no second reference either, which
    // the two decref calls below depend on.
    set.add_class(pool, a);
    set.add_class(pool, b);
    EXPECT_EQ(set.num_classes(), 2);

    aux::bandwidth_channel* channels[2] = {};
    // Two channels have a limit, but the array is said to have room for one, so one is written and
    // 1 is returned.
    EXPECT_EQ(e.impl->copy_pertinent_channels(set, 0, channels, 1), 1);
    EXPECT_EQ(channels[0], &pool.at(a)->channel[0]);
    EXPECT_EQ(e.impl->copy_pertinent_channels(aux::peer_class_set(), 0, channels, 2), 0);

    // The amounts are download first, then upload, and the result is a bit mask with 1 for upload
    // and 2 for download. 150 is above the first class's 100 though below the second's 200, so one
    // exceeded class is enough. 301 is just above the shared 300.
    EXPECT_EQ(e.impl->use_quota_overhead(set, 0, 150), 1);
    EXPECT_EQ(e.impl->use_quota_overhead(set, 301, 0), 2);
    EXPECT_EQ(e.impl->use_quota_overhead(set, 10, 10), 0);
    EXPECT_FALSE(e.impl->ignore_unchoke_slots_set(set));
    set.add_class(pool, e.impl->local_peer_class());
    EXPECT_TRUE(e.impl->ignore_unchoke_slots_set(set));

    // A deleted class's id comes back, and sets skip the class while it is gone.
    pool.decref(b);
    // The class has two references, one from its creation and one from the set, so the second call
    // is the one that removes it. The set still lists the id, and a lookup of it yields null until
    // the id is used again.
    pool.decref(b);
    EXPECT_EQ(pool.at(b), nullptr);
    // Of the three ids in the set, one has no class any more and the local class has no limit,
    // which leaves a single channel.
    EXPECT_EQ(e.impl->copy_pertinent_channels(set, 0, channels, 2), 1);
    EXPECT_EQ(pool.new_peer_class("c"), b);
}

TEST(session_impl, every_tick_refills_the_limited_classes)
{
    engine e;
    // Gives the global class an upload limit. A class without one has no channel to copy, and the
    // request below would have nothing to wait for.
    e.set_int(settings_pack::upload_rate_limit, 1000000);
    aux::peer_class_set set;
    set.add_class(e.impl->peer_classes(), e.impl->global_peer_class());
    aux::bandwidth_channel* channels[1] = {};
    ASSERT_EQ(e.impl->copy_pertinent_channels(set, 0, channels, 1), 1);

    std::vector<test::bandwidth_grant> grants;
    // The socket records its grants in the vector above, which is declared first and so outlives
    // it.
    auto peer = std::make_shared<test::fake_bandwidth_socket>("peer", grants);
    aux::bandwidth_manager& upload = *e.impl->get_bandwidth_manager(0);
    // The class starts without quota, so the request waits for a tick.
    EXPECT_EQ(upload.request_bandwidth(peer, 100, 1, channels, 1), 0);
    EXPECT_EQ(upload.queue_size(), 1);
    // Quota comes with the time that has passed, so each round waits a little before its tick. At
    // 1000000 bytes a second one millisecond is worth about 1000 bytes, well over the 100 asked
    // for; 200 rounds bound the wait if nothing is ever granted.
    for (int i = 0; i < 200 && grants.empty(); ++i)
    {
        std::this_thread::sleep_for(1ms);
        e.tick();
    }
    EXPECT_EQ(grants, (std::vector<test::bandwidth_grant>{{"peer", 0, 100}}));
    EXPECT_EQ(upload.queue_size(), 0);
    // Gives back the reference that add_class took on the global class.
    set.remove_class(e.impl->peer_classes(), e.impl->global_peer_class());
}

TEST(session_impl, peer_ids_start_with_the_fingerprint)
{
    settings_pack pack = test::quiet_settings();
    pack.set_str(settings_pack::peer_fingerprint, "-QL0001-");
    engine e(pack);
    std::string const allowed = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_.!~*()";
    sha1_hash const id = aux::generate_peer_id(e.impl->settings());
    std::string const text(id.data(), id.size());
    EXPECT_EQ(text.substr(0, 8), "-QL0001-");
    // The search starts behind the 8 fingerprint characters, so it checks the 12 generated ones
    // that fill the id up to 20.
    EXPECT_EQ(text.find_first_not_of(allowed, 8), std::string::npos);

    e.set_int(settings_pack::tick_interval, 1);
    aux::session_settings long_print(test::quiet_settings());
    // 30 characters are more than an id can hold. They are cut to 20, which leaves no room for
    // generated ones.
    long_print.set_str(settings_pack::peer_fingerprint, std::string(30, 'x'));
    sha1_hash const cut = aux::generate_peer_id(long_print);
    EXPECT_EQ(std::string(cut.data(), cut.size()), std::string(20, 'x'));
}

TEST(session_impl, pause_logs_once)
{
    engine e;
    e.logs();
    e.impl->pause();
    e.impl->pause();
    EXPECT_EQ(test::times_logged(e.logs(), " *** session paused ***"), 1);
    e.impl->resume();
    EXPECT_FALSE(e.impl->is_paused());
}

struct dht_answering_plugin : plugin
{
    feature_flags_t implemented_features() override { return feature_dht_request; }
    bool on_dht_request(std::string_view query, boost::asio::ip::udp::endpoint const&, bdecode_node const&,
                        entry& response) override
    {
        // Declines any other query before touching the response, so the engine can report it as
        // unanswered.
        if (query != "ping_me") return false;
        response["answered"] = 1;
        return true;
    }
};

TEST(session_impl, dht_portmap_and_lsd_callbacks_log_by_their_categories)
{
    settings_pack pack = test::quiet_settings();
    // DHT and error alerts alone are let through. The log categories stay off, so the should_log
    // calls must say no.
    pack.set_int(settings_pack::alert_mask,
                 static_cast<int>(static_cast<std::uint32_t>(alert_category::dht | alert_category::error)));
    engine e(pack);
    dht::dht_observer& observer = *e.impl;
    aux::portmap_callback& portmap = *e.impl;
    aux::lsd_callback& lsd = *e.impl;
    EXPECT_FALSE(observer.should_log(dht::dht_logger::node));
    EXPECT_FALSE(portmap.should_log_portmap());
    EXPECT_FALSE(lsd.should_log_lsd());
    observer.log(dht::dht_logger::node, "quiet %d", 1);
    portmap.log_portmap(portmap_transport::upnp, "quiet", aux::listen_socket_handle());
    lsd.log_lsd("quiet");
    // Not a log line but an alert of the DHT category, so it is the one thing that passes the
    // mask. The three quiet lines above it leave no trace.
    observer.get_peers(sha1_hash());
    std::vector<alert*> alerts;
    e.impl->alerts().get_all(alerts);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->type(), static_cast<int>(alert_number::dht_get_peers));

    e.impl->alerts().set_alert_mask(alert_category::all);
    observer.log(dht::dht_logger::routing_table, "bucket %d", 7);
    char const packet[] = "d1:y1:qe";
    observer.log_packet(dht::dht_logger::incoming_message, packet,
                        boost::asio::ip::udp::endpoint(make_address("127.0.0.1"), 6881));
    portmap.log_portmap(portmap_transport::natpmp, "mapping", aux::listen_socket_handle());
    lsd.log_lsd("lsd line");
    // Replaces the contents of the vector, so the four alerts are the ones posted since the mask
    // was widened, in the order of the calls.
    e.impl->alerts().get_all(alerts);
    ASSERT_EQ(alerts.size(), 4u);
    auto const* dht_line = dynamic_cast<dht_log_alert const*>(alerts[0]);
    ASSERT_NE(dht_line, nullptr);
    EXPECT_STREQ(dht_line->log_message(), "bucket 7");
    EXPECT_EQ(dht_line->module, dht_log_alert::routing_table);
    EXPECT_NE(dynamic_cast<dht_pkt_alert const*>(alerts[1]), nullptr);
    auto const* portmap_line = dynamic_cast<portmap_log_alert const*>(alerts[2]);
    ASSERT_NE(portmap_line, nullptr);
    EXPECT_STREQ(portmap_line->log_message(), "mapping");
    // A default handle refers to no listen socket, and the alert then carries an empty address.
    EXPECT_EQ(portmap_line->local_address, boost::asio::ip::address());
    // LSD lines are ordinary session log lines, whereas the DHT and port mapping ones have alert
    // types of their own and are not picked up here.
    EXPECT_EQ(test::log_lines(alerts), std::vector<std::string>{"lsd line"});
}

TEST(session_impl, dht_requests_go_to_the_plugins_that_asked)
{
    engine e;
    entry response;
    bdecode_node const message;
    boost::asio::ip::udp::endpoint const from(make_address("127.0.0.1"), 6881);
    dht::dht_observer& observer = *e.impl;
    // No plugin is registered yet, so the query goes unanswered. Below, the same query succeeds
    // once the plugin is added, and a query the plugin declines still returns false.
    EXPECT_FALSE(observer.on_dht_request("ping_me", from, message, response));
    e.impl->add_ses_extension(std::make_shared<dht_answering_plugin>());
    EXPECT_FALSE(observer.on_dht_request("other", from, message, response));
    EXPECT_TRUE(observer.on_dht_request("ping_me", from, message, response));
    EXPECT_EQ(response["answered"].integer(), 1);

    EXPECT_EQ(observer.ip_filter(), nullptr);
    e.impl->set_ip_filter(std::make_shared<ip_filter>());
    // The observer hands out a plain pointer to the very filter the session holds, not to a copy.
    EXPECT_EQ(observer.ip_filter(), e.impl->session_ip_filter().get());
}

TEST(session_impl, engine_queries_on_the_empty_state)
{
    engine e;
    EXPECT_EQ(e.impl->get_bandwidth_manager(1)->channel(), 1);
    EXPECT_EQ(e.impl->get_bandwidth_manager(0)->channel(), 0);
    // A channel number that does not exist falls back to the upload manager.
    EXPECT_EQ(e.impl->get_bandwidth_manager(7)->channel(), 0);
    EXPECT_FALSE(e.impl->has_dht());
    EXPECT_EQ(e.impl->dht(), nullptr);
    EXPECT_EQ(e.impl->num_torrents(), 0);
    EXPECT_TRUE(e.impl->find_torrent(info_hash_t()).expired());
    EXPECT_EQ(e.impl->external_udp_port(make_address("10.9.9.9")), -1);
    EXPECT_TRUE(e.impl->preemptive_unchoke() == (e.counter(counters::num_unchoke_slots) > 0));

    // The download-queue scratch keeps its capacity from one report to the next.
    e.impl->block_info_storage().resize(64);
    // Clearing a vector leaves its capacity alone, so the check shows that both calls reach the
    // same storage and not a new one each time.
    e.impl->block_info_storage().clear();
    EXPECT_GE(e.impl->block_info_storage().capacity(), 64u);

    // The closer holds one reference; the lingering list keeps what anything else still holds.
    for (int others : {0, 1, 2})
    {
        auto c = e.connect();
        // Holds exactly as many extra references as the row says; c itself plays the part of the
        // closer.
        std::vector<std::shared_ptr<test::fake_connection>> const held(std::size_t(others), c);
        EXPECT_TRUE(e.impl->has_connection(c.get()));
        // No tick runs in this loop, so a connection from an earlier round may still be listed.
        // The check therefore looks at the growth: 0 for no other owner, and 1 whether there are
        // one or two.
        std::size_t const lingering = e.impl->num_lingering_connections();
        e.impl->close_connection(c.get());
        EXPECT_FALSE(e.impl->has_connection(c.get()));
        EXPECT_EQ(e.impl->num_lingering_connections(), lingering + (others > 0 ? 1 : 0)) << others;
    }

    e.impl->ban_ip(make_address("10.0.0.7"));
    EXPECT_EQ(e.impl->session_ip_filter()->access(make_address("10.0.0.7")), ip_filter::blocked);
    // The ban covers a single address; its neighbour keeps access flags of 0.
    EXPECT_EQ(e.impl->session_ip_filter()->access(make_address("10.0.0.8")), 0u);
}

} // namespace
} // namespace quillon
