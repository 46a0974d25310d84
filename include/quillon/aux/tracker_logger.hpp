// Answers the last tracker requests of an aborted torrent by writing the replies to the session log.
#pragma once

#include "quillon/aux/request_callback.hpp"

namespace quillon::aux {

class session_interface;

class tracker_logger final : public request_callback
{
public:
    explicit tracker_logger(session_interface& ses) : m_ses(ses) {}

    void tracker_warning(tracker_request const& req, std::string const& msg) override;
    void tracker_response(tracker_request const& req, address const& tracker_ip,
                          std::vector<address> const& tracker_ips, struct tracker_response const& response) override;
    void tracker_request_error(tracker_request const& req, error_code const& ec, operation_t op, std::string const& msg,
                               int retry_interval) override;
    bool should_log() const override;
    void debug_log(char const* fmt, ...) const noexcept override __attribute__((format(printf, 2, 3)));

private:
    session_interface& m_ses;
};

} // namespace quillon::aux
