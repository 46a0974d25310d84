// The session's tracker requests in flight: one connection per request, picked by URL scheme,
// with UDP replies routed by transaction id.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/tracker_request.hpp"
#include "quillon/aux/udp_send_flags.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

class counters;
class http_tracker_connection;
class request_callback;
class resolver_interface;
class session_logger;
class session_settings;
class udp_tracker_connection;
class websocket_tracker_connection;

class tracker_manager
{
public:
    using udp = boost::asio::ip::udp;
    using send_fun_t = std::function<void(listen_socket_handle const&, udp::endpoint const&, std::span<char const>,
                                          error_code&, udp_send_flags_t)>;
    using send_fun_hostname_t = std::function<void(listen_socket_handle const&, char const*, int, std::span<char const>,
                                                   error_code&, udp_send_flags_t)>;

    tracker_manager(send_fun_t send_fun, send_fun_hostname_t send_fun_hostname, counters& stats,
                    resolver_interface& resolver, session_settings const& settings, session_logger& logger);
    // Closes every request, stop announces included.
    ~tracker_manager();
    tracker_manager(tracker_manager const&) = delete;
    tracker_manager& operator=(tracker_manager const&) = delete;

    // Every outcome reaches the requester through its callback, posted; while stopping, requests
    // other than stop announces are dropped without a word.
    void queue_request(boost::asio::io_context& ioc, tracker_request&& req, session_settings const& settings,
                       std::weak_ptr<request_callback> c);

    // True when a UDP tracker connection took the datagram as its reply.
    bool incoming_packet(udp::endpoint const& from, std::span<char const> buf);
    bool incoming_packet_hostname(std::string_view hostname, std::span<char const> buf);

    // Without all, stop announces go on; the others fail with "skipping tracker announce".
    void abort_all_requests(bool all = false);
    // Aborts as above and refuses every later request but stop announces.
    void stop();
    // Announces that only wait for an HTTP slot do not count; a WebSocket connection counts while
    // it is listed.
    bool empty() const noexcept;

    // Called by the connections as they close or change their transaction id. A closing HTTP
    // connection starts the next waiting one.
    void remove_request(http_tracker_connection const* c);
    void remove_request(udp_tracker_connection const* c);
    void remove_request(websocket_tracker_connection const* c);
    void update_transaction_id(std::shared_ptr<udp_tracker_connection> c, std::uint32_t tid);

    void send(listen_socket_handle const& sock, udp::endpoint const& ep, std::span<char const> p, error_code& ec,
              udp_send_flags_t flags = {});
    void send_hostname(listen_socket_handle const& sock, char const* hostname, int port, std::span<char const> p,
                       error_code& ec, udp_send_flags_t flags = {});

    resolver_interface& host_resolver() noexcept { return m_host_resolver; }
    session_settings const& settings() const noexcept { return m_settings; }
    counters& stats_counters() noexcept { return m_stats_counters; }

private:
    // "ws" and "wss" URLs: the torrent's offers are asked for first; a request that wants none is
    // refused.
    void queue_websocket_request(boost::asio::io_context& ioc, tracker_request&& req,
                                 std::weak_ptr<request_callback> c);
    // Hands req to the connection of its URL, or to a new one.
    void send_websocket_request(boost::asio::io_context& ioc, tracker_request&& req, std::weak_ptr<request_callback> c);
    void update_queue_gauge();

    std::unordered_map<std::uint32_t, std::shared_ptr<udp_tracker_connection>> m_udp_conns;
    // At most max_concurrent_http_announces run; the others wait, priority requests in front.
    std::vector<std::shared_ptr<http_tracker_connection>> m_http_conns;
    std::deque<std::shared_ptr<http_tracker_connection>> m_queued;
    // One per URL, shared by every torrent announcing there.
    std::unordered_map<std::string, std::shared_ptr<websocket_tracker_connection>> m_websocket_conns;
    send_fun_t m_send_fun;
    send_fun_hostname_t m_send_fun_hostname;
    resolver_interface& m_host_resolver;
    session_settings const& m_settings;
    counters& m_stats_counters;
    bool m_abort = false;
    session_logger& m_ses;
    // Offers may come after the manager is gone; their handler holds this weakly.
    std::shared_ptr<int> m_alive = std::make_shared<int>();
};

} // namespace quillon::aux
