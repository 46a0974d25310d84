// The protocol-independent half of a connection to one peer: its socket and buffers, request
// queues, choke and interest state, statistics and its links to the torrent and the peer list.
// The wire protocol lives in the classes derived from it.
#pragma once

#include <cstdarg>
#include <climits>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "quillon/alert_types.hpp"
#include "quillon/aux/allocating_handler.hpp"
#include "quillon/aux/bandwidth_socket.hpp"
#include "quillon/aux/buffer_chain.hpp"
#include "quillon/aux/error_handler_interface.hpp"
#include "quillon/aux/peer_class_set.hpp"
#include "quillon/aux/peer_connection_args.hpp"
#include "quillon/aux/polymorphic_socket.hpp"
#include "quillon/aux/receive_buffer.hpp"
#include "quillon/aux/requested_block.hpp"
#include "quillon/aux/sliding_average.hpp"
#include "quillon/aux/traffic_stats.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/disk_buffer_holder.hpp"
#include "quillon/disk_observer.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/piece_block.hpp"

namespace quillon {

class disk_interface;
struct peer_info;
struct peer_plugin;

namespace aux {

class counters;
class session_interface;
class session_settings;
class torrent;
struct torrent_peer;

// The members read on every message, kept together at the front.
struct peer_connection_hot_members
{
    peer_connection_hot_members(std::weak_ptr<torrent> t, session_interface& ses, session_settings const& sett)
        : m_torrent(std::move(t)), m_ses(ses), m_settings(sett)
    {}

protected:
    typed_bitfield<piece_index_t> m_have_pieces;
    std::weak_ptr<torrent> m_torrent;
    session_interface& m_ses;
    session_settings const& m_settings;

