// A running torrent's trackers: per tracker, the announce state of every listen socket.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/announce_entry.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

// The torrent's announce state for one tracker on one listen socket.
struct announce_endpoint
{
    // The local endpoint is taken now: 0.0.0.0 port 0 when the socket is already gone. Defined
    // beside listen_socket_t, whose body it reads.
    explicit announce_endpoint(listen_socket_handle const& s);

    // Either slot.
    bool can_announce(time_point now, bool is_seed, std::uint8_t fail_limit) const noexcept;
    bool is_working() const noexcept;

    tcp_endpoint local_endpoint;
    // Slot 0 for the v1 info-hash, slot 1 for the v2 one.
    std::array<announce_infohash, 2> info_hashes;
    bool enabled : 1 = true;
    listen_socket_handle socket;
    // The socket's serial; endpoints are found by it.
    std::uint32_t serial;
};

struct tracker_entry;

// Links of the torrent's intrusive tracker list. A copy starts unlinked: a list owns its links.
struct tracker_list_links
{
    tracker_list_links() noexcept = default;
    tracker_list_links(tracker_list_links const&) noexcept {}
    tracker_list_links& operator=(tracker_list_links const&) noexcept { return *this; }

    tracker_entry* next = nullptr;
    tracker_entry* prev = nullptr;
};

// One tracker inside a running torrent.
struct tracker_entry : tracker_list_links
{
    // Takes the host's settings but not its state: unverified, no endpoints, source 0 as source_client.
    explicit tracker_entry(announce_entry const& e);
    // Tier, fail limit and source 0; the torrent sets them.
    explicit tracker_entry(std::string tracker_url);

    // The first endpoint of that listen socket, or null.
    announce_endpoint* find_endpoint(listen_socket_handle const& s);

    // Forgets the schedule of both slots of every endpoint.
    void reset() noexcept;

    std::string url;
    std::string trackerid;
    // One per listen socket the torrent announces from.
    std::vector<announce_endpoint> endpoints;
    // The session's listen-socket version the endpoints were built for.
    std::uint32_t listen_socket_version = 0;
    std::uint8_t tier = 0;
    // 0 means the tracker is never given up.
    std::uint8_t fail_limit = 0;
    // tracker_source bits.
    std::uint8_t source : 4 = 0;
    bool verified : 1 = false;
    // The URL's host ends in ".i2p".
    bool i2p : 1 = false;
};

} // namespace quillon::aux
