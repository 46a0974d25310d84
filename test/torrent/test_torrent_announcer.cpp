// The announcer alone, with a stand-in for its torrent and a session that keeps the requests it is
// handed: the gates and events of an announce, the tier rules, and what replies and failures change.
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>
#include <chrono>

#include "quillon/alert_types.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent_announcer.hpp"
#include "quillon/aux/tracker_request.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/settings_pack.hpp"
#include "support/session_loop.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using aux::torrent_announcer;
using aux::tracker_request;

// A session that keeps the tracker requests instead of sending them.
class recording_session final : public aux::session_impl
{
public:
    using session_impl::session_impl;

    // The callback is dropped, so no reply comes by itself: a test plays the tracker by handing a
    // kept request to the announcer's tracker_response or tracker_request_error.
    void queue_tracker_request(tracker_request&& req, std::weak_ptr<aux::request_callback>) override
    {
        requests.push_back(std::move(req));
    }

    std::vector<tracker_request> requests;
};

// The torrent as its announcer sees it; every answer is a field a test sets.
class fake_host final : public aux::torrent_announcer_host
{
public:
    explicit fake_host(aux::session_interface& s) : ses(s), announcer(s, *this, "") {}

    info_hash_t const& announced_info_hashes() const noexcept override { return hashes; }
    sha1_hash const& peer_id() const noexcept override { return pid; }
    aux::session_settings const& settings() const override { return ses.settings(); }
    bool should_log() const override { return true; }
    // The method is const, hence the mutable log. A line is cut at 1023 characters, and logged()
    // compares whole lines, so a longer message could not be matched in full.
    void debug_log(char const* fmt, ...) const noexcept override
    {
        char line[1024];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(line, sizeof(line), fmt, args);
        va_end(args);
        log.emplace_back(line);
    }
    aux::alert_manager& alerts() const override { return ses.alerts(); }
    torrent_alert_origin alert_origin() const override { return {}; }
    bool is_aborted() const noexcept override { return aborted; }
    bool is_torrent_paused() const noexcept override { return paused; }
    // True for either kind of pause, whereas is_torrent_paused answers for the torrent's own:
    // setting paused turns both on, session_paused just this one.
    bool is_paused() const noexcept override { return paused || session_paused; }
    torrent_status::state_t state() const noexcept override { return torrent_status::downloading; }
    bool is_seed() const override { return seed; }
    bool is_finished() const override { return finished; }
    bool is_i2p() const noexcept override { return false; }
    bool is_ssl_torrent() const noexcept override { return false; }
    storage_index_t storage() const noexcept override { return storage_index_t{0}; }
    // Gives a blank request, or throws while throwing is set, before anything reaches the
    // session's list. The url and event that sent() reads are filled in by the announcer
    // afterwards.
    tracker_request new_tracker_request() const override
    {
        if (throwing) throw std::runtime_error("no request");
        return {};
    }
    void add_announce_counts(tracker_request& req) const override { req.left = 16384; }
    std::shared_ptr<boost::asio::ssl::context> announce_tls_context() const override { return tls; }
    std::weak_ptr<aux::request_callback> tracker_callback() override { return {}; }
    // Resetting alive makes this pointer expire, which plays the end of the torrent while the host
    // object itself stays valid for the test to inspect.
    std::weak_ptr<void const> lifetime() const override { return alive; }
    void handle_exception() override { ++handled_exceptions; }
    void add_tracker_peers(tracker_request const&, aux::tracker_response const&, protocol_version) override
    {
        ++peer_replies;
    }
    void connect_boost_candidates() override {}
    void state_updated() override {}
    void scrape_counts_changed() override { ++scrape_changes; }
    void trackers_changed() override { ++tracker_changes; }

