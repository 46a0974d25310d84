// One SCTP association over DTLS through usrsctp (AF_CONN), and the data channels on its streams:
// the establishment protocol's OPEN and ACK, messages by payload protocol, and stream resets that
// close channels. Everything but send_message runs on the layer's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "quillon/aux/data_channel_state.hpp"

struct socket;

namespace quillon::rtc {

class sctp_association : public std::enable_shared_from_this<sctp_association>
{
public:
    struct callbacks
    {
        // An SCTP packet to go out in one DTLS record; called on the layer's thread.
        std::function<void(std::span<std::uint8_t const>)> send_packet;
        std::function<void()> connected;
        // The association was lost or shut down; every channel is closed by then.
        std::function<void()> closed;
        std::function<void(std::shared_ptr<data_channel_state>)> incoming_channel;
    };

    // The DTLS client's channels take even stream ids, the server's odd ones.
    sctp_association(bool dtls_client, std::uint16_t remote_port, std::size_t remote_max_message_size,
                     callbacks events);
    ~sctp_association();
    sctp_association(sctp_association const&) = delete;
    sctp_association& operator=(sctp_association const&) = delete;

    void start();
    void receive_packet(std::span<std::uint8_t const> packet);
    // Opens the channel once the association is up.
    void open_channel(std::shared_ptr<data_channel_state> const& channel);
    void close_channel(std::shared_ptr<data_channel_state> const& channel);
    void close();

    enum class send_result
    {
        sent,
        would_block,
        failed
    };
    // Any thread; the caller holds the channel's lock, which keeps its messages in order.
    send_result send_message(std::uint16_t stream, std::uint32_t ppid, std::span<std::uint8_t const> bytes);

    std::size_t max_message_size() const { return m_max_message_size; }

private:
    static int conn_output(void* address, void* buffer, std::size_t length, std::uint8_t tos, std::uint8_t set_df);
    static void upcall(struct socket* socket, void* argument, int flags);
    static std::shared_ptr<sctp_association> find(void* address);

    void send_waiting_packets();
    void schedule_drain();
    void drain();
    void handle_notification(std::span<std::uint8_t const> bytes);
    void handle_message(std::uint16_t stream, std::uint32_t ppid, std::span<std::uint8_t const> bytes);
    void handle_stream_reset(std::uint16_t stream, bool incoming);
    void assign_stream(std::shared_ptr<data_channel_state> const& channel);
    void flush_outgoing();
    void reset_stream(std::uint16_t stream);
    void end(bool notify);

    std::uintptr_t const m_id;
    bool const m_even_streams;
    std::uint16_t const m_remote_port;
    std::size_t const m_max_message_size;
    callbacks m_events;

    std::mutex m_socket_mutex;
    struct socket* m_socket = nullptr;
    // Packets usrsctp wrote on another thread than the layer's, in order, until the layer's sends them.
    std::mutex m_packets_mutex;
    std::vector<std::vector<std::uint8_t>> m_waiting_packets;
    std::atomic<bool> m_drain_scheduled{false};
    bool m_connected = false;
    bool m_ended = false;
    // Counted among the associations whose timers the layer's thread drives.
    bool m_ticking = false;

    std::map<std::uint16_t, std::shared_ptr<data_channel_state>> m_channels;
    std::vector<std::shared_ptr<data_channel_state>> m_waiting_channels;
    std::vector<std::uint8_t> m_buffer;
    std::vector<std::uint8_t> m_message;
    std::vector<std::uint8_t> m_notification;
};

} // namespace quillon::rtc
