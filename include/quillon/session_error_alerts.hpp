// The alerts for refused peers, banned addresses, performance warnings and failed posted work.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quillon/address.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/error_code.hpp"

namespace quillon {

// X(enumerator, text) for every performance warning, by number.
// clang-format off
#define QUILLON_PERFORMANCE_WARNINGS(X)                                                                                \
    X(outstanding_disk_buffer_limit_reached, "max outstanding disk writes reached")                                    \
    X(outstanding_request_limit_reached, "max outstanding piece requests reached")                                     \
    X(upload_limit_too_low, "upload limit too low (download rate will suffer)")                                        \
    X(download_limit_too_low, "download limit too low (upload rate will suffer)")                                      \
    X(send_buffer_watermark_too_low, "send buffer watermark too low (upload rate will suffer)")                        \
    X(too_many_optimistic_unchoke_slots, "too many optimistic unchoke slots")                                          \
    X(too_high_disk_queue_limit, "the disk queue limit is too high compared to the cache size. The disk queue eats into the cache size")\
    X(outstanding_aio_limit_reached, "outstanding AIO operations limit reached")                                       \
    X(bittyrant_with_no_uplimit, "")                                                                                   \
    X(too_few_outgoing_ports, "too few ports allowed for outgoing connections")                                        \
    X(too_few_file_descriptors, "too few file descriptors are allowed for this process. connection limit lowered")
// clang-format on

// A configured limit that hampers throughput. Warnings of the session carry an empty handle.
class performance_alert final : public torrent_alert
{
public:
#define QUILLON_PERFORMANCE_WARNING(name, text) name,
    enum performance_warning_t : std::int32_t
    {
        QUILLON_PERFORMANCE_WARNINGS(QUILLON_PERFORMANCE_WARNING)
    };
#undef QUILLON_PERFORMANCE_WARNING

    performance_alert(alert_string_arena& arena, torrent_alert_origin const& h, performance_warning_t warning);

    QUILLON_DEFINE_ALERT(alert_number::performance, 0, alert_category::performance_warning);

    performance_warning_t warning_code;
};

// X(reason) for every reason a peer is refused, by number; the message shows the name.
// clang-format off
#define QUILLON_PEER_BLOCKED_REASONS(X)                                                                                \
    X(ip_filter)                                                                                                       \
    X(port_filter)                                                                                                     \
    X(i2p_mixed)                                                                                                       \
    X(privileged_ports)                                                                                                \
    X(utp_disabled)                                                                                                    \
    X(tcp_disabled)                                                                                                    \
    X(invalid_local_interface)                                                                                         \
    X(ssrf_mitigation)
// clang-format on

// A peer the session or a torrent refused to connect to.
class peer_blocked_alert final : public peer_alert
{
public:
#define QUILLON_PEER_BLOCKED_REASON(name) name,
    enum reason_t : std::int32_t
    {
        QUILLON_PEER_BLOCKED_REASONS(QUILLON_PEER_BLOCKED_REASON)
    };
#undef QUILLON_PEER_BLOCKED_REASON

    // The peer id is all zero.
    peer_blocked_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                       reason_t why);

    QUILLON_DEFINE_ALERT(alert_number::peer_blocked, 0, alert_category::ip_block);

    reason_t reason;
};

// Work posted to the network thread failed.
class session_error_alert final : public alert
{
public:
    session_error_alert(alert_string_arena& arena, error_code const& ec, std::string_view text);

    QUILLON_DEFINE_ALERT(alert_number::session_error, 0, alert_category::error);

    // What failed; for an exception, its text.
    char const* error_message() const noexcept { return m_arena.get().ptr(m_message_idx); }

    // No error for a failure that was not a system error.
    error_code error;

private:
    std::reference_wrapper<alert_string_arena const> m_arena;
    std::int32_t m_message_idx;
};

// The session banned an address (and blocked it in its IP filter).
class ip_ban_alert final : public alert
{
public:
    ip_ban_alert(alert_string_arena& arena, address const& banned);

    QUILLON_DEFINE_ALERT(alert_number::ip_ban, 0, alert_category::ip_block);

    address banned_address;
};

} // namespace quillon
