// One announce or scrape to an "http" or "https" tracker, fetched with the HTTP client: the request
// URL, the checks on the tracker's addresses, and the bencoded reply reported to the requester.
#pragma once

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "quillon/address.hpp"
#include "quillon/aux/tracker_connection.hpp"

namespace quillon::aux {

class http_connection;
class http_parser;

class http_tracker_connection : public tracker_connection
{
public:
    http_tracker_connection(boost::asio::io_context& ioc, tracker_manager& man, tracker_request req,
                            std::weak_ptr<request_callback> c);
    ~http_tracker_connection() override;

    void start() override;
    void close() override;
    // The HTTP client's completion time-out covers the whole exchange: this timer is never armed.
    void on_timeout(error_code const&) override {}

private:
    std::shared_ptr<http_tracker_connection> self()
    {
        return std::static_pointer_cast<http_tracker_connection>(shared_from_this());
    }

    void on_response(error_code const& ec, http_parser const& parser, std::span<char const> body, http_connection& c);
    void on_connect(http_connection& c);
    void on_filter(http_connection& c, std::vector<boost::asio::ip::tcp::endpoint>& endpoints);
    bool on_filter_hostname(http_connection& c, std::string_view hostname);

    std::shared_ptr<http_connection> m_tracker_connection;
    // The tracker end of the TCP connection, once it stands.
    address m_tracker_ip;
    boost::asio::io_context& m_ioc;
};

} // namespace quillon::aux
