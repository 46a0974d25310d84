// One peer's side of a peer exchange, alike for IP and I2P peers: the peer's id for the message,
// the send schedule (the full list first, then at most one message a minute), and the checks each
// message of the peer passes before its lists are read.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "quillon/bdecode.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class bt_peer_connection;
class torrent;

// A peer's message may be this large.
inline constexpr int max_pex_message_size = 512000;

// Empty unless the payload is a bencoded dictionary.
bdecode_node decode_pex_dictionary(std::span<char const> payload);

class pex_peer_exchange
{
public:
    // `name` keys the extension in the handshake's "m" dictionary.
    explicit pex_peer_exchange(char const* name) : m_name(name) {}

    // Takes the peer's id for the extension; false when its handshake has none.
    bool on_extension_handshake(bdecode_node const& handshake);
    int peer_message_id() const noexcept { return m_peer_message_id; }

    enum class due
    {
        nothing,
        full_list,
        diff,
    };
    // Once a second: what to send the peer now. Nothing to a peer without the extension, within a
    // minute of the last message, or while the torrent has fewer than two peers.
    due tick(time_point now, int torrent_peers);

    // Whether the peer's message of `length` bytes, `received` of them here, is read now: not
    // while the torrent's peer exchange is off or the message is incomplete, nor when it broke the
    // size or rate rule, which closes the connection.
    bool admit(bt_peer_connection& c, torrent const& t, int length, std::size_t received, time_point now);
    // A message that is not a dictionary closes the connection.
    static void reject_invalid(bt_peer_connection& c);

    // Writes the dictionary as the peer's extended message, counted.
    void send(bt_peer_connection& c, std::span<char const> dict) const;

private:
    char const* m_name;
    // When the peer's last six messages arrived, oldest first.
    std::array<time_point, 6> m_receive_times{time_point::min(), time_point::min(), time_point::min(),
                                              time_point::min(), time_point::min(), time_point::min()};
    time_point m_last_send_time = time_point::min();
    int m_peer_message_id = 0;
    bool m_full_list_pending = true;
};

} // namespace quillon::aux
