// A snapshot of one connected peer, with the flag sets that describe it.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "quillon/aux/endpoint_fwd.hpp"

#include "quillon/bitfield.hpp"
#include "quillon/flags.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/time.hpp"

namespace quillon {

using peer_flags_t = bitfield_flag<std::uint32_t, struct peer_flags_tag>;
using peer_source_flags_t = bitfield_flag<std::uint8_t, struct peer_source_flags_tag>;
using connection_type_t = bitfield_flag<std::uint8_t, struct connection_type_tag>;
using bandwidth_state_flags_t = bitfield_flag<std::uint8_t, struct bandwidth_state_flags_tag>;

// The state of a connection, one bit each, in the order Python registers them. A later row may name an earlier
// value again.
// clang-format off
#define QUILLON_PEER_FLAGS(X)                                                                                          \
    X(interesting, 0x1)                                                                                                \
    X(choked, 0x2)                                                                                                     \
    X(remote_interested, 0x4)                                                                                          \
    X(remote_choked, 0x8)                                                                                              \
    X(supports_extensions, 0x10)                                                                                       \
    X(local_connection, 0x20)                                                                                          \
    X(outgoing_connection, 0x20)                                                                                       \
    X(handshake, 0x40)                                                                                                 \
    X(connecting, 0x80)                                                                                                \
    X(i2p_socket, 0x10000)                                                                                             \
    X(queued, 0x100)                                                                                                   \
    X(on_parole, 0x200)                                                                                                \
    X(seed, 0x400)                                                                                                     \
    X(optimistic_unchoke, 0x800)                                                                                       \
    X(snubbed, 0x1000)                                                                                                 \
    X(upload_only, 0x2000)                                                                                             \
    X(endgame_mode, 0x4000)                                                                                            \
    X(holepunched, 0x8000)                                                                                             \
    X(utp_socket, 0x20000)                                                                                             \
    X(ssl_socket, 0x40000)                                                                                             \
    X(rc4_encrypted, 0x80000)                                                                                          \
    X(plaintext_encrypted, 0x100000)
// clang-format on

// Where the peer was learned from.
#define QUILLON_PEER_SOURCE_FLAGS(X) X(tracker, 1) X(dht, 2) X(pex, 4) X(lsd, 8) X(resume_data, 16)

#define QUILLON_CONNECTION_TYPES(X) X(standard_bittorrent, 1) X(web_seed, 2) X(http_seed, 4)

// What a direction of the connection waits for, in the order Python registers them; a later row may name an
// earlier value again.
// clang-format off
#define QUILLON_BANDWIDTH_STATE_FLAGS(X)                                                                               \
    X(bw_idle, 1)                                                                                                      \
    X(bw_torrent, 2)                                                                                                   \
    X(bw_global, 2)                                                                                                    \
    X(bw_limit, 2)                                                                                                     \
    X(bw_network, 4)                                                                                                   \
    X(bw_disk, 16)
// clang-format on

struct peer_info
{
#define QUILLON_PEER_FLAG(name, value) static constexpr peer_flags_t name{value};
    QUILLON_PEER_FLAGS(QUILLON_PEER_FLAG)
#undef QUILLON_PEER_FLAG
#define QUILLON_PEER_SOURCE_FLAG(name, value) static constexpr peer_source_flags_t name{value};
    QUILLON_PEER_SOURCE_FLAGS(QUILLON_PEER_SOURCE_FLAG)
#undef QUILLON_PEER_SOURCE_FLAG
#define QUILLON_CONNECTION_TYPE(name, value) static constexpr connection_type_t name{value};
    QUILLON_CONNECTION_TYPES(QUILLON_CONNECTION_TYPE)
#undef QUILLON_CONNECTION_TYPE
#define QUILLON_BANDWIDTH_STATE_FLAG(name, value) static constexpr bandwidth_state_flags_t name{value};
    QUILLON_BANDWIDTH_STATE_FLAGS(QUILLON_BANDWIDTH_STATE_FLAG)
#undef QUILLON_BANDWIDTH_STATE_FLAG

    using tcp_endpoint = aux::tcp_endpoint;

    // 0.0.0.0 port 0 for an I2P peer.
    tcp_endpoint remote_endpoint() const noexcept;
    tcp_endpoint local_endpoint() const noexcept;
    // All zero unless this is an I2P peer.
    sha256_hash i2p_destination() const noexcept;

    // A TCP or uTP peer: the remote endpoint is also kept in ip.
    void set_endpoints(tcp_endpoint const& remote, tcp_endpoint const& local);
    // An I2P peer: sets i2p_socket.
    void set_i2p_destination(sha256_hash const& destination);

    std::string client;
    typed_bitfield<piece_index_t> pieces;
    // Payload bytes over this connection.
    std::int64_t total_download = 0;
    std::int64_t total_upload = 0;
    time_duration last_request{};
    time_duration last_active{};
    // Estimated time to receive the queued requests.
    time_duration download_queue_time{};
    peer_flags_t flags;
    peer_source_flags_t source;
    std::int32_t up_speed = 0;
    std::int32_t down_speed = 0;
    std::int32_t payload_up_speed = 0;
    std::int32_t payload_down_speed = 0;
    sha1_hash pid;
    std::int32_t queue_bytes = 0;
    std::int32_t request_timeout = 0;
    std::int32_t send_buffer_size = 0;
    std::int32_t used_send_buffer = 0;
    std::int32_t receive_buffer_size = 0;
    std::int32_t used_receive_buffer = 0;
    std::int32_t receive_average = 0;
    std::int32_t num_hashfails = 0;
    // Queued plus outstanding block requests.
    std::int32_t download_queue_length = 0;
    std::int32_t timed_out_count = 0;
    std::int32_t busy_count = 0;
    // Outstanding requests that already have a place in the receive buffer.
    std::int32_t buffered_count = 0;
    std::int32_t target_queue_length = 0;
    std::int32_t upload_queue_length = 0;
    std::int32_t failcount = 0;
    // The block being received; -1 when none.
    piece_index_t downloading_piece_index{-1};
    std::int32_t downloading_block_index = -1;
    std::int32_t downloading_progress = 0;
    std::int32_t downloading_total = 0;
    connection_type_t connection_type;
    std::int32_t remote_dl_rate = 0;
    std::int32_t pending_disk_bytes = 0;
    std::int32_t pending_disk_reads = 0;
    std::int32_t send_quota = 0;
    std::int32_t receive_quota = 0;
    std::int32_t rtt = 0;
    std::int32_t num_pieces = 0;
    std::int32_t download_rate_peak = 0;
    std::int32_t upload_rate_peak = 0;
    float progress = 0.f;
    std::int32_t progress_ppm = 0;
    std::int32_t estimated_reciprocation_rate = 0;
    // Older readers take the remote endpoint from here.
    tcp_endpoint ip;

    bandwidth_state_flags_t read_state;
    bandwidth_state_flags_t write_state;
    // -1 unlimited.
    std::int32_t upload_limit = -1;
    std::int32_t download_limit = -1;
    std::int64_t load_balancing = 0;

private:
    struct endpoint_pair
    {
        tcp_endpoint remote;
        tcp_endpoint local;
    };

    // Null for an I2P peer.
    endpoint_pair const* endpoint_pair_if_tcp() const noexcept;

    // The address pair, or an I2P peer's destination hash.
    std::variant<endpoint_pair, sha256_hash> m_endpoints;
};

} // namespace quillon
