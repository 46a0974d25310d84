// Listen socket serial numbers, the weak handles that refer to listen sockets, and the announce
// endpoints taken from them.
#include "quillon/aux/listen_socket.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/tracker_entry.hpp"

#include <atomic>

namespace quillon::aux {

namespace {
std::atomic<std::uint32_t> last_listen_socket_serial{0};
}

listen_socket_t::listen_socket_t() noexcept
    : serial(last_listen_socket_serial.fetch_add(1, std::memory_order_relaxed) + 1)
{}

listen_socket_handle::listen_socket_handle(std::shared_ptr<listen_socket_t> const& socket) noexcept
    : m_socket(socket), m_serial(socket ? socket->serial : 0)
{}

listen_socket_t* listen_socket_handle::get() const noexcept { return m_socket.lock().get(); }

std::string listen_socket_handle::device() const
{
    auto const s = m_socket.lock();
    return s ? s->device : std::string();
}

bool listen_socket_handle::can_route(address const& addr) const
{
    auto const s = m_socket.lock();
    if (!s) return false;
    // A socket reaches the addresses of its own family; routes and masks come with the interface list.
    return s->local_endpoint.address().is_v4() == addr.is_v4();
}

boost::asio::ip::tcp::endpoint listen_socket_handle::get_local_endpoint() const
{
    return std::shared_ptr<listen_socket_t>(m_socket)->local_endpoint;
}

announce_endpoint::announce_endpoint(listen_socket_handle const& s) : socket(s), serial(s.serial())
{
    if (listen_socket_t const* ls = s.get()) local_endpoint = ls->local_endpoint;
}

} // namespace quillon::aux
