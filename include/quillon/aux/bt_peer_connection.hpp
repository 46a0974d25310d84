// The peer connection that speaks the BitTorrent wire protocol: the handshake, the messages and
// what each means for the connection, its requests and the blocks it serves and receives.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "quillon/aux/bt_handshake.hpp"
#include "quillon/aux/bt_message.hpp"
#include "quillon/aux/bt_message_dispatch.hpp"
#include "quillon/aux/bt_wire_reader.hpp"
#include "quillon/aux/encryption_handler.hpp"
#include "quillon/aux/hash_messages.hpp"
#include "quillon/aux/payload_ranges.hpp"
#include "quillon/aux/peer_connection.hpp"
#include "quillon/aux/piece_picker.hpp"
#include "quillon/aux/request_a_block.hpp"
#include "quillon/storage_error.hpp"

namespace quillon::aux {

class ut_pex_peer_store;
class mse_handshake;
struct mse_log;

// Our ids of the extended messages, as our extension handshake's "m" dictionary announces them.
namespace extension_id {
inline constexpr std::uint8_t handshake = 0;
inline constexpr std::uint8_t ut_pex = 1;
inline constexpr std::uint8_t ut_metadata = 2;
inline constexpr std::uint8_t upload_only = 3;
inline constexpr std::uint8_t holepunch = 4;
inline constexpr std::uint8_t dont_have = 7;
inline constexpr std::uint8_t share_mode = 8;
inline constexpr std::uint8_t i2p_pex = 9;
} // namespace extension_id

// Length, the id 20 and the extended id.
inline constexpr int extended_header_size = 6;

enum holepunch_type : int
{
    holepunch_rendezvous,
    holepunch_connect,
    holepunch_failed,
};

enum holepunch_error : std::uint32_t
{
    holepunch_no_such_peer = 1,
    holepunch_not_connected,
    holepunch_no_support,
    holepunch_no_self,
};

class bt_peer_connection;

// A connection of the torrent that can introduce us to `ep` by hole punching: its peer speaks
// ut_holepunch and told us of `ep` through peer exchange. Null when there is none.
bt_peer_connection* find_introducer(torrent const& t, tcp_endpoint const& ep);

class bt_peer_connection : public peer_connection, private bt_message_sink
{
public:
    explicit bt_peer_connection(peer_connection_args&& args);
    ~bt_peer_connection() override;

    connection_type type() const override { return connection_type::bittorrent; }
    void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity) override
    {
        peer_connection::disconnect(ec, op, severity);
    }
    bool is_disconnecting() const override { return m_disconnecting; }
    void start() override;
    void on_metadata() override;
    bool in_handshake() const override;
    void get_specific_peer_info(peer_info& p) const override;
    std::optional<piece_block_progress> downloading_piece_progress() const override;

    void write_choke() override;
    void write_unchoke() override;
    void write_interested() override;
    void write_not_interested() override;
    void write_request(peer_request const& r) override;
    void write_cancel(peer_request const& r) override;
    void write_have(piece_index_t index) override;
    void write_dont_have(piece_index_t index) override;
    void write_keepalive() override;
    void write_piece(peer_request const& r, disk_buffer_holder buffer) override;
    void write_suggest(piece_index_t piece) override;
    void write_bitfield() override;
    void write_reject_request(peer_request const& r) override;
    void write_allow_fast(piece_index_t piece) override;
    void write_upload_only(bool enabled) override;
    void write_dht_port();
    void write_have_none();
    void write_handshake();

    void on_connected() override;
    void on_receive(error_code const& error, std::size_t bytes_transferred) override;
    void on_sent(error_code const& error, std::size_t bytes_transferred) override;
    send_barrier_result send_barrier(std::span<std::span<char> const> buffers) override;

    // What the connection does with the peer's messages, its own choking and interest.
    void init() override;
    void check_graceful_pause() override;
    void fill_send_buffer() override;
    void on_disk_buffers_available() override;

