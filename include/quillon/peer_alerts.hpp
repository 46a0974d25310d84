// The peer alerts: bans, snubs, errors, connects and disconnects, rejected and accepted requests,
// web seed failures and the torrent's peer list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/alert.hpp"
#include "quillon/alert_string_arena.hpp"
#include "quillon/alert_types.hpp"
#include "quillon/close_reason.hpp"
#include "quillon/error_code.hpp"
#include "quillon/operations.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/socket_type.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon {

// The torrent banned a peer for sending corrupt data; the peer id is zero when it had no connection.
class peer_ban_alert final : public peer_alert
{
public:
    using peer_alert::peer_alert;

    QUILLON_DEFINE_ALERT(alert_number::peer_ban, 0, alert_category::peer);
};

// A snubbed peer delivered a block again.
class peer_unsnubbed_alert final : public peer_alert
{
public:
    using peer_alert::peer_alert;

    QUILLON_DEFINE_ALERT(alert_number::peer_unsnubbed, 0, alert_category::peer);
};

// A peer did not deliver requested blocks in time.
class peer_snubbed_alert final : public peer_alert
{
public:
    using peer_alert::peer_alert;

    QUILLON_DEFINE_ALERT(alert_number::peer_snubbed, 0, alert_category::peer);
};

class peer_error_alert final : public peer_alert
{
public:
    peer_error_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                     sha1_hash const& peer_id, operation_t op, error_code const& error);

    QUILLON_DEFINE_ALERT(alert_number::peer_error, 0, alert_category::peer);

    operation_t op;
    error_code const error;
    // `op` widened.
    int operation;
    // The message text of `error` when the alert was built.
    std::string msg;
};

class peer_connect_alert final : public peer_alert
{
public:
    peer_connect_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                       sha1_hash const& peer_id, socket_type_t type, int direction);

    QUILLON_DEFINE_ALERT(alert_number::peer_connect, 0, alert_category::connect);

    // 0: the peer connected to us; 1: we connected to it.
    int direction;
    socket_type_t socket_type;
};

class peer_disconnected_alert final : public peer_alert
{
public:
    peer_disconnected_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                            sha1_hash const& peer_id, operation_t op, socket_type_t type, error_code const& error,
                            close_reason_t reason);

    QUILLON_DEFINE_ALERT(alert_number::peer_disconnected, 0, alert_category::connect);

    socket_type_t const socket_type;
    operation_t const op;
    error_code const error;
    close_reason_t const reason;
    // `op` widened.
    int operation;
    // The message text of `error` when the alert was built.
    std::string msg;
};

// A request from the peer was rejected.
class invalid_request_alert final : public peer_alert
{
public:
    invalid_request_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                          sha1_hash const& peer_id, peer_request const& request, bool we_have_piece,
                          bool peer_is_interested, bool withheld_by_super_seeding);

    QUILLON_DEFINE_ALERT(alert_number::invalid_request, 0, alert_category::peer);

    peer_request const request;
    bool we_have_piece;
    bool peer_is_interested;
    bool withheld_by_super_seeding;
};

// A web seed cannot be used, or its server answered with an error.
class url_seed_alert final : public torrent_alert
{
public:
    // The server's own text; `error` is the zero error.
    url_seed_alert(alert_string_arena& arena, torrent_alert_origin const& h, std::string_view url,
                   std::string_view server_message);
    url_seed_alert(alert_string_arena& arena, torrent_alert_origin const& h, std::string_view url,
                   error_code const& error);

    QUILLON_DEFINE_ALERT(alert_number::url_seed, 0, alert_category::error | alert_category::peer);

    char const* server_url() const noexcept { return m_arena.get().ptr(m_url_idx); }
    // The server's text; empty when the alert carries an error code instead.
    char const* error_message() const noexcept { return m_arena.get().ptr(m_msg_idx); }

    error_code const error;
    std::string url;
    // The server's text, or the message text of `error`.
    std::string msg;

private:
    std::int32_t m_url_idx;
    std::int32_t m_msg_idx = -1;
};

// The connection accepted a request into its upload queue.
class incoming_request_alert final : public peer_alert
{
public:
    incoming_request_alert(alert_string_arena& arena, peer_request const& request, torrent_alert_origin const& h,
                           peer_endpoint const& peer, sha1_hash const& peer_id);

    QUILLON_DEFINE_ALERT(alert_number::incoming_request, 0, alert_category::incoming_request);

    peer_request request;
};

// The torrent's connected peers, in answer to post_peer_info.
class peer_info_alert final : public torrent_alert
{
public:
    // Takes the records over; the caller's vector is left empty.
    peer_info_alert(alert_string_arena& arena, torrent_alert_origin const& h, std::vector<quillon::peer_info>&& peers);

    QUILLON_DEFINE_ALERT(alert_number::peer_info, 2, alert_category::status);

    std::vector<quillon::peer_info> peer_info;
};

} // namespace quillon
