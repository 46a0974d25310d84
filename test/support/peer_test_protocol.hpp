// A small wire protocol over the generic peer connection: messages of a 4-byte big-endian length
// and that many bytes. Tests and benchmarks drive connections with it and read what it recorded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/aux/peer_connection.hpp"

namespace quillon::test {

// Frames messages over the base connection and counts what its hooks are called with, so that a
// test can check both. Sending appends a length header and then the payload; receiving alternates
// between a header of fixed size and a body of the length it announced, sizing the base's receive
// buffer for each part in turn. Finished messages and errors end up in public fields. The many
// empty overrides add nothing to the stream, and a few public fields steer the answers of the
// others.
class test_protocol_connection : public aux::peer_connection
{
public:
    static constexpr int header_size = 4;

    explicit test_protocol_connection(aux::peer_connection_args&& args) : aux::peer_connection(std::move(args))
    {
        // Sizes the first read for a header, in step with m_reading_header starting out true.
        m_recv_buffer.reset(header_size);
    }

    // Queues one message.
    void send_message(std::string_view payload)
    {
        std::uint32_t const n = std::uint32_t(payload.size());
        // Most significant byte first: a payload of 258 bytes gets the header 0, 0, 1, 2.
        char const header[header_size] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
        append_send(header);
        append_send(payload);
    }

    // Keeps only counts, for long runs.
    bool keep_messages = true;
    // Filled only while keep_messages is true, in arrival order; a message of length zero is kept
    // as an empty string.
    std::vector<std::string> messages;
    std::int64_t message_count = 0;
    std::int64_t payload_received = 0;
    std::vector<error_code> receive_errors;
    int connected_calls = 0;
    // Counts failed writes too, since on_sent ignores its error.
    int sent_calls = 0;
    int init_calls = 0;
    // When set, the barrier hook lets this many bytes through at a time.
    int barrier_step = 0;
    // Counts only the calls answered with barrier_step, not those passed on to the base class.
    int barrier_calls = 0;
    bool handshaking = false;
    bool seed = false;

    connection_type type() const override { return connection_type::bittorrent; }
    bool in_handshake() const override { return handshaking; }
    void get_specific_peer_info(peer_info&) const override {}
    void write_choke() override {}
    void write_unchoke() override {}
    void write_interested() override {}
    void write_not_interested() override {}
    void write_request(peer_request const&) override {}
    void write_cancel(peer_request const&) override {}
    void write_have(piece_index_t) override {}
    void write_dont_have(piece_index_t) override {}
    // A bare header of four zero bytes, which a receiver of this class records as an empty
    // message.
    void write_keepalive() override { send_message({}); }
    void write_piece(peer_request const&, disk_buffer_holder) override {}
    void write_suggest(piece_index_t) override {}
    void write_bitfield() override {}
    void write_reject_request(peer_request const&) override {}
    void write_allow_fast(piece_index_t) override {}
    void write_upload_only(bool) override {}

    void on_connected() override { ++connected_calls; }
    void on_sent(error_code const&, std::size_t) override { ++sent_calls; }
    // Handles at most one part, a header or a body, per call. An error is recorded and leaves the
    // framing state as it was.
    void on_receive(error_code const& error, std::size_t) override
    {
        if (error)
        {
            receive_errors.push_back(error);
            return;
        }
        // A part may arrive in pieces; nothing is consumed or counted until the buffer holds all
        // of it.
        if (!m_recv_buffer.message_complete()) return;
        std::span<char const> const bytes = m_recv_buffer.get();
        if (m_reading_header)
        {
            // The step through uint8_t prevents sign extension where char is signed: a byte 0xf0
            // would otherwise become 0xfffffff0 and overwrite the higher bytes of the length.
            auto const b = [&](int i) { return std::uint32_t(std::uint8_t(bytes[std::size_t(i)])); };
            int const length = int(b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3));
            received_bytes(0, header_size);
            if (length == 0)
            {
                // With no body to wait for, the message is complete here and the next part is
                // again a header.
                record({});
                m_recv_buffer.reset(header_size);
                return;
            }
            m_reading_header = false;
            m_recv_buffer.reset(length);
            return;
        }
        // Body bytes are reported in the first argument, header bytes in the second, so the two
        // are accounted for separately.
        received_bytes(int(bytes.size()), 0);
        // The view points into the receive buffer, so it has to be recorded before the reset
        // below.
        record(std::string_view(bytes.data(), bytes.size()));
        m_reading_header = true;
        m_recv_buffer.reset(header_size);
    }
    send_barrier_result send_barrier(std::span<std::span<char> const> buffers) override
    {
        // Zero keeps the base class's own barrier; any other value is returned on every call,
        // whatever the size of buffers.
        if (barrier_step == 0) return aux::peer_connection::send_barrier(buffers);
        ++barrier_calls;
        return {barrier_step, {}};
    }
    void set_send_barrier(int n) { m_send_barrier = n; }

    void init() override { ++init_calls; }
    void check_graceful_pause() override {}
    void fill_send_buffer() override {}
    void on_disk_buffers_available() override {}

    bool is_seed() const override { return seed; }
    bool on_parole() const override { return false; }
    void clear_request_queue() override {}
    void choke_this_peer() override {}
    bool send_choke() override { return false; }
    bool send_unchoke() override { return false; }
    void cancel_all_requests() override {}
    void update_interest() override {}
    void send_block_requests() override {}
    void second_tick(int) override {}
    void send_not_interested() override {}
    void send_upload_only(bool) override {}
    void superseed_piece(int, int) override {}

    // Protected state the tests look at.
    int send_barrier_left() const { return m_send_barrier; }
    // A mutable reference to the base's own queue, so a test can also plant or remove entries.
    std::vector<aux::requested_block>& sent_requests() { return m_download_queue; }
    // True while the upload channel has its bw_network bit set; reading() asks the same of the
    // download channel.
    bool corked() const { return (m_channel_state[upload_channel] & bw_network) != 0; }
    bool reading() const { return (m_channel_state[download_channel] & bw_network) != 0; }
    // As if a write of n bytes completed.
    void simulate_sent(int n) { on_send_data(error_code(), std::size_t(n)); }

private:
    void record(std::string_view payload)
    {
        ++message_count;
        payload_received += std::int64_t(payload.size());
        // Copies the payload, so the kept message outlives the receive buffer's contents. The two
        // counters above advance either way.
        if (keep_messages) messages.emplace_back(payload);
    }

    // Tells which part the receive buffer is sized for; it must change together with each reset
    // that switches between header and body.
    bool m_reading_header = true;
};

} // namespace quillon::test
