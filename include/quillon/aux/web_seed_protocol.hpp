// HTTP/1.1 to a web seed without a socket: block requests become pipelined ranged GETs over the
// torrent's files, and the responses' bodies become blocks again. The connection feeds it what it
// receives and acts on what it reports through a narrow sink, so the exchange is tested byte for
// byte.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillon/aux/http_parser.hpp"
#include "quillon/aux/piece_block_progress.hpp"
#include "quillon/error_code.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/operations.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/strong_typedef.hpp"

namespace quillon {
class torrent_info;
}

namespace quillon::aux {

class session_settings;
struct web_seed_t;

// The connection as the web seed exchange sees it.
class web_seed_sink
{
public:
    virtual void received_bytes(int payload, int protocol) = 0;
    virtual void incoming_piece_fragment(int bytes) = 0;
    // A whole block.
    virtual void incoming_piece(peer_request const& r, char const* data) = 0;
    // The server closes after this response: no new requests go out on this connection.
    virtual void incoming_choke() = 0;
    virtual bool is_disconnecting() const = 0;
    virtual void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity) = 0;
    // The web seed is not tried again.
    virtual void disable(error_code const& ec) = 0;
    // A status other than 200, 206 and the redirects (the file it answered is already marked
    // missing); `retry_after` is the server's delay in seconds.
    virtual void http_error(int status, std::string const& message, std::optional<int> retry_after) = 0;
    // A redirect with a location header; the front file request is the one redirected.
    virtual void redirect(std::string const& location) = 0;
    virtual void send_request(std::string const& text) = 0;
    // Only pad data is outstanding: deliver its zeros from a posted call (deliver_padfiles).
    virtual void post_padfiles() = 0;
    virtual bool should_log(peer_log_alert::direction_t direction) const = 0;
    virtual void peer_log_v(peer_log_alert::direction_t direction, peer_log_event event, char const* format,
                            va_list args) = 0;

protected:
    ~web_seed_sink() = default;
};

class web_seed_protocol
{
public:
    // One ranged request of a file, or a stretch of a pad file, sent and not yet completed.
    struct file_request
    {
        file_index_t file{0};
        std::int32_t length = 0;
        std::int64_t start = 0;

        bool operator==(file_request const&) const noexcept = default;
    };

    // `seed` and the sink outlive the exchange; the metadata is held. With `v2_piece_sizes`, pieces
    // end at their file's end, as the torrent's requests do.
    web_seed_protocol(web_seed_sink& sink, web_seed_t& seed, std::shared_ptr<torrent_info const> info,
                      bool v2_piece_sizes, session_settings const& settings);

    // Turns one request, which may span blocks, pieces and files, into GETs sent in one piece.
    void write_request(peer_request const& r);
    // Feeds the current message of the receive buffer; returns the bytes consumed from its front
    // (a response header still incomplete is left in place).
    int on_receive(std::span<char const> bytes);
    // Delivers the zeros of pad-file requests at the front.
    void deliver_padfiles();
    // Moves an interrupted block to the web seed, for the next connection to continue.
    void save_restart_data(std::int64_t& wasted_bytes);
    std::optional<piece_block_progress> downloading_piece_progress() const;

    // The Host header to the optional keep-alive, ending without a line break.
    void add_headers(std::string& request, bool using_proxy) const;
    bool using_proxy() const;

    std::string const& url() const noexcept { return m_url; }
    std::string const& path() const noexcept { return m_path; }
    std::string const& host() const noexcept { return m_host; }
    int port() const noexcept { return m_port; }
    bool ssl() const noexcept { return m_ssl; }
    std::string const& server_string() const noexcept { return m_server_string; }
    bool in_handshake() const noexcept { return m_server_string.empty(); }
    // The URL names one file of a single-file torrent (not a folder).
    bool single_file_url() const noexcept { return !m_path.empty() && m_path.back() != '/'; }
    std::deque<peer_request> const& outstanding_requests() const noexcept { return m_requests; }
    std::deque<file_request> const& file_requests() const noexcept { return m_file_requests; }
    http_parser const& parser() const noexcept { return m_parser; }
    int num_responses() const noexcept { return m_num_responses; }
    // The blocks the piece picker should hand over together.
    int prefer_contiguous_blocks() const noexcept { return m_prefer_contiguous_blocks; }
    // Set aside while the URL is parsed: nothing can be requested.
    error_code const& url_error() const noexcept { return m_url_error; }
    void forget_seed() noexcept { m_seed = nullptr; }
    web_seed_t* seed() const noexcept { return m_seed; }

private:
    int block_size() const noexcept;
    // The piece size requests are split at: the v2 one for torrents without v1 hashes.
    int request_piece_size(piece_index_t piece) const;
    bool single_file() const;
    std::string escaped_file_path(file_index_t file) const;
    void append_get(std::string& request, std::string_view target, std::int64_t offset, std::int64_t size);
    // What a step of reading leaves the exchange to do next.
    enum class next_step
    {
        go_on,
        wait_for_bytes,
        stopped
    };
    next_step read_header(std::span<char const>& bytes);
    // The body's range in the file, checked against the front file request.
    next_step check_range(std::span<char const> bytes);
    next_step read_chunked(std::span<char const>& bytes);
    void read_plain(std::span<char const>& bytes);
    void complete_file_request();
    void incoming_payload(char const* bytes, int n);
    void incoming_zeroes(int n);
    // Null bytes: zeros.
    void append_to_block(char const* bytes, int n);
    void maybe_harvest_piece();
    void log(peer_log_alert::direction_t direction, peer_log_event event, char const* format, ...)
        __attribute__((format(printf, 4, 5)));
    void close(std::span<char const> bytes, error_code const& ec, disconnect_severity_t severity);
    void mark_front_file_missing(int status);

    web_seed_sink& m_sink;
    web_seed_t* m_seed;
    std::shared_ptr<torrent_info const> m_info;
    session_settings const& m_settings;
    http_parser m_parser;

    std::deque<peer_request> m_requests;
    std::deque<file_request> m_file_requests;
    // The front block's bytes so far.
    std::vector<char> m_piece;
    std::string m_url;
    std::string m_path;
    std::string m_host;
    std::string m_basic_auth;
    std::string m_external_auth;
    std::vector<std::pair<std::string, std::string>> m_extra_headers;
    std::string m_server_string;
    error_code m_url_error;
    int m_port = -1;
    std::int32_t m_received_body = 0;
    // Bytes left in the current chunk; -1 after the last one.
    std::int32_t m_chunk_pos = 0;
    std::int32_t m_partial_chunk_header = 0;
    int m_num_responses = 0;
    int m_prefer_contiguous_blocks = 0;
    bool m_v2_piece_sizes = false;
    bool m_ssl = false;
    bool m_first_request = true;
};

} // namespace quillon::aux
