// Fakes the session tests share: quiet loopback parameters, a disk, a connection.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "quillon/alert.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/unsupported_disk_io.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/session_params.hpp"
#include "quillon/settings_pack.hpp"
#include "support/connection_stub.hpp"
#include "support/settings_packs.hpp"

namespace quillon::test {

// The quiet settings and no plugins.
inline session_params quiet_params() { return session_params(quiet_settings(), {}); }

// What the fake disk saw; shared, so that it outlives the disk object.
struct disk_log
{
    std::atomic<int> aborts_without_wait{0};
    std::atomic<int> aborts_with_wait{0};
    std::atomic<int> submits{0};
};

class fake_disk final : public aux::unsupported_disk_io
{
public:
    fake_disk(boost::asio::io_context& ios, std::shared_ptr<disk_log> log)
        : aux::unsupported_disk_io(ios), m_log(std::move(log))
    {}
    void abort(bool wait) override { ++(wait ? m_log->aborts_with_wait : m_log->aborts_without_wait); }
    void submit_jobs() override { ++m_log->submits; }

private:
    std::shared_ptr<disk_log> m_log;
};

inline disk_io_constructor_type fake_disk_constructor(std::shared_ptr<disk_log> log)
{
    return [log](boost::asio::io_context& ios, settings_interface const&, aux::counters&) {
        return std::make_unique<fake_disk>(ios, log);
    };
}

// A connection whose queries the test sets; disconnecting it closes it in the session, holding
// itself meanwhile as a real connection does.
class fake_connection final : public connection_stub, public std::enable_shared_from_this<fake_connection>
{
public:
    explicit fake_connection(aux::session_interface& ses) : m_ses(ses) {}

    void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity) override
    {
        connection_stub::disconnect(ec, op, severity);
        auto const me = shared_from_this();
        m_ses.close_connection(this);
    }

private:
    aux::session_interface& m_ses;
};

} // namespace quillon::test