    // Disconnect has begun.
    bool m_disconnecting : 1 = false;
    // An outgoing connect is in progress.
    bool m_connecting : 1 = false;
    bool m_endgame_mode : 1 = false;
    bool m_snubbed : 1 = false;
    // We are interested in the peer.
    bool m_interesting : 1 = false;
    // We choke the peer.
    bool m_choked : 1 = true;
    // Traffic is not reported to the torrent (web seeds).
    bool m_ignore_stats : 1 = false;
};

class peer_connection : public bandwidth_socket,
                        public disk_observer,
                        public peer_connection_interface,
                        public peer_connection_hot_members,
                        public peer_class_set,
                        public error_handler_interface,
                        public std::enable_shared_from_this<peer_connection>
{
public:
    // Connection kinds, as `type` tells them.
    enum class connection_type : std::uint8_t
    {
        bittorrent,
        url_seed
    };

    // Times relative to connect_time, in milliseconds; never is INT_MIN.
    static constexpr std::int32_t never = INT_MIN;
    // Bytes the protocol may let out before its barrier hook runs again; none.
    static constexpr int no_barrier = INT_MAX;
    // The bandwidth state bits of channel_state.
    static constexpr std::uint8_t bw_idle = 1;
    static constexpr std::uint8_t bw_limit = 2;
    static constexpr std::uint8_t bw_network = 4;
    static constexpr std::uint8_t bw_disk = 16;
    enum channel : int
    {
        upload_channel,
        download_channel,
        num_channels
    };
    // The handler storage's size: the largest socket completion handler fits.
    static constexpr std::size_t handler_storage_size = 312;

    explicit peer_connection(peer_connection_args&& args);
    peer_connection(peer_connection const&) = delete;
    peer_connection& operator=(peer_connection const&) = delete;

    // bandwidth_socket
    void assign_bandwidth(int channel, int amount) override;
    bool is_disconnecting() const override { return m_disconnecting; }
    ~peer_connection() override;

    virtual connection_type type() const = 0;
    // Opens, binds and connects an outgoing socket, or sets up an incoming one. The protocol's own
    // start runs this first.
    void start() override;
    // The torrent has its metadata; the wire protocol tells the peer what we have.
    virtual void on_metadata() {}
    void received_valid_data(piece_index_t index) override;
    // True when the connection may stay.
    bool received_invalid_data(piece_index_t index, bool single_peer) override;
    bool in_handshake() const override = 0;
    // The block being received, when one is.
    std::optional<piece_block_progress> downloading_piece_progress() const override;
    // The protocol's flags, client name and connection type.
    virtual void get_specific_peer_info(peer_info& p) const = 0;

    // The protocol's messages, queued on the send buffer.
    virtual void write_choke() = 0;
    virtual void write_unchoke() = 0;
    virtual void write_interested() = 0;
    virtual void write_not_interested() = 0;
    virtual void write_request(peer_request const& r) = 0;
    virtual void write_cancel(peer_request const& r) = 0;
    virtual void write_have(piece_index_t index) = 0;
    void write_dont_have(piece_index_t index) override = 0;
    virtual void write_keepalive() = 0;
    virtual void write_piece(peer_request const& r, disk_buffer_holder buffer) = 0;
    virtual void write_suggest(piece_index_t piece) = 0;
    virtual void write_bitfield() = 0;
    virtual void write_reject_request(peer_request const& r) = 0;
    virtual void write_allow_fast(piece_index_t piece) = 0;
    virtual void write_upload_only(bool enabled) = 0;

    // The outgoing connect completed: the protocol's handshake starts.
    virtual void on_connected() = 0;
    // Received bytes are in the receive buffer; the protocol frames and parses them.
    virtual void on_receive(error_code const& error, std::size_t bytes_transferred) = 0;
    virtual void on_sent(error_code const& error, std::size_t bytes_transferred) = 0;
    // Bytes to send before the next barrier, and buffers to prepend to the send buffer. The
    // protocol may transform `buffers` (the front of the send buffer) in place.
    using send_barrier_result = std::tuple<int, std::span<std::span<char const> const>>;
    virtual send_barrier_result send_barrier(std::span<std::span<char> const> buffers);
    // Seconds of silence after which the connection is closed.
    virtual int timeout() const;

    // Filled by the wire protocol.
    // Sizes the have bitfield, learns whether the peer is a seed, and evaluates interest.
    void init() override = 0;
    // Pauses gracefully once nothing is in flight.
    virtual void check_graceful_pause() = 0;
    // Queues pending uploads into the send buffer.
    void fill_send_buffer() override = 0;
    // Sends the queued block requests now. The end of a read and a completed connect run the send
    // that `send_block_requests` posted, so the requests leave with the replies queued beside them;
    // a protocol that posts no such send has nothing to do here.
    virtual void do_send_block_requests() {}

    // peer_connection_interface
    void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity = {}) override;
    std::weak_ptr<torrent> associated_torrent() const override { return m_torrent; }
    time_point connected_time() const override { return m_connect; }
    peer_class_type_filter::socket_type_t socket_kind() const override;
    bool uses_ssl_context(ssl::context* ctx) override;
    int upload_queue_size() const override { return int(m_requests.size()); }
    int download_queue_size() const override { return int(m_download_queue.size()); }
    std::uint8_t bandwidth_state(int channel) const override { return m_channel_state[channel]; }
    tcp_endpoint const& remote() const override { return m_remote; }
    tcp_endpoint local_endpoint() const override { return m_local; }
    std::string_view destination() const override;
    std::string_view local_i2p_endpoint() const override;
    bool is_outgoing() const override { return m_outgoing; }
    bool failed() const override { return m_failed; }
    bool fast_reconnect() const override { return m_fast_reconnect; }
    torrent_peer* peer_info_struct() const override { return m_peer_info; }
    void set_peer_info(torrent_peer* entry) override { m_peer_info = entry; }
    void add_stat(std::int64_t downloaded, std::int64_t uploaded) override;
    bool should_log(peer_log_alert::direction_t direction) const override;
    void peer_log(peer_log_alert::direction_t direction, quillon::peer_log_event event, char const* format,
                  ...) override __attribute__((format(printf, 4, 5)));
    void peer_log_v(peer_log_alert::direction_t direction, quillon::peer_log_event event, char const* format,
                    va_list args);
    // A line without text.
    void peer_log_event(peer_log_alert::direction_t direction, quillon::peer_log_event event);
    bool is_connecting() const override { return m_connecting; }
    bool is_interesting() const override { return m_interesting; }
    bool is_choked() const override { return m_choked; }
    bool is_peer_interested() const override { return m_peer_interested; }
    bool ignore_unchoke_slots() const override;
    unchoke_stats unchoke_candidate_stats() const override;
    void reset_choke_counters() override;
    std::int64_t downloaded_payload() const override { return m_statistics.total_payload_download(); }
    std::int64_t uploaded_payload() const override { return m_statistics.total_payload_upload(); }
    time_point last_received() const override;
    std::uint32_t peer_rank() const override;
    peer_class_set const& peer_classes() const override { return *this; }
    void clear_exceeded_limit() override { m_exceeded_limit = false; }
    void get_peer_info(peer_info& p) const override;
    std::span<requested_block const> outstanding_blocks() const override { return m_download_queue; }
    std::span<requested_block const> queued_blocks() const override { return m_request_queue; }
    typed_bitfield<piece_index_t> const& have_pieces() const override { return m_have_pieces; }
    time_duration download_queue_time(int extra_bytes) const override;