    bool is_seed() const override;
    bool has_piece(piece_index_t piece) const override;
    bool on_parole() const override;
    void clear_request_queue() override;
    void choke_this_peer() override;
    bool send_choke() override;
    bool send_unchoke() override;
    void send_interested();
    void send_not_interested() override;
    void cancel_all_requests() override;
    void update_interest() override;
    void pick_blocks(int counter) override;
    void send_block_requests() override;
    void second_tick(int tick_interval_ms) override;
    void send_upload_only(bool upload_only) override;
    void superseed_piece(int replace_piece, int new_piece) override;
    void maybe_unchoke_this_peer();
    void received_piece(piece_index_t piece) override;
    void on_block_written(torrent& t, storage_error const& error, peer_request const& r,
                          std::uint8_t generation) override;
    void announce_piece(piece_index_t piece) override;
    void reject_piece_requests(piece_index_t piece) override;
    void send_allowed_set() override;
    // Up to n of the torrent's suggested pieces the peer lacks and was not yet told of, newest first.
    void send_piece_suggestions(int n);
    void set_max_out_request_queue(int n);
    int max_out_request_queue() const noexcept { return m_max_out_request_queue; }

    // The v2 hash exchange.
    void maybe_send_hash_request() override;
    void write_hash_request(hash_request const& request);
    void write_hashes(hash_request const& request, std::span<sha256_hash const> hashes);
    // `root` as the peer sent it.
    void write_hash_reject(hash_request const& request, sha256_hash const& root);
    // Sent and not yet answered or refused, in sending order.
    std::vector<hash_request> const& hash_requests() const noexcept { return m_hash_requests; }

    // Blocks this connection asks for.
    bool add_request(piece_block const& block, request_flags_t flags) override;
    bool make_time_critical(piece_block const& block) override;
    bool can_request_time_critical() const override;
    void cancel_request(piece_block const& block, bool force) override;
    void mark_in_flight_blocks_downloading(piece_index_t piece, std::span<int const> blocks) override;
    int desired_queue_size() const noexcept { return m_desired_queue_size; }
    bool endgame() const noexcept { return m_endgame_mode; }
    void set_endgame(bool b);
    bool is_snubbed() const noexcept { return m_snubbed; }
    bool has_peer_choked() const noexcept override { return m_peer_choked; }
    bool is_peer_interested() const noexcept override { return m_peer_interested; }
    std::vector<piece_index_t> const& allowed_fast() const noexcept { return m_allowed_fast; }
    std::vector<piece_index_t> const& suggested_pieces() const noexcept { return m_suggested_pieces; }
    int prefer_contiguous_blocks() const noexcept { return m_prefer_contiguous_blocks; }
    int download_payload_rate() const;
    picker_options_t picker_options() const;
    int request_timeout() const;
    void snub_peer();
    // Snubbing: the last live request whose piece has no block left for others times out.
    void time_out_last_request(torrent& t);
    // This second's IP overhead charged to the connection's and the torrent's peer classes.
    void charge_ip_overhead(torrent& t);
    bool supports_fast() const noexcept { return m_dispatch.supports_fast(); }
    std::string const& client_version() const noexcept { return m_client_version; }
    reserved_bits const& peer_reserved_bits() const noexcept { return m_reserved_bits; }

    // The extension protocol.
    void write_extensions();
    void write_holepunch_msg(int type, tcp_endpoint const& ep, std::uint32_t error);
    // One extended message with the peer's id for it: a bencoded dictionary and, after it, data.
    void send_extended(std::uint8_t peer_id, std::span<char const> header_dict, std::span<char const> data = {});
    bool supports_extensions() const noexcept { return m_dispatch.supports_extensions(); }
    // The peer's ids for our own extensions; 0 when it does not support one.
    std::uint8_t upload_only_id() const noexcept { return m_upload_only_id; }
    std::uint8_t holepunch_id() const noexcept { return m_holepunch_id; }
    std::uint8_t dont_have_id() const noexcept { return m_dont_have_id; }
    void set_upload_only(bool upload_only);
    void set_share_mode(bool share_mode);
    void set_has_metadata(bool b) noexcept { m_has_metadata = b; }
    bool peer_has_metadata() const noexcept { return m_has_metadata; }
    bool encrypted() const { return stream_encrypted(); }
    bool stream_encrypted() const override { return m_encrypted; }
    bool stream_rc4() const override { return m_rc4_encrypted; }
    // The endpoints the peer introduced through peer exchange, while its plugin lives.
    void set_pex_peer_store(std::weak_ptr<ut_pex_peer_store> store) { m_pex_peer_store = std::move(store); }
    std::weak_ptr<ut_pex_peer_store> const& pex_peer_store() const noexcept { return m_pex_peer_store; }

protected:
    // bt_message_sink; the web seed connection reuses what the messages mean.
    void received_bytes(int payload, int protocol) override { peer_connection::received_bytes(payload, protocol); }
    void count_incoming(int counter) override;
    bool has_torrent() const override { return !m_torrent.expired(); }
    bool has_metadata() const override;
    int num_pieces() const override;
    int block_size() const override;
    bool on_protocol() override;
    void on_unrecognized_protocol(std::span<char const> bytes) override;
    bool on_info_hash(reserved_bits const& reserved, sha1_hash const& info_hash) override;
    bool on_peer_id(sha1_hash const& peer_id) override;
    void incoming_keepalive() override;
    void incoming_choke() override;
    void reject_outstanding_requests() override;
    void incoming_unchoke() override;
    void incoming_interested() override;
    void incoming_not_interested() override;
    void incoming_have(piece_index_t piece) override;
    void incoming_bitfield(typed_bitfield<piece_index_t> const& bits) override;
    void incoming_request(peer_request const& r) override;
    void start_receive_piece(peer_request const& r) override;
    void incoming_piece_fragment(int bytes) override;
    void incoming_piece(peer_request const& r, char const* data) override;
    void incoming_cancel(peer_request const& r) override;
    void incoming_dht_port(int port) override;
    void dht_port_supported() override;
    void incoming_suggest(piece_index_t piece) override;
    void incoming_have_all() override;
    void incoming_have_none() override;
    void incoming_reject_request(peer_request const& r) override;
    void incoming_allowed_fast(piece_index_t piece) override;
    void on_extended(std::span<char const> body, int body_size) override;
    bool on_hash_message_start(std::uint8_t id, int packet_size) override;
    void on_hash_message(std::uint8_t id, std::span<char const> body) override;
    void piece_news_received() override { maybe_send_hash_request(); }
    bool on_unknown_message(int packet_size, std::uint8_t id, std::span<char const> body) override;

