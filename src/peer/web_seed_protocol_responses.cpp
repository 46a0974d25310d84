// The web seed exchange's side that reads: pipelined responses checked against the file requests
// they answer, plain and chunked bodies delivered into blocks, pad files as zeros, and the
// statuses that end the exchange.
#include "quillon/aux/web_seed_protocol.hpp"

#include <algorithm>
#include <cstdarg>
#include <climits>

#include "quillon/aux/web_seed.hpp"
#include "quillon/aux/web_seed_files.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon::aux {

namespace {

// Turns the byte stream of a web seed connection into the blocks that were asked for. on_receive
// loops over the input: read_header takes in a response header, check_range holds it against the
// front of m_file_requests, and read_chunked or read_plain passes the body on to append_to_block,
// which fills m_piece for the front of m_requests. File requests leave their queue when a body is
// complete, block requests when a block is full, so both queues must be in the order of the
// responses. The parser, m_received_body and m_chunk_pos carry a half-read response from one call
// to the next.
bool accepted_status(int status) noexcept { return status == 200 || status == 206; }
bool redirect_status(int status) noexcept { return status >= 300 && status < 400; }

} // namespace

// Returns how many bytes were used up. An incomplete response header or chunk header is left out
// of that number, so the caller must hand those bytes in again with more behind them. When a step
// stops the exchange, the whole input counts as used.
int web_seed_protocol::on_receive(std::span<char const> bytes)
{
    std::span<char const> rest = bytes;
    // Pad files have no response in the stream, so they must leave the front of the queue before
    // check_range compares the next header with it.
    deliver_padfiles();
    while (!m_sink.is_disconnecting())
    {
        if (!m_parser.header_finished())
        {
            next_step const step = read_header(rest);
            if (step == next_step::stopped) return int(bytes.size());
            if (step == next_step::wait_for_bytes) break;
        }
        if (rest.empty()) break;
        if (check_range(rest) == next_step::stopped) return int(bytes.size());

        if (m_parser.chunked_encoding())
        {
            next_step const step = read_chunked(rest);
            if (step == next_step::stopped) return int(bytes.size());
            if (step == next_step::wait_for_bytes) break;
        }
        else
            read_plain(rest);
        if (rest.empty()) break;
    }
    return int(bytes.size() - rest.size());
}

web_seed_protocol::next_step web_seed_protocol::read_header(std::span<char const>& bytes)
{
    bool error = false;
    // The payload figure is dropped because incoming_payload counts the body on delivery; counting
    // it here as well would count it twice.
    auto const [payload, protocol] = m_parser.incoming(bytes, error);
    (void)payload;
    m_sink.received_bytes(0, protocol);
    if (error)
    {
        log(peer_log_alert::info, peer_log_event::RECEIVE_BYTES, "%*s", int(bytes.size()), bytes.data());
        close(bytes, errors::make_error_code(errors::http_parse_error), disconnect_severity::peer_error);
        return next_step::stopped;
    }
    if (m_parser.status_code() == 0 || (!bytes.empty() && bytes.front() != 'H'))
    {
        close(bytes, errors::make_error_code(errors::http_parse_error), disconnect_severity::peer_error);
        return next_step::stopped;
    }
    if (m_parser.status_code() == -1 || !m_parser.header_finished()) return next_step::wait_for_bytes;

    m_received_body = 0;
    ++m_num_responses;
    if (m_parser.connection_close())
    {
        m_sink.incoming_choke();
        // A close on a later response leaves the flag alone, as the connection has by then
        // outlived at least one response.
        if (m_num_responses == 1 && m_seed != nullptr) m_seed->supports_keepalive = false;
    }
    int const status = m_parser.status_code();
    if (m_sink.should_log(peer_log_alert::info))
    {
        log(peer_log_alert::info, peer_log_event::STATUS, "%d %s", status, m_parser.message().c_str());
        for (auto const& [name, value] : m_parser.headers())
            log(peer_log_alert::info, peer_log_event::STATUS, "   %s: %s", name.c_str(), value.c_str());
    }

    // The header is counted already; what follows it is counted as protocol.
    int const bytes_left = int(bytes.size()) - m_parser.body_start();
    if (!accepted_status(status) && !redirect_status(status))
    {
        if (!m_file_requests.empty()) mark_front_file_missing(status);
        m_sink.received_bytes(0, bytes_left);
        m_sink.http_error(status, m_parser.message(), m_parser.header_int("retry-after"));
        return next_step::stopped;
    }
    if (redirect_status(status))
    {
        m_sink.received_bytes(0, bytes_left);
        std::string const& location = m_parser.header("location");
        if (location.empty())
            m_sink.disable(errors::make_error_code(errors::missing_location));
        else
            m_sink.redirect(location);
        return next_step::stopped;
    }

    std::string const& server = m_parser.header("server");
    m_server_string = server.empty() ? m_host : server;
    bytes = bytes.subspan(std::size_t(m_parser.body_start()));
    m_received_body = 0;
    return next_step::go_on;
}

