// One uTP connection as a state machine: fed datagrams and the time by its manager, it answers
// with datagrams sent through the manager and with completions of its stream's handlers.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/delay_base_history.hpp"
#include "quillon/aux/packet_ring.hpp"
#include "quillon/aux/udp_send_flags.hpp"
#include "quillon/aux/utp_packet.hpp"
#include "quillon/error_code.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

class utp_manager_interface;
class utp_socket_interface;
class utp_stream;

// The initial size of the window, in bytes, and of a packet before anything is known.
inline constexpr int utp_initial_cwnd = 1500;
inline constexpr int utp_min_mtu = 548;

class utp_socket_impl
{
public:
    enum class state_t : std::uint8_t
    {
        none,
        syn_sent,
        connected,
        fin_sent,
        error_wait,
        deleted,
    };

    // Flags of transmit(): an acknowledgement is owed; the packet is the FIN.
    enum transmit_flags : int
    {
        ack_flag = 1,
        fin_flag = 2,
    };

    utp_socket_impl(std::uint16_t recv_id, std::uint16_t send_id, utp_stream* stream, utp_manager_interface& manager);
    ~utp_socket_impl();
    utp_socket_impl(utp_socket_impl const&) = delete;
    utp_socket_impl& operator=(utp_socket_impl const&) = delete;

    // Starts an outgoing connection: the SYN goes out now.
    void connect(boost::asio::ip::udp::endpoint const& ep);

    // One datagram routed here; false when it is not valid for this socket.
    bool incoming_packet(std::span<char const> buf, boost::asio::ip::udp::endpoint const& ep, time_point now);
    // Whether a datagram with this connection id from ep belongs here.
    bool matches(boost::asio::ip::udp::endpoint const& ep, std::uint16_t id) const;

    // The manager's calls: end of a receive batch, the held acknowledgement, the UDP socket
    // writable again, the timer.
    void drained();
    void flush_deferred_ack();
    void writable();
    void tick(time_point now);
    bool deletable() const;
    // A new MTU ceiling: for accepted sockets from the manager, for outgoing ones from connect.
    void limit_mtu(int ceiling);
    void set_udp_socket(std::weak_ptr<utp_socket_interface> s) { m_udp_socket = std::move(s); }

    // The stream's calls.
    void add_read_buffer(void* buf, std::size_t len);
    void add_write_buffer(void const* buf, std::size_t len);
    void clear_read_buffers() noexcept;
    void clear_write_buffers() noexcept;
    // Moves buffered bytes into the read buffers.
    std::size_t read_some(bool clear, error_code& ec);
    void complete_read(error_code const& ec);
    void complete_write(error_code const& ec);
    // Ends the local direction: the FIN goes out once everything queued is sent.
    void close();
    // Delivers ec to every waiting handler; true when one waited. With shutdown the stream detaches.
    bool fail_handlers(error_code const& ec, bool shutdown);
    // Fails the waiting handlers with the socket's error (shutdown); true when one received it.
    bool check_error();
    // Builds and sends at most one packet; true when the caller may call again.
    bool transmit(int flags);
    // Sends all that the windows allow, new data packets handed to the system in batches.
    void transmit_all();
    // The stream's read or write starts.
    void issue_read();
    void issue_write();
    // Forgets the stream (it moved or is going away).
    void set_stream(utp_stream* s) noexcept { m_stream = s; }
    void detach() noexcept
    {
        m_attached = false;
        m_stream = nullptr;
    }

    state_t state() const noexcept { return m_state; }
    void set_state(state_t s);
    error_code const& error() const noexcept { return m_error; }
    bool attached() const noexcept { return m_attached; }
    utp_stream* stream() const noexcept { return m_stream; }
    std::uint16_t recv_id() const noexcept { return m_recv_id; }
    std::uint16_t send_id() const noexcept { return m_send_id; }
    boost::asio::ip::udp::endpoint remote_endpoint() const { return {m_remote_address, m_remote_port}; }
    std::weak_ptr<utp_socket_interface> const& udp_socket() const noexcept { return m_udp_socket; }
    std::uint32_t receive_buffered() const noexcept { return m_receive_buffered; }
    std::size_t write_queued() const noexcept { return m_write_queued; }
    std::size_t read_space() const noexcept { return m_read_space; }
    std::size_t write_done() const noexcept { return m_write_done; }
    void reset_write_done() noexcept { m_write_done = 0; }
    void set_close_reason(std::uint16_t r) noexcept { m_close_reason = r; }

