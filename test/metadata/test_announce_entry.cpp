// Tracker entries: the announce gate, the failure backoff, resets, trimming and the per-socket records.
#include "quillon/announce_entry.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

#include "quillon/aux/time.hpp"
#include "quillon/aux/tracker_entry.hpp"

using namespace quillon;
using namespace std::chrono_literals;

namespace {

// A fixed "now" well inside the 32-bit range, so that every offset below is exact.
constexpr time_point now{std::chrono::seconds(100000)};

// `now` is a whole number of seconds, so the cast to 32-bit seconds loses nothing and at(1) is
// exactly one second later.
time_point32 at(int offset_seconds) { return std::chrono::time_point_cast<seconds32>(now) + seconds32(offset_seconds); }

// Where failed() put the next announce, in seconds after the call's clock reading.
struct scheduled
{
    // Clock readings taken just before and just after the call, in that order.
    time_point32 before;
    time_point32 after;
};

// failed() is not passed a time, so a test cannot know the exact instant it counts from. Reading
// the clock on both sides of the call bounds that instant instead.
template <typename Call>
scheduled around(Call call)
{
    scheduled s{aux::steady_clock_now(), {}};
    call();
    s.after = aux::steady_clock_now();
    return s;
}

// Accepts any next_announce from before + delay to after + delay. When both readings fall in the
// same second this is an exact match, and a slow run widens the window rather than failing.
void expect_delay(announce_infohash const& a, scheduled s, int delay)
{
    EXPECT_GE(a.next_announce, s.before + seconds32(delay));
    EXPECT_LE(a.next_announce, s.after + seconds32(delay));
}

} // namespace

TEST(announce_infohash, defaults)
{
    announce_infohash const a;
    // The smallest time point means "not set". It lies before any real time, so a fresh slot is
    // due at once without a special case.
    EXPECT_EQ(a.next_announce, time_point32::min());
    EXPECT_EQ(a.min_announce, time_point32::min());
    EXPECT_EQ(a.scrape_incomplete, -1);
    EXPECT_EQ(a.scrape_complete, -1);
    EXPECT_EQ(a.scrape_downloaded, -1);
    EXPECT_EQ(a.fails, 0);
    EXPECT_FALSE(a.updating || a.start_sent || a.complete_sent || a.forced);
    EXPECT_TRUE(a.is_working());
}

TEST(announce_infohash, can_announce)
{
    // One slot state and the answer expected from the gate. next_in and min_in are seconds
    // relative to `now`, negative for the past.
    struct row
    {
        char const* what;
        int next_in;
        int min_in;
        int fails;
        int fail_limit;
        bool is_seed;
        bool complete_sent;
        bool updating;
        bool expected;
    };
    // Marks a time the loop leaves at its default. 0 could not serve, because it means due exactly
    // now.
    constexpr int unset = INT_MIN;
    // Each rule is isolated by keeping the others satisfied. One second early passes and two do
    // not, which fixes the tolerance. The minimum interval rows use a next announce 10 seconds in
    // the past, so that min_in alone can hold them back, and a seed passes that interval just
    // while its completed event is unsent.
    row const rows[] = {
        {"fresh slot", unset, unset, 0, 0, false, false, false, true},
        {"fresh slot, in flight", unset, unset, 0, 0, false, false, true, false},
        {"due now", 0, 0, 0, 0, false, false, false, true},
        {"one second early", 1, 0, 0, 0, false, false, false, true},
        {"two seconds early", 2, 0, 0, 0, false, false, false, false},
        {"inside the minimum interval", -10, 5, 0, 0, false, false, false, false},
        {"seed owing completed passes the minimum interval", -10, 5, 0, 0, true, false, false, true},
        {"seed that sent completed waits", -10, 5, 0, 0, true, true, false, false},
        {"leecher that sent completed waits", -10, 5, 0, 0, false, true, false, false},
        {"a seed is still not early", 2, unset, 0, 0, true, false, false, false},
        {"fail limit reached", unset, unset, 3, 3, false, false, false, false},
        {"under the fail limit", unset, unset, 2, 3, false, false, false, true},
        {"fail limit 0 is none", unset, unset, 3, 0, false, false, false, true},
        {"127 fails, no limit", unset, unset, 127, 0, false, false, false, true},
    };
    for (auto const& r : rows)
    {
        announce_infohash a;
        if (r.next_in != unset) a.next_announce = at(r.next_in);
        if (r.min_in != unset) a.min_announce = at(r.min_in);
        a.fails = static_cast<std::uint8_t>(r.fails);
        a.complete_sent = r.complete_sent;
        a.updating = r.updating;
        EXPECT_EQ(a.can_announce(now, r.is_seed, static_cast<std::uint8_t>(r.fail_limit)), r.expected) << r.what;
    }
}