    // disk_observer: filled by the wire protocol.
    void on_disk_buffers_available() override = 0;

    // error_handler_interface: a socket handler threw.
    void on_exception(std::exception const& e) noexcept override;
    void on_error(error_code const& ec) noexcept override;

    // Lifecycle.
    void connect_completed(error_code const& ec);
    void connect_failed(error_code const& ec);
    // Binds an incoming connection to the torrent with this info-hash.
    void attach_incoming(info_hash_t const& ih);
    bool disconnect_if_redundant() override;
    void resize_have_bitfield() override;
    // True unless a plugin refuses to let the connection go for this error.
    bool can_disconnect(error_code const& ec) const override;
    bool peer_upload_only() const override { return m_upload_only; }
    bool peer_share_mode() const override { return m_share_mode; }
    bool peer_has_all() const override { return m_have_all; }
    int num_have_pieces() const override { return m_num_pieces; }
    bool superseeds_piece(piece_index_t piece) const override
    {
        return m_superseed_piece[0] == piece || m_superseed_piece[1] == piece;
    }
    void add_extension(std::shared_ptr<peer_plugin> ext) override;
    std::shared_ptr<peer_connection_interface> shared_connection() override { return shared_from_this(); }
    std::vector<std::shared_ptr<peer_plugin>> const& extensions() const noexcept { return m_extensions; }
    void set_fast_reconnect(bool r);
    void set_holepunch_mode();
    // The info-hash this connection puts on the wire (the v2 hash truncated for v2 peers).
    sha1_hash wire_info_hash() const;
    bool is_upload_only() const;
    peer_alert::peer_endpoint alert_endpoint() const;
    // Marks the connection as let in over the limit.
    void set_exceeded_limit() { m_exceeded_limit = true; }
    bool has_exceeded_limit() const noexcept { return m_exceeded_limit; }

    // Socket I/O.
    // Queues bytes for sending; starts a write when a new buffer was needed.
    void append_send(std::span<char const> bytes);
    // Queues the first size bytes of a disk buffer as they are; it goes back to its pool once sent.
    void append_send(disk_buffer_holder buffer, int size);
    void start_receive();
    void start_send();
    void received_bytes(int bytes_payload, int bytes_protocol);
    void sent_bytes(int bytes_payload, int bytes_protocol);
    void account_ip_overhead(int bytes, bool ipv6);
    // Asks the bandwidth manager for quota on the channel when it has too little.
    void request_bandwidth(int channel, int bytes = 0);
    int wanted_transfer(int channel) const;
    int get_priority(int channel) const;

    // While received data is processed, writes only queue; the replies go out in one write.
    class cork
    {
    public:
        explicit cork(peer_connection& c) noexcept;
        ~cork();
        cork(cork const&) = delete;
        cork& operator=(cork const&) = delete;

    private:
        peer_connection& m_connection;
        bool m_need_uncork = false;
    };