    // Congestion control and timing, also read by the tests.
    void ledbat_update(std::int64_t acked, std::uint32_t delay, std::int64_t in_flight);
    void on_loss(std::uint16_t seq, time_point now);
    int retransmit_timeout() const;
    void update_mtu();

    std::int64_t cwnd() const noexcept { return m_cwnd; }
    void set_cwnd(std::int64_t cwnd) noexcept { m_cwnd = cwnd; }
    std::uint32_t ssthresh() const noexcept { return m_ssthresh; }
    bool slow_start() const noexcept { return m_slow_start; }
    bool cwnd_full() const noexcept { return m_cwnd_full; }
    void set_bytes_in_flight(std::int32_t n) noexcept { m_bytes_in_flight = n; }
    std::int32_t bytes_in_flight() const noexcept { return m_bytes_in_flight; }
    int mtu() const noexcept { return m_mtu; }
    int mtu_floor() const noexcept { return m_mtu_floor; }
    int mtu_ceiling() const noexcept { return m_mtu_ceiling; }
    std::uint16_t seq_nr() const noexcept { return m_seq_nr; }
    std::uint16_t ack_nr() const noexcept { return m_ack_nr; }
    std::uint16_t acked_up_to() const noexcept { return m_acked_up_to; }
    std::uint16_t loss_mark() const noexcept { return m_loss_mark; }
    int dup_acks() const noexcept { return m_dup_acks; }
    int timeouts() const noexcept { return m_timeouts; }
    void set_timeouts(int n) noexcept { m_timeouts = static_cast<std::uint8_t>(n); }
    // Adds a round-trip sample in milliseconds.
    void add_rtt_sample(int ms);

private:
    struct buffer_ref
    {
        char* buf;
        std::size_t len;
    };

    bool retransmit(utp_packet* p, bool fast);
    // Sends one datagram now, after the queued batch; a batch the system refused reports its error.
    void send_now(utp_packet const& p, udp_send_flags_t flags, error_code& ec);
    // Hands the queued batch to the system. What it did not take waits for the socket to be
    // writable, as a send that would block does; another error is returned.
    error_code flush_batch();
    std::uint32_t take_ack(packet_ptr p, time_point now, std::uint16_t seq);
    void advance_acked();
    // (smallest round-trip time in microseconds, acknowledged bytes)
    std::pair<std::uint32_t, std::int64_t> apply_sack(std::uint16_t ack, std::span<char const> mask, time_point now);
    void fill_payload(char* dst, int n);
    void write_sack_mask(char* dst, int len) const;
    void remove_sack(utp_packet& p);
    void store_sent(std::uint16_t seq, packet_ptr p);
    void remove_from_resend_list(utp_packet* p);
    void defer_ack();
    void subscribe_drained();
    void maybe_send_fin();
    void send_fin();
    void fail(error_code const& ec);
    void subscribe_writable();
    bool accept_payload(utp_header const& h, std::span<char const> payload);
    // What the receive buffer still takes, as advertised in every header.
    std::uint32_t receive_window() const noexcept;
    // After a read: a window advertised closed that has room again is advertised at once.
    void reopen_window();
    void deliver(std::span<char const> payload, packet_ptr own);
    void end_of_peer_stream(utp_header const& h);
    bool end_of_stream_reached() const noexcept;
    // What a waiting read completes with now: end of file once the stream is read to its end and
    // the read holds no bytes, else no error.
    error_code read_end_error() const noexcept;
    void push_receive_queue(packet_ptr p);
    void release_all_packets();
    int int_setting(int id) const;
    void count(int counter, int delta = 1);

