// Construction and messages of the peer alerts.
#include "quillon/peer_alerts.hpp"

#include "quillon/aux/alert_message.hpp"

namespace quillon {

// This and the next two add a fixed phrase to the base's text, which names the torrent and the
// peer's endpoint; the peer ID in pid is not printed.
std::string peer_ban_alert::message() const { return peer_alert::message() + " banned peer"; }

std::string peer_unsnubbed_alert::message() const { return peer_alert::message() + " peer unsnubbed"; }

std::string peer_snubbed_alert::message() const { return peer_alert::message() + " peer snubbed"; }

// The failure is kept in two forms: op and error for the message, and operation and msg as a plain
// number and text. Here operation is the enum's own value, unlike the table lookup in
// listen_failed_alert.
peer_error_alert::peer_error_alert(alert_string_arena& arena, torrent_alert_origin const& h, peer_endpoint const& peer,
                                   sha1_hash const& peer_id, operation_t o, error_code const& e)
    : peer_alert(arena, h, peer, peer_id), op(o), error(e), operation(static_cast<int>(o)), msg(e.message())
{}

std::string peer_error_alert::message() const
{
    // The category is printed beside the text because the same error number can mean different
    // things in different categories.
    return aux::format_message(200, "%s peer error [%s] [%s]: %s", peer_alert::message().c_str(), operation_name(op),
                               error.category().name(), error.message().c_str());
}

// A dir of 0 means the peer connected to us. message() calls any other value outgoing, so it needs
// no particular nonzero number.
peer_connect_alert::peer_connect_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                       peer_endpoint const& peer, sha1_hash const& peer_id, socket_type_t type, int dir)
    : peer_alert(arena, h, peer, peer_id), direction(dir), socket_type(type)
{}

std::string peer_connect_alert::message() const
{
    return aux::format_message(600, "%s %s connection to peer (%s)", peer_alert::message().c_str(),
                               direction == 0 ? "incoming" : "outgoing", socket_type_name(socket_type));
}

// operation and msg are derived from op and e once, at construction. message() reads op and error
// instead, so altering the derived pair leaves the printed line as it was.
peer_disconnected_alert::peer_disconnected_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                                 peer_endpoint const& peer, sha1_hash const& peer_id, operation_t o,
                                                 socket_type_t type, error_code const& e, close_reason_t r)
    : peer_alert(arena, h, peer, peer_id),
      socket_type(type),
      op(o),
      error(e),
      reason(r),
      operation(static_cast<int>(o)),
      msg(e.message())
{}

std::string peer_disconnected_alert::message() const
{
    // The close reason has no name lookup here and appears as its number, while the socket type
    // and operation appear by name.
    return aux::format_message(600, "%s disconnecting (%s) [%s] [%s]: %s (reason: %d)", peer_alert::message().c_str(),
                               socket_type_name(socket_type), operation_name(op), error.category().name(),
                               error.message().c_str(), static_cast<int>(reason));
}

// The three flags are a snapshot taken by the caller. They are stored as given, and message()
// doesn't check them against the torrent's present state.
invalid_request_alert::invalid_request_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                             peer_endpoint const& peer, sha1_hash const& peer_id, peer_request const& r,
                                             bool have, bool interested, bool withheld)
    : peer_alert(arena, h, peer, peer_id),
      request(r),
      we_have_piece(have),
      peer_is_interested(interested),
      withheld_by_super_seeding(withheld)
{}

std::string invalid_request_alert::message() const
{
    // The first reason that applies, in this order.
    char const* const reason = withheld_by_super_seeding ? ": super seeding withheld piece"
                               : !we_have_piece          ? ": we don't have piece"
                               : !peer_is_interested     ? ": peer is not interested"
                                                         : "";
    // A single reason is printed: for a peer that isn't interested and asks for a piece we lack,
    // the line ends with the missing piece and says nothing about interest. When no flag explains
    // the refusal, the suffix is empty and the request's numbers stand alone.
    return aux::format_message(400, "%s peer sent an invalid piece request (piece: %d start: %d len: %d)%s",
                               peer_alert::message().c_str(), static_cast<int>(request.piece), request.start,
                               request.length, reason);
}

// For a failure described by the server's own text. error stays at its default, which message()
// takes as the sign to print msg.
url_seed_alert::url_seed_alert(alert_string_arena& arena, torrent_alert_origin const& h, std::string_view seed_url,
                               std::string_view server_message)
    : torrent_alert(arena, h),
      url(seed_url),
      msg(server_message),
      m_url_idx(arena.copy_string(seed_url)),
      m_msg_idx(arena.copy_string(server_message))
{}

// For a failure with an error code. msg gets the code's text, but that text isn't copied to the
// arena, so m_msg_idx keeps its initial value.
url_seed_alert::url_seed_alert(alert_string_arena& arena, torrent_alert_origin const& h, std::string_view seed_url,
                               error_code const& e)
    : torrent_alert(arena, h), error(e), url(seed_url), msg(e.message()), m_url_idx(arena.copy_string(seed_url))
{}

std::string url_seed_alert::message() const
{
    // The owned copies outlive an arena that refused the texts.
    return torrent_alert::message() + " url seed (" + url + ") failed: " + (error ? error.message() : msg);
}

// The request comes before the torrent in this parameter list, unlike in invalid_request_alert,
// where it follows the peer ID.
incoming_request_alert::incoming_request_alert(alert_string_arena& arena, peer_request const& r,
                                               torrent_alert_origin const& h, peer_endpoint const& peer,
                                               sha1_hash const& peer_id)
    : peer_alert(arena, h, peer, peer_id), request(r)
{}

std::string incoming_request_alert::message() const
{
    // piece is cast to int because a value of a class or scoped enum type can't be passed for %d;
    // start and length are passed as they are.
    return aux::format_message(1024, "%s: incoming request [ piece: %d start: %d length: %d ]",
                               peer_alert::message().c_str(), static_cast<int>(request.piece), request.start,
                               request.length);
}

// Takes over the caller's vector without copying its elements. The std::move is needed because a
// named parameter is an lvalue even when declared with &&. The type is written quillon::peer_info
// as the class has a member of the same name.
peer_info_alert::peer_info_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                 std::vector<quillon::peer_info>&& peers)
    : torrent_alert(arena, h), peer_info(std::move(peers))
{}

// Names the torrent but neither lists nor counts the peers; a reader who wants them goes to the
// peer_info member.
std::string peer_info_alert::message() const { return torrent_alert::message() + " peer_info"; }

} // namespace quillon
