// A connection to a web seed: a peer that speaks HTTP/1.1, has every piece of the files it serves,
// never uploads, chokes or shows interest on the wire. The blocks it is asked for become ranged
// GETs and the responses become blocks again (web_seed_protocol); requesting, receiving and
// writing blocks are the BitTorrent connection's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "quillon/aux/bt_peer_connection.hpp"
#include "quillon/aux/web_seed_protocol.hpp"

namespace quillon::aux {

struct web_seed_t;

class web_peer_connection final : public bt_peer_connection, private web_seed_sink
{
public:
    // The torrent of `args` has metadata; `seed` is its entry for this server.
    web_peer_connection(peer_connection_args&& args, web_seed_t& seed);

    connection_type type() const override { return connection_type::url_seed; }
    void start() override;
    bool in_handshake() const override { return m_protocol.in_handshake(); }
    // Nothing to do: a web seed is dialled only once the files are checked, and it has no
    // bitfield to send nor handshake to complete when metadata arrives.
    void on_metadata() override {}
    void get_specific_peer_info(peer_info& p) const override;
    std::optional<piece_block_progress> downloading_piece_progress() const override;
    bool received_invalid_data(piece_index_t index, bool single_peer) override;
    int timeout() const override;
    sha1_hash const& our_pid() const override;

    void write_choke() override {}
    void write_unchoke() override {}
    void write_interested() override {}
    void write_not_interested() override {}
    void write_request(peer_request const& r) override;
    void write_cancel(peer_request const&) override {}
    void write_have(piece_index_t) override {}
    void write_dont_have(piece_index_t) override {}
    void write_keepalive() override {}
    // Nothing is uploaded: the buffer goes back to its pool.
    void write_piece(peer_request const&, disk_buffer_holder) override {}
    void write_suggest(piece_index_t) override {}
    void write_bitfield() override {}
    void write_reject_request(peer_request const&) override {}
    void write_allow_fast(piece_index_t) override {}
    void write_upload_only(bool) override {}

    void on_connected() override;
    void on_receive(error_code const& error, std::size_t bytes_transferred) override;
    void on_sent(error_code const& error, std::size_t bytes_transferred) override;
    send_barrier_result send_barrier(std::span<std::span<char> const> buffers) override;
    void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity) override;
    bool is_disconnecting() const override { return m_disconnecting; }

    std::string const& url() const noexcept { return m_protocol.url(); }
    // Null once the connection gave its web seed up (disabled, or redirected elsewhere).
    web_seed_t* web_seed() const noexcept { return m_protocol.seed(); }
    void report_web_seed_downloads(bool report) override { m_ignore_stats = !report; }
    web_seed_protocol const& protocol() const noexcept { return m_protocol; }
    // A redirect gave this server the file: its pieces are announced.
    void have_file(file_index_t file);

private:
    // web_seed_sink
    void received_bytes(int payload, int protocol) override;
    void incoming_piece_fragment(int bytes) override;
    void incoming_piece(peer_request const& r, char const* data) override;
    void incoming_choke() override;
    void disable(error_code const& ec) override;
    void http_error(int status, std::string const& message, std::optional<int> retry_after) override;
    void redirect(std::string const& location) override;
    void send_request(std::string const& text) override;
    void post_padfiles() override;
    bool should_log(peer_log_alert::direction_t direction) const override;
    void peer_log_v(peer_log_alert::direction_t direction, quillon::peer_log_event event, char const* format,
                    va_list args) override;

    // The pieces a web seed that lacks some files has.
    void announce_pieces(torrent& t, web_seed_t& seed);
    std::shared_ptr<web_peer_connection> self_web();

    web_seed_protocol m_protocol;
};

} // namespace quillon::aux
