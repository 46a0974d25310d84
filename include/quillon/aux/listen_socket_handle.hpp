// A weak reference to one listen socket, ordered and keyed by the socket's serial number.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/address.hpp"

namespace quillon::aux {

struct listen_socket_t;

// Serials never repeat within a process, so a handle to a closed socket never matches the socket
// that replaces it. The operations that need the socket's body live beside listen_socket_t.
class listen_socket_handle
{
public:
    listen_socket_handle() noexcept = default;
    // Serial 0 for a null socket.
    listen_socket_handle(std::shared_ptr<listen_socket_t> const& socket) noexcept;

    std::uint32_t serial() const noexcept { return m_serial; }
    explicit operator bool() const noexcept { return !m_socket.expired(); }

    // Null once the socket is gone.
    listen_socket_t* get() const noexcept;
    // False once the socket is gone.
    bool can_route(address const& addr) const;
    // Empty once the socket is gone.
    std::string device() const;
    // These three throw std::bad_weak_ptr once the socket is gone.
    address get_external_address() const;
    tcp_endpoint get_local_endpoint() const;
    bool is_ssl() const;

    friend bool operator==(listen_socket_handle const& a, listen_socket_handle const& b) noexcept
    {
        return a.m_serial == b.m_serial;
    }
    friend std::strong_ordering operator<=>(listen_socket_handle const& a, listen_socket_handle const& b) noexcept
    {
        return a.m_serial <=> b.m_serial;
    }

private:
    std::weak_ptr<listen_socket_t> m_socket;
    std::uint32_t m_serial = 0;
};

} // namespace quillon::aux