    aux::session_interface& ses;
    // A v1 hash alone; the tests with a single tracker count on one request per round.
    info_hash_t hashes{sha1_hash(std::string(20, '\x42').data())};
    sha1_hash pid;
    bool aborted = false;
    bool paused = false;
    bool session_paused = false;
    bool seed = false;
    bool finished = false;
    bool throwing = false;
    mutable std::vector<std::string> log;
    std::shared_ptr<boost::asio::ssl::context> tls;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    int handled_exceptions = 0;
    int peer_replies = 0;
    int scrape_changes = 0;
    int tracker_changes = 0;
    // Declared last because its constructor is handed *this: by then the fields behind the
    // overrides are initialised, and on destruction it goes before them.
    torrent_announcer announcer;
};

// Ends in a dot so that the one letter make() appends is the url's last character, which sent()
// takes as the tracker's name.
std::string const base = "http://127.0.0.1:1/announce.";

// One session serves a whole test while make() replaces the host, so settings and kept requests
// carry over from one table row to the next unless the test sets or clears them.
class announcer_test : public ::testing::Test
{
protected:
    // A host whose trackers are a, b and c in the given tiers; announcing, with nothing sent yet.
    fake_host& make(std::vector<int> const& tiers = {0, 1, 2})
    {
        // Destroys the host of an earlier call; references to that one must not be used
        // afterwards.
        host = std::make_unique<fake_host>(*loop.impl);
        host->announcer.set_announce_to_trackers(true);
        for (std::size_t i = 0; i < tiers.size(); ++i)
        {
            // The position gives the letter and the value the tier: {0, 0, 1} puts a and b in tier
            // 0 and c in tier 1.
            announce_entry e(base + char('a' + i));
            e.tier = std::uint8_t(tiers[i]);
            host->announcer.trackers().add_tracker(e);
        }
        return *host;
    }

    // Starts announcing and sends the first round, as a started torrent does.
    void start(fake_host& h)
    {
        h.announcer.begin_announcing();
        h.announcer.announce_with_tracker();
    }

    void apply(settings_pack const& p)
    {
        loop.impl->apply_settings_pack(std::make_shared<settings_pack>(p));
        // poll runs the handlers that are ready and returns without waiting for timers.
        loop.ios.poll();
    }

    // The requests sent since the last call, as tracker letter and event.
    std::vector<std::pair<char, event_t>> sent()
    {
        // Reading the requests also empties the list, so a test that wants to answer one must copy
        // it before calling this.
        std::vector<std::pair<char, event_t>> out;
        for (tracker_request const& r : loop.impl->requests) out.emplace_back(r.url.back(), r.event);
        loop.impl->requests.clear();
        return out;
    }

    bool logged(std::string const& line) const { return std::ranges::find(host->log, line) != host->log.end(); }

    // Declared before host and so destroyed after it, because the host and its announcer hold
    // references to the session in here.
    test::basic_session_loop<recording_session> loop;
    std::unique_ptr<fake_host> host;
};

using sent_t = std::vector<std::pair<char, event_t>>;

