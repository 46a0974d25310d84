// The flag sets a session starts with and that select the sections of its saved state.
#pragma once

#include "quillon/flags.hpp"

#include <cstdint>

namespace quillon {

using session_flags_t = bitfield_flag<std::uint8_t, struct session_flags_tag>;
using save_state_flags_t = bitfield_flag<std::uint32_t, struct save_state_flags_tag>;

namespace session_flags {
inline constexpr session_flags_t add_default_plugins{0x01};
inline constexpr session_flags_t start_default_features{0x02};
inline constexpr session_flags_t paused{0x04};
} // namespace session_flags

namespace save_state_flags {
inline constexpr save_state_flags_t save_settings{0x0001};
inline constexpr save_state_flags_t save_dht_settings{0x0002};
inline constexpr save_state_flags_t save_dht_state{0x0004};
// The proxy and encryption flags select no section of session_params; only the session's
// loading of a legacy "proxy" dictionary reads save_proxy.
inline constexpr save_state_flags_t save_encryption_settings{0x0008};
inline constexpr save_state_flags_t save_as_map{0x0010};
inline constexpr save_state_flags_t save_proxy{0x0020};
inline constexpr save_state_flags_t save_i2p_proxy{0x0040};
inline constexpr save_state_flags_t save_dht_proxy{0x0080};
inline constexpr save_state_flags_t save_peer_proxy{0x0100};
inline constexpr save_state_flags_t save_web_proxy{0x0200};
inline constexpr save_state_flags_t save_tracker_proxy{0x0400};
inline constexpr save_state_flags_t save_extension_state{0x0800};
inline constexpr save_state_flags_t save_ip_filter{0x1000};
} // namespace save_state_flags

} // namespace quillon
