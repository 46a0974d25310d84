// The torrent's state changes and what follows them: alerts, the eight gauges, the session lists,
// stop-when-ready and the resume-data reasons.
#include <string>
#include <vector>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"
#include "quillon/torrent_alerts.hpp"
#include "support/torrent_params.hpp"
#include "torrent/torrent_files.hpp"
#include "support/session_loop.hpp"

#include <gtest/gtest.h>

namespace quillon {
namespace {

using aux::counters;
using aux::session_interface;

// Builds the torrent on the network thread, and the caller gets it once that call has filled `t`.
// It is made but not added to the session: a test that needs it counted there calls set_added()
// itself.
std::shared_ptr<aux::torrent> make(test::network_loop& loop, add_torrent_params p)
{
    std::shared_ptr<aux::torrent> t;
    loop.on_network_thread([&] { t = std::make_shared<aux::torrent>(*loop.impl, false, std::move(p)); });
    return t;
}

TEST(torrent_state, changes_post_alerts_once)
{
    test::network_loop loop;
    auto const t = make(loop, test::one_file_params());
    // Takes out what construction posted, so that the count below covers the set_state() calls
    // alone.
    loop.popped<alert>();
    loop.on_network_thread([&] {
        t->set_state(torrent_status::downloading);
        // Repeats the current state and must post nothing: three calls, two alerts.
        t->set_state(torrent_status::downloading);
        t->set_state(torrent_status::finished);
    });
    auto const changes = loop.popped<state_changed_alert>();
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0]->state, torrent_status::downloading);
    // A new torrent starts in checking_resume_data, so that is the previous state of its first
    // change.
    EXPECT_EQ(changes[0]->prev_state, torrent_status::checking_resume_data);
    EXPECT_EQ(changes[1]->state, torrent_status::finished);
    // Entering finished posts torrent_finished_alert even when coming back from seeding, while
    // going from finished to seeding posts none. Each step gets its own pop, since one pop after
    // both could not tell which of them posted.
    loop.on_network_thread([&] { t->set_state(torrent_status::seeding); });
    EXPECT_EQ(loop.popped<torrent_finished_alert>().size(), 0u);
    loop.on_network_thread([&] { t->set_state(torrent_status::finished); });
    EXPECT_EQ(loop.popped<torrent_finished_alert>().size(), 1u);
}

// stop_when_ready acts on the step from a state that is not downloading into one that is. Here
// downloading and seeding both count as such states and checking_files does not, so the last row
// changes state without firing. Each row gets a fresh torrent, because firing uses the flag up.
TEST(torrent_state, stop_when_ready_fires_entering_a_downloading_state)
{
    struct row
    {
        torrent_status::state_t from;
        torrent_status::state_t to;
        bool fires;
    };
    row const rows[] = {
        {torrent_status::checking_files, torrent_status::downloading, true},
        {torrent_status::checking_resume_data, torrent_status::seeding, true},
        {torrent_status::checking_resume_data, torrent_status::checking_files, false},
    };
    test::network_loop loop;
    for (row const& r : rows)
    {
        add_torrent_params p = test::one_file_params();
        p.flags |= torrent_flags::auto_managed | torrent_flags::stop_when_ready;
        auto const t = make(loop, p);
        loop.on_network_thread([&] {
            // Brings the torrent to the starting state first. In the first row this is
            // checking_files, which must not fire, so that the next call is the one under test.
            t->set_state(r.from);
            t->set_state(r.to);
        });
        EXPECT_EQ(t->is_paused(), r.fires) << int(r.from) << " " << int(r.to);
        // Firing has three effects: the torrent is paused, it leaves auto-management, and the flag
        // clears itself. A row that does not fire must keep both flags as they were passed in and
        // stay running.
        EXPECT_EQ(t->is_auto_managed(), !r.fires);
        EXPECT_EQ(bool(t->flags() & torrent_flags::stop_when_ready), !r.fires);
    }

    // Set while already downloading, it fires at once; leaving it off, nothing fires.
    for (bool on : {false, true})
    {
        auto const t = make(loop, test::one_file_params());
        loop.on_network_thread([&] {
            t->set_state(torrent_status::downloading);
            // The second argument is the mask of flags to change, the first their new values. With
            // `on` false the same bit is written as zero, so both passes run the same call.
            t->set_flags(on ? torrent_flags::stop_when_ready : torrent_flags_t{}, torrent_flags::stop_when_ready);
            // Goes from one downloading state to another, which is no entry. With `on` false
            // nothing may pause here.
            t->set_state(torrent_status::seeding);
        });
        EXPECT_EQ(t->is_paused(), on);
        // Clear on both passes: used up by firing in one, never set in the other.
        EXPECT_FALSE(bool(t->flags() & torrent_flags::stop_when_ready));
    }
}

