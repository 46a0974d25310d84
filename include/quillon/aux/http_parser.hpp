// An incremental HTTP/1.x message parser that keeps offsets into the caller's receive buffer.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillon::aux {

// Status codes a client accepts as an answer: 200, 206 and the redirects.
bool is_ok_status(int status) noexcept;
bool is_redirect(int status) noexcept;

// Reads one status or request line, the header block and the body of one message. The caller's
// buffer holds the message from its first byte and grows between calls (it may move); the parser
// never copies the body. No limit of its own: callers bound their buffers (below 2 GiB).
class http_parser
{
public:
    // Chunk headers are left in the body as payload, for callers that decode them themselves.
    static constexpr int dont_decode_chunks = 1;

    enum state_t : std::uint8_t
    {
        read_status,
        read_header,
        read_body,
        error_state
    };

    using header_map = std::multimap<std::string, std::string, std::less<>>;

    explicit http_parser(int flags = 0);

    // Parses the bytes added since the previous call; returns (payload, protocol) byte counts
    // found among them. Sets error on a protocol error and never clears it. A buffer of the
    // previous call's length is not looked at.
    std::pair<int, int> incoming(std::span<char const> recv_buffer, bool& error);

    // The first field of that (lower-case) name, or an empty string.
    std::string const& header(std::string_view name) const;
    // The field read as atol does; nothing when absent, 0 or negative.
    std::optional<std::int32_t> header_int(std::string_view name) const;

    // The body received so far, starting at body_start; a chunked body keeps its chunk headers.
    std::span<char const> get_body() const;
    // Moves the chunks' payloads together at the start of body (the body as it lies in the
    // caller's buffer) and returns them; a body that is not chunked is returned as it is.
    std::span<char> strip_chunk_headers(std::span<char> body) const;

    // Reads the chunk header at the start of buf (after the previous chunk's line end). False
    // when more bytes are needed. A malformed size gives chunk_size -1; size 0 reads the
    // trailer too and adds its fields to the headers.
    bool parse_chunk_header(std::span<char const> buf, std::int64_t& chunk_size, int& header_size);

    // For the next message on the same connection.
    void reset();

    int status_code() const noexcept { return m_status_code; }
    std::string const& message() const noexcept { return m_server_message; }
    std::string const& method() const noexcept { return m_method; }
    std::string const& path() const noexcept { return m_path; }
    std::string const& protocol() const noexcept { return m_protocol; }
    std::int64_t content_length() const noexcept { return m_content_length; }
    std::pair<std::int64_t, std::int64_t> content_range() const noexcept { return {m_range_start, m_range_end}; }
    header_map const& headers() const noexcept { return m_header; }
    bool header_finished() const noexcept { return m_state == read_body; }
    bool finished() const noexcept { return m_finished; }
    bool connection_close() const noexcept { return m_connection_close; }
    bool chunked_encoding() const noexcept { return m_chunked_encoding; }
    int body_start() const noexcept { return m_body_start; }
    std::vector<std::pair<std::int64_t, std::int64_t>> const& chunks() const noexcept { return m_chunked_ranges; }
    int chunk_header_size() const noexcept { return m_chunk_header_size; }

private:
    // Interprets a stored header field; false on a malformed value.
    bool interpret_field(std::string const& name, std::string const& value);
    void fail(bool& error) noexcept;
    // The line feed ending the line that starts at `line`, or end. Bytes an earlier call searched
    // in vain are skipped, so a long line read in small parts is searched once.
    char const* find_line_feed(char const* line, char const* end) noexcept;

    std::int64_t m_recv_pos = 0;
    // Where the search for the current line's end goes on: every byte before it is not a line feed.
    std::int64_t m_line_searched = 0;
    std::string m_method;
    std::string m_path;
    std::string m_protocol;
    std::string m_server_message;
    std::int64_t m_content_length = -1;
    std::int64_t m_range_start = -1;
    std::int64_t m_range_end = -1;
    header_map m_header;
    std::span<char const> m_recv_buffer;
    std::vector<std::pair<std::int64_t, std::int64_t>> m_chunked_ranges;
    std::int64_t m_cur_chunk_end = -1;
    int m_status_code = -1;
    int m_chunk_header_size = 0;
    int m_partial_chunk_header = 0;
    int m_flags;
    int m_body_start = 0;
    state_t m_state = read_status;
    bool m_connection_close = false;
    bool m_chunked_encoding = false;
    bool m_finished = false;
};

} // namespace quillon::aux