// Requires the response to cover exactly the front file request, compared as a half-open range. A
// 206 with first 100 and last 199 becomes 100 to 200 and fits a request with start 100 and length
// 100. A 200 counts as 0 to its content length, so it fits only a request for that many bytes from
// offset 0.
web_seed_protocol::next_step web_seed_protocol::check_range(std::span<char const> bytes)
{
    std::int64_t start = 0;
    std::int64_t end = 0;
    if (m_parser.status_code() == 206)
    {
        auto const [first, last] = m_parser.content_range();
        if (first < 0 || last < first)
        {
            m_sink.received_bytes(0, int(bytes.size()));
            m_sink.disable(errors::make_error_code(errors::invalid_range));
            return next_step::stopped;
        }
        start = first;
        end = last + 1;
    }
    else
    {
        end = m_parser.content_length();
        if (end < 0)
        {
            m_sink.received_bytes(0, int(bytes.size()));
            m_sink.disable(errors::make_error_code(errors::no_content_length));
            return next_step::stopped;
        }
    }

    // A body that answers no request is an error; past this check read_chunked and read_plain use
    // the front without testing for an empty queue.
    if (m_file_requests.empty())
    {
        close(bytes, errors::make_error_code(errors::http_parse_error), disconnect_severity::peer_error);
        return next_step::stopped;
    }
    file_request const& front = m_file_requests.front();
    if (start != front.start || end != front.start + front.length)
    {
        log(peer_log_alert::incoming, peer_log_event::INVALID_HTTP_RESPONSE,
            "in=(%d, %lld-%lld) expected=(%d, %lld-%lld) ]", static_cast<int>(front.file),
            static_cast<long long>(start), static_cast<long long>(end), static_cast<int>(front.file),
            static_cast<long long>(front.start), static_cast<long long>(front.start + front.length - 1));
        close(bytes, errors::make_error_code(errors::invalid_range), disconnect_severity::peer_error);
        return next_step::stopped;
    }
    return next_step::go_on;
}

// m_chunk_pos is what the current chunk still lacks: above 0 inside a chunk, 0 where a chunk
// header is due, and -1 after the final chunk, which ends the loop. It is a member because a chunk
// may be spread over several calls.
web_seed_protocol::next_step web_seed_protocol::read_chunked(std::span<char const>& bytes)
{
    std::int32_t const request_length = m_file_requests.front().length;
    auto const body_too_long = [&] {
        log(peer_log_alert::incoming, peer_log_event::INVALID_HTTP_RESPONSE, "received body: %d request size: %d",
            m_received_body, request_length);
        close(bytes, errors::make_error_code(errors::invalid_range), disconnect_severity::peer_error);
        return next_step::stopped;
    };
    while (m_chunk_pos >= 0)
    {
        if (bytes.empty()) return next_step::wait_for_bytes;
        if (m_chunk_pos > 0)
        {
            int const n = int(std::min(std::size_t(m_chunk_pos), bytes.size()));
            // Checked before delivery, so bytes beyond the request do not reach the blocks, and in
            // 64 bits, so the sum cannot overflow.
            if (std::int64_t(m_received_body) + n > request_length) return body_too_long();
            incoming_payload(bytes.data(), n);
            bytes = bytes.subspan(std::size_t(n));
            m_chunk_pos -= n;
            if (m_sink.is_disconnecting()) return next_step::stopped;
            if (bytes.empty()) return next_step::wait_for_bytes;
        }

        std::int64_t chunk_size = 0;
        int header_size = 0;
        if (!m_parser.parse_chunk_header(bytes, chunk_size, header_size))
        {
            // Counted once: only what arrived since the header was last seen incomplete.
            m_sink.received_bytes(0, int(bytes.size()) - m_partial_chunk_header);
            m_partial_chunk_header = int(bytes.size());
            return next_step::wait_for_bytes;
        }
        log(peer_log_alert::info, peer_log_event::CHUNKED_ENCODING, "parsed chunk: %lld header_size: %d",
            static_cast<long long>(chunk_size), header_size);
        // Bytes counted while the header was incomplete are taken off: if 3 bytes of a 7-byte
        // header were seen before, 7 - 3 = 4 are added now.
        m_sink.received_bytes(0, header_size - m_partial_chunk_header);
        m_partial_chunk_header = 0;
        if (chunk_size < 0 || chunk_size > INT32_MAX - m_chunk_pos)
        {
            close(bytes, errors::make_error_code(errors::http_parse_error), disconnect_severity::peer_error);
            return next_step::stopped;
        }
        m_chunk_pos += static_cast<std::int32_t>(chunk_size);
        bytes = bytes.subspan(std::size_t(header_size));
        if (chunk_size == 0)
        {
            m_chunk_pos = -1;
            if (m_received_body != request_length) return body_too_long();
            complete_file_request();
            return next_step::go_on;
        }
    }
    return next_step::go_on;
}

