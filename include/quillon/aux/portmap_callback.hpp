// What UPnP and NAT-PMP report to the session.
#pragma once

#include <boost/asio/ip/address.hpp>

#include "quillon/error_code.hpp"
#include "quillon/portmap.hpp"
#include "quillon/strong_typedef.hpp"

namespace quillon::aux {

class listen_socket_handle;

class portmap_callback
{
public:
    virtual void on_port_mapping(port_mapping_t mapping, boost::asio::ip::address const& ip, int port,
                                 portmap_protocol protocol, error_code const& ec, portmap_transport transport,
                                 listen_socket_handle const& ls) = 0;
    // True when port-mapping logging is enabled.
    virtual bool should_log_portmap() const = 0;
    virtual void log_portmap(portmap_transport transport, char const* msg, listen_socket_handle const& ls) const = 0;

protected:
    ~portmap_callback() = default;
};

} // namespace quillon::aux
