// The peer log's directions, under the short names the connection code logs with.
#pragma once

#include "quillon/log_alerts.hpp"

namespace quillon::aux {

inline constexpr auto info = peer_log_alert::info;
inline constexpr auto incoming = peer_log_alert::incoming;
inline constexpr auto incoming_message = peer_log_alert::incoming_message;
inline constexpr auto outgoing = peer_log_alert::outgoing;
inline constexpr auto outgoing_message = peer_log_alert::outgoing_message;

} // namespace quillon::aux
