// The uTP sockets multiplexed over the session's UDP sockets: routing datagrams, accepting
// connections, sending, the held acknowledgement, notifications, timers, MTU limits and packets.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/udp_send_flags.hpp"
#include "quillon/aux/utp_manager_interface.hpp"
#include "quillon/aux/utp_packet.hpp"
#include "quillon/error_code.hpp"
#include "quillon/time.hpp"

namespace boost::asio::ssl {
class context;
} // namespace boost::asio::ssl

namespace quillon::aux {

class counters;
class session_settings;
class utp_socket_impl;
class utp_socket_interface;
class utp_stream;

class utp_socket_manager final : public utp_manager_interface
{
public:
    using send_function = std::function<void(std::weak_ptr<utp_socket_interface>, boost::asio::ip::udp::endpoint const&,
                                             std::span<char const>, error_code&, udp_send_flags_t)>;
    // Sends datagrams in order to one endpoint and returns how many went out.
    using batch_send_function =
        std::function<int(std::weak_ptr<utp_socket_interface> const&, boost::asio::ip::udp::endpoint const&,
                          std::span<std::span<char const> const>, error_code&, udp_send_flags_t)>;
    // Offers the SYN to the socket of a connection being accepted; true when it took it.
    using accept_offer = std::function<bool(utp_socket_impl&)>;
    // Makes the stream of an incoming connection (its socket from new_socket, called with the
    // SYN's id pending), calls `offer` with that socket and, when it returns true, hands the
    // stream to the session; else the stream is destroyed. Returns what offer returned.
    using incoming_factory = std::function<bool(utp_socket_manager&, accept_offer const& offer)>;
    using clock_function = time_point (*)();

    utp_socket_manager(send_function send, incoming_factory incoming, boost::asio::io_context& ioc,
                       session_settings const& settings, counters& stats, boost::asio::ssl::context* ssl_ctx = nullptr,
                       clock_function clock = &clock_type::now);
    ~utp_socket_manager();
    utp_socket_manager(utp_socket_manager const&) = delete;
    utp_socket_manager& operator=(utp_socket_manager const&) = delete;

    // The session's calls.
    // A received datagram; true when a uTP socket took it, else it goes to the DHT and trackers.
    bool incoming_packet(std::weak_ptr<utp_socket_interface> sock, boost::asio::ip::udp::endpoint const& ep,
                         std::span<char const> buf);
    // After a batch of datagrams was read.
    void socket_drained();
    // When a UDP socket that refused a send takes sends again.
    void writable();
    void tick(time_point now);
    // Frees one pooled packet of each size; once a second.
    void decay() noexcept { m_pool.decay(); }
    std::size_t num_sockets() const noexcept { return m_sockets.size(); }

    // A socket for the stream, owned by the manager: with the ids of the SYN being accepted, else
    // with a random send id.
    utp_socket_impl* new_socket(utp_stream* stream);
    void set_incoming_factory(incoming_factory f) { m_incoming = std::move(f); }
    // Where the listen socket sends batches itself; without it a batch goes out one by one.
    void set_batch_send(batch_send_function f) { m_send_batch = std::move(f); }
    boost::asio::io_context& get_context() noexcept { return m_ioc; }
    boost::asio::ssl::context* ssl_context() const noexcept { return m_ssl_context; }

    // What the sockets ask.
    time_point now() const override { return m_clock(); }
    void send_datagram(std::weak_ptr<utp_socket_interface> sock, boost::asio::ip::udp::endpoint const& ep,
                       char const* data, int len, error_code& ec, udp_send_flags_t flags) override;
    int send_datagrams(std::weak_ptr<utp_socket_interface> const& sock, boost::asio::ip::udp::endpoint const& ep,
                       std::span<std::span<char const> const> datagrams, error_code& ec) override;
    int mtu_for_address(boost::asio::ip::address const& addr) const override;
    void record_mtu_limit(int mtu) override;
    void defer_ack(utp_socket_impl* s) override;
    void cancel_deferred_ack(utp_socket_impl* s) override;
    void notify_when_drained(utp_socket_impl* s) override;
    void notify_when_writable(utp_socket_impl* s) override;
    packet_ptr acquire_packet(int size) override { return m_pool.acquire(size); }
    void release_packet(packet_ptr p) override { m_pool.release(std::move(p)); }
    int int_setting(int id) const override;
    void inc_stats_counter(int counter, int delta = 1) override;

    std::size_t pooled_packets(int size_class) const noexcept { return m_pool.pooled(size_class); }

private:
    int base_mtu(boost::asio::ip::address const& addr) const;
    int mtu_limit() const noexcept;
    void forget(utp_socket_impl* s) noexcept;

    send_function m_send;
    batch_send_function m_send_batch;
    incoming_factory m_incoming;
    // Declared before the sockets: they give their packets back as they go.
    utp_packet_pool m_pool;
    std::multimap<std::uint16_t, std::unique_ptr<utp_socket_impl>> m_sockets;
    utp_socket_impl* m_deferred_ack = nullptr;
    std::vector<utp_socket_impl*> m_scratch;
    std::vector<utp_socket_impl*> m_drained;
    std::vector<utp_socket_impl*> m_stalled;
    utp_socket_impl* m_last_socket = nullptr;
    std::int32_t m_new_connection = -1;
    session_settings const& m_settings;
    counters& m_counters;
    boost::asio::io_context& m_ioc;
    // The last three MTUs sockets gave up at; a new socket starts at or below the largest, so a
    // limit takes hold only once three reports agree.
    std::array<std::int32_t, 3> m_mtu_limits{65536, 65536, 65536};
    std::int32_t m_mtu_index = 0;
    boost::asio::ssl::context* m_ssl_context;
    clock_function m_clock;
};

// The factory of plain uTP connections: each accepted stream goes to on_stream.
utp_socket_manager::incoming_factory utp_stream_factory(std::function<void(utp_stream)> on_stream);

} // namespace quillon::aux
