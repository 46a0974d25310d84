// Listen socket serial numbers, the weak handles that refer to listen sockets, and the announce
// endpoints taken from them.
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/tracker_entry.hpp"

#include <atomic>

namespace quillon::aux {

namespace {
// The constructor adds one to the value it fetched, so the first socket gets serial 1 and 0 is
// left for handles made without a socket. Relaxed order is enough, since only the number itself
// must be distinct between threads.
std::atomic<std::uint32_t> last_listen_socket_serial{0};
}

listen_socket_t::listen_socket_t() noexcept
    : serial(last_listen_socket_serial.fetch_add(1, std::memory_order_relaxed) + 1)
{}

// The serial is copied so that the handle can still name its socket after that socket is gone.
listen_socket_handle::listen_socket_handle(std::shared_ptr<listen_socket_t> const& socket) noexcept
    : m_socket(socket), m_serial(socket ? socket->serial : 0)
{}

// The temporary shared_ptr ends with this statement, so the pointer holds only while someone else
// owns the socket. It is null once the socket is gone.
listen_socket_t* listen_socket_handle::get() const noexcept { return m_socket.lock().get(); }

boost::asio::ip::udp::endpoint listen_socket_t::get_local_endpoint(error_code& ec) const
{
    if (udp) return udp->sock.local_endpoint(ec);
    return {local_endpoint.address(), local_endpoint.port()};
}

namespace {
// Returns the first slot that has a port; 0 means that nothing is mapped, and the callers then
// fall back to the local port.
int first_mapped_port(std::array<port_mapping_slot, 2> const& mappings)
{
    for (port_mapping_slot const& m : mappings)
        if (m.port != 0) return m.port;
    return 0;
}
} // namespace

int listen_socket_t::tcp_external_port() const
{
    if (int const mapped = first_mapped_port(tcp_mappings)) return mapped;
    return local_endpoint.port();
}

int listen_socket_t::udp_external_port() const
{
    if (int const mapped = first_mapped_port(udp_mappings)) return mapped;
    return udp ? udp->sock.local_port() : 0;
}

bool listen_socket_t::can_route(address const& addr) const
{
    if (flags & listen_socket_flags::proxy) return true;
    address const& local = local_endpoint.address();
    if (local.is_v4() != addr.is_v4()) return false;
    if (local.is_v6() && local.to_v6().scope_id() != addr.to_v6().scope_id()) return false;
    if (local == addr || local.is_unspecified()) return true;
    if (in_same_subnet(addr, local, netmask)) return true;
    return !(flags & listen_socket_flags::local_network);
}

bool listen_socket_handle::can_route(address const& addr) const
{
    // The lock keeps the socket alive for the length of the call; a socket that is gone can route
    // nothing.
    auto const s = m_socket.lock();
    return s && s->can_route(addr);
}

std::string listen_socket_handle::device() const
{
    auto const s = m_socket.lock();
    return s ? s->device : std::string();
}

address listen_socket_handle::get_external_address() const
{
    // Building a shared_ptr from an expired weak_ptr throws std::bad_weak_ptr, so unlike can_route
    // and device this getter needs a live socket.
    return std::shared_ptr<listen_socket_t>(m_socket)->external.voted_address();
}

tcp_endpoint listen_socket_handle::get_local_endpoint() const
{
    return std::shared_ptr<listen_socket_t>(m_socket)->local_endpoint;
}

bool listen_socket_handle::is_ssl() const { return std::shared_ptr<listen_socket_t>(m_socket)->ssl == transport::ssl; }

// The serial comes from the handle and is kept even if the socket is already gone; local_endpoint
// then stays at its default.
announce_endpoint::announce_endpoint(listen_socket_handle const& s) : socket(s), serial(s.serial())
{
    if (listen_socket_t const* ls = s.get()) local_endpoint = ls->local_endpoint;
}

} // namespace quillon::aux
