// The BitTorrent handshake's bytes and the rules about the peer id it carries.
#include "quillon/aux/bt_handshake.hpp"

#include <cstring>

namespace quillon::aux {

namespace {

// Byte 5: the extension protocol. Byte 7: DHT, the fast extension, v2.
constexpr int extension_byte = 5;
constexpr char extension_bit = 0x10;
constexpr int feature_byte = 7;
constexpr char dht_bit = 0x01;
constexpr char fast_bit = 0x04;
constexpr char v2_bit = 0x10;

} // namespace

reserved_bits our_reserved_bits(bool announce_v2) noexcept
{
    reserved_bits bits{};
    bits[extension_byte] = extension_bit;
    bits[feature_byte] = char(dht_bit | fast_bit | (announce_v2 ? v2_bit : 0));
    return bits;
}

peer_capabilities read_capabilities(reserved_bits const& bits) noexcept
{
    peer_capabilities c;
    c.extensions = (bits[extension_byte] & extension_bit) != 0;
    c.dht = (bits[feature_byte] & dht_bit) != 0;
    c.fast = (bits[feature_byte] & fast_bit) != 0;
    c.v2 = (bits[feature_byte] & v2_bit) != 0;
    return c;
}

std::string reserved_bits_text(reserved_bits const& bits)
{
    std::string text;
    text.reserve(64);
    for (char const byte : bits)
        for (int bit = 7; bit >= 0; --bit) text.push_back((static_cast<unsigned char>(byte) >> bit) & 1 ? '1' : '0');
    return text;
}

void write_handshake(std::span<char, handshake_size> out, reserved_bits const& bits, sha1_hash const& info_hash,
                     sha1_hash const& our_peer_id) noexcept
{
    char* p = out.data();
    std::memcpy(p, protocol_header.data(), protocol_header.size());
    p += protocol_header.size();
    std::memcpy(p, bits.data(), bits.size());
    p += bits.size();
    std::memcpy(p, info_hash.data(), sha1_hash::size());
    p += sha1_hash::size();
    std::memcpy(p, our_peer_id.data(), sha1_hash::size());
}

bool keep_connection_with_duplicate_peer_id(sha1_hash const& received, sha1_hash const& ours, bool outgoing) noexcept
{
    // With their id below ours our outgoing connection survives, with theirs above the one they
    // opened to us; they decide the same from their side.
    bool const theirs_is_less = received < ours;
    return theirs_is_less == outgoing;
}

bool limits_request_queue(sha1_hash const& peer_id) noexcept
{
    return peer_id[0] == '-' && peer_id[1] == 'B' && peer_id[2] == 'C' && peer_id[7] == '-';
}

bool implies_interest(sha1_hash const& peer_id) noexcept
{
    return peer_id[0] == '-' && peer_id[1] == 'W' && (peer_id[2] == 'W' || peer_id[2] == 'D');
}

std::string printable_peer_id(sha1_hash const& peer_id)
{
    std::string text(peer_id.data(), sha1_hash::size());
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '.';
    return text;
}

} // namespace quillon::aux
