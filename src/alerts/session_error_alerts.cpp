// Construction and messages of the blocking, performance and session error alerts.
#include "quillon/session_error_alerts.hpp"

#include "quillon/aux/alert_message.hpp"
#include "quillon/aux/name_table.hpp"

namespace quillon {

namespace {

// Builds the alerts for slow or hindered transfers, blocked peers, session errors and banned
// addresses, and words them. Two tables are expanded from list macros, and message() picks an
// entry by the stored warning or reason. The first two alerts start from a torrent or peer text,
// while the session error and the ban stand alone and write their own opening words.
#define QUILLON_PERFORMANCE_WARNING_TEXT(name, text) text,
constexpr char const* performance_warning_texts[] = {QUILLON_PERFORMANCE_WARNINGS(QUILLON_PERFORMANCE_WARNING_TEXT)};
#undef QUILLON_PERFORMANCE_WARNING_TEXT

// Turns each listed identifier into its own spelling as text. The tables are indexed by value, so
// the list order has to follow the values of the enum.
#define QUILLON_PEER_BLOCKED_REASON_NAME(name) #name,
constexpr char const* peer_blocked_reason_names[] = {QUILLON_PEER_BLOCKED_REASONS(QUILLON_PEER_BLOCKED_REASON_NAME)};
#undef QUILLON_PEER_BLOCKED_REASON_NAME

} // namespace

performance_alert::performance_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                     performance_warning_t warning)
    : torrent_alert(arena, h), warning_code(warning)
{}

std::string performance_alert::message() const
{
    return torrent_alert::message() + ": performance warning: " + aux::name_at(performance_warning_texts, warning_code);
}

// No peer id is passed in, so the base gets a default hash in its place.
peer_blocked_alert::peer_blocked_alert(alert_string_arena& arena, torrent_alert_origin const& h,
                                       peer_endpoint const& peer, reason_t why)
    : peer_alert(arena, h, peer, sha1_hash()), reason(why)
{}

std::string peer_blocked_alert::message() const
{
    return aux::format_message(600, "%s: blocked peer [%s]", peer_alert::message().c_str(),
                               aux::name_at(peer_blocked_reason_names, reason));
}

session_error_alert::session_error_alert(alert_string_arena& arena, error_code const& ec, std::string_view text)
    : error(ec), m_arena(arena), m_message_idx(arena.copy_string(text))
{}

std::string session_error_alert::message() const
{
    // With code 5 the text reads "session error: (5 ...) ..."; without an error the parenthesis is
    // dropped and only the stored text follows.
    if (error)
        return aux::format_message(400, "session error: (%d %s) %s", error.value(), error.message().c_str(),
                                   error_message());
    return aux::format_message(400, "session error: %s", error_message());
}

ip_ban_alert::ip_ban_alert(alert_string_arena&, address const& banned) : banned_address(banned) {}

std::string ip_ban_alert::message() const { return "IP banned: " + print_address(banned_address); }

} // namespace quillon
