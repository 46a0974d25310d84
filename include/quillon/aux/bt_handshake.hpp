// The 68-byte BitTorrent handshake: its reserved bits, its writer, and the decisions taken on the
// peer id it carries.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>

#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

inline constexpr int handshake_size = 68;
// The length byte and the protocol name: the first 20 bytes of every plain handshake.
inline constexpr std::string_view protocol_header{"\x13"
                                                  "BitTorrent protocol",
                                                  20};
// The bytes after the protocol header: 8 reserved bytes, then the 20-byte info-hash.
inline constexpr int reserved_and_info_hash_size = 28;

using reserved_bits = std::array<char, 8>;

// What the peer announces in its reserved bytes.
struct peer_capabilities
{
    bool extensions = false;
    bool dht = false;
    bool fast = false;
    bool v2 = false;
};

// Ours: the extension protocol, DHT and the fast extension; the v2 bit when the torrent has a v2
// info-hash and the peer is not yet known to speak v2.
reserved_bits our_reserved_bits(bool announce_v2) noexcept;

peer_capabilities read_capabilities(reserved_bits const& bits) noexcept;

// "0"/"1" for each of the 64 bits, the most significant bit of byte 0 first.
std::string reserved_bits_text(reserved_bits const& bits);

void write_handshake(std::span<char, handshake_size> out, reserved_bits const& bits, sha1_hash const& info_hash,
                     sha1_hash const& our_peer_id) noexcept;

// The same peer on two connections: both ends must close the same one, so the connection opened
// by the side with the greater peer id survives. True when this connection is kept (and the
// other closed), false when this one goes.
bool keep_connection_with_duplicate_peer_id(sha1_hash const& received, sha1_hash const& ours, bool outgoing) noexcept;

// Clients whose ids read "-BC????-" choke on long request queues: we send them at most this many.
inline constexpr int bitcomet_request_limit = 50;
bool limits_request_queue(sha1_hash const& peer_id) noexcept;

// Clients whose ids begin "-WW" or "-WD" never send INTERESTED: they count as interested at once.
bool implies_interest(sha1_hash const& peer_id) noexcept;

// The peer id with every byte outside 32-126 shown as '.', for the log.
std::string printable_peer_id(sha1_hash const& peer_id);

} // namespace quillon::aux