    void incoming_hash_request(std::span<char const> body);
    void incoming_hashes(std::span<char const> body);
    void incoming_hash_reject(std::span<char const> body);
    // The peer reached us under the torrent's v2 info-hash.
    bool reached_as_v2() const;
    void log_hash_message(peer_log_alert::direction_t direction, quillon::peer_log_event event, hash_request const& r);
    // Whether the peer may send a v2 hash message of this id and length (with the id); else the
    // connection is closed.
    bool accept_hash_message(bt_message_id id, int packet_size);
    // The torrent, when the whole message `body` (after its id) is accepted and the torrent has v2
    // metadata; else the connection is closed and null returned.
    std::shared_ptr<torrent> v2_torrent_for_hash_message(bt_message_id id, std::span<char const> body);
    hash_message_head read_hash_head(torrent const& t, std::span<char const> body) const;
    // Removes the outstanding request the reply matches and gives it back in `request`.
    bool take_hash_request(torrent const& t, sha256_hash const& root, hash_request& request);

    void on_extended_handshake(std::span<char const> payload);
    void on_holepunch(std::span<char const> payload);
    void incoming_dont_have(piece_index_t piece);

    // The encryption handshake: started by our key on an outgoing connection or by the peer's on an
    // incoming one; fed every received byte until it ends, then the stream goes on through the
    // wire reader, in RC4 when that was chosen.
    // The encryption handshake's lines, as this connection's log.
    mse_log encryption_log();
    void start_outgoing_encryption();
    void start_incoming_encryption(std::span<char const> bytes);
    // `count`: the bytes were not yet counted as received protocol bytes.
    void feed_encryption_handshake(std::span<char const> bytes, bool count);
    void finish_encryption_handshake(std::string const& rest);
    // What completes the unit the encryption handshake or the wire reader waits for.
    int next_packet_size() const;
    std::optional<sha1_hash> find_encrypted_torrent(sha1_hash const& req2_hash);
    // The 68 bytes of our handshake; marks it sent.
    std::array<char, handshake_size> build_handshake();

    // The first peer plugin whose hook returns true has taken an incoming message: the connection's
    // own handling of it ends.
    template <typename Hook>
    bool plugin_took(Hook&& hook)
    {
        for (std::size_t i = 0; i < m_extensions.size(); ++i)
        {
            std::shared_ptr<peer_plugin> const ext = m_extensions[i];
            if (hook(*ext)) return true;
        }
        return false;
    }
    // Every peer plugin hears of a message written.
    template <typename Hook>
    void tell_plugins(Hook&& hook)
    {
        for (std::size_t i = 0; i < m_extensions.size(); ++i)
        {
            std::shared_ptr<peer_plugin> const ext = m_extensions[i];
            hook(*ext);
        }
    }

