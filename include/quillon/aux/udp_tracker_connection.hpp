// One announce or scrape to a "udp" tracker: connection id, request, reply, fall-back to the
// tracker's other addresses. Datagrams go through the manager; replies come back through it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/tracker_connection.hpp"

namespace quillon::aux {

class udp_tracker_connection : public tracker_connection
{
public:
    using udp = boost::asio::ip::udp;

    enum action_t : std::uint8_t
    {
        action_connect,
        action_announce,
        action_scrape,
        action_error
    };

    udp_tracker_connection(boost::asio::io_context& ioc, tracker_manager& man, tracker_request req,
                           std::weak_ptr<request_callback> c);

    void start() override;
    void close() override;
    void on_timeout(error_code const& ec) override;

    // Whether the datagram was taken as this connection's reply.
    bool on_receive(udp::endpoint const& from, std::span<char const> buf);
    bool on_receive_hostname(std::string_view hostname, std::span<char const> buf);

    // Moves on to the tracker's next address unless none is left, the listen socket is gone or the
    // request was aborted (announce_skipped); then reports the failure.
    void fail(error_code const& ec, operation_t op, char const* msg = "", int interval = 0, int min_interval = 0);

    std::uint32_t transaction_id() const noexcept { return m_transaction_id; }

private:
    std::shared_ptr<udp_tracker_connection> self()
    {
        return std::static_pointer_cast<udp_tracker_connection>(shared_from_this());
    }

    void name_lookup(error_code const& ec, std::vector<address> const& addresses, int port);
    void start_announce();
    void send_udp_connect();
    // These two are called with the connection-id cache locked.
    void send_udp_announce(std::uint64_t connection_id);
    void send_udp_scrape(std::uint64_t connection_id);
    void send_datagram(std::span<char const> datagram, error_code& ec);
    void set_fresh_timeouts();

    bool on_connect_response(std::span<char const> buf);
    bool on_announce_response(std::span<char const> buf);
    bool on_scrape_response(std::span<char const> buf);
    void update_transaction_id();

    // Set only when datagrams go by host name through a SOCKS5 relay.
    std::string m_hostname;
    // The URL's path, query and fragment: the announce's URL data.
    std::string m_url_path;
    // Still to be tried, the current target included.
    std::vector<udp::endpoint> m_endpoints;
    udp::endpoint m_target{address_v4(), 0};
    std::uint32_t m_transaction_id = 0;
    // The action of the request last sent; action_error until one went out.
    action_t m_action = action_error;
};

} // namespace quillon::aux