// Takes no more than the current body lacks, since the rest may be the next pipelined response.
// With a length of 100 and 60 received, 70 new bytes give n = 40 and leave 30 for the next pass of
// on_receive.
void web_seed_protocol::read_plain(std::span<char const>& bytes)
{
    file_request const& front = m_file_requests.front();
    int const n = int(std::min(std::size_t(front.length - m_received_body), bytes.size()));
    incoming_payload(bytes.data(), n);
    bytes = bytes.subspan(std::size_t(n));
    if (m_received_body == front.length) complete_file_request();
}

// Clears the state of one response, so that on_receive reads a header next. The pop has to come
// before deliver_padfiles, which looks at the new front.
void web_seed_protocol::complete_file_request()
{
    m_file_requests.pop_front();
    m_parser.reset();
    m_received_body = 0;
    m_chunk_pos = 0;
    m_partial_chunk_header = 0;
    deliver_padfiles();
}

void web_seed_protocol::incoming_payload(char const* bytes, int n)
{
    m_sink.received_bytes(n, 0);
    m_received_body += n;
    if (m_sink.is_disconnecting()) return;
    log(peer_log_alert::incoming_message, peer_log_event::INCOMING_PAYLOAD, "%d bytes", n);
    append_to_block(bytes, n);
}

void web_seed_protocol::incoming_zeroes(int n)
{
    log(peer_log_alert::incoming_message, peer_log_event::INCOMING_ZEROES, "%d bytes", n);
    append_to_block(nullptr, n);
}

// Spreads the bytes over the queued blocks; a null pointer stands for zeros. With 10 of 16 bytes
// in m_piece and n = 12, the first pass takes 6 and completes the block, and the second puts 6
// into the next. What is left when no block is queued is dropped.
void web_seed_protocol::append_to_block(char const* bytes, int n)
{
    while (n > 0 && !m_requests.empty() && !m_sink.is_disconnecting())
    {
        int const k = std::min(m_requests.front().length - int(m_piece.size()), n);
        if (bytes != nullptr)
        {
            m_piece.insert(m_piece.end(), bytes, bytes + k);
            bytes += k;
        }
        else
            m_piece.resize(m_piece.size() + std::size_t(k), 0);
        m_sink.incoming_piece_fragment(k);
        // A full block has to leave the queue here, or the next pass would get k = 0 and the loop
        // would not end.
        maybe_harvest_piece();
        n -= k;
    }
}

// The request is copied because it is popped before the sink is called. The sink gets a pointer
// into m_piece, which is cleared right after, so the data must be used or copied during the call.
void web_seed_protocol::maybe_harvest_piece()
{
    peer_request const front = m_requests.front();
    if (int(m_piece.size()) != front.length) return;
    log(peer_log_alert::incoming_message, peer_log_event::POP_REQUEST, "piece: %d start: %d len: %d",
        static_cast<int>(front.piece), front.start, front.length);
    m_requests.pop_front();
    m_sink.incoming_piece(front, m_piece.data());
    m_piece.clear();
}

// Sends zeros through the same block code as received data, without adding to the payload count or
// m_received_body. A pad file may end one block and begin the next, so n is limited to what the
// front block lacks.
void web_seed_protocol::deliver_padfiles()
{
    file_storage const& files = m_info->files();
    while (!m_file_requests.empty() && !m_requests.empty() && files.pad_file_at(m_file_requests.front().file))
    {
        file_request const front = m_file_requests.front();
        for (int remaining = front.length; remaining > 0 && !m_requests.empty() && !m_sink.is_disconnecting();)
        {
            int const n = std::min(m_requests.front().length - int(m_piece.size()), remaining);
            incoming_zeroes(n);
            remaining -= n;
        }
        log(peer_log_alert::info, peer_log_event::HANDLE_PADFILE, "file: %d start: %lld len: %d",
            static_cast<int>(front.file), static_cast<long long>(front.start), front.length);
        m_file_requests.pop_front();
    }
}

void web_seed_protocol::mark_front_file_missing(int status)
{
    if (m_seed == nullptr) return;
    file_index_t const file = m_file_requests.front().file;
    drop_web_seed_file(*m_seed, *m_info, file);
    log(peer_log_alert::info, peer_log_event::MISSING_FILE, "http-code: %d | file: %d", status, static_cast<int>(file));
}

void web_seed_protocol::log(peer_log_alert::direction_t direction, peer_log_event event, char const* format, ...)
{
    if (!m_sink.should_log(direction)) return;
    va_list args;
    va_start(args, format);
    m_sink.peer_log_v(direction, event, format, args);
    va_end(args);
}

void web_seed_protocol::close(std::span<char const> bytes, error_code const& ec, disconnect_severity_t severity)
{
    m_sink.received_bytes(0, int(bytes.size()));
    m_sink.disconnect(ec, operation_t::bittorrent, severity);
}

} // namespace quillon::aux