// Which announces the torrent's state lets out, with which event, and the line that says why not.
TEST_F(announcer_test, the_gates_and_events_of_an_announce)
{
    struct row
    {
        char const* name;
        // Applied after the first round has gone out, so it bears on the second announce alone.
        std::function<void(fake_host&)> state;
        event_t event;
        // Whether the slot already sent "started".
        bool started;
        sent_t sent;
        // Null where no log line is looked for.
        char const* line;
    };
    // An event of none leaves the choice to the announcer: started until the slot has sent it,
    // later completed for a seed, paused when merely finished, stopped when aborted, otherwise
    // none. An explicit stopped passes the pause gate, but sends nothing for a slot that never
    // sent started.
    std::vector<row> const rows = {
        {"first announce", [](fake_host&) {}, event_t::none, false, {{'a', event_t::started}}, nullptr},
        {"later announce", [](fake_host&) {}, event_t::none, true, {{'a', event_t::none}}, nullptr},
        {"finished, not a seed",
         [](fake_host& h) { h.finished = true; },
         event_t::none,
         true,
         {{'a', event_t::paused}},
         nullptr},
        {"a seed that never completed",
         [](fake_host& h) { h.seed = h.finished = true; },
         event_t::none,
         true,
         {{'a', event_t::completed}},
         nullptr},
        {"not allowed to announce",
         [](fake_host& h) { h.announcer.set_announce_to_trackers(false); },
         event_t::none,
         true,
         {},
         "*** announce: event != stopped && !m_announce_to_trackers"},
        {"paused",
         [](fake_host& h) { h.paused = true; },
         event_t::none,
         true,
         {},
         "*** announce: event != stopped && m_paused"},
        {"paused, stopping",
         [](fake_host& h) { h.paused = true; },
         event_t::stopped,
         true,
         {{'a', event_t::stopped}},
         nullptr},
        {"stopping a slot that never started", [](fake_host&) {}, event_t::stopped, false, {}, nullptr},
        {"aborted", [](fake_host& h) { h.aborted = true; }, event_t::none, true, {{'a', event_t::stopped}}, nullptr},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        fake_host& h = make({0});
        start(h);
        ASSERT_EQ(sent().size(), 1u);
        // As if the tracker had answered that announce, or not yet heard of us.
        for (auto& ep : h.announcer.trackers().first()->endpoints)
            for (auto& slot : ep.info_hashes)
            {
                slot.start_sent = r.started;
                slot.updating = false;
            }
        r.state(h);
        // Drops the lines of the first round, so that a match below can come from the second
        // announce alone.
        h.log.clear();
        h.announcer.announce_with_tracker(r.event);
        EXPECT_EQ(sent(), r.sent);
        if (r.line != nullptr)
        {
            EXPECT_TRUE(logged(r.line)) << r.line;
        }
    }
}

TEST_F(announcer_test, no_trackers_and_no_stop_timeout_send_nothing)
{
    // The braces pass an empty list rather than the default tiers, so the host has no tracker at
    // all.
    fake_host& h = make({});
    start(h);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logged("*** announce: no trackers"));

    settings_pack p;
    p.set_int(settings_pack::stop_tracker_timeout, 0);
    apply(p);
    fake_host& g = make({0});
    start(g);
    // The started event must have gone out first: a slot that never started sends no stop anyway,
    // and the check below would then prove nothing about the timeout.
    ASSERT_EQ(sent().size(), 1u);
    g.announcer.stop_announcing();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(logged("*** announce: event == stopped && stop_tracker_timeout <= 0"));
}

// a and b share tier 0, c is tier 1: which of them hear "started" under the two tier settings.
TEST_F(announcer_test, the_tier_settings_choose_which_trackers_hear_started)
{
    struct row
    {
        bool all_tiers;
        bool all_trackers;
        std::string announced;
    };
    // Without all_trackers one tracker per tier is used, without all_tiers one tier. With tiers
    // {0, 0, 1} and all_tiers alone, tier 0 yields a, b is passed over, and tier 1 yields c: "ac".
    for (row const& r :
         std::vector<row>{{false, false, "a"}, {false, true, "ab"}, {true, false, "ac"}, {true, true, "abc"}})
    {
        SCOPED_TRACE(r.announced);
        settings_pack p;
        p.set_bool(settings_pack::announce_to_all_tiers, r.all_tiers);
        p.set_bool(settings_pack::announce_to_all_trackers, r.all_trackers);
        // Both settings are written for each row, since the session keeps those of the row before.
        apply(p);
        fake_host& h = make({0, 0, 1});
        start(h);
        std::string announced;
        // Letters are appended in sending order, so the comparison below checks the order of the
        // trackers as well as the choice.
        for (auto const& [tracker, event] : sent())
        {
            announced += tracker;
            EXPECT_EQ(event, event_t::started);
        }
        EXPECT_EQ(announced, r.announced);
    }
}