    void append_message(std::span<char const> bytes, int counter);
    // A message of length 1: its id alone.
    void append_empty_message(bt_message_id id);
    void update_interest_impl();
    // The peer has something we want: INTERESTED, then, unless it chokes us with nothing allowed
    // while choked, blocks picked and requested. Nothing during the handshake.
    void request_blocks_from_peer();
    // The peer turned out a seed: interest follows whether we still download, and two seeds part.
    void settle_interest_in_seed(torrent const& t);
    void do_send_block_requests() override;
    // One more queued block is time-critical.
    void grow_time_critical_prefix();
    // Grows `r` by the queued blocks that follow it without a gap, moving them to the download queue.
    void merge_following_blocks(torrent const& t, peer_request& r);
    // Every queued block back to the picker (when there is one), parole or not; the queue empties.
    void give_back_request_queue(torrent* t);
    // Closes with "too many piece requests while choked" unless a plugin objects; true when closed.
    bool close_for_too_many_requests();
    // A request refused, or taken as interest, while the host listens to peers.
    void post_invalid_request(torrent const& t, peer_request const& r, bool have, bool interested, bool withheld);
    // The peer sent a block we did not ask for.
    void post_unwanted_block(torrent& t, piece_block const& block);
    // A block arrived this long after the last request or block: into the round-trip average.
    void add_round_trip(std::int32_t milliseconds);
    void update_desired_queue_size();
    peer_request block_request(piece_block const& block) const;
    // r is exactly one block of a piece of the torrent: it starts on a block boundary and has the
    // block's length.
    bool is_block_of_torrent(peer_request const& r) const;
    void on_disk_read_complete(disk_buffer_holder buffer, storage_error const& error, peer_request const& r,
                               time_point issued);
    std::shared_ptr<bt_peer_connection> self_bt();
    // Seed mode: a requested piece is hashed before it is served, at most three at a time here
    // and one job per piece across the torrent; its requests wait meanwhile.
    void start_seed_mode_hash(torrent& t, piece_index_t piece);
    // Removes a request from the upload queue; returns the position after it.
    std::vector<peer_request>::iterator drop_upload_request(std::vector<peer_request>::iterator i);
    // Super seeding: HAVE_NONE and two offers instead of our bitfield; a request for a piece not
    // offered is refused (true); a HAVE of an offered piece moves the offer on, at once or, with
    // strict super seeding, once another peer has it; an uninterested peer gets a new offer.
    void write_superseed_bitfield(torrent const& t);
    bool refuse_unoffered_request(torrent const& t, peer_request const& r);
    void superseed_next_after_have(torrent& t, piece_index_t piece);
    void strict_superseed_after_have(torrent& t, piece_index_t piece);
    void superseed_tick(torrent const& t);
    void on_seed_mode_hashed(piece_index_t piece, sha1_hash const& sha1, std::span<sha256_hash const> block_hashes,
                             storage_error const& error);
    // Passed in the picker, or the torrent is complete without one.
    static bool we_have(torrent& t, piece_index_t piece);
    // A suggested or allowed-fast piece is kept when its index is valid and we lack it; an index out
    // of range is logged as `invalid`.
    bool offered_piece_wanted(torrent& t, piece_index_t piece, quillon::peer_log_event invalid);

    // In seed mode, what the last walk of the upload queue found: its first `count` requests wait
    // for their pieces' hashes, and they still do while no piece was verified, no hash of ours
    // finished and no request left the queue. A walk of a long queue on every request that
    // arrives otherwise passes them all again.
    struct seed_mode_waiting
    {
        std::size_t count = 0;
        int verified = -1;
        int hashes_in_flight = 0;
    };
    seed_mode_waiting m_seed_mode_waiting;
    bt_message_dispatch m_dispatch;
    bt_wire_reader m_reader;
    payload_ranges m_payloads;
    reserved_bits m_reserved_bits{};
    std::string m_client_version;
    bool m_sent_bitfield = false;
    bool m_sent_handshake = false;
    std::uint8_t m_upload_only_id = 0;
    std::uint8_t m_holepunch_id = 0;
    std::uint8_t m_dont_have_id = 0;
    std::weak_ptr<ut_pex_peer_store> m_pex_peer_store;
    std::vector<hash_request> m_hash_requests;
    // Set while this peer's HASH_REJECT has the torrent's connections ask again: this one asks last.
    bool m_asks_after_the_others = false;
    std::unique_ptr<mse_handshake> m_mse;
    encryption_handler m_enc_handler;
    bool m_encrypted = false;
    bool m_rc4_encrypted = false;
};

} // namespace quillon::aux
