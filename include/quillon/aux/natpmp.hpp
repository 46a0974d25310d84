// The NAT-PMP and PCP client of one listen socket: maps its ports at the default gateway.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/basic_waitable_timer.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/enum_net.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/mapping_action.hpp"
#include "quillon/aux/portmap_callback.hpp"
#include "quillon/aux/portmap_messages.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

// Clock is the steady clock in the engine; tests give a faster one, with boost::asio::wait_traits
// for it, to see resends and renewals without waiting for them.
template <typename Clock>
class basic_natpmp : public std::enable_shared_from_this<basic_natpmp<Clock>>
{
public:
    using timer_type = boost::asio::basic_waitable_timer<Clock>;

    basic_natpmp(boost::asio::io_context& ioc, session_settings const& settings, portmap_callback& callback,
                 listen_socket_handle ls);

    // Finds the gateway (the given one, else the device's default route), opens the socket and
    // sends what is waiting.
    void start(ip_interface const& iface, std::optional<address> const& gateway = std::nullopt);
    // The mapping's index, or -1 once the client failed.
    port_mapping_t add_mapping(portmap_protocol protocol, int external_port, tcp_endpoint const& local);
    void delete_mapping(port_mapping_t index);
    // Deletes every mapping at the gateway, one request after the other, then closes the socket.
    void close();

private:
    struct mapping
    {
        typename Clock::time_point expires{};
        mapping_action action = mapping_action::none;
        int external_port = 0;
        portmap_protocol protocol = portmap_protocol::none;
        pcp_nonce nonce{};
        address external_address;
        int local_port = 0;
        bool sent = false;
        bool awaiting_reply = false;
    };

    void update_mapping(int index);
    void advance_mapping(int index);
    void send_map_request(int index);
    void on_resend_timer(int index);
    void start_receive();
    void on_reply(error_code const& ec, std::size_t size);
    void handle_reply(std::span<char const> datagram);
    void send_get_ip_address_request();
    void update_expiration_timer();
    void mapping_expired(int index);
    void close_impl(error_code const& ec);
    void close_socket();
    void log(char const* fmt, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    void log_mapping(char const* name, mapping const& m) const;
    std::uint32_t lease() const;

    boost::asio::io_context& m_ioc;
    session_settings const& m_settings;
    portmap_callback& m_callback;
    listen_socket_handle m_listen_socket;

    int m_version = pcp_version;
    std::vector<mapping> m_mappings;
    int m_in_flight = -1;
    int m_attempts = 0;
    int m_refresh_index = -1;
    boost::asio::ip::udp::endpoint m_gateway;
    address m_public_address;
    boost::asio::ip::udp::socket m_socket;
    std::array<char, 1100> m_reply_buffer{};
    boost::asio::ip::udp::endpoint m_reply_sender;
    timer_type m_resend_timer;
    timer_type m_refresh_timer;
    bool m_disabled = false;
    bool m_closing = false;
};

using natpmp = basic_natpmp<clock_type>;
extern template class basic_natpmp<clock_type>;

} // namespace quillon::aux
