// What a uTP socket asks of its manager: the clock, sending, MTU limits, the end-of-batch and
// writable notifications, packets, settings and counters. Tests put a fake behind it.
#pragma once

#include <memory>
#include <span>

#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/udp_send_flags.hpp"
#include "quillon/aux/utp_packet.hpp"
#include "quillon/error_code.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class utp_socket_impl;
class utp_socket_interface;

class utp_manager_interface
{
public:
    virtual time_point now() const = 0;

    // One datagram through the listen socket; failures come back in ec only.
    virtual void send_datagram(std::weak_ptr<utp_socket_interface> sock, boost::asio::ip::udp::endpoint const& ep,
                               char const* data, int len, error_code& ec, udp_send_flags_t flags) = 0;
    // Datagrams in order to one endpoint, batched where the listen socket can; returns how many
    // went out, ec holding what stopped the rest.
    virtual int send_datagrams(std::weak_ptr<utp_socket_interface> const& sock,
                               boost::asio::ip::udp::endpoint const& ep,
                               std::span<std::span<char const> const> datagrams, error_code& ec)
    {
        int sent = 0;
        for (std::span<char const> const d : datagrams)
        {
            send_datagram(sock, ep, d.data(), int(d.size()), ec, {});
            if (ec) break;
            ++sent;
        }
        return sent;
    }
    // The largest datagram worth trying towards the address.
    virtual int mtu_for_address(boost::asio::ip::address const& addr) const = 0;
    // A socket gave up on a packet larger than its floor at this MTU.
    virtual void record_mtu_limit(int mtu) = 0;

    // The single acknowledgement held back until the end of the receive batch.
    virtual void defer_ack(utp_socket_impl* s) = 0;
    virtual void cancel_deferred_ack(utp_socket_impl* s) = 0;
    // The socket's drained() runs at the end of the receive batch, its writable() when the UDP
    // socket takes sends again.
    virtual void notify_when_drained(utp_socket_impl* s) = 0;
    virtual void notify_when_writable(utp_socket_impl* s) = 0;

    virtual packet_ptr acquire_packet(int size) = 0;
    virtual void release_packet(packet_ptr p) = 0;

    // An integer setting of the session, read under the settings' lock.
    virtual int int_setting(int id) const = 0;
    virtual void inc_stats_counter(int counter, int delta = 1) = 0;

protected:
    ~utp_manager_interface() = default;
};

} // namespace quillon::aux
