// Listen sockets as the engine sees them: ports, outgoing binds and the external address.
#include "quillon/aux/session_impl.hpp"

#include "quillon/aux/external_ip.hpp"
#include "quillon/aux/listen_socket_handle.hpp"

namespace quillon::aux {

void session_impl::set_external_address(listen_socket_handle const&, address const&, address const&) {}

int session_impl::get_listen_port(bool, listen_socket_handle const&) { return 0; }

void session_impl::set_external_address(boost::asio::ip::tcp::endpoint const&, address const&, std::uint8_t,
                                        address const&)
{}

external_ip session_impl::external_address() const { return external_ip(); }

std::uint16_t session_impl::listen_port(bool, address const&) { return 0; }

std::uint16_t session_impl::listen_port() const { return 0; }

std::uint16_t session_impl::ssl_listen_port() const { return 0; }

void session_impl::for_each_listen_socket(std::function<void(listen_socket_handle)>) {}

boost::asio::ip::tcp::endpoint session_impl::bind_outgoing_socket(polymorphic_socket&, address const&,
                                                                  error_code& ec) const
{
    ec = boost::asio::error::operation_not_supported;
    return {};
}

bool session_impl::verify_bound_address(address const&, bool, error_code&) { return true; }

int session_impl::external_udp_port(address const&) const { return -1; }

void session_impl::reopen_listen_sockets(bool) {}

} // namespace quillon::aux