// A reply sets the slot's schedule and the torrent's counts; a failure backs the slot off, moves
// its tracker behind the next, which hears the same event at once.
TEST_F(announcer_test, replies_and_failures)
{
    fake_host& h = make({0, 0});
    start(h);
    // Copied before sent() empties the list; the replies and the failure below are all matched to
    // this one request.
    std::vector<tracker_request> first = loop.impl->requests;
    ASSERT_EQ(sent(), (sent_t{{'a', event_t::started}}));

    aux::tracker_response resp;
    resp.complete = 5;
    resp.incomplete = 7;
    resp.downloaded = 9;
    resp.interval = 1800;
    resp.min_interval = 60;
    h.announcer.tracker_response(first[0], {}, {}, resp);
    EXPECT_EQ(h.announcer.scrape_complete(), 5);
    EXPECT_EQ(h.announcer.scrape_incomplete(), 7);
    EXPECT_EQ(h.announcer.scrape_downloaded(), 9);
    EXPECT_EQ(h.scrape_changes, 1);
    EXPECT_EQ(h.peer_replies, 1);
    // This reference serves until the failure below, which reorders the trackers; after that the
    // entry is looked up by url again.
    aux::tracker_entry const& a = *h.announcer.trackers().find(base + "a");
    EXPECT_TRUE(a.verified);
    // The differences are in whole seconds, like the reply's intervals: 1800 set a moment ago
    // reads as 1800, or one less if the clock has ticked meanwhile.
    auto const from_now = [](time_point32 t) { return int((t - aux::steady_clock_now()).count()); };
    EXPECT_NEAR(from_now(a.endpoints[0].info_hashes[0].next_announce), 1800, 1);
    EXPECT_NEAR(from_now(a.endpoints[0].info_hashes[0].min_announce), 60, 1);
    // The same counts again change nothing.
    h.announcer.tracker_response(first[0], {}, {}, resp);
    EXPECT_EQ(h.scrape_changes, 1);

    // The announcer itself turns to b, without another call from the test. Both are in tier 0, so
    // a can move behind b, and b has sent nothing yet, so its event is started.
    h.announcer.tracker_request_error(first[0], error_code(500, http_category()), operation_t::unknown, "", 0);
    EXPECT_EQ(h.announcer.trackers().find(base + "a")->endpoints[0].info_hashes[0].fails, 1);
    EXPECT_EQ(h.announcer.trackers().first()->url, base + "b");
    EXPECT_EQ(sent(), (sent_t{{'b', event_t::started}}));
}

// The tracker timer's handler runs only while its torrent lives, and what it throws goes to the
// torrent's exception handler.
TEST_F(announcer_test, the_timer_handler_belongs_to_the_torrent)
{
    struct row
    {
        char const* name;
        bool torrent_gone;
        bool throwing;
        std::size_t requests;
        int failures;
    };
    for (row const& r : std::vector<row>{
             {"due", false, false, 1, 0}, {"torrent gone", true, false, 0, 0}, {"throws", false, true, 0, 1}})
    {
        SCOPED_TRACE(r.name);
        fake_host& h = make({0});
        start(h);
        ASSERT_EQ(sent().size(), 1u);
        // Answered, and due again at once.
        for (auto& ep : h.announcer.trackers().first()->endpoints)
            for (auto& slot : ep.info_hashes) slot.updating = false;
        // Arms the timer without running its handler; that needs the loop below, which leaves room
        // to change the host in between.
        h.announcer.update_tracker_timer(aux::steady_clock_now());
        if (r.torrent_gone) h.alive.reset();
        // Set after start(), whose own announce needs a request. The handler then throws before a
        // request is queued: none sent, one exception handled.
        h.throwing = r.throwing;
        // A loop that has stopped, for instance by running out of work, would return from run_for
        // at once; restart clears that state.
        loop.ios.restart();
        loop.ios.run_for(std::chrono::milliseconds(200));
        EXPECT_EQ(sent().size(), r.requests);
        EXPECT_EQ(h.handled_exceptions, r.failures);
    }
}

} // namespace
} // namespace quillon
