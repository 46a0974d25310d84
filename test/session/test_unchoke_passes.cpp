// The regular and optimistic unchoke passes over fake connections and torrents: slots, the
// optimistic reserve, refusals, marks and their countdowns, the order of optimistic unchokes.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/single_setting.hpp"
#include "quillon/aux/unchoke_passes.hpp"

namespace quillon {
namespace {

using aux::counters;

struct entry
{
    bool web_seed = false;
    bool optimistic_unchoke = false;
    // Session time of the last optimistic unchoke. 0 serves as never and sorts ahead of every
    // later time.
    std::uint16_t last_optimistic_unchoke = 0;
};

struct connection;

struct choking_torrent
{
    bool paused = false;
    bool metadata = true;
    // Counts only changes made through choke_peer and unchoke_peer. A test that sets choked by
    // hand leaves it as it is.
    int unchoked = 0;
    // Regular unchokes beyond it are refused.
    int upload_slots = 100;
    // Every request in order, refusals included, so a test sees what a pass asked for as well as
    // what came of it.
    std::vector<std::string> calls;

    bool is_paused() const { return paused; }
    bool valid_metadata() const { return metadata; }
    int num_uploads() const { return unchoked; }
    int max_uploads() const { return upload_slots; }
    // Defined further down, because connection is still an incomplete type here.
    void choke_peer(connection& c);
    bool unchoke_peer(connection& c, bool optimistic);
};

struct connection
{
    std::string name;
    std::shared_ptr<choking_torrent> torrent;
    // Every connection starts with its own entry, so peer_info_struct() gives a pointer unless a
    // test takes the entry away.
    std::unique_ptr<entry> peer = std::make_unique<entry>();
    bool ignores_slots = false;
    bool interested = true;
    bool disconnecting = false;
    bool connecting = false;
    bool choked = true;
    int counter_resets = 0;
    // Breaks ties between peers with equal times; the lower value goes first.
    std::uint64_t priority = 0;
    std::vector<std::string> log;

    bool ignore_unchoke_slots() const { return ignores_slots; }
    entry* peer_info_struct() const { return peer.get(); }
    bool is_peer_interested() const { return interested; }
    bool is_disconnecting() const { return disconnecting; }
    bool is_connecting() const { return connecting; }
    bool is_choked() const { return choked; }
    void reset_choke_counters() { ++counter_resets; }
    // Keeps only the formatted text and ignores direction and event. vsnprintf cuts the line at
    // 199 characters.
    void peer_log(peer_log_alert::direction_t, peer_log_event, char const* fmt, ...)
    {
        char line[200];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(line, sizeof(line), fmt, args);
        va_end(args);
        log.emplace_back(line);
    }
};

void choking_torrent::choke_peer(connection& c)
{
    calls.push_back("choke " + c.name);
    c.choked = true;
    --unchoked;
}

bool choking_torrent::unchoke_peer(connection& c, bool optimistic)
{
    // Only regular unchokes are held to upload_slots. A refusal changes neither the count nor the
    // peer, and the false result lets the pass give the slot to the next candidate.
    if (!optimistic && unchoked >= upload_slots)
    {
        calls.push_back("refuse " + c.name);
        return false;
    }
    calls.push_back((optimistic ? "optimistic " : "unchoke ") + c.name);
    c.choked = false;
    ++unchoked;
    return true;
}

// The passes' view of a session: settings, counters, connections in order, a choker that keeps
// the candidates' order and returns the fixed slots.
struct fake_session
{
    // Must stay the first member: the tests build the session by aggregate initialization with
    // just the settings in braces.
    aux::session_settings s;
    counters stats;
    // Held by pointer, so the references that add() returns stay valid while more connections are
    // added.
    std::vector<std::unique_ptr<connection>> conns;
    int sorted_slots = -1;
    std::size_t candidates_seen = 0;
    int unchoke_triggers = 0;
    int optimistic_triggers = 0;
    std::uint16_t now = 7;
    std::vector<std::string> lines;