TEST(announce_infohash, backoff_after_each_failure)
{
    announce_infohash a;
    // The n-th delay is n * n * 250 * 5 / 100 + 5 in whole seconds. For n = 1 that is 1250 / 100 =
    // 12, plus 5 gives 17; for n = 3 it is 11250 / 100 = 112, plus 5 gives 117.
    int const delays[] = {17, 55, 117, 205, 317};
    for (int i = 0; i < 5; ++i)
    {
        // Set again in each round, so that the check below shows this failure ending the announce
        // in flight.
        a.updating = true;
        auto const s = around([&] { a.failed(250); });
        EXPECT_EQ(a.fails, i + 1);
        EXPECT_FALSE(a.updating);
        EXPECT_FALSE(a.is_working());
        expect_delay(a, s, delays[i]);
    }
}

TEST(announce_infohash, backoff_cap_and_retry_interval)
{
    announce_infohash a;
    a.fails = 40; // the 41st failure: 41 * 41 * 250 * 5 / 100 + 5 = 4207, capped
    expect_delay(a, around([&] { a.failed(250); }), 3600);

    // A tracker's own retry interval wins when it is longer, even past the cap.
    expect_delay(a, around([&] { a.failed(250, seconds32(7200)); }), 7200);

    announce_infohash b;
    // The first failure alone would wait 17 seconds; the tracker's 60 is longer and is used.
    expect_delay(b, around([&] { b.failed(250, seconds32(60)); }), 60);
}

TEST(announce_infohash, fails_saturate_at_127)
{
    announce_infohash a;
    // More calls than the counter's ceiling, so a count that kept growing or wrapped would not end
    // at 127.
    for (int i = 0; i < 200; ++i) a.failed(250);
    EXPECT_EQ(a.fails, 127);
    // At 127 the formula gives 201617 seconds, so the cap still decides. The count must also stay
    // put on this further failure.
    expect_delay(a, around([&] { a.failed(250); }), 3600);
    EXPECT_EQ(a.fails, 127);
}

TEST(announce_infohash, extreme_inputs_do_not_wrap)
{
    // A huge backoff ratio still caps the delay instead of overflowing it negative.
    announce_infohash a;
    // The next failure makes 127, the highest count. 127 * 127 * INT_MAX * 5 is about 1.7 * 10^14,
    // far beyond 32 bits, so the product needs wider arithmetic before the cap is applied.
    a.fails = 126;
    expect_delay(a, around([&] { a.failed(INT_MAX); }), 3600);

    // A tracker asking for the longest retry leaves the slot waiting, not "not set".
    announce_infohash b;
    b.failed(250, seconds32::max());
    // Adding the longest 32-bit duration to the current time would pass the end of the range and
    // wrap to the past, which would make the slot due at once. The sum has to stop at the maximum.
    EXPECT_EQ(b.next_announce, time_point32::max());
    EXPECT_FALSE(b.can_announce(now, false, 0));
}

TEST(announce_infohash, reset)
{
    announce_infohash a;
    a.start_sent = true;
    a.complete_sent = true;
    a.next_announce = at(100);
    a.min_announce = at(100);
    a.fails = 2;
    a.reset();
    EXPECT_FALSE(a.start_sent);
    EXPECT_EQ(a.next_announce, time_point32::min());
    EXPECT_EQ(a.min_announce, time_point32::min());
    // The failure count and "completed" stay.
    EXPECT_TRUE(a.complete_sent);
    EXPECT_EQ(a.fails, 2);
}

TEST(announce_endpoint_status, either_slot)
{
    announce_endpoint_status ep;
    EXPECT_TRUE(ep.enabled);
    // Slot 0 is busy but has no failures, and slot 1 has failed but is free. The endpoint can
    // announce thanks to slot 1 and counts as working thanks to slot 0; neither slot alone would
    // give both answers.
    ep.info_hashes[0].updating = true;
    ep.info_hashes[1].fails = 1;
    EXPECT_TRUE(ep.can_announce(now, false, 0));
    EXPECT_TRUE(ep.is_working());
    ep.info_hashes[1].updating = true;
    ep.info_hashes[0].fails = 1;
    EXPECT_FALSE(ep.can_announce(now, false, 0));
    EXPECT_FALSE(ep.is_working());
}

TEST(announce_entry, construction)
{
    announce_entry const e("udp://t.example:80");
    EXPECT_EQ(e.url, "udp://t.example:80");
    EXPECT_TRUE(e.trackerid.empty());
    EXPECT_TRUE(e.endpoints.empty());
    EXPECT_EQ(e.tier, 0);
    EXPECT_EQ(e.fail_limit, 0);
    EXPECT_EQ(e.source, 0);
    EXPECT_FALSE(e.verified);
    EXPECT_TRUE(announce_entry().url.empty());
}

TEST(announce_entry, first_endpoint_answers)
{
    announce_entry e("http://t/announce");
    // Nothing has answered, nothing stands in the way.
    EXPECT_FALSE(e.is_working());
    EXPECT_TRUE(e.can_announce(now, false));

    e.fail_limit = 1;
    e.endpoints.resize(2);
    // The second endpoint stays fresh and would pass both checks, so two false answers show that
    // the entry asks its first endpoint and does not search the others.
    for (auto& slot : e.endpoints[0].info_hashes) slot.fails = 1;
    EXPECT_FALSE(e.is_working());
    EXPECT_FALSE(e.can_announce(now, false));

    // The limit lives in the entry and is applied at each query, so lifting it frees the slots
    // without touching their failure counts.
    e.fail_limit = 0;
    EXPECT_TRUE(e.can_announce(now, false));
}

