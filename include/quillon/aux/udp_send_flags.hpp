// Flags passed with every datagram the engine sends.
#pragma once

#include <cstdint>

#include "quillon/flags.hpp"

namespace quillon::aux {

using udp_send_flags_t = bitfield_flag<std::uint8_t, struct udp_send_flags_tag>;

namespace udp_send_flags {
// The datagram belongs to a peer connection (uTP).
inline constexpr udp_send_flags_t peer_connection{0x01};
// The datagram belongs to a tracker connection.
inline constexpr udp_send_flags_t tracker_connection{0x02};
// An IPv4 datagram goes out with the don't-fragment bit set.
inline constexpr udp_send_flags_t dont_fragment{0x08};
} // namespace udp_send_flags

} // namespace quillon::aux
