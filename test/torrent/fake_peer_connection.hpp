// A connection as the peer list sees it: endpoints, direction and outcome set by the test;
// disconnecting it reports the close to the list, as the torrent does.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "quillon/aux/peer_list.hpp"
#include "support/connection_stub.hpp"

namespace quillon::test {

class fake_peer_connection final : public connection_stub
{
public:
    fake_peer_connection(aux::tcp_endpoint remote, aux::tcp_endpoint local_ep, bool is_outgoing)
    {
        remote_endpoint = remote;
        local = local_ep;
        outgoing = is_outgoing;
    }

    void disconnect(error_code const& ec, operation_t, disconnect_severity_t severity) override
    {
        disconnected = ec;
        disconnect_severity = severity;
        if (list != nullptr && entry != nullptr) list->connection_closed(*this, close_time, state);
        entry = nullptr;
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

    error_code disconnected;
    disconnect_severity_t disconnect_severity{};
    std::vector<std::string> log;

    // Where a disconnect reports the close.
    aux::peer_list* list = nullptr;
    aux::peer_list_state* state = nullptr;
    int close_time = 0;
};

} // namespace quillon::test
