// Port mapping's view of the session: mappings reported and its log.
#include "quillon/aux/session_impl.hpp"

#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/log_alerts.hpp"

namespace quillon::aux {

void session_impl::on_port_mapping(port_mapping_t, address const&, int, portmap_protocol, error_code const&,
                                   portmap_transport, listen_socket_handle const&)
{}

bool session_impl::should_log_portmap() const { return bool(m_alerts.alert_mask() & alert_category::port_mapping_log); }

void session_impl::log_portmap(portmap_transport transport, char const* msg, listen_socket_handle const& ls) const
{
    if (!should_log_portmap()) return;
    // The socket may be gone by now; its address is then unknown.
    address local;
    if (ls) local = ls.get_local_endpoint().address();
    m_alerts.emplace_alert<portmap_log_alert>(transport, msg, local);
}

} // namespace quillon::aux
