// One announce or scrape as a torrent builds it and every tracker connection keeps its copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quillon/address.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/rtc_offer.hpp"
#include "quillon/flags.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/tracker_event.hpp"

namespace boost::asio::ssl {
class context;
}

namespace quillon {
class ip_filter;
} // namespace quillon

namespace quillon::aux {

class i2p_connection;

using tracker_request_flags_t = bitfield_flag<std::uint8_t, struct tracker_request_flags_tag>;

struct tracker_request
{
    static constexpr tracker_request_flags_t scrape{1};
    static constexpr tracker_request_flags_t i2p{2};
    // Overtakes the HTTP announces waiting for a slot.
    static constexpr tracker_request_flags_t priority{4};

    std::string url;
    std::string trackerid;
    // "user:password" for basic authentication.
    std::string auth;
    // The torrent's filter when it applies to trackers.
    std::shared_ptr<ip_filter const> filter;

    std::int64_t downloaded = 0;
    std::int64_t uploaded = 0;
    std::int64_t left = 0;
    std::int64_t corrupt = 0;
    std::int64_t redundant = 0;

    std::uint16_t listen_port = 0;
    event_t event = event_t::none;
    tracker_request_flags_t flags{};
    std::uint32_t key = 0;
    // 0 for a stop announce. To a WebSocket tracker also the number of offers sent, and of offers
    // relayed to us that are taken until the next announce.
    std::int32_t num_want = 0;

    // The torrent's own addresses to announce.
    std::vector<address_v6> ipv6;
    std::vector<address_v4> ipv4;

    // The v1 info-hash, or the v2 one cut to 20 bytes.
    sha1_hash info_hash;
    sha1_hash pid;

    listen_socket_handle outgoing_socket;

    bool private_torrent = false;
    bool triggered_manually = false;

    // For https and wss trackers: an SSL torrent's own context, else the session's. Held with the
    // request, since a torrent's stop announce may be sent after the torrent is gone.
    std::shared_ptr<boost::asio::ssl::context> ssl_ctx;
    i2p_connection* i2p_conn = nullptr;

    // WebRTC offers for a WebSocket tracker to hand on to other peers.
    std::vector<rtc_offer> offers;
};

} // namespace quillon::aux
