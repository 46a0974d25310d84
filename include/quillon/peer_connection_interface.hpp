// A peer connection as the session drives and queries it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "quillon/aux/endpoint_fwd.hpp"
#include "quillon/aux/piece_block_progress.hpp"
#include "quillon/aux/requested_block.hpp"
#include "quillon/aux/ssl.hpp"

#include "quillon/bitfield.hpp"
#include "quillon/error_code.hpp"
#include "quillon/flags.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/operations.hpp"
#include "quillon/peer_class_type_filter.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/piece_block.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/time.hpp"

namespace quillon {

struct peer_info;
struct peer_plugin;
struct storage_error;

namespace aux {
class peer_class_set;
class torrent;
struct torrent_peer;
struct unchoke_stats;
} // namespace aux

using disconnect_severity_t = bitfield_flag<std::uint8_t, struct disconnect_severity_tag>;

namespace disconnect_severity {
inline constexpr disconnect_severity_t normal{0};
inline constexpr disconnect_severity_t failure{1};
inline constexpr disconnect_severity_t peer_error{2};
} // namespace disconnect_severity

namespace peer_connection_flags {
// A bit of a channel's bandwidth state: the connection waits for the socket.
inline constexpr std::uint8_t bw_network = 4;
} // namespace peer_connection_flags

class peer_connection_interface
{
public:
    virtual ~peer_connection_interface() = default;

    // Connects an outgoing connection, or begins the handshake of an accepted one.
    virtual void start() = 0;
    // Closes the connection and takes it out of its torrent and of the session's connection set.
    // Safe while the caller walks that set, when it has taken the successor first.
    virtual void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity = {}) = 0;

    // Empty until the connection is attached to a torrent.
    virtual std::weak_ptr<aux::torrent> associated_torrent() const = 0;
    virtual time_point connected_time() const = 0;
    virtual peer_class_type_filter::socket_type_t socket_kind() const = 0;
    // The connection runs TLS on exactly this context (the one an SSL torrent made).
    virtual bool uses_ssl_context(aux::ssl::context*) { return false; }
    // True until the handshake, encryption included, is complete.
    virtual bool in_handshake() const = 0;
    // Requests received and not yet served; block requests sent and outstanding.
    virtual int upload_queue_size() const = 0;
    virtual int download_queue_size() const = 0;
    // 0 upload, 1 download.
    virtual std::uint8_t bandwidth_state(int channel) const = 0;

    // What the torrent's peer list reads and sets.
    virtual aux::tcp_endpoint const& remote() const = 0;
    virtual aux::tcp_endpoint local_endpoint() const = 0;
    // The remote and our own i2p destination; empty for other sockets.
    virtual std::string_view destination() const = 0;
    virtual std::string_view local_i2p_endpoint() const = 0;
    // We connected to the peer (not the peer to us).
    virtual bool is_outgoing() const = 0;
    // The connection ended with an error.
    virtual bool failed() const = 0;
    // A reconnect granted right after a disconnect; it does not move the entry's last-connected time.
    virtual bool fast_reconnect() const = 0;
    virtual aux::torrent_peer* peer_info_struct() const = 0;
    virtual void set_peer_info(aux::torrent_peer* entry) = 0;
    // Credits transfer of earlier connections to this one, in bytes.
    virtual void add_stat(std::int64_t downloaded, std::int64_t uploaded) = 0;
    virtual bool should_log(peer_log_alert::direction_t direction) const = 0;
    virtual void peer_log(peer_log_alert::direction_t direction, peer_log_event event, char const* format, ...)
        __attribute__((format(printf, 4, 5))) = 0;
    // What the torrent reads to choose whom to drop, and how it winds a connection down.
    virtual bool is_disconnecting() const = 0;
    // An outgoing connection not yet connected.
    virtual bool is_connecting() const = 0;
    // We are interested in the peer.
    virtual bool is_interesting() const = 0;
    virtual bool is_seed() const = 0;
    virtual bool on_parole() const = 0;
    // We choke the peer.
    virtual bool is_choked() const = 0;
    // The peer is interested in us.
    virtual bool is_peer_interested() const = 0;
    // The peer chokes us; a connection without a wire protocol is never unchoked.
    virtual bool has_peer_choked() const { return true; }
    virtual bool ignore_unchoke_slots() const = 0;
    // What the choker orders the candidates for upload slots by.
    virtual aux::unchoke_stats unchoke_candidate_stats() const = 0;
    // A new unchoke round starts: its transfer is counted from here.
    virtual void reset_choke_counters() = 0;
    // Payload received over the connection's life, in bytes.
    virtual std::int64_t downloaded_payload() const = 0;
    virtual std::int64_t uploaded_payload() const = 0;
    virtual time_point last_received() const = 0;
    // When the peer last saw a copy of every piece, as POSIX time; 0 when it never said.
    virtual std::int64_t last_seen_complete() const { return 0; }
    virtual std::uint32_t peer_rank() const = 0;
    // The peer classes the connection counts in.
    virtual aux::peer_class_set const& peer_classes() const = 0;
    // The peer id we sent on this connection, and the one the peer sent (zero until it did).
    virtual sha1_hash const& our_pid() const = 0;
    virtual sha1_hash const& pid() const = 0;
    // The connection was let in over the torrent's limit; another went instead.
    virtual void clear_exceeded_limit() = 0;
    // Requests not yet sent go back to the piece picker.
    virtual void clear_request_queue() = 0;
    virtual void choke_this_peer() = 0;
    // False when the peer was already choked (unchoked), or cannot be now.
    virtual bool send_choke() = 0;
    virtual bool send_unchoke() = 0;
    // Every request, queued or sent, is withdrawn.
    virtual void cancel_all_requests() = 0;
    // One block is withdrawn: dropped when queued, CANCEL when sent; `force` gives a sent one
    // back to the picker at once. A connection without a wire protocol has no requests.
    virtual void cancel_request(piece_block const&, bool /*force*/) {}
    virtual void update_interest() = 0;
    // The piece picker queues the next blocks to ask for; `counter` (a statistics counter) counts
    // a run of it. A connection without a wire protocol asks for none.
    virtual void pick_blocks(int /*counter*/) {}
    virtual void send_block_requests() = 0;
    virtual void second_tick(int tick_interval_ms) = 0;
    virtual void send_not_interested() = 0;
    virtual void send_upload_only(bool upload_only) = 0;
    // Ends super seeding with (-1, -1).
    virtual void superseed_piece(int replace_piece, int new_piece) = 0;

