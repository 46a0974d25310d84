// One node known to the routing table: its id, endpoint, round-trip time and failures.
#pragma once

#include <cstdint>

#include <boost/asio/ip/udp.hpp>

#include "quillon/kademlia/node_id.hpp"
#include "quillon/time.hpp"

namespace quillon::dht {

struct node_entry
{
    static constexpr std::uint16_t unknown_rtt = 0xffff;
    // The timeout count of a node that never answered.
    static constexpr std::uint8_t never_pinged = 0xff;

    // A pinged entry counts as queried at `now`; `verified` is the id's BEP 42 check for the address.
    node_entry(time_point now, node_id const& nid, boost::asio::ip::udp::endpoint const& ep,
               int round_trip = unknown_rtt, bool pinged = false);

    bool pinged() const noexcept { return timeout_count != never_pinged; }
    int fail_count() const noexcept { return pinged() ? timeout_count : 0; }
    bool confirmed() const noexcept { return timeout_count == 0; }

    // One more failed query, for a node that ever answered.
    void timed_out() noexcept;
    // Blends a new sample in at a third of its weight; an unknown sample changes nothing.
    void update_rtt(int new_rtt) noexcept;

    address addr() const { return endpoint.address(); }

    time_point first_seen;
    // time_point::min() for never.
    time_point last_queried;
    node_id id;
    boost::asio::ip::udp::endpoint endpoint;
    std::uint16_t rtt;
    std::uint8_t timeout_count;
    bool verified;
};

} // namespace quillon::dht
