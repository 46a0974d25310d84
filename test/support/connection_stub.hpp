// A peer connection whose every query answers a public field and whose every command is counted:
// the base of the tests' fake connections, which override what their test looks at.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "quillon/aux/peer_class_set.hpp"
#include "quillon/aux/unchoke_stats.hpp"
#include "quillon/peer_connection_interface.hpp"

namespace quillon::test {

// Holds the state of a connection in plain public fields, which a test sets before it runs the
// code under test, and keeps counters and lists that it reads afterwards. Some commands feed back
// into the queries: disconnecting, choking, unchoking, adding statistics and setting the peer
// entry change what later calls answer. Related fields are not derived from each other, so a test
// that needs seed, have_all, have_count and peer_has to agree sets each of them. No command does
// network work.
class connection_stub : public peer_connection_interface
{
public:
    void start() override { ++starts; }
    void disconnect(error_code const& ec, operation_t op, disconnect_severity_t) override
    {
        // The error and the operation go into separate lists in step, so the same index in both
        // describes one call. A repeated disconnect is recorded again, which lets a test catch a
        // double close.
        disconnect_errors.push_back(ec);
        disconnect_operations.push_back(op);
        disconnecting = true;
    }
    std::weak_ptr<aux::torrent> associated_torrent() const override { return torrent; }
    time_point connected_time() const override { return connected; }
    peer_class_type_filter::socket_type_t socket_kind() const override { return kind; }
    // Null never matches, so a stub without TLS answers false even when asked about a null
    // context.
    bool uses_ssl_context(aux::ssl::context* ctx) override { return ctx != nullptr && ctx == tls_context; }
    bool in_handshake() const override { return handshaking; }
    int upload_queue_size() const override { return upload_queue; }
    int download_queue_size() const override { return download_queue; }
    // Channel 0 is upload; any other number reads the download state.
    std::uint8_t bandwidth_state(int channel) const override { return channel == 0 ? upload_state : download_state; }
    boost::asio::ip::tcp::endpoint const& remote() const override { return remote_endpoint; }
    boost::asio::ip::tcp::endpoint local_endpoint() const override { return local; }
    // The view points into the field, so assigning a new destination can leave views taken earlier
    // dangling.
    std::string_view destination() const override { return remote_destination; }
    std::string_view local_i2p_endpoint() const override { return local_destination; }
    bool is_outgoing() const override { return outgoing; }
    bool failed() const override { return has_failed; }
    bool fast_reconnect() const override { return is_fast_reconnect; }
    aux::torrent_peer* peer_info_struct() const override { return entry; }
    // Only the pointer is stored. The entry is not owned and has to outlive its use through the
    // stub.
    void set_peer_info(aux::torrent_peer* e) override { entry = e; }
    // Download comes first. The sums are the ones the payload queries return, so a test may preset
    // them: with downloaded at 100, add_stat(50, 0) makes downloaded_payload() answer 150.
    void add_stat(std::int64_t down, std::int64_t up) override
    {
        downloaded += down;
        uploaded += up;
    }
    // Answering false lets callers that ask first skip building the message; one that logs anyway
    // is ignored by peer_log().
    bool should_log(peer_log_alert::direction_t) const override { return false; }
    void peer_log(peer_log_alert::direction_t, peer_log_event, char const*, ...) override {}

    bool is_disconnecting() const override { return disconnecting; }
    bool is_connecting() const override { return connecting; }
    bool is_interesting() const override { return interesting; }
    bool is_seed() const override { return seed; }
    bool on_parole() const override { return parole; }
    bool is_choked() const override { return choked; }
    bool is_peer_interested() const override { return peer_interested; }
    bool has_peer_choked() const override { return peer_choked; }
    bool ignore_unchoke_slots() const override { return ignores_unchoke_slots; }
    aux::unchoke_stats unchoke_candidate_stats() const override { return candidate_stats; }
    // Only counts the call: candidate_stats and the payload totals keep their values.
    void reset_choke_counters() override { ++choke_counter_resets; }
    std::int64_t downloaded_payload() const override { return downloaded; }
    std::int64_t uploaded_payload() const override { return uploaded; }
    time_point last_received() const override { return received; }
    std::int64_t last_seen_complete() const override { return seen_complete; }
    std::uint32_t peer_rank() const override { return rank; }
    aux::peer_class_set const& peer_classes() const override { return classes; }
    sha1_hash const& our_pid() const override { return our_id; }
    sha1_hash const& pid() const override { return peer_id; }
    void clear_exceeded_limit() override { exceeded_limit = false; }
    void clear_request_queue() override { ++request_queue_clears; }
    void choke_this_peer() override { choked = true; }
    // Returns whether the state changed. From unchoked, the first call returns true and sets
    // choked; a second returns false and changes nothing.
    bool send_choke() override { return !std::exchange(choked, true); }
    // The mirror of send_choke(): it returns the old value, so a fresh stub, which starts choked,
    // gives true once and then false until it is choked again.
    bool send_unchoke() override { return std::exchange(choked, false); }
    void cancel_all_requests() override { ++cancels; }
    void update_interest() override { ++interest_updates; }
    // Records that the picker was run but adds no requests, so download_queue stays as the test
    // set it.
    void pick_blocks(int counter) override { block_picks.push_back(counter); }
    void send_block_requests() override { ++block_request_sends; }
    void second_tick(int) override { ++ticks; }
    void send_not_interested() override {}
    void send_upload_only(bool enabled) override { upload_only_sent.push_back(enabled); }
    void superseed_piece(int, int) override {}
    void received_piece(piece_index_t p) override { received_pieces.push_back(p); }
    void announce_piece(piece_index_t p) override { announced_pieces.push_back(p); }
    bool has_piece(piece_index_t p) const override
    {
        // The range is checked before the bit is read, so a negative index, one past the end, or
        // any index while peer_has is empty gives false.
        return p >= piece_index_t(0) && p < peer_has.end_index() && peer_has[p];
    }
    // The peer has piece i when bits[i] is true.
    void set_peer_has(std::vector<bool> const& bits)
    {
        // Sized to the input, so has_piece() answers false for later pieces. Given {true, false,
        // true}, pieces 0 and 2 are set; have_count and have_all stay as they were.
        peer_has.resize(int(bits.size()), false);
        for (std::size_t i = 0; i < bits.size(); ++i)
            if (bits[i]) peer_has.set_bit(piece_index_t(int(i)));
    }
    typed_bitfield<piece_index_t> const& have_pieces() const override { return peer_has; }
    bool peer_upload_only() const override { return upload_only; }
    bool peer_share_mode() const override { return share_mode; }
    bool peer_has_all() const override { return have_all; }
    // Not counted from peer_has: a test that sets bits has to set have_count too if the code under
    // test reads it.
    int num_have_pieces() const override { return have_count; }
    bool can_disconnect(error_code const&) const override { return plugins_allow_disconnect; }
    void fill_send_buffer() override { ++send_buffer_fills; }
    void received_valid_data(piece_index_t p) override { valid_data.push_back(p); }
    // Reports the bad piece back to the test and returns its preset answer; the stub does not
    // disconnect itself here.
    bool received_invalid_data(piece_index_t p, bool) override
    {
        invalid_data.push_back(p);
        return may_disconnect;
    }
    void reject_piece_requests(piece_index_t p) override { rejected_pieces.push_back(p); }
    void write_dont_have(piece_index_t p) override { dont_haves.push_back(p); }
    std::optional<aux::piece_block_progress> downloading_piece_progress() const override { return block_arriving; }

