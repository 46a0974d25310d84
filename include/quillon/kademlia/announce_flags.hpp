// What an announce to the DHT says about the torrent.
#pragma once

#include <cstdint>

#include "quillon/flags.hpp"

namespace quillon::dht {

using announce_flags_t = bitfield_flag<std::uint8_t, struct announce_flags_tag>;

namespace announce {
// We have every piece.
inline constexpr announce_flags_t seed{1};
// The node takes the port the announce came from (uTP peers accept on the DHT's port).
inline constexpr announce_flags_t implied_port{2};
inline constexpr announce_flags_t ssl_torrent{4};
} // namespace announce

} // namespace quillon::dht