    // Accessors.
    polymorphic_socket& socket() noexcept { return m_socket; }
    receive_buffer& recv_buffer() noexcept { return m_recv_buffer; }
    buffer_chain& send_buffer() noexcept { return m_send_buffer; }
    std::vector<requested_block>& download_queue() noexcept { return m_download_queue; }
    std::vector<requested_block>& request_queue() noexcept { return m_request_queue; }
    traffic_stats const& statistics() const noexcept { return m_statistics; }
    int quota(int channel) const noexcept { return m_quota[channel]; }
    sha1_hash const& pid() const noexcept override { return m_peer_id; }
    std::int64_t last_seen_complete() const noexcept override { return m_last_seen_complete; }
    void set_pid(sha1_hash const& id) noexcept { m_peer_id = id; }
    sha1_hash const& our_pid() const override { return m_our_peer_id; }
    bool is_connected() const noexcept { return m_connected; }
    // The peer told the port it listens on (its extension handshake's "p").
    bool received_listen_port() const noexcept { return m_received_listen_port; }
    bool holepunch_mode() const noexcept { return m_holepunch_mode; }
    session_interface& session() const noexcept { return m_ses; }
    session_settings const& settings() const noexcept { return m_settings; }
    counters& stats_counters() const noexcept { return m_counters; }
    // Milliseconds since connect_time, for the ms members.
    std::int32_t now_ms() const noexcept;

protected:
    // Runs the connection's part of a disk job's completion: what it throws closes this
    // connection, and the session, its torrents and other connections go on.
    template <typename Completion>
    void run_disk_completion(Completion&& completion)
    {
        try
        {
            std::forward<Completion>(completion)();
        }
        catch (std::exception const& e)
        {
            disk_completion_failed(e);
        }
    }
    // Logs what a disk completion threw and closes the connection for it.
    void disk_completion_failed(std::exception const& e);
    // The connection holds the last reference to itself while closing.
    std::shared_ptr<peer_connection> self() { return shared_from_this(); }
    void on_receive_data(error_code const& error, std::size_t bytes_transferred);
    // True once it has handed the buffer to the next read (or found none to start); false when
    // it stopped early and the finished read's flag is still up.
    bool on_receive_data_impl(error_code const& error, std::size_t bytes_transferred);
    void on_send_data(error_code const& error, std::size_t bytes_transferred);
    // Connects to the same peer again through the torrent, from a posted call.
    void retry_over_tcp(std::shared_ptr<torrent> const& t);
    // Undoes the counting of an outgoing connect in progress.
    void stop_connecting(torrent* t);
    // Reads what is already waiting on the socket without blocking; false when the connection closed.
    bool read_available(int& bytes);
    void account_received(int bytes);
    // A seed that gave us payload is a complete copy seen now: the torrent keeps the time.
    void note_complete_copy(torrent& t);
    // Sets the DSCP of the socket from peer_dscp; a failure is only logged.
    void apply_dscp();
    void apply_socket_buffer_sizes();
    void disable_nagle();
    // Header bytes of a packet and its acknowledgement, on both of this connection's IP overhead channels.
    void add_ip_overhead(int header_bytes);
    // A closing connection's requests go back to the picker.
    void return_requests_to_picker(torrent& t);
    // Whether the stream is encrypted, and with RC4, when it fails: filled by the wire protocol.
    virtual bool stream_encrypted() const { return false; }
    virtual bool stream_rc4() const { return false; }

    polymorphic_socket m_socket;
    // Requests sent and not yet answered.
    std::vector<requested_block> m_download_queue;
    // Requests received and waiting to be served.
    std::vector<peer_request> m_requests;
    torrent_peer* m_peer_info;
    counters& m_counters;
    int m_num_pieces = 0;
    // [upload, download]: bw_idle, bw_limit, bw_network, bw_disk.
    std::uint8_t m_channel_state[num_channels]{};
    receive_buffer m_recv_buffer;
    // [upload, download]: quota granted and not yet used.
    int m_quota[num_channels]{};
    // Picked and not yet requested; time-critical entries first.
    std::vector<requested_block> m_request_queue;
    std::uint16_t m_max_out_request_queue;
    tcp_endpoint m_remote;
    buffer_chain m_send_buffer;
    disk_interface& m_disk_thread;
    boost::asio::io_context& m_ios;
    std::vector<std::shared_ptr<peer_plugin>> m_extensions;
    // Between a request and its block, in milliseconds.
    sliding_average<20> m_rtt;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;

