// Local service discovery on one listen address: BT-SEARCH announcements to the multicast group,
// and the peers others announce.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/lsd_callback.hpp"
#include "quillon/error_code.hpp"
#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

class lsd : public std::enable_shared_from_this<lsd>
{
public:
    lsd(boost::asio::io_context& ioc, lsd_callback& callback, address listen_address, address netmask);
    ~lsd();
    lsd(lsd const&) = delete;
    lsd& operator=(lsd const&) = delete;

    // Opens the multicast socket and starts receiving; ec tells what failed.
    void start(error_code& ec);
    // Sends the announcement now and again 2 and 6 seconds on, unless a newer one comes first.
    void announce(sha1_hash const& info_hash, int listen_port);
    void close();

    std::uint32_t cookie() const noexcept { return m_cookie; }

private:
    void announce_impl(sha1_hash const& info_hash, int listen_port, int repeat);
    void start_receive();
    void on_receive(error_code const& ec, std::size_t size);
    void on_announce(std::span<char const> datagram, boost::asio::ip::udp::endpoint const& from);
    void log(char const* fmt, ...) const
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
        ;

    lsd_callback& m_callback;
    address m_listen_address;
    address m_netmask;
    boost::asio::ip::udp::socket m_socket;
    std::array<char, 1500> m_buffer{};
    boost::asio::ip::udp::endpoint m_sender;
    boost::asio::steady_timer m_resend_timer;
    std::uint32_t m_cookie;
    bool m_disabled = false;
};

} // namespace quillon::aux
