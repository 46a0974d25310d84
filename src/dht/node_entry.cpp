// Routing-table entries: failure counting and the smoothed round-trip time.
#include "quillon/kademlia/node_entry.hpp"

#include <algorithm>

namespace quillon::dht {

// A round trip too large for the field is capped at unknown_rtt and so counts as unmeasured.
node_entry::node_entry(time_point now, node_id const& nid, boost::asio::ip::udp::endpoint const& ep, int round_trip,
                       bool pinged)
    : first_seen(now),
      last_queried(pinged ? now : time_point::min()),
      id(nid),
      endpoint(ep),
      rtt(static_cast<std::uint16_t>(std::min(round_trip, int(unknown_rtt)))),
      timeout_count(pinged ? 0 : never_pinged),
      verified(verify_id(nid, ep.address()))
{}

void node_entry::timed_out() noexcept
{
    // Stops at 0xfe so that counting can't run into the top value of the byte.
    if (pinged() && timeout_count < 0xfe) ++timeout_count;
}

// Keeps two thirds of the old value: 100 followed by a sample of 40 gives 66 + 13 = 79. The first
// sample is taken whole.
void node_entry::update_rtt(int new_rtt) noexcept
{
    if (new_rtt == unknown_rtt) return;
    if (rtt == unknown_rtt)
        rtt = static_cast<std::uint16_t>(new_rtt);
    else
        rtt = static_cast<std::uint16_t>(rtt * 2 / 3 + new_rtt / 3);
}

} // namespace quillon::dht
