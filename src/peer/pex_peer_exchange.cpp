// One peer's side of a peer exchange: its id for the message, the send schedule and the checks on
// what it sends.
#include "quillon/aux/pex_peer_exchange.hpp"

#include <algorithm>

#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/pex_diff.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/torrent_flags.hpp"

namespace quillon::aux {

// A decoding error and a payload that is not a dictionary give the same empty node, so callers
// have one case to test.
bdecode_node decode_pex_dictionary(std::span<char const> payload)
{
    error_code ec;
    bdecode_node d = bdecode(payload, ec, nullptr, 100, 2000000);
    if (ec || d.type() != bdecode_node::dict_t) return {};
    return d;
}

bool pex_peer_exchange::on_extension_handshake(bdecode_node const& handshake)
{
    // Cleared first, so a handshake that no longer names the extension stops the sending: tick
    // reports nothing due while the id is 0.
    m_peer_message_id = 0;
    if (handshake.type() != bdecode_node::dict_t) return false;
    std::int64_t const id = handshake.dict_find_dict("m").dict_find_int_value(m_name, -1);
    if (id == -1) return false;
    m_peer_message_id = int(std::uint8_t(id));
    return true;
}

// Asking also commits: a due answer records the time and uses up the pending full list, so the
// caller has to send what it is told. While m_full_list_pending is set the next due message is the
// full list; after it come diffs.
pex_peer_exchange::due pex_peer_exchange::tick(time_point now, int torrent_peers)
{
    if (m_peer_message_id == 0 || within_pex_interval(now, m_last_send_time) || torrent_peers < 2) return due::nothing;
    m_last_send_time = now;
    if (!m_full_list_pending) return due::diff;
    m_full_list_pending = false;
    return due::full_list;
}

bool pex_peer_exchange::admit(bt_peer_connection& c, torrent const& t, int length, std::size_t received, time_point now)
{
    if (t.flags() & torrent_flags::disable_pex) return false;
    if (length > max_pex_message_size)
    {
        c.disconnect(errors::make_error_code(errors::pex_message_too_large), operation_t::bittorrent,
                     disconnect_severity::peer_error);
        return false;
    }
    // Returning before the time is recorded lets the caller ask again as more bytes arrive without
    // using up the allowance.
    if (received < std::size_t(length)) return false;
    // A seventh message within a minute.
    if (within_pex_interval(now, m_receive_times.front()))
    {
        c.disconnect(errors::make_error_code(errors::too_frequent_pex), operation_t::bittorrent,
                     disconnect_severity::normal);
        return false;
    }
    // The front is the oldest time: times a, b, c become b, c, now. Refused messages are not
    // recorded.
    std::rotate(m_receive_times.begin(), m_receive_times.begin() + 1, m_receive_times.end());
    m_receive_times.back() = now;
    return true;
}

void pex_peer_exchange::reject_invalid(bt_peer_connection& c)
{
    c.disconnect(errors::make_error_code(errors::invalid_pex_message), operation_t::bittorrent,
                 disconnect_severity::peer_error);
}

void pex_peer_exchange::send(bt_peer_connection& c, std::span<char const> dict) const
{
    c.send_extended(std::uint8_t(m_peer_message_id), dict);
    c.stats_counters().inc_stats_counter(counters::num_outgoing_pex, 1);
}

} // namespace quillon::aux
