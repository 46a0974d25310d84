// A connection as the peer list sees it: endpoints, direction and outcome set by the test;
// disconnecting it reports the close to the list, as the torrent does.
#pragma once

#include <string>
#include <vector>

#include "quillon/aux/peer_list.hpp"
#include "quillon/peer_connection_interface.hpp"

namespace quillon::test {

class fake_peer_connection final : public peer_connection_interface
{
public:
    fake_peer_connection(aux::tcp_endpoint remote, aux::tcp_endpoint local, bool outgoing)
        : remote_endpoint(remote), local(local), outgoing(outgoing)
    {}

    void disconnect(error_code const& ec, operation_t, disconnect_severity_t severity) override
    {
        disconnected = ec;
        disconnect_severity = severity;
        if (list != nullptr && entry != nullptr) list->connection_closed(*this, close_time, state);
        entry = nullptr;
    }
    std::weak_ptr<aux::torrent> associated_torrent() const override { return {}; }
    time_point connected_time() const override { return {}; }
    peer_class_type_filter::socket_type_t socket_kind() const override { return peer_class_type_filter::tcp_socket; }
    bool in_handshake() const override { return false; }
    int upload_queue_size() const override { return 0; }
    int download_queue_size() const override { return 0; }
    std::uint8_t bandwidth_state(int) const override { return 0; }

    boost::asio::ip::tcp::endpoint const& remote() const override { return remote_endpoint; }
    boost::asio::ip::tcp::endpoint local_endpoint() const override { return local; }
    std::string_view destination() const override { return remote_destination; }
    std::string_view local_i2p_endpoint() const override { return local_destination; }
    bool is_outgoing() const override { return outgoing; }
    bool failed() const override { return has_failed; }
    bool fast_reconnect() const override { return is_fast_reconnect; }
    aux::torrent_peer* peer_info_struct() const override { return entry; }
    void set_peer_info(aux::torrent_peer* e) override { entry = e; }
    void add_stat(std::int64_t down, std::int64_t up) override
    {
        downloaded += down;
        uploaded += up;
    }
    bool should_log(peer_log_alert::direction_t) const override { return true; }
    void peer_log(peer_log_alert::direction_t, peer_log_event event, char const* format, ...) override
    {
        char line[512];
        va_list args;
        va_start(args, format);
        std::vsnprintf(line, sizeof(line), format, args);
        va_end(args);
        log.push_back(std::string(peer_log_event_name(event)) + " " + line);
    }

    boost::asio::ip::tcp::endpoint remote_endpoint;
    boost::asio::ip::tcp::endpoint local;
    bool outgoing;
    std::string remote_destination;
    std::string local_destination;
    bool has_failed = false;
    bool is_fast_reconnect = false;
    aux::torrent_peer* entry = nullptr;
    std::int64_t downloaded = 0;
    std::int64_t uploaded = 0;
    error_code disconnected;
    disconnect_severity_t disconnect_severity{};
    std::vector<std::string> log;

    // Where a disconnect reports the close.
    aux::peer_list* list = nullptr;
    aux::peer_list_state* state = nullptr;
    int close_time = 0;
};

} // namespace quillon::test
