// Tracker entries: when a slot may announce, how failures back off, resets, and the running torrent's
// per-socket records.
#include "quillon/announce_entry.hpp"

#include <algorithm>
#include <cstdint>

#include "quillon/aux/string_util.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/aux/tracker_entry.hpp"
#include "quillon/parse_url.hpp"

namespace quillon {

namespace {

// Decides when a tracker may be contacted again. Each announce_infohash slot holds its own timing,
// failure count and flags, and the endpoint types answer yes as soon as one of their two slots
// does. A failure moves a slot's next_announce forward by a growing delay, which can_announce then
// waits out. The public announce_entry and aux::tracker_entry keep similar endpoint records, and
// the second can be built from the first.
constexpr std::uint8_t max_fails = 127;
constexpr std::int64_t max_backoff_seconds = 3600;

using slots = std::array<announce_infohash, 2>;

bool any_can_announce(slots const& s, time_point now, bool is_seed, std::uint8_t fail_limit) noexcept
{
    return std::ranges::any_of(s, [&](announce_infohash const& a) { return a.can_announce(now, is_seed, fail_limit); });
}

bool any_working(slots const& s) noexcept { return std::ranges::any_of(s, &announce_infohash::is_working); }

} // namespace

bool announce_infohash::can_announce(time_point now, bool is_seed, std::uint8_t fail_limit) const noexcept
{
    // A seed that has not yet sent "completed" may announce before the tracker's minimum interval.
    bool const need_send_complete = is_seed && !complete_sent;
    // One second of slack lets an announce due at 10 s go out at 9 s. A fail_limit of 0 means no
    // limit.
    return now + std::chrono::seconds(1) >= next_announce && (now >= min_announce || need_send_complete)
           && (fails < fail_limit || fail_limit == 0) && !updating;
}

void announce_infohash::failed(int backoff_ratio, seconds32 retry_interval) noexcept
{
    // Stopping at 127 keeps the count from wrapping to 0 and restarting the back-off.
    if (fails < max_fails) ++fails;
    // 64 bits: a large ratio from the settings must not wrap the delay negative.
    std::int64_t const f = fails;
    // The delay grows with the square of the failures: with a ratio of 250, the first gives 12 + 5
    // = 17 seconds and the third 112 + 5 = 117. From the 17th on, the cap of 3600 holds.
    std::int64_t const delay = std::min(f * f * backoff_ratio * 5 / 100 + 5, max_backoff_seconds);
    // The cap covers the computed delay only, so a longer retry_interval still wins.
    next_announce = aux::saturating_add(aux::steady_clock_now(), std::max<std::int64_t>(retry_interval.count(), delay));
    updating = false;
}

// Leaves fails and updating alone, so a slot that has reached its fail limit still may not
// announce after a reset.
void announce_infohash::reset() noexcept
{
    start_sent = false;
    next_announce = not_set;
    min_announce = not_set;
}

bool announce_endpoint_status::can_announce(time_point now, bool is_seed, std::uint8_t fail_limit) const noexcept
{
    return any_can_announce(info_hashes, now, is_seed, fail_limit);
}

bool announce_endpoint_status::is_working() const noexcept { return any_working(info_hashes); }

void announce_endpoint_status::reset() noexcept
{
    for (auto& slot : info_hashes) slot.reset();
    start_sent = false;
    next_announce = announce_infohash::not_set;
    min_announce = announce_infohash::not_set;
}

bool announce_entry::can_announce(time_point now, bool is_seed) const noexcept
{
    // An entry without endpoints may announce at once; otherwise the first endpoint answers.
    return endpoints.empty() || endpoints.front().can_announce(now, is_seed, fail_limit);
}

bool announce_entry::is_working() const noexcept { return !endpoints.empty() && endpoints.front().is_working(); }

void announce_entry::reset() noexcept
{
    for (auto& ep : endpoints) ep.reset();
    start_sent = false;
}

void announce_entry::trim()
{
    // Only leading space goes; a URL of nothing but spaces becomes empty.
    auto const first = std::ranges::find_if_not(url, aux::is_space);
    url.erase(url.begin(), first);
}

namespace aux {

bool announce_endpoint::can_announce(time_point now, bool is_seed, std::uint8_t fail_limit) const noexcept
{
    return any_can_announce(info_hashes, now, is_seed, fail_limit);
}

bool announce_endpoint::is_working() const noexcept { return any_working(info_hashes); }

// A source of 0 is recorded as source_client. The i2p flag reads the member url, so url has to be
// declared before it.
tracker_entry::tracker_entry(announce_entry const& e)
    : url(e.url),
      trackerid(e.trackerid),
      tier(e.tier),
      fail_limit(e.fail_limit),
      source(e.source == 0 ? std::uint8_t{source_client} : e.source),
      i2p(is_i2p_url(url))
{}

tracker_entry::tracker_entry(std::string tracker_url) : url(std::move(tracker_url)), i2p(is_i2p_url(url)) {}

// The pointer leads into endpoints and holds only while that element stays in place.
announce_endpoint* tracker_entry::find_endpoint(listen_socket_handle const& s)
{
    auto const it = std::ranges::find(endpoints, s.serial(), &announce_endpoint::serial);
    return it == endpoints.end() ? nullptr : &*it;
}

void tracker_entry::reset() noexcept
{
    for (auto& ep : endpoints)
        for (auto& slot : ep.info_hashes) slot.reset();
}

} // namespace aux
} // namespace quillon
