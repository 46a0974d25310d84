// A peer connection as the session drives and queries it.
#pragma once

#include <cstdint>
#include <memory>

#include "quillon/error_code.hpp"
#include "quillon/flags.hpp"
#include "quillon/operations.hpp"
#include "quillon/peer_class_type_filter.hpp"
#include "quillon/time.hpp"

namespace quillon {

namespace aux {
class torrent;
}

using disconnect_severity_t = bitfield_flag<std::uint8_t, struct disconnect_severity_tag>;

namespace peer_connection_flags {
// A bit of a channel's bandwidth state: the connection waits for the socket.
inline constexpr std::uint8_t bw_network = 4;
} // namespace peer_connection_flags

class peer_connection_interface
{
public:
    virtual ~peer_connection_interface() = default;

    // Closes the connection and takes it out of its torrent and of the session's connection set.
    // Safe while the caller walks that set, when it has taken the successor first.
    virtual void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity = {}) = 0;

    // Empty until the connection is attached to a torrent.
    virtual std::weak_ptr<aux::torrent> associated_torrent() const = 0;
    virtual time_point connected_time() const = 0;
    virtual peer_class_type_filter::socket_type_t socket_kind() const = 0;
    // True until the handshake, encryption included, is complete.
    virtual bool in_handshake() const = 0;
    // Requests received and not yet served; block requests sent and outstanding.
    virtual int upload_queue_size() const = 0;
    virtual int download_queue_size() const = 0;
    // 0 upload, 1 download.
    virtual std::uint8_t bandwidth_state(int channel) const = 0;
};

} // namespace quillon
