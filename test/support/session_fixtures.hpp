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
#include "quillon/peer_connection_interface.hpp"
#include "quillon/session_params.hpp"
#include "quillon/settings_pack.hpp"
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

// A connection whose queries the test sets; disconnecting it closes it in the session.
class fake_connection final : public peer_connection_interface
{
public:
    explicit fake_connection(aux::session_interface& ses) : m_ses(ses) {}

    void disconnect(error_code const& ec, operation_t, disconnect_severity_t) override
    {
        disconnect_errors.push_back(ec);
        m_ses.close_connection(this);
    }
    std::weak_ptr<aux::torrent> associated_torrent() const override { return torrent; }
    time_point connected_time() const override { return connected; }
    peer_class_type_filter::socket_type_t socket_kind() const override { return kind; }
    bool in_handshake() const override { return handshaking; }
    int upload_queue_size() const override { return upload_queue; }
    int download_queue_size() const override { return download_queue; }
    std::uint8_t bandwidth_state(int channel) const override { return channel == 0 ? upload_state : download_state; }
    boost::asio::ip::tcp::endpoint const& remote() const override { return remote_endpoint; }
    boost::asio::ip::tcp::endpoint local_endpoint() const override { return {}; }
    std::string_view destination() const override { return {}; }
    std::string_view local_i2p_endpoint() const override { return {}; }
    bool is_outgoing() const override { return false; }
    bool failed() const override { return false; }
    bool fast_reconnect() const override { return false; }
    aux::torrent_peer* peer_info_struct() const override { return nullptr; }
    void set_peer_info(aux::torrent_peer*) override {}
    void add_stat(std::int64_t, std::int64_t) override {}
    bool should_log(peer_log_alert::direction_t) const override { return false; }
    void peer_log(peer_log_alert::direction_t, peer_log_event, char const*, ...) override {}

    std::vector<error_code> disconnect_errors;
    std::weak_ptr<aux::torrent> torrent;
    time_point connected = clock_type::now();
    peer_class_type_filter::socket_type_t kind = peer_class_type_filter::tcp_socket;
    bool handshaking = false;
    int upload_queue = 0;
    int download_queue = 0;
    std::uint8_t upload_state = 0;
    std::uint8_t download_state = 0;
    boost::asio::ip::tcp::endpoint remote_endpoint;

private:
    aux::session_interface& m_ses;
};

} // namespace quillon::test