// What a torrent plugin sees of its torrent as it hears of each state.
struct state_listener final : torrent_plugin
{
    // Holds a plain reference, so the torrent must outlive every on_state() call made on this
    // listener.
    explicit state_listener(aux::torrent const& t) : tor(t) {}
    // Reads is_paused() during the callback itself, which is what makes the order visible: the
    // text shows whether the pause had already happened when the plugin was told. Entering
    // downloading, state 3, gives "3 paused" if it had and "3 running" if not.
    void on_state(torrent_status::state_t s) override
    {
        heard.push_back(std::to_string(int(s)) + (tor.is_paused() ? " paused" : " running"));
    }
    aux::torrent const& tor;
    std::vector<std::string> heard;
};

TEST(torrent_state, plugins_hear_of_a_state_after_stop_when_ready_acted_on_it)
{
    test::network_loop loop;
    add_torrent_params p = test::one_file_params();
    p.flags |= torrent_flags::auto_managed | torrent_flags::stop_when_ready;
    auto const t = make(loop, p);
    auto const listener = std::make_shared<state_listener>(*t);
    loop.on_network_thread([&] {
        t->add_extension(listener);
        // Drops anything recorded while the extension was being added, so the comparison sees only
        // the two states set next.
        listener->heard.clear();
        t->set_state(torrent_status::checking_files);
        t->set_state(torrent_status::downloading);
    });
    // checking_files does not fire stop_when_ready, so the torrent still runs when the plugin
    // hears of it. downloading does, and the plugin must already find it paused.
    EXPECT_EQ(listener->heard,
              (std::vector<std::string>{std::to_string(int(torrent_status::checking_files)) + " running",
                                        std::to_string(int(torrent_status::downloading)) + " paused"}));
}

// Each row describes a torrent that belongs to exactly one gauge, and the whole set of gauges is
// compared each time, so a torrent counted twice or in the wrong gauge fails as well. The rows
// also fix which condition wins: the error row is paused too, yet counts as error and not as
// stopped, and the upload-only row is in the downloading state but leaves the downloading gauge
// alone.
TEST(torrent_state, one_gauge_counts_each_added_torrent)
{
    struct row
    {
        char const* name;
        torrent_flags_t flags;
        torrent_status::state_t state;
        bool error;
        int gauge;
    };
    torrent_flags_t const none{};
    row const rows[] = {
        {"stopped", torrent_flags::paused, torrent_status::downloading, false, counters::num_stopped_torrents},
        {"queued download", torrent_flags::paused | torrent_flags::auto_managed, torrent_status::downloading, false,
         counters::num_queued_download_torrents},
        {"queued seed", torrent_flags::paused | torrent_flags::auto_managed | torrent_flags::seed_mode,
         torrent_status::seeding, false, counters::num_queued_seeding_torrents},
        {"error", torrent_flags::paused, torrent_status::downloading, true, counters::num_error_torrents},
        {"checking", none, torrent_status::checking_files, false, counters::num_checking_torrents},
        {"seeding", torrent_flags::seed_mode, torrent_status::seeding, false, counters::num_seeding_torrents},
        {"upload only", torrent_flags::upload_mode, torrent_status::downloading, false,
         counters::num_upload_only_torrents},
        {"downloading", none, torrent_status::downloading, false, counters::num_downloading_torrents},
    };
    test::network_loop loop;
    auto const& stats = loop.impl->stats_counters();
    // Copies the counters from num_checking_torrents to num_error_torrents into a vector. This
    // relies on the gauges having consecutive indices with those two at the ends; a gauge's place
    // in the vector is its index minus num_checking_torrents.
    auto const gauges = [&] {
        std::vector<std::int64_t> v;
        for (int i = counters::num_checking_torrents; i <= counters::num_error_torrents; ++i) v.push_back(stats[i]);
        return v;
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        add_torrent_params p = test::one_file_params();
        p.flags |= r.flags;
        auto const t = make(loop, p);
        // The baseline is read before the state and error are set, so the check inside the lambda
        // proves that neither moves a gauge while the torrent is not added.
        std::vector<std::int64_t> expected = gauges();
        loop.on_network_thread([&] {
            t->set_state(r.state);
            if (r.error) t->set_error(errors::make_error_code(errors::file_too_short), file_index_t(0));
            // Only a torrent in the session's map is counted.
            EXPECT_EQ(gauges(), expected);
            t->set_added(true);
        });
        // One entry goes up by one and the other seven must stay equal to the baseline.
        expected[std::size_t(r.gauge - counters::num_checking_torrents)] += 1;
        EXPECT_EQ(gauges(), expected);
        // Leaving takes it out of its gauge.
        loop.on_network_thread([&] { t->abort(); });
        expected[std::size_t(r.gauge - counters::num_checking_torrents)] -= 1;
        EXPECT_EQ(gauges(), expected);
    }
}