TEST(announce_entry, reset_clears_slots_and_copies)
{
    announce_entry e("http://t/announce");
    e.endpoints.resize(2);
    for (auto& ep : e.endpoints)
    {
        for (auto& slot : ep.info_hashes)
        {
            slot.start_sent = true;
            slot.next_announce = at(50);
            slot.min_announce = at(50);
        }
        // The endpoint has fields of the same names as its slots. They are set apart here because
        // a reset that cleared just the slots would leave these stale.
        ep.start_sent = true;
        ep.next_announce = at(50);
        ep.min_announce = at(50);
    }
    e.start_sent = true;
    e.reset();
    EXPECT_FALSE(e.start_sent);
    for (auto const& ep : e.endpoints)
    {
        EXPECT_FALSE(ep.start_sent);
        EXPECT_EQ(ep.next_announce, time_point32::min());
        EXPECT_EQ(ep.min_announce, time_point32::min());
        for (auto const& slot : ep.info_hashes)
        {
            EXPECT_FALSE(slot.start_sent);
            EXPECT_EQ(slot.next_announce, time_point32::min());
            EXPECT_EQ(slot.min_announce, time_point32::min());
        }
    }
}

TEST(announce_entry, trim)
{
    struct row
    {
        char const* url;
        char const* trimmed;
    };
    // Whitespace is removed at the front alone: the second row keeps its trailing space and the
    // last its inner one. Text that is all whitespace becomes empty.
    row const rows[] = {
        {"http://a/", "http://a/"},   {" \t\n\v\f\rhttp://a/ ", "http://a/ "}, {"   ", ""}, {"", ""},
        {"http:// a/", "http:// a/"},
    };
    for (auto const& r : rows)
    {
        announce_entry e(r.url);
        e.trim();
        // The quotes make leading and trailing blanks visible in a failure message.
        EXPECT_EQ(e.url, r.trimmed) << '"' << r.url << '"';
    }
}

TEST(tracker_entry, from_announce_entry)
{
    announce_entry e("udp://tracker.i2p/announce");
    e.trackerid = "id";
    e.tier = 3;
    e.fail_limit = 5;
    e.verified = true;
    e.endpoints.resize(1);

    aux::tracker_entry const t(e);
    EXPECT_EQ(t.url, e.url);
    EXPECT_EQ(t.trackerid, "id");
    EXPECT_EQ(t.tier, 3);
    EXPECT_EQ(t.fail_limit, 5);
    // `e.source` was left at 0, and the conversion turns that into source_client. A source that is
    // already set is kept, as the source_tex case below shows.
    EXPECT_EQ(t.source, source_client);
    // What was learned at run time does not cross over: the entry was verified and had an
    // endpoint, and the converted one starts without either.
    EXPECT_FALSE(t.verified);
    EXPECT_TRUE(t.endpoints.empty());
    EXPECT_TRUE(t.i2p);

    e.source = source_tex;
    EXPECT_EQ(aux::tracker_entry(e).source, source_tex);
}

TEST(tracker_entry, from_url)
{
    aux::tracker_entry const t("http://tracker.example/announce");
    EXPECT_EQ(t.url, "http://tracker.example/announce");
    EXPECT_EQ(t.tier, 0);
    EXPECT_EQ(t.fail_limit, 0);
    // Built from a bare URL the source stays 0, unlike the conversion from an announce_entry.
    EXPECT_EQ(t.source, 0);
    EXPECT_FALSE(t.i2p);
    EXPECT_EQ(t.listen_socket_version, 0u);
}

TEST(tracker_entry, copies_start_unlinked)
{
    aux::tracker_entry a("http://a/");
    aux::tracker_entry b("http://b/");
    a.next = &b;
    b.prev = &a;
    aux::tracker_entry const copy = b;
    EXPECT_EQ(copy.prev, nullptr);
    EXPECT_EQ(copy.url, "http://b/");
    // Assignment takes the contents but leaves the target's own links alone: `a` still points to
    // `b` as its next, although b.next is null. Copying the links would break the list that the
    // target is in.
    a = b;
    EXPECT_EQ(a.next, &b);
    EXPECT_EQ(a.prev, nullptr);
    EXPECT_EQ(a.url, "http://b/");
}

TEST(web_seed_entry, construction)
{
    web_seed_entry const w("http://seed/", "user:pass", {{"X-A", "1"}});
    EXPECT_EQ(w.url, "http://seed/");
    EXPECT_EQ(w.auth, "user:pass");
    ASSERT_EQ(w.headers.size(), 1u);
    EXPECT_EQ(w.headers[0].second, "1");
    EXPECT_EQ(w.type, web_seed_entry::url_seed);
    EXPECT_EQ(w.type, 0);
}
