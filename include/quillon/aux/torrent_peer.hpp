// One peer a torrent knows of, connected or not: where it is, where it came from, what we have
// learnt about it, and its rank against our own endpoint.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/address.hpp"
#include "quillon/peer_info.hpp"

namespace quillon {
class peer_connection_interface;
}

namespace quillon::aux {

struct external_ip;

// The source bit of a peer that connected to us; the others are peer_info's.
inline constexpr peer_source_flags_t incoming_source{32};

struct torrent_peer
{
    static constexpr int max_failcount = 31;
    static constexpr int max_trust_points = 7;
    static constexpr int max_fast_reconnects = 15;

    std::uint32_t prev_upload_kib = 0;
    std::uint32_t prev_download_kib = 0;
    peer_connection_interface* connection = nullptr;
    // 0 until computed.
    std::uint32_t peer_rank = 0;
    // Session seconds; the unchoke time is stored plus 1 so that 0 means never.
    std::uint16_t last_optimistic_unchoke = 0;
    std::uint16_t last_connected = 0;
    std::uint16_t port = 0;
    std::uint8_t failed_pieces = 0;

    std::uint32_t failcount : 5;
    std::uint32_t connectable : 1;
    std::uint32_t optimistic_unchoke : 1;
    std::uint32_t seed : 1;
    std::uint32_t upload_only : 1;
    std::uint32_t maybe_upload_only : 1;
    std::uint32_t fast_reconnect_count : 4;
    std::int32_t trust_points : 4;
    std::uint32_t source : 6;
    std::uint32_t encryption_hint : 1;
    std::uint32_t is_v6 : 1;
    std::uint32_t is_i2p : 1;
    std::uint32_t is_rtc : 1;
    std::uint32_t on_parole : 1;
    std::uint32_t banned : 1;
    std::uint32_t supports_utp : 1;
    std::uint32_t utp_confirmed : 1;

    std::uint8_t supports_holepunch : 1;
    std::uint8_t web_seed : 1;
    // The peer uses the torrent's v2 info-hash.
    std::uint8_t pex_flag_0x80 : 1;

    torrent_peer(torrent_peer const&) = default;
    torrent_peer& operator=(torrent_peer const&) = default;

    // IPv6 and WebRTC entries give their address; i2p entries 0.0.0.0.
    quillon::address address() const;
    // The destination of an i2p entry, else empty.
    std::string_view dest() const noexcept;
    std::string address_text() const;
    tcp_endpoint ip() const { return {address(), port}; }

    // Cached; computed again while it comes out 0.
    std::uint32_t rank(external_ip const& external, int external_port);

    // Counters that saturate instead of wrapping.
    void add_failcount() noexcept;
    void add_trust_points(int delta) noexcept;
    void add_failed_piece() noexcept;
    void add_fast_reconnect() noexcept;
    void set_last_optimistic_unchoke(int session_time) noexcept;

protected:
    torrent_peer(std::uint16_t port, bool connectable, peer_source_flags_t source);
};

struct ipv4_peer : torrent_peer
{
    // Throws bad_address_cast for an IPv6 endpoint.
    ipv4_peer(tcp_endpoint const& ep, bool connectable, peer_source_flags_t source);
    address_v4::bytes_type addr;
};

struct ipv6_peer : torrent_peer
{
    // Throws bad_address_cast for an IPv4 endpoint.
    ipv6_peer(tcp_endpoint const& ep, bool connectable, peer_source_flags_t source);
    address_v6::bytes_type addr;
};

struct i2p_peer : torrent_peer
{
    i2p_peer(std::string_view destination, bool connectable, peer_source_flags_t source);
    ~i2p_peer();
    i2p_peer(i2p_peer const&) = delete;
    i2p_peer& operator=(i2p_peer const&) = delete;
    // NUL-terminated, owned.
    char* destination;
};

struct rtc_peer : torrent_peer
{
    rtc_peer(tcp_endpoint const& ep, peer_source_flags_t source);
    tcp_endpoint endpoint;
};

// The BitTorrent canonical peer priority of two endpoints of one family; throws bad_address_cast
// for endpoints of different families.
std::uint32_t peer_priority(tcp_endpoint const& e1, tcp_endpoint const& e2);

} // namespace quillon::aux
