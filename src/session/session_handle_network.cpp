// The handle's listening and port-mapping operations.
#include "quillon/impl/session_handle.hpp"

namespace quillon {

using aux::session_impl;

// Exposes the session's listen sockets and port mappings through the handle. Queries and
// add_port_mapping use sync_call_ret because the caller needs their result, while reopening
// sockets and deleting a mapping are sent with async_call and report nothing back.
bool session_handle::is_listening() const
{
    return sync_call_ret([](session_impl& s) { return s.has_listen_sockets(); });
}

unsigned short session_handle::listen_port() const
{
    // Calling through a const reference makes overload resolution choose the const listen_port.
    return sync_call_ret([](session_impl& s) { return static_cast<session_impl const&>(s).listen_port(); });
}

unsigned short session_handle::ssl_listen_port() const
{
    return sync_call_ret([](session_impl& s) { return static_cast<session_impl const&>(s).ssl_listen_port(); });
}

void session_handle::reopen_network_sockets(reopen_network_flags_t const options)
{
    // Only the reopen_map_ports bit is looked at; other bits in options have no effect here.
    bool const map_ports = bool(options & reopen_map_ports);
    async_call([map_ports](session_impl& s) { s.reopen_listen_sockets(map_ports); });
}

std::vector<port_mapping_t> session_handle::add_port_mapping(portmap_protocol const protocol, int const external_port,
                                                             int const local_port)
{
    return sync_call_ret([=](session_impl& s) { return s.add_port_mapping(protocol, external_port, local_port); });
}

void session_handle::delete_port_mapping(port_mapping_t const mapping)
{
    async_call([mapping](session_impl& s) { s.delete_port_mapping(mapping); });
}

} // namespace quillon
