// The base of every tracker connection: its copy of the request, the party to report to, and the
// rule that the requester hears exactly one final outcome.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "quillon/aux/request_callback.hpp"
#include "quillon/aux/timeout_handler.hpp"
#include "quillon/aux/tracker_request.hpp"
#include "quillon/operations.hpp"

namespace quillon::aux {

class tracker_manager;

// The URL as log lines show it: user information ("user:password@") removed.
std::string loggable_url(std::string_view url);

class tracker_connection : public timeout_handler
{
public:
    tracker_connection(tracker_manager& man, tracker_request req, boost::asio::io_context& ioc,
                       std::weak_ptr<request_callback> requester);

    virtual void start() = 0;
    // Ends the request and takes the connection out of the manager.
    virtual void close() = 0;

    // Posts the final failure; the retry is interval when not 0, else min_interval (seconds).
    void fail(error_code const& ec, operation_t op, char const* msg = "", int interval = 0, int min_interval = 0);

    tracker_request const& tracker_req() const noexcept { return m_req; }
    // Empty once the requester is gone.
    std::shared_ptr<request_callback> requester() const { return m_requester.lock(); }

    void sent_bytes(int bytes);
    void received_bytes(int bytes);

    std::shared_ptr<tracker_connection> shared_from_this()
    {
        return std::static_pointer_cast<tracker_connection>(timeout_handler::shared_from_this());
    }

protected:
    void fail_impl(error_code const& ec, operation_t op, std::string const& msg, int interval, int min_interval);

    tracker_request m_req;
    std::weak_ptr<request_callback> m_requester;
    // Cleared just before the one final report.
    bool m_report_pending = true;
    tracker_manager& m_man;
};

} // namespace quillon::aux
