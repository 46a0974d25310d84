// The tracker connection base: one final report per request, always posted.
#include "quillon/aux/tracker_connection.hpp"

#include <boost/asio/post.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/tracker_manager.hpp"

namespace quillon::aux {

std::string loggable_url(std::string_view url)
{
    std::size_t const scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    std::size_t const authority = scheme_end + 3;
    std::size_t const authority_end = std::min(url.find_first_of("/?#", authority), url.size());
    std::size_t const at = url.substr(0, authority_end).rfind('@');
    if (at == std::string_view::npos || at < authority) return std::string(url);
    std::string out(url.substr(0, authority));
    out += url.substr(at + 1);
    return out;
}

tracker_connection::tracker_connection(tracker_manager& man, tracker_request req, boost::asio::io_context& ioc,
                                       std::weak_ptr<request_callback> requester)
    : timeout_handler(ioc), m_req(std::move(req)), m_requester(std::move(requester)), m_man(man)
{}

void tracker_connection::fail(error_code const& ec, operation_t op, char const* msg, int interval, int min_interval)
{
    // The callback owns a copy of the text, since msg may be gone when it runs, and a reference to
    // the connection, which may leave its container meanwhile.
    boost::asio::post(get_io_context(), [self = shared_from_this(), ec, op, text = std::string(msg), interval,
                                         min_interval] { self->fail_impl(ec, op, text, interval, min_interval); });
}

void tracker_connection::fail_impl(error_code const& ec, operation_t op, std::string const& msg, int interval,
                                   int min_interval)
{
    // Cleared before the requester is called, so a second failure only closes. A non-zero interval
    // wins: 0 and 30 report 30.
    if (m_report_pending)
    {
        m_report_pending = false;
        if (auto r = requester()) r->tracker_request_error(m_req, ec, op, msg, interval != 0 ? interval : min_interval);
    }
    close();
}

void tracker_connection::sent_bytes(int bytes)
{
    m_man.stats_counters().inc_stats_counter(counters::sent_tracker_bytes, bytes);
}

void tracker_connection::received_bytes(int bytes)
{
    m_man.stats_counters().inc_stats_counter(counters::recv_tracker_bytes, bytes);
}

} // namespace quillon::aux
