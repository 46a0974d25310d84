// The auto-manager's run over fake torrents: limits by queue position and seed rank, checking,
// inactive torrents, announce permissions and the log lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quillon/aux/auto_manager.hpp"
#include "quillon/strong_typedef.hpp"

namespace quillon {
namespace {

// Runs auto_manage_torrents over plain structs that record what is done to them, so no session or
// network is needed. The settings argument is an empty type because the fake seed_rank ignores it.
// Tests fill vectors of torrents, pass pointers to them along with a set of limits, and then read
// the pause states, flags, permissions, counters and log lines left in the vectors. Torrents begin
// paused, so a running one was started by the manager.
struct no_settings
{};

// Stands in for the torrent type of the template and has to offer the members that the manager
// calls. The two ways to pause are recorded apart: pause() only counts, while set_paused() keeps
// its flags.
struct managed_torrent
{
    int position = 0;
    std::uint32_t rank = 0;
    bool paused = true;
    bool inactive = false;
    bool wants_check = false;
    bool dht = false, tracker = false, lsd = false;
    int checks_started = 0;
    int plain_pauses = 0;
    pause_flags_t last_pause_flags{};
    std::vector<std::string> log;

    queue_position_t queue_position() const { return queue_position_t(position); }
    std::uint32_t seed_rank(no_settings const&) const { return rank; }
    bool is_paused() const { return paused; }
    bool is_inactive() const { return inactive; }
    // False while paused, so a torrent has to be resumed before it can be seen to need checking.
    bool should_check_files() const { return wants_check && !paused; }
    void resume() { paused = false; }
    void pause()
    {
        paused = true;
        ++plain_pauses;
    }
    void start_checking()
    {
        // Clearing the request makes should_check_files() false from now on, so the same torrent
        // does not ask twice.
        wants_check = false;
        ++checks_started;
    }
    void set_paused(bool p, pause_flags_t flags)
    {
        paused = p;
        // Flags matter only for a pause; a start leaves those of the last pause in place.
        if (p) last_pause_flags = flags;
    }
    void set_announce_to_dht(bool b) { dht = b; }
    void set_announce_to_trackers(bool b) { tracker = b; }
    void set_announce_to_lsd(bool b) { lsd = b; }
    void log_to_all_peers(char const* text) { log.emplace_back(text); }
};

// The values are matched to members by position, so a change in the order of auto_manage_limits
// would shift them silently. The tests rely on 3 downloads and 1 check.
aux::auto_manage_limits defaults() { return {3, 5, 1, 88, 1600, 60, 500, false}; }

// The pointers refer into the vector, which must not grow or shrink while they are in use.
std::vector<managed_torrent*> pointers(std::vector<managed_torrent>& ts)
{
    std::vector<managed_torrent*> out;
    for (auto& t : ts) out.push_back(&t);
    return out;
}

// One character for each torrent in vector order, not queue order: "RR..R" means that elements 0,
// 1 and 4 run.
std::string running(std::vector<managed_torrent> const& ts)
{
    std::string out;
    for (auto const& t : ts) out += t.paused ? '.' : 'R';
    return out;
}

void run(std::vector<managed_torrent>& downloading, std::vector<managed_torrent>& seeding,
         aux::auto_manage_limits limits)
{
    auto d = pointers(downloading);
    auto s = pointers(seeding);
    // The run must not depend on the lists' order.
    std::reverse(d.begin(), d.end());
    aux::auto_manage_torrents<managed_torrent>({}, d, s, limits, no_settings{});
}

// Gives each torrent its index as queue position, so at first vector order and queue order agree.
std::vector<managed_torrent> at_positions(int n)
{
    std::vector<managed_torrent> ts(std::size_t(n), managed_torrent{});
    for (int i = 0; i < n; ++i) ts[std::size_t(i)].position = i;
    return ts;
}

TEST(auto_manager, limits_and_torrents_to_the_running_set)
{
    struct row
    {
        char const* name;
        aux::auto_manage_limits limits;
        std::vector<bool> inactive;
        char const* downloads;
        char const* seeds;
    };
    // Starts from the defaults and lets the lambda change only the fields that a row is about.
    auto with = [](auto f) {
        auto l = defaults();
        f(l);
        return l;
    };
    // With 4 active in total, three downloads leave room for one seed, and with seeds preferred
    // two seeds leave room for two downloads. Element 3, when inactive, runs beyond the three
    // download slots. With 3 active and element 0 inactive, only two download slots are used, yet
    // element 3 stays paused because the active limit is spent.
    row const rows[] = {
        {"three downloads", defaults(), {}, "RRR..", "RR"},
        {"no room", with([](auto& l) { l.active = 0; }), {}, ".....", ".."},
        {"active limit shared, downloads first", with([](auto& l) { l.active = 4; }), {}, "RRR..", "R."},
        {"seeds first",
         with([](auto& l) {
             l.active = 4;
             l.prefer_seeds = true;
         }),
         {},
         "RR...",
         "RR"},
        {"inactive passes the download slots", defaults(), {false, false, false, true, false}, "RRRR.", "RR"},
        {"inactive still spends the active limit",
         with([](auto& l) { l.active = 3; }),
         {true, false, false, false, false},
         "RRR..",
         ".."},
        {"unlimited", with([](auto& l) { l.downloads = aux::unlimited_if_negative(-1); }), {}, "RRRRR", "RR"},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        auto downloading = at_positions(5);
        // Rows may list fewer entries than torrents; the rest stay active.
        for (std::size_t i = 0; i < r.inactive.size(); ++i) downloading[i].inactive = r.inactive[i];
        std::vector<managed_torrent> seeding(2);
        run(downloading, seeding, r.limits);
        EXPECT_EQ(running(downloading), r.downloads);
        EXPECT_EQ(running(seeding), r.seeds);
        for (auto const& t : downloading)
        {
            if (t.paused)
            {
                EXPECT_EQ(t.last_pause_flags, aux::auto_manager_pause_flags);
            }
        }
    }
}

TEST(auto_manager, moving_the_last_to_the_front_pauses_the_one_now_fourth)
{
    auto downloading = at_positions(5);
    std::vector<managed_torrent> seeding;
    run(downloading, seeding, defaults());
    EXPECT_EQ(running(downloading), "RRR..");
    // Position 4 moves to 0: the others shift back.
    for (auto& t : downloading) ++t.position;
    // The positions now run 1, 2, 3, 4, 0 over the vector, so element 2 is fourth in the queue and
    // loses its slot to element 4.
    downloading[4].position = 0;
    run(downloading, seeding, defaults());
    EXPECT_EQ(running(downloading), "RR..R");
    EXPECT_EQ(downloading[2].log,
              (std::vector<std::string>{"auto manager starting torrent", "auto manager pausing torrent"}));
    EXPECT_EQ(downloading[4].log, (std::vector<std::string>{"auto manager starting torrent"}));
    // Torrents whose state did not change log nothing more.
    EXPECT_EQ(downloading[0].log.size(), 1u);
    EXPECT_TRUE(downloading[3].log.empty());
}

TEST(auto_manager, seeds_by_rank_and_announce_permissions)
{
    std::vector<managed_torrent> downloading;
    std::vector<managed_torrent> seeding(4);
    std::uint32_t const ranks[] = {5, 40, 10, 30};
    for (std::size_t i = 0; i < 4; ++i) seeding[i].rank = ranks[i];
    auto limits = defaults();
    limits.seeds = 2;
    limits.dht = 1;
    limits.lsd = 0;
    run(downloading, seeding, limits);
    // Ranks 40 and 30 are the highest two of 5, 40, 10 and 30, so a higher rank goes first and
    // elements 1 and 3 take the two seed slots.
    EXPECT_EQ(running(seeding), ".R.R");
    // The first started torrent, rank 40, alone may announce to the DHT.
    EXPECT_TRUE(seeding[1].dht);
    EXPECT_FALSE(seeding[3].dht);
    EXPECT_TRUE(seeding[3].tracker);
    // A limit of 0 withholds the permission even from the first seed.
    EXPECT_FALSE(seeding[1].lsd);
    for (auto const& t : seeding)
    {
        if (t.paused)
        {
            EXPECT_FALSE(t.dht || t.tracker || t.lsd);
        }
    }
}

TEST(auto_manager, checking_starts_up_to_its_limit_even_without_room)
{
    auto checking = at_positions(3);
    for (auto& t : checking) t.wants_check = true;
    auto limits = defaults();
    limits.active = 0;
    // Nothing is sorted without room: the list's order decides.
    aux::auto_manage_torrents<managed_torrent>(pointers(checking), {}, {}, limits, no_settings{});
    // The check budget is separate from the active limit: with 0 active, one torrent is still
    // resumed and checked.
    EXPECT_EQ(checking[0].checks_started, 1);
    EXPECT_EQ(checking[1].checks_started, 0);
    // The torrents over the budget are stopped with the plain pause(), not with set_paused() and
    // its flags.
    EXPECT_EQ(checking[1].plain_pauses, 1);
    EXPECT_EQ(checking[2].plain_pauses, 1);

    // A resumed torrent that has nothing to check uses no budget.
    checking = at_positions(2);
    checking[1].wants_check = true;
    aux::auto_manage_torrents<managed_torrent>(pointers(checking), {}, {}, defaults(), no_settings{});
    EXPECT_FALSE(checking[0].paused);
    // The budget is 1, so this check could start only because the torrent before it did not use
    // it.
    EXPECT_EQ(checking[1].checks_started, 1);
}

} // namespace
} // namespace quillon