// Each state maps to at most one of the three auto-managed lists. downloading_metadata shares the
// list of downloading, and checking_resume_data, with -1 in its row, belongs to none.
TEST(torrent_state, auto_managed_torrents_join_the_list_of_their_state)
{
    struct row
    {
        torrent_status::state_t state;
        bool seed;
        int list;
    };
    row const rows[] = {
        {torrent_status::checking_files, false, session_interface::torrent_checking_auto_managed},
        {torrent_status::downloading, false, session_interface::torrent_downloading_auto_managed},
        {torrent_status::downloading_metadata, false, session_interface::torrent_downloading_auto_managed},
        {torrent_status::seeding, true, session_interface::torrent_seeding_auto_managed},
        {torrent_status::checking_resume_data, false, -1},
    };
    int const state_lists[] = {session_interface::torrent_downloading_auto_managed,
                               session_interface::torrent_seeding_auto_managed,
                               session_interface::torrent_checking_auto_managed};
    test::network_loop loop;
    for (row const& r : rows)
    {
        add_torrent_params p = test::one_file_params();
        p.flags |= torrent_flags::auto_managed;
        if (r.seed) p.flags |= torrent_flags::seed_mode;
        auto const t = make(loop, p);
        loop.on_network_thread([&] {
            t->set_state(r.state);
            // Both sides are booleans: the torrent must be in the row's list and absent from the
            // other two. With -1 no list matches, so it must be absent from all three.
            for (int list : state_lists) EXPECT_EQ(t->list_position(list) >= 0, list == r.list) << int(r.state);
            // Not auto-managed: in none of them.
            t->set_auto_managed(false);
            for (int list : state_lists) EXPECT_EQ(t->list_position(list), -1);
            t->abort();
        });
    }
}

// Follows one torrent in and out of the want-scrape list: there while paused and auto-managed,
// gone on resume, back on pause, and out of every list after abort.
TEST(torrent_state, paused_auto_managed_torrents_want_scrapes_and_aborted_ones_nothing)
{
    test::network_loop loop;
    add_torrent_params p = test::one_file_params();
    p.flags |= torrent_flags::paused | torrent_flags::auto_managed;
    auto const t = make(loop, p);
    loop.on_network_thread([&] {
        t->start();
        EXPECT_GE(t->list_position(session_interface::torrent_want_scrape), 0);
        t->resume();
        EXPECT_EQ(t->list_position(session_interface::torrent_want_scrape), -1);
        t->pause();
        EXPECT_GE(t->list_position(session_interface::torrent_want_scrape), 0);
        t->abort();
        for (int list = 0; list < session_interface::num_torrent_lists; ++list)
            EXPECT_EQ(t->list_position(list), -1) << list;
        // Both calls could put a live torrent in a list. After abort() they must leave it out, or
        // the session would keep listing a torrent that has ended.
        t->update_want_scrape();
        t->state_updated();
        for (int list = 0; list < session_interface::num_torrent_lists; ++list)
            EXPECT_EQ(t->list_position(list), -1) << list;
    });
}

// The reasons are bits, and each event adds its own without clearing the earlier ones.
// need_save_resume in the parameters shows up as resume_metadata_changed, while a magnet added
// without it starts at 0.
TEST(torrent_state, resume_reasons_accumulate)
{
    test::network_loop loop;
    add_torrent_params p = test::magnet_params();
    p.flags |= torrent_flags::need_save_resume;
    auto const t = make(loop, p);
    EXPECT_EQ(t->need_save_resume_data(), aux::resume_metadata_changed);
    auto const u = make(loop, test::magnet_params());
    loop.on_network_thread([&] {
        EXPECT_EQ(u->need_save_resume_data(), 0);
        u->set_auto_managed(true);
        EXPECT_EQ(u->need_save_resume_data(), aux::resume_config_changed);
        // A tick of 1000 ms adds the counters bit while the config bit stays; the pause below then
        // adds the third.
        u->second_tick(1000);
        EXPECT_EQ(u->need_save_resume_data(), aux::resume_config_changed | aux::resume_counters_changed);
        u->pause();
        EXPECT_EQ(u->need_save_resume_data(),
                  aux::resume_config_changed | aux::resume_state_changed | aux::resume_counters_changed);
        // The torrent is subscribed: each new reason puts it in the state updates.
        EXPECT_GE(u->list_position(session_interface::torrent_state_updates), 0);
    });
}

} // namespace
} // namespace quillon