    // The block being received now, if any.
    std::optional<aux::piece_block_progress> block_arriving;
    std::vector<error_code> disconnect_errors;
    std::vector<piece_index_t> received_pieces;
    std::vector<piece_index_t> announced_pieces;
    std::vector<piece_index_t> valid_data;
    std::vector<piece_index_t> invalid_data;
    std::vector<piece_index_t> rejected_pieces;
    std::vector<piece_index_t> dont_haves;
    std::vector<bool> upload_only_sent;
    // Pieces the peer has (`set_peer_has`).
    typed_bitfield<piece_index_t> peer_has;
    int send_buffer_fills = 0;
    // What received_invalid_data() returns.
    bool may_disconnect = true;
    // What the peer announced of itself, and whether its plugins let it be closed.
    bool upload_only = false;
    bool share_mode = false;
    bool have_all = false;
    int have_count = 0;
    bool plugins_allow_disconnect = true;
    std::vector<operation_t> disconnect_operations;
    // Weak, so the stub does not keep the torrent alive; while unset, lock() gives null.
    std::weak_ptr<aux::torrent> torrent;
    // Read anew for each stub, so it starts out as just connected and just heard from. Tests of
    // timeouts or connection age move these times back.
    time_point connected = clock_type::now();
    time_point received = clock_type::now();
    // When the peer last saw every piece (POSIX time).
    std::int64_t seen_complete = 0;
    peer_class_type_filter::socket_type_t kind = peer_class_type_filter::tcp_socket;
    // The TLS context the connection's stream runs on; null for none.
    aux::ssl::context* tls_context = nullptr;
    // Returned by reference from remote(), so a change made here is seen through references
    // already handed out.
    boost::asio::ip::tcp::endpoint remote_endpoint;
    boost::asio::ip::tcp::endpoint local;
    std::string remote_destination;
    std::string local_destination;
    aux::torrent_peer* entry = nullptr;
    aux::peer_class_set classes;
    sha1_hash our_id;
    sha1_hash peer_id;
    std::int64_t downloaded = 0;
    std::int64_t uploaded = 0;
    std::uint32_t rank = 0;
    int upload_queue = 0;
    int download_queue = 0;
    int starts = 0;
    int request_queue_clears = 0;
    int cancels = 0;
    int interest_updates = 0;
    // The statistics counter of each run of the piece picker.
    std::vector<int> block_picks;
    int block_request_sends = 0;
    int ticks = 0;
    int choke_counter_resets = 0;
    aux::unchoke_stats candidate_stats;
    // Handed out unchanged by bandwidth_state(), 0 until a test sets it.
    std::uint8_t upload_state = 0;
    std::uint8_t download_state = 0;
    bool handshaking = false;
    bool outgoing = false;
    bool has_failed = false;
    bool is_fast_reconnect = false;
    // Set by disconnect() and not cleared by the stub; a test can also preset it to stand for a
    // connection already closing.
    bool disconnecting = false;
    bool connecting = false;
    // The BitTorrent protocol starts a connection as not interested, but the stub starts as
    // interesting, so a test of the uninterested case has to clear this.
    bool interesting = true;
    bool seed = false;
    bool parole = false;
    // Starts choked, as in the protocol, so the first send_unchoke() reports a change.
    bool choked = true;
    bool peer_interested = false;
    // The peer chokes us.
    bool peer_choked = true;
    bool ignores_unchoke_slots = false;
    // Starts true so that a call to clear_exceeded_limit() shows as a change to false.
    bool exceeded_limit = true;
};

} // namespace quillon::test