    // What the torrent tells its connections about pieces it completes or loses; a connection
    // without a wire protocol ignores them and has no piece.
    // The torrent has the piece now.
    virtual void received_piece(piece_index_t) {}
    // A block the connection received was written, or failed to be: its bytes leave the
    // connection's disk queue, receiving goes on and the torrent settles the block
    // (`torrent::settle_written_block`); what that throws closes this connection only.
    virtual void on_block_written(aux::torrent&, storage_error const&, peer_request const&, std::uint8_t /*generation*/)
    {}
    // Tells the peer we have the piece (HAVE).
    virtual void announce_piece(piece_index_t) {}
    virtual bool has_piece(piece_index_t) const { return false; }
    // The picker restored a failed piece: this peer's blocks of it still in flight (only those
    // listed, when any are) become downloading again, so no one else asks for them meanwhile.
    virtual void mark_in_flight_blocks_downloading(piece_index_t, std::span<int const> /*blocks*/) {}
    // What finishing and share mode read of the peer: it announced upload-only or share mode, it
    // sent HAVE_ALL, and how many pieces it has.
    virtual bool peer_upload_only() const { return false; }
    virtual bool peer_share_mode() const { return false; }
    virtual bool peer_has_all() const { return false; }
    virtual int num_have_pieces() const { return 0; }
    // No peer plugin keeps the connection open against this error.
    virtual bool can_disconnect(error_code const&) const { return true; }
    // We offer the piece to the peer while super seeding.
    virtual bool superseeds_piece(piece_index_t) const { return false; }
    // Serves the peer's requests that waited for data we now have.
    virtual void fill_send_buffer() = 0;
    // The peer sent data of a piece that passed, or of one that failed; false when the connection
    // must not be closed for it.
    virtual void received_valid_data(piece_index_t piece) = 0;
    virtual bool received_invalid_data(piece_index_t piece, bool single_peer) = 0;
    // A piece announced before its check failed it: the peer's requests for it are rejected and
    // the announcement withdrawn (DONT_HAVE).
    virtual void reject_piece_requests(piece_index_t) {}
    virtual void write_dont_have(piece_index_t piece) = 0;
    // Asks the peer for the next v2 hashes the torrent wants, if one is due (BitTorrent connections only).
    virtual void maybe_send_hash_request() {}

    // Blocks asked of the peer, for pieces that cannot wait (BitTorrent connections only; the
    // others ask for none). Sent and not yet received, in the order sent:
    virtual std::span<aux::requested_block const> outstanding_blocks() const { return {}; }
    // Picked and not yet sent, the time-critical ones first:
    virtual std::span<aux::requested_block const> queued_blocks() const { return {}; }
    // Every piece the peer announced, as the piece picker counts them.
    virtual typed_bitfield<piece_index_t> const& have_pieces() const = 0;
    // Queues a block; false when refused.
    virtual bool add_request(piece_block const&, aux::request_flags_t) { return false; }
    // Moves a queued block among the time-critical ones; false when it is not queued or already there.
    virtual bool make_time_critical(piece_block const&) { return false; }
    // The torrent may queue time-critical blocks on the connection now.
    virtual bool can_request_time_critical() const { return false; }
    // How long what is outstanding, the queued time-critical blocks and `extra_bytes` more take to
    // arrive at the connection's rate.
    virtual time_duration download_queue_time(int /*extra_bytes*/) const { return {}; }

    // What the host is shown of the connection; one without a wire protocol leaves the record as
    // it is.
    virtual void get_peer_info(peer_info&) const {}
    // The block arriving now and how much of it is in; none without a wire protocol.
    virtual std::optional<aux::piece_block_progress> downloading_piece_progress() const { return std::nullopt; }

    // Extensions: the owning reference plugins get a handle from (null for a connection that has
    // none), and a peer plugin joining the connection.
    virtual std::shared_ptr<peer_connection_interface> shared_connection() { return nullptr; }
    // The torrent set itself up with its metadata: the connection sizes what depends on the piece
    // count and tells the peer what we have, then weighs the peer's pieces (`init`).
    virtual void resize_have_bitfield() {}
    virtual void init() {}
    // Closes the connection when neither side can gain from it; true when it did.
    virtual bool disconnect_if_redundant() { return false; }
    virtual void add_extension(std::shared_ptr<peer_plugin>) {}
    // A web seed's downloads count in its torrent's statistics, or not; other connections always count.
    virtual void report_web_seed_downloads(bool) {}
};

} // namespace quillon
