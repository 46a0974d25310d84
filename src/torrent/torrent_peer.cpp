// Peer-list entries: their four address kinds, saturating counters and the peer rank.
#include "quillon/aux/torrent_peer.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "quillon/aux/crc32c.hpp"
#include "quillon/aux/external_ip.hpp"

namespace quillon::aux {

namespace {

// Holds what is known about one peer in four entry types over a common base, and computes the rank
// of a connection to it. The is_v6, is_i2p and is_rtc bits, set by the derived constructors, tell
// the base which type it may cast itself to; with none set it is an IPv4 entry. rank() caches the
// result of peer_priority(), which puts both endpoints in order, masks their addresses and hashes
// the bytes here.
std::uint32_t finished_crc32c(unsigned char const* bytes, std::size_t length) noexcept
{
    return ~crc32c_update(0xffffffffu, reinterpret_cast<char const*>(bytes), length);
}

} // namespace

// The kind bits start at zero, and a derived constructor's body sets its own after this has run.
// Only the low six bits of src are kept.
torrent_peer::torrent_peer(std::uint16_t p, bool conn, peer_source_flags_t src)
    : port(p),
      failcount(0),
      connectable(conn ? 1 : 0),
      optimistic_unchoke(0),
      seed(0),
      upload_only(0),
      maybe_upload_only(0),
      fast_reconnect_count(0),
      trust_points(0),
      source(static_cast<std::uint8_t>(src) & 0x3fu),
      encryption_hint(0),
      is_v6(0),
      is_i2p(0),
      is_rtc(0),
      on_parole(0),
      banned(0),
      supports_utp(1),
      utp_confirmed(0),
      supports_holepunch(0),
      web_seed(0),
      pex_flag_0x80(0)
{}

// to_v4() throws for an IPv6 address, so the caller picks the entry type by address family.
ipv4_peer::ipv4_peer(tcp_endpoint const& ep, bool conn, peer_source_flags_t src)
    : torrent_peer(ep.port(), conn, src), addr(ep.address().to_v4().to_bytes())
{}

ipv6_peer::ipv6_peer(tcp_endpoint const& ep, bool conn, peer_source_flags_t src)
    : torrent_peer(ep.port(), conn, src), addr(ep.address().to_v6().to_bytes())
{
    is_v6 = 1;
}

// The entry owns a NUL-terminated copy, one byte longer than dest, because dest() rebuilds its
// view from the bare pointer. The port is 0.
i2p_peer::i2p_peer(std::string_view dest, bool conn, peer_source_flags_t src)
    : torrent_peer(0, conn, src), destination(new char[dest.size() + 1])
{
    std::memcpy(destination, dest.data(), dest.size());
    destination[dest.size()] = '\0';
    is_i2p = 1;
}

i2p_peer::~i2p_peer() { delete[] destination; }

rtc_peer::rtc_peer(tcp_endpoint const& ep, peer_source_flags_t src) : torrent_peer(0, false, src), endpoint(ep)
{
    is_rtc = 1;
}

quillon::address torrent_peer::address() const
{
    if (is_v6) return address_v6(static_cast<ipv6_peer const*>(this)->addr);
    // An I2P peer has no IP address, so it reports the unspecified IPv4 one.
    if (is_i2p) return address_v4();
    if (is_rtc) return static_cast<rtc_peer const*>(this)->endpoint.address();
    return address_v4(static_cast<ipv4_peer const*>(this)->addr);
}

std::string_view torrent_peer::dest() const noexcept
{
    if (!is_i2p) return {};
    return static_cast<i2p_peer const*>(this)->destination;
}

std::string torrent_peer::address_text() const
{
    if (is_i2p) return std::string(dest());
    return print_address(address());
}

std::uint32_t torrent_peer::rank(external_ip const& external, int external_port)
{
    // Zero means not computed yet; torrent::clear_peer_ranks() writes it to force a new
    // calculation. A rank that really comes out as 0 is just computed again.
    if (peer_rank != 0) return peer_rank;
    tcp_endpoint const peer(address(), port);
    tcp_endpoint const ours(external.external_address(peer.address()), static_cast<std::uint16_t>(external_port));
    peer_rank = peer_priority(ours, peer);
    return peer_rank;
}

void torrent_peer::add_failcount() noexcept
{
    if (failcount < max_failcount) ++failcount;
}

void torrent_peer::add_trust_points(int delta) noexcept
{
    trust_points = std::clamp(trust_points + delta, -max_trust_points, max_trust_points);
}

void torrent_peer::add_failed_piece() noexcept
{
    if (failed_pieces < 255) ++failed_pieces;
}

void torrent_peer::add_fast_reconnect() noexcept
{
    if (fast_reconnect_count < max_fast_reconnects) ++fast_reconnect_count;
}

void torrent_peer::set_last_optimistic_unchoke(int session_time) noexcept
{
    // The stored time is one higher, so session time 0 becomes 1 and stays apart from 0; 70000 is
    // capped at 65535 instead of wrapping.
    last_optimistic_unchoke = static_cast<std::uint16_t>(std::clamp(session_time + 1, 0, 65535));
}

// The value must not depend on which endpoint is passed first, so the inputs are sorted before
// hashing.
std::uint32_t peer_priority(tcp_endpoint const& e1, tcp_endpoint const& e2)
{
    quillon::address const a1 = e1.address();
    // Different families: this conversion throws bad_address_cast.
    quillon::address const a2 =
        a1.is_v4() ? quillon::address(e2.address().to_v4()) : quillon::address(e2.address().to_v6());

    if (a1 == a2)
    {
        std::uint16_t const low = std::min(e1.port(), e2.port());
        std::uint16_t const high = std::max(e1.port(), e2.port());
        // Ports 51413 and 6881 give the bytes 1A E1 C8 D5: lower port first, high byte first.
        unsigned char const bytes[4] = {static_cast<unsigned char>(low >> 8), static_cast<unsigned char>(low),
                                        static_cast<unsigned char>(high >> 8), static_cast<unsigned char>(high)};
        return finished_crc32c(bytes, sizeof(bytes));
    }

    bool const swap = std::make_pair(a2, e2.port()) < std::make_pair(a1, e1.port());
    quillon::address const& first = swap ? a2 : a1;
    quillon::address const& second = swap ? a1 : a2;

    if (first.is_v4())
    {
        auto const b1 = first.to_v4().to_bytes();
        auto const b2 = second.to_v4().to_bytes();
        std::array<unsigned char, 4> mask{0xff, 0xff, 0x55, 0x55};
        // Addresses with bytes 10, 1, 2, 3 and 10, 1, 7, 9 share two, so three are kept whole and
        // the last becomes 1 in both. The next test must follow this one, as addresses sharing
        // three bytes also meet this condition.
        if (b1[0] == b2[0] && b1[1] == b2[1]) mask = {0xff, 0xff, 0xff, 0x55};
        if (b1[0] == b2[0] && b1[1] == b2[1] && b1[2] == b2[2]) mask = {0xff, 0xff, 0xff, 0xff};
        unsigned char bytes[8];
        for (int i = 0; i < 4; ++i)
        {
            bytes[i] = b1[static_cast<std::size_t>(i)] & mask[static_cast<std::size_t>(i)];
            bytes[4 + i] = b2[static_cast<std::size_t>(i)] & mask[static_cast<std::size_t>(i)];
        }
        return finished_crc32c(bytes, sizeof(bytes));
    }

    auto const b1 = first.to_v6().to_bytes();
    auto const b2 = second.to_v6().to_bytes();
    // d is the index of the first differing byte. With d = 6, eight bytes are kept whole; up to 4
    // it is six, and from 14 on all sixteen.
    int d = 0;
    while (d < 16 && b1[static_cast<std::size_t>(d)] == b2[static_cast<std::size_t>(d)]) ++d;
    // Bytes kept whole; the rest are masked with 0x55.
    int const kept = d <= 4 ? 6 : d <= 13 ? d + 2 : 16;
    unsigned char bytes[32];
    for (int i = 0; i < 16; ++i)
    {
        unsigned char const mask = i < kept ? 0xff : 0x55;
        bytes[i] = b1[static_cast<std::size_t>(i)] & mask;
        bytes[16 + i] = b2[static_cast<std::size_t>(i)] & mask;
    }
    return finished_crc32c(bytes, sizeof(bytes));
}

} // namespace quillon::aux