    aux::session_settings const& settings() const { return s; }
    counters& stats_counters() { return stats; }
    std::vector<std::unique_ptr<connection>> const& connections() const { return conns; }
    std::shared_ptr<choking_torrent> torrent_of(connection const& c) const { return c.torrent; }
    int sort_unchoke_candidates(std::vector<connection*>& candidates, time_duration)
    {
        // Does not reorder anything, so the order in which a test adds its peers decides who comes
        // first for a slot.
        candidates_seen = candidates.size();
        return sorted_slots >= 0 ? sorted_slots : s.get_int(settings_pack::unchoke_slots_limit);
    }
    std::uint64_t unchoke_priority(connection const& c) const { return c.priority; }
    std::uint16_t session_time() const { return now; }
    bool should_log() const { return true; }
    // The format string is argument 2 because the implicit this is argument 1. With the attribute
    // the compiler checks the passes' log calls against their formats.
    void session_log(char const* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char line[200];
        va_list args;
        va_start(args, fmt);
        std::vsnprintf(line, sizeof(line), fmt, args);
        va_end(args);
        lines.emplace_back(line);
    }
    void trigger_unchoke() { ++unchoke_triggers; }
    void trigger_optimistic_unchoke() { ++optimistic_triggers; }

    // A new connection is choked, interested and connected, which makes it a candidate for both
    // passes as long as its torrent allows it. Tests then change the one thing they are about.
    connection& add(std::string name, std::shared_ptr<choking_torrent> t)
    {
        conns.push_back(std::make_unique<connection>());
        conns.back()->name = std::move(name);
        conns.back()->torrent = std::move(t);
        return *conns.back();
    }
    void regular() { aux::recalculate_unchoke_slots(*this, std::chrono::seconds(15)); }
    void optimistic() { aux::recalculate_optimistic_unchoke_slots(*this); }
};

// Joins the lists torrent by torrent, so the result does not show the order of calls between
// different torrents.
std::vector<std::string> all_calls(std::initializer_list<choking_torrent const*> ts)
{
    std::vector<std::string> out;
    for (auto const* t : ts) out.insert(out.end(), t->calls.begin(), t->calls.end());
    return out;
}

settings_pack slots(int n) { return aux::single_setting(settings_pack::unchoke_slots_limit, n); }

TEST(unchoke_passes, unlimited_slots_leave_peers_alone)
{
    fake_session s{aux::session_settings(slots(-1))};
    auto t = std::make_shared<choking_torrent>();
    for (int i = 0; i < 3; ++i) s.add("p" + std::to_string(i), t);
    s.conns[0]->choked = false;
    // An unchoked peer that is not interested would be choked by a pass with a limit. Here it must
    // stay as it is.
    s.conns[1]->interested = false;
    s.conns[1]->choked = false;
    s.regular();
    s.optimistic();
    // A limit of -1 is stored as the largest 32-bit int. Neither pass then looks at the peers: p2
    // is choked and interested but gets no call, and no choke counters are reset.
    EXPECT_EQ(s.stats[counters::num_unchoke_slots], 2147483647);
    EXPECT_TRUE(t->calls.empty());
    EXPECT_TRUE(s.lines.empty());
    EXPECT_EQ(s.conns[0]->counter_resets, 0);
}

// Slots × candidates -> what the torrents are asked.
TEST(unchoke_passes, regular_slots_keep_a_fifth_for_optimistic_unchokes)
{
    struct row
    {
        int slots;
        int candidates;
        int unchoked;
    };
    // The reserve is a fifth of the slots but at least 1. 10 slots leave 10 - 2 = 8, 4 leave 4 - 1
    // = 3, and 1 leaves none for regular unchokes. In the last row 8 are free but only 5 peers
    // want one.
    for (row const r : {row{10, 12, 8}, row{4, 6, 3}, row{1, 3, 0}, row{10, 5, 5}})
    {
        SCOPED_TRACE(r.slots);
        fake_session s{aux::session_settings(slots(r.slots))};
        auto t = std::make_shared<choking_torrent>();
        for (int i = 0; i < r.candidates; ++i) s.add("p" + std::to_string(i), t);
        s.regular();
        // The counter holds the full limit, without the reserve taken off; the optimistic pass
        // works from it.
        EXPECT_EQ(s.stats[counters::num_unchoke_slots], r.slots);
        std::vector<std::string> expected;
        for (int i = 0; i < r.unchoked; ++i) expected.push_back("unchoke p" + std::to_string(i));
        EXPECT_EQ(t->calls, expected);
        ASSERT_EQ(s.lines.size(), 1u);
        EXPECT_EQ(s.lines[0], "RECALCULATE UNCHOKE SLOTS: [ peers: " + std::to_string(r.candidates)
                                  + " eligible-peers: " + std::to_string(r.candidates)
                                  + " allowed-slots: " + std::to_string(r.slots) + " ]");
        // Peers that got no slot are reset too, so each starts the next round from the same point.
        for (auto const& c : s.conns) EXPECT_EQ(c->counter_resets, 1);
    }
}

TEST(unchoke_passes, refusals_outsiders_and_peers_beyond_the_slots)
{
    fake_session s{aux::session_settings(slots(5))};
    auto full = std::make_shared<choking_torrent>();
    // Room for one regular unchoke, which a1 takes, so a2 is the one refused.
    full->upload_slots = 1;
    auto open = std::make_shared<choking_torrent>();
    auto paused = std::make_shared<choking_torrent>();
    paused->paused = true;

    s.add("a1", full);
    s.add("a2", full);
    s.add("b1", open).choked = false;
    // Not candidates: they are only reset.
    s.add("ignores", open).ignores_slots = true;
    s.add("web", open).peer->web_seed = true;
    s.add("paused", paused).choked = false;
    s.add("gone", nullptr);
    // Unchoked but no longer interested: choked, and its optimistic slot freed.
    connection& bored = s.add("bored", open);
    bored.interested = false;
    bored.choked = false;
    bored.peer->optimistic_unchoke = true;
    // The tests set this counter by hand along with the marks on the entries. With bored, b2 and
    // b5 it reaches 3, and the pass has to keep it equal to the number of marks.
    s.stats.set_value(counters::num_peers_up_unchoked_optimistic, 1);
    // Holds an optimistic slot and earns a regular one.
    connection& lucky = s.add("b2", open);
    lucky.choked = false;
    lucky.peer->optimistic_unchoke = true;
    s.stats.inc_stats_counter(counters::num_peers_up_unchoked_optimistic, 1);
    s.add("b3", open);
    s.add("b4", open).choked = false;
    connection& held = s.add("b5", open);
    held.choked = false;
    held.peer->optimistic_unchoke = true;
    s.stats.inc_stats_counter(counters::num_peers_up_unchoked_optimistic, 1);

    s.regular();
    // 5 slots, 2 optimistic unchokes left after "bored" lost its own: 3 regular ones. a2 is
    // refused and takes none; b1 and b2, already unchoked, take the others. Beyond them b3 stays
    // choked, b4 is choked and b5 keeps its optimistic slot.
    EXPECT_EQ(s.candidates_seen, 7u);
    EXPECT_EQ(all_calls({full.get()}), (std::vector<std::string>{"unchoke a1", "refuse a2"}));
    EXPECT_EQ(all_calls({open.get()}), (std::vector<std::string>{"choke bored", "choke b4"}));
    EXPECT_TRUE(paused->calls.empty());
    EXPECT_FALSE(bored.peer->optimistic_unchoke);
    EXPECT_FALSE(lucky.peer->optimistic_unchoke);
    EXPECT_TRUE(held.peer->optimistic_unchoke);
    EXPECT_FALSE(held.choked);
    EXPECT_EQ(s.stats[counters::num_peers_up_unchoked_optimistic], 1);
    // One for bored, which is choked, and one for b2, which moves to a regular slot. Each leaves
    // an optimistic slot free to be given out again.
    EXPECT_EQ(s.optimistic_triggers, 2);
    // Holds for those that were never candidates as well, even the one without a torrent.
    for (auto const& c : s.conns) EXPECT_EQ(c->counter_resets, 1) << c->name;
}

TEST(unchoke_passes, optimistic_order_by_time_then_plugin_priority)
{
    fake_session s{aux::session_settings(slots(10))};
    // The optimistic pass reads its slots from this counter, which the regular pass normally
    // fills. Only the optimistic one runs here, so the test sets it.
    s.stats.set_value(counters::num_unchoke_slots, 10);
    auto t = std::make_shared<choking_torrent>();
    struct peer
    {
        char const* name;
        std::uint16_t last;
        std::uint64_t priority;
    };
    // Sorted by time, never (0) comes first, then the two at 3, then late at 9. Between the two,
    // priority 1 beats 5, so early-high goes ahead of early-low.
    for (peer const& p : {peer{"late", 9, 0}, peer{"early-low", 3, 5}, peer{"early-high", 3, 1}, peer{"never", 0, 9}})
    {
        connection& c = s.add(p.name, t);
        c.peer->last_optimistic_unchoke = p.last;
        c.priority = p.priority;
    }
    // Held an optimistic slot, is no longer a candidate: loses it.
    connection& old = s.add("old", t);
    old.interested = false;
    old.choked = false;
    old.peer->optimistic_unchoke = true;
    s.stats.set_value(counters::num_peers_up_unchoked_optimistic, 1);

    s.optimistic();
    // max(1, 10 / 5) = 2 slots.
    EXPECT_EQ(t->calls, (std::vector<std::string>{"optimistic never", "optimistic early-high", "choke old"}));
    // The pass stamps the chosen peer with the current session time, which puts it behind peers
    // that have waited longer.
    EXPECT_EQ(s.conns[3]->peer->last_optimistic_unchoke, 7);
    EXPECT_EQ(s.conns[3]->log, (std::vector<std::string>{"session-time: 7"}));
    EXPECT_TRUE(s.conns[2]->peer->optimistic_unchoke);
    EXPECT_FALSE(old.peer->optimistic_unchoke);
    // One held at the start, plus two given out, minus the one taken from old.
    EXPECT_EQ(s.stats[counters::num_peers_up_unchoked_optimistic], 2);
    EXPECT_EQ(s.unchoke_triggers, 0);

    // An explicit count; the peer that holds a chosen slot keeps it and says so.
    s.s.set_int(settings_pack::num_optimistic_unchoke_slots, 3);
    t->calls.clear();
    // The times are now 1 for early-high, 3 for early-low, 9 for late and 20 for never, so with 3
    // slots never is the one left out.
    s.conns[2]->peer->last_optimistic_unchoke = 1;
    s.conns[3]->peer->last_optimistic_unchoke = 20;
    // 11 unchoked peers against 10 slots are too many, so the pass also asks for a regular one. In
    // the first round this counter was not raised and no such request came.
    s.stats.set_value(counters::num_peers_up_unchoked_all, 11);
    s.optimistic();
    // The second line shows the peer's own last time, 1, and not the current 7.
    EXPECT_EQ(s.conns[2]->log, (std::vector<std::string>{"session-time: 7", "already unchoked | session-time: 1"}));
    // early-low and late come next; never, unchoked latest, is chosen no more and is choked.
    EXPECT_EQ(t->calls, (std::vector<std::string>{"optimistic early-low", "optimistic late", "choke never"}));
    EXPECT_EQ(s.unchoke_triggers, 1);
}

TEST(unchoke_passes, optimistic_pass_needs_slots_and_skips_what_it_cannot_help)
{
    fake_session s{aux::session_settings(slots(8))};
    auto t = std::make_shared<choking_torrent>();
    s.add("p", t);
    // The setting allows 8 slots, but the counter has not been filled by a regular pass yet, so
    // nobody is unchoked.
    s.optimistic();
    EXPECT_TRUE(t->calls.empty());

    s.stats.set_value(counters::num_unchoke_slots, 8);
    auto no_metadata = std::make_shared<choking_torrent>();
    no_metadata->metadata = false;
    auto full = std::make_shared<choking_torrent>();
    // The fake does not refuse optimistic unchokes, so an empty call list shows that the pass
    // itself leaves out torrents with no upload slot to spare.
    full->upload_slots = 0;
    // Removes p, which would be chosen now that there are slots. Each of the peers added next is
    // ruled out for one reason of its own.
    s.conns.clear();
    s.add("no-metadata", no_metadata);
    s.add("full", full);
    s.add("connecting", t).connecting = true;
    s.add("ignores", t).ignores_slots = true;
    // Unchoked without an optimistic mark, so it holds a regular slot: the pass must neither
    // unchoke it again nor choke it.
    s.add("unchoked", t).choked = false;
    s.optimistic();
    EXPECT_TRUE(t->calls.empty());
    EXPECT_TRUE(no_metadata->calls.empty());
    EXPECT_TRUE(full->calls.empty());
}

} // namespace
} // namespace quillon