    std::int32_t m_last_piece = 0;
    std::int32_t m_last_request = 0;
    std::int32_t m_last_incoming_request = never;
    std::int32_t m_last_unchoke = 0;
    std::int32_t m_last_unchoked = 0;
    std::int32_t m_last_choke = never;
    std::int32_t m_last_receive = 0;
    std::int32_t m_last_sent = 0;
    std::int32_t m_last_sent_payload = 0;
    std::int32_t m_requested = 0;
    std::int32_t m_became_uninterested = 0;
    std::int32_t m_became_uninteresting = 0;
    time_point m_connect;

    std::int64_t m_downloaded_at_last_round = 0;
    std::int64_t m_uploaded_at_last_round = 0;
    std::int64_t m_uploaded_at_last_unchoke = 0;
    std::int32_t m_downloaded_last_second = 0;
    std::int32_t m_uploaded_last_second = 0;
    // Bytes requested from the peer and not yet received.
    std::int32_t m_outstanding_bytes = 0;

    handler_storage<handler_storage_size> m_read_handler_storage;
    handler_storage<handler_storage_size> m_write_handler_storage;

    std::vector<piece_index_t> m_sent_suggestions;
    std::vector<piece_index_t> m_accept_fast;
    std::vector<std::uint16_t> m_accept_fast_piece_cnt;
    std::vector<piece_index_t> m_allowed_fast;
    std::vector<piece_index_t> m_suggested_pieces;
    std::int64_t m_last_seen_complete = 0;
    piece_block m_receiving_block = piece_block::invalid;
    tcp_endpoint m_local;
    sha1_hash m_peer_id;
    sha1_hash m_our_peer_id;
    traffic_stats m_statistics;
    std::uint16_t m_queued_time_critical = 0;
    // Bytes of disk reads in flight for uploading.
    std::int32_t m_reading_bytes = 0;
    std::uint16_t m_prefer_contiguous_blocks = 0;
    std::uint16_t m_num_invalid_requests = 0;
    piece_index_t m_superseed_piece[2] = {piece_index_t(-1), piece_index_t(-1)};
    std::int32_t m_outstanding_writing_bytes = 0;
    std::int32_t m_download_rate_peak = 0;
    std::int32_t m_upload_rate_peak = 0;
    // Bytes that may go out before the protocol's barrier hook runs again.
    std::int32_t m_send_barrier = no_barrier;
    std::uint16_t m_desired_queue_size = 4;
    std::uint8_t m_disk_read_failures = 0;

    // Seed-mode hash checks in flight.
    std::uint8_t m_outstanding_piece_verification : 3 = 0;
    // A torrent was given at construction.
    bool m_outgoing : 1 = false;
    bool m_received_listen_port : 1 = false;
    bool m_fast_reconnect : 1 = false;
    // Closed with an error.
    bool m_failed : 1 = false;
    // The transport is established.
    bool m_connected : 1 = false;

    bool m_request_large_blocks : 1 = false;
    bool m_share_mode : 1 = false;
    // The peer announced upload-only.
    bool m_upload_only : 1 = false;
    bool m_bitfield_received : 1 = false;
    bool m_send_requests_posted : 1 = false;
    bool m_holepunch_mode : 1 = false;
    // The peer chokes us.
    bool m_peer_choked : 1 = true;

    bool m_have_all : 1 = false;
    bool m_peer_interested : 1 = false;
    bool m_interest_update_posted : 1 = false;
    bool m_has_metadata : 1 = true;
    // Accepted beyond the connection limit.
    bool m_exceeded_limit : 1 = false;
    bool m_slow_start : 1 = true;
};

} // namespace aux
} // namespace quillon
