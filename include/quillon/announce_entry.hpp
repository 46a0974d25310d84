// The public records of a torrent's trackers and web seeds.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/error_code.hpp"
#include "quillon/time.hpp"

namespace quillon {

// Bits of announce_entry::source.
enum tracker_source : std::uint8_t
{
    source_torrent = 1,
    source_client = 2,
    source_magnet_link = 4,
    source_tex = 8,
};

// The announce state of one listen socket for one info-hash version.
struct announce_infohash
{
    // Stored times at this value are not set.
    static constexpr time_point32 not_set = time_point32::min();

    std::string message;
    error_code last_error;
    time_point32 next_announce = not_set;
    time_point32 min_announce = not_set;
    std::int32_t scrape_incomplete = -1;
    std::int32_t scrape_complete = -1;
    std::int32_t scrape_downloaded = -1;
    std::uint8_t fails : 7 = 0;
    bool updating : 1 = false;
    bool start_sent : 1 = false;
    bool complete_sent : 1 = false;
    bool forced : 1 = false;

    // Whether an announce may go out at now: due (up to a second early), past the tracker's minimum
    // interval unless a seed still owes "completed", under the fail limit (0 = none), none in flight.
    bool can_announce(time_point now, bool is_seed, std::uint8_t fail_limit) const noexcept;

    // Records a failed announce and schedules the retry with the tracker backoff ratio (percent).
    void failed(int backoff_ratio, seconds32 retry_interval = seconds32(0)) noexcept;

    bool is_working() const noexcept { return fails == 0; }

    // Forgets the schedule, so that the next announce goes out at once with "started".
    void reset() noexcept;
};

// One listen socket's endpoint as the public record carries it.
struct announce_endpoint_status
{
    aux::tcp_endpoint local_endpoint;
    // Slot 0 for the v1 info-hash, slot 1 for the v2 one.
    std::array<announce_infohash, 2> info_hashes;

    // Older readers see slot 0 through these copies.
    std::string message;
    error_code last_error;
    time_point32 next_announce = announce_infohash::not_set;
    time_point32 min_announce = announce_infohash::not_set;
    std::int32_t scrape_incomplete = -1;
    std::int32_t scrape_complete = -1;
    std::int32_t scrape_downloaded = -1;
    std::uint8_t fails : 7 = 0;
    bool updating : 1 = false;
    bool start_sent : 1 = false;
    bool complete_sent : 1 = false;

    std::uint8_t enabled = true;

    // Either slot.
    bool can_announce(time_point now, bool is_seed, std::uint8_t fail_limit) const noexcept;
    bool is_working() const noexcept;

    // Resets both slots and the copies of slot 0.
    void reset() noexcept;
};

// One tracker of a torrent.
struct announce_entry
{
    announce_entry() = default;
    explicit announce_entry(std::string tracker_url) : url(std::move(tracker_url)) {}

    std::string url;
    std::string trackerid;
    std::vector<announce_endpoint_status> endpoints;
    std::uint8_t tier = 0;
    // 0 means the tracker is never given up.
    std::uint8_t fail_limit = 0;
    // tracker_source bits.
    std::uint8_t source : 4 = 0;
    bool verified : 1 = false;

    // Kept for older readers; only complete_sent is filled, when any slot sent "completed".
    std::uint8_t fails : 7 = 0;
    bool send_stats : 1 = false;
    bool start_sent : 1 = false;
    bool complete_sent : 1 = false;
    bool triggered_manually : 1 = false;
    bool updating : 1 = false;

    // Asks the first endpoint; true without endpoints, when nothing stands in the way.
    bool can_announce(time_point now, bool is_seed) const noexcept;
    // The first endpoint's; false without endpoints, as nothing has answered yet.
    bool is_working() const noexcept;

    // Resets every endpoint and the entry's own start_sent copy.
    void reset() noexcept;

    // Drops leading white space from the URL.
    void trim();
};

// One HTTP web seed.
struct web_seed_entry
{
    using headers_t = std::vector<std::pair<std::string, std::string>>;

    enum type_t : std::uint8_t
    {
        url_seed = 0
    };

    web_seed_entry() = default;
    web_seed_entry(std::string seed_url, std::string seed_auth = {}, headers_t extra_headers = {})
        : url(std::move(seed_url)), auth(std::move(seed_auth)), headers(std::move(extra_headers))
    {}

    std::string url;
    // Credentials, empty when none.
    std::string auth;
    headers_t headers;
    std::uint8_t type = url_seed;
};

} // namespace quillon