    utp_manager_interface& m_manager;
    std::weak_ptr<utp_socket_interface> m_udp_socket;
    utp_stream* m_stream;

    boost::asio::ip::address m_remote_address;
    std::uint16_t m_remote_port = 0;
    std::uint16_t m_send_id;
    std::uint16_t m_recv_id;

    std::uint16_t m_seq_nr = 0;
    std::uint16_t m_ack_nr = 0;
    std::uint16_t m_acked_up_to = 0;
    std::uint16_t m_fast_resend_mark = 0;
    std::uint16_t m_loss_mark = 0;
    std::uint16_t m_fin_seq = 0;
    std::uint16_t m_probe_seq = 0;
    std::uint16_t m_last_small_seq = 0;
    std::uint8_t m_dup_acks = 0;
    std::uint8_t m_timeouts = 0;
    // Timer resends of the first unacknowledged packet since it became the first.
    std::uint8_t m_head_resends = 0;
    // Successful sends, new or resent: tells whether a loop of transmit() sent anything.
    std::uint64_t m_sends = 0;

    // New data packets transmit_all queued, stored and counted as sent; the batch goes out when
    // full, before any other send and at the end of the loop.
    static constexpr std::size_t max_batch = 64;
    std::array<utp_packet*, max_batch> m_batch{};
    std::uint8_t m_batch_size = 0;
    bool m_batching = false;

    packet_ring m_sent_packets;
    std::vector<utp_packet*> m_resend_list;
    packet_ptr m_held_packet;
    packet_ring m_reorder_buffer;
    std::uint32_t m_reorder_bytes = 0;
    // In-order payload not yet read, from m_receive_head on.
    std::vector<packet_ptr> m_receive_queue;
    std::size_t m_receive_head = 0;
    std::uint32_t m_receive_buffered = 0;
    std::uint32_t m_receive_capacity = utp_receive_window;

    std::vector<buffer_ref> m_read_buffers;
    std::size_t m_read_space = 0;
    std::size_t m_read_done = 0;
    std::vector<buffer_ref> m_write_buffers;
    std::size_t m_write_queued = 0;
    std::size_t m_write_done = 0;

    error_code m_error;
    std::uint16_t m_close_reason = 0;
    state_t m_state = state_t::none;

    bool m_read_pending = false;
    bool m_write_pending = false;
    bool m_connect_pending = false;
    bool m_attached = true;
    bool m_eof_received = false;
    bool m_close_requested = false;
    bool m_confirmed = false;
    bool m_deferred_ack = false;
    bool m_drained_subscribed = false;
    bool m_stalled = false;
    bool m_slow_start = true;
    bool m_cwnd_full = false;
    bool m_nagle = true;
    // The window last advertised could not take a full packet: the peer waits for our next header.
    bool m_window_closed = false;
    // Times the timer repeats a window update until data shows the peer heard it.
    std::uint8_t m_window_updates = 0;

    std::int64_t m_cwnd = std::int64_t(utp_initial_cwnd) << 16;
    std::uint32_t m_ssthresh = 0;
    std::uint32_t m_peer_window = utp_initial_cwnd;
    std::int32_t m_bytes_in_flight = 0;
    int m_mtu = 1404;
    int m_mtu_floor = utp_min_mtu;
    int m_mtu_ceiling = 1472;

    // Round trips in 1/64 ms; the count stops at 16.
    std::int32_t m_rtt_mean = 0;
    std::int32_t m_rtt_dev = 0;
    int m_rtt_samples = 0;

    std::uint32_t m_reply_delay = 0;
    delay_base_history m_own_delay_history;
    delay_base_history m_peer_delay_history;
    std::array<std::uint32_t, 3> m_delay_samples{0xffffffff, 0xffffffff, 0xffffffff};
    std::uint8_t m_delay_sample_index = 0;

    time_point m_deadline;
    time_point m_last_history_step;
    time_point m_next_loss_cut{};
};

} // namespace quillon::aux
