// The parts of register_alerts: the alert classes (alert_classes.cpp) call the enumerations and
// constant scopes (alert_enums.cpp) at their places in the registration order.
#pragma once

#include "quillon/network_alerts.hpp"

#include <cstdint>

namespace quillon::python {

// The older socket numbering of listen_failed_alert, a type of its own so that its Python
// enumeration can differ from listen_succeeded_alert's (the engine uses one type for both).
enum class listen_failed_socket_type_t : std::uint8_t
{
};

void register_alert_categories(); // alert.category_t, alert_category
void register_operations();       // operation_t, operation_name
void register_socket_types();     // both listen socket-type enumerations, socket_type_t
void register_peer_blocked_reasons();
void register_performance_warnings();
void register_stats_channels();
void register_anonymous_mode_kinds();
void register_picker_flags();
void register_dht_modules();
void register_close_reasons();

} // namespace quillon::python
