// The HTTP/1.x parser: status and request lines, header fields, content length and range, chunks.
#include "quillon/aux/http_parser.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "quillon/aux/string_util.hpp"
#include "quillon/aux/text_scan.hpp"
#include "quillon/hex.hpp"

namespace quillon::aux {

namespace {

// Parses an HTTP/1.x request or response that arrives in pieces. incoming() is given the whole
// buffer received so far, resumes at m_recv_pos and returns how many of the new bytes were payload
// and how many protocol. The state moves from the first line to the header fields to the body,
// whose end comes from the content length or from the chunk headers. Positions are kept as offsets
// from the start of the buffer, and get_body() and strip_chunk_headers() use them to find the
// data. An error lasts until reset().
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

// The line from pos up to the line feed at nl, without one carriage return before it.
char const* line_end(char const* pos, char const* nl) noexcept { return nl > pos && nl[-1] == '\r' ? nl - 1 : nl; }

// A field "Name: value": the name lower-cased, blanks and tabs before the value dropped.
std::pair<std::string, std::string> split_field(char const* begin, char const* colon, char const* end)
{
    std::string name(begin, colon);
    for (char& c : name) c = to_lower(c);
    char const* value = colon + 1;
    while (value != end && (*value == ' ' || *value == '\t')) ++value;
    // Only blanks before the value are dropped; those at its end stay part of it.
    return {std::move(name), std::string(value, end)};
}

// A plain decimal status: an optional '-', digits only, within 32 bits and not negative.
std::optional<int> parse_status(std::string_view token)
{
    bool const negative = !token.empty() && token.front() == '-';
    if (negative) token.remove_prefix(1);
    if (token.empty()) return std::nullopt;
    std::int64_t value = 0;
    for (char c : token)
    {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the token is.
        if (value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    }
    // "-0" passes as 0, while "-5" is refused.
    if (negative && value != 0) return std::nullopt;
    return static_cast<int>(value);
}

} // namespace

bool is_ok_status(int status) noexcept { return status == 200 || status == 206 || is_redirect(status); }

bool is_redirect(int status) noexcept { return status >= 300 && status < 400; }

http_parser::http_parser(int flags) : m_flags(flags) {}

// The error state is left only through reset(); until then incoming() reports the error again
// whenever the buffer has changed in size.
void http_parser::fail(bool& error) noexcept
{
    m_state = error_state;
    error = true;
}

// Takes over the fields that steer the parser and ignores the others. It compares with lower-case
// names, as split_field() makes them. False means a value that cannot be used, which fails the
// whole message.
bool http_parser::interpret_field(std::string const& name, std::string const& value)
{
    if (name == "content-length")
    {
        long long const length = std::strtoll(value.c_str(), nullptr, 10);
        // strtoll returns the largest value on overflow, so that value is refused together with
        // negative ones.
        if (length < 0 || length == int64_max) return false;
        m_content_length = length;
    }
    else if (name == "connection")
    {
        m_connection_close = string_begins_no_case("close", value);
    }
    else if (name == "content-range")
    {
        char const* p = value.c_str();
        if (string_begins_no_case("bytes ", value)) p += 6;
        char* after = nullptr;
        long long const first = std::strtoll(p, &after, 10);
        if (after == p || *after != '-') return false;
        char const* second_text = after + 1;
        long long const last = std::strtoll(second_text, &after, 10);
        if (after == second_text) return false;
        // Keeping both ends below the largest value means the length computed below cannot
        // overflow.
        if (first < 0 || first >= int64_max || last < 0 || last >= int64_max || last < first) return false;
        m_range_start = first;
        m_range_end = last;
        // Both ends are inclusive: "bytes 100-199/500" gives 199 - 100 + 1 = 100 bytes. This
        // replaces a length set by an earlier field.
        m_content_length = last - first + 1;
    }
    else if (name == "transfer-encoding")
    {
        m_chunked_encoding = string_begins_no_case("chunked", value);
    }
    return true;
}

// The buffer must begin with the message and hold everything received so far, not just the new
// part. The first number returned is payload and the second protocol, both counting only bytes not
// reported before.
std::pair<int, int> http_parser::incoming(std::span<char const> recv_buffer, bool& error)
{
    int payload = 0;
    int protocol = 0;
    auto const previous_length = static_cast<std::int64_t>(m_recv_buffer.size());
    // An unchanged size is taken to mean that nothing new has arrived.
    if (static_cast<std::int64_t>(recv_buffer.size()) == previous_length) return {0, 0};
    // The span is kept but not owned: get_body() reads through it, so the bytes must stay in place
    // until then.
    m_recv_buffer = recv_buffer;
    if (m_state == error_state)
    {
        error = true;
        return {0, 0};
    }

    char const* const base = recv_buffer.data();
    char const* const end = base + recv_buffer.size();
    auto const length = static_cast<std::int64_t>(recv_buffer.size());
    char const* pos = base + m_recv_pos;
    // Bytes before this offset were counted by earlier calls, even if they belong to a line that
    // is still incomplete.
    std::int64_t start = previous_length;

    while (m_state == read_status || m_state == read_header)
    {
        if (m_state == read_status)
        {
            char const* const nl = find_line_feed(pos, end);
            if (nl == end)
            {
                // The part of the line seen so far is counted now, but m_recv_pos stays at its
                // start so that the next call reads the line whole.
                protocol += static_cast<int>(length - start);
                return {payload, protocol};
            }
            if (nl == pos)
            {
                fail(error);
                return {payload, protocol};
            }
            char const* const le = line_end(pos, nl);
            m_recv_pos = nl + 1 - base;
            protocol += static_cast<int>(m_recv_pos - start);
            char const* line = pos;
            pos = nl + 1;

            std::string_view const first = take_until(line, ' ', le);
            // A first word that starts with "HTTP/" marks a response; otherwise the line is read
            // as a request: method, path, protocol.
            if (first.size() >= 5 && first.substr(0, 5) == "HTTP/")
            {
                m_protocol = first;
                auto const status = parse_status(take_until(line, ' ', le));
                if (!status)
                {
                    fail(error);
                    return {payload, protocol};
                }
                m_status_code = *status;
                m_server_message = take_until(line, '\r', le);
                // HTTP/1.0 closes the connection after the response by default.
                if (m_protocol == "HTTP/1.0") m_connection_close = true;
            }
            else
            {
                m_method = first;
                for (char& c : m_method) c = to_lower(c);
                // Without a length field a request has no body, so it is finished as soon as its
                // header ends. For a response the length stays -1, unknown.
                m_content_length = 0;
                m_protocol.clear();
                m_path = take_until(line, ' ', le);
                m_protocol = take_until(line, ' ', le);
                m_status_code = 0;
            }
            m_state = read_header;
            start = pos - base;
        }

        while (m_state == read_header)
        {
            char const* const nl = find_line_feed(pos, end);
            if (nl == end)
            {
                protocol += static_cast<int>(length - start);
                return {payload, protocol};
            }
            char const* const le = line_end(pos, nl);
            char const* const line = pos;
            m_recv_pos = nl + 1 - base;
            pos = nl + 1;

            char const* const colon = std::find(line, le, ':');
            // The first line without a colon, normally the empty one, ends the header.
            if (colon == le)
            {
                // An interim 100 Continue: its fields stay and the real status line follows.
                if (m_status_code == 100)
                {
                    // start stays where it is, so the bytes of the interim header are counted
                    // together with the next status line.
                    m_state = read_status;
                    break;
                }
                m_state = read_body;
                m_body_start = static_cast<int>(m_recv_pos);
                protocol += static_cast<int>(m_recv_pos - start);
                break;
            }
            auto field = split_field(line, colon, le);
            // A repeated name gets an entry of its own, and each is interpreted, so the last one
            // decides the length.
            auto const it = m_header.emplace(std::move(field));
            if (!interpret_field(it->first, it->second))
            {
                fail(error);
                return {payload, protocol};
            }
        }
    }

    std::int64_t incoming_bytes = end - pos;
    if (m_chunked_encoding && (m_flags & dont_decode_chunks) == 0)
    {
        // The first chunk header starts where the body does, as if a chunk had ended there.
        if (m_cur_chunk_end == -1) m_cur_chunk_end = m_body_start;
        // Each round starts with the end of a chunk inside the buffer: it counts the rest of that
        // chunk as payload, then reads the header after it.
        while (m_cur_chunk_end <= m_recv_pos + incoming_bytes && !m_finished && incoming_bytes > 0)
        {
            if (m_cur_chunk_end > m_recv_pos)
            {
                std::int64_t const chunk_payload = m_cur_chunk_end - m_recv_pos;
                m_recv_pos += chunk_payload;
                payload += static_cast<int>(chunk_payload);
                incoming_bytes -= chunk_payload;
            }
            std::int64_t header_bytes = 0;
            std::int64_t chunk_size = 0;
            int header_size = 0;
            // Without a new line feed the header cannot have ended: only the new bytes are searched.
            bool const complete = find_line_feed(base + m_cur_chunk_end, end) != end
                                  && parse_chunk_header(recv_buffer.subspan(static_cast<std::size_t>(m_cur_chunk_end)),
                                                        chunk_size, header_size);
            m_line_searched = complete ? 0 : length;
            if (complete)
            {
                // Compared by subtraction, because adding the sizes first could overflow. A size
                // of -1 marks a header that could not be read.
                if (chunk_size < 0 || chunk_size > int64_max - m_cur_chunk_end - header_size)
                {
                    fail(error);
                    return {payload, protocol};
                }
                if (chunk_size > 0)
                {
                    std::int64_t const first = m_cur_chunk_end + header_size;
                    // Offsets into the whole buffer, end exclusive. With the body at 100, "5\r\n"
                    // is 3 bytes long, so the range is 103 to 108 and the next header is expected
                    // at 108.
                    m_chunked_ranges.emplace_back(first, first + chunk_size);
                }
                m_cur_chunk_end += header_size + chunk_size;
                if (chunk_size == 0) m_finished = true;
                // If 2 bytes of a 6-byte header were reported by an earlier call, only 4 are new
                // now.
                header_bytes = header_size - m_partial_chunk_header;
                m_partial_chunk_header = 0;
            }
            else
            {
                // Reported now as protocol bytes, and not again once the header is complete.
                header_bytes = incoming_bytes;
                m_partial_chunk_header += static_cast<int>(incoming_bytes);
            }
            m_chunk_header_size += static_cast<int>(header_bytes);
            m_recv_pos += header_bytes;
            protocol += static_cast<int>(header_bytes);
            incoming_bytes -= header_bytes;
        }
        // The current chunk ends beyond the buffer, so the bytes left over are part of its data.
        if (incoming_bytes > 0)
        {
            m_recv_pos += incoming_bytes;
            payload += static_cast<int>(incoming_bytes);
        }
    }
    else
    {
        std::int64_t const received = m_recv_pos - m_body_start;
        // Bytes past the content length are neither counted nor consumed. With length 10 and 8
        // received, only 2 of 5 new bytes are taken.
        if (m_content_length >= 0 && received + incoming_bytes > m_content_length)
            incoming_bytes = m_content_length - received;
        m_recv_pos += incoming_bytes;
        payload += static_cast<int>(incoming_bytes);
    }

    // With no known length the message is not finished here, since its body runs until the
    // connection closes.
    if (m_content_length >= 0 && !m_chunked_encoding && m_recv_pos - m_body_start >= m_content_length)
        m_finished = true;
    return {payload, protocol};
}

// Returns end when there is no line feed and notes how far it looked, so a long line arriving in
// small pieces is not scanned from its start each time. A hit clears the note, because the next
// search is for another line.
char const* http_parser::find_line_feed(char const* line, char const* end) noexcept
{
    char const* const from = std::max(line, m_recv_buffer.data() + m_line_searched);
    auto const* found =
        from < end ? static_cast<char const*>(std::memchr(from, '\n', std::size_t(end - from))) : nullptr;
    char const* const nl = found != nullptr ? found : end;
    m_line_searched = nl == end ? end - m_recv_buffer.data() : 0;
    return nl;
}

// Returns false while the header is incomplete; the caller then tries again from the same place
// with more data. True with a size of -1 means a malformed size. header_size covers all that was
// read, including the line break before the size and, for the last chunk, the trailer.
bool http_parser::parse_chunk_header(std::span<char const> buf, std::int64_t& chunk_size, int& header_size)
{
    char const* const begin = buf.data();
    char const* const end = begin + buf.size();
    char const* pos = begin;
    // The line break that closes the data of the previous chunk counts as part of this header; the
    // first chunk has none.
    if (pos != end && *pos == '\r') ++pos;
    if (pos != end && *pos == '\n') ++pos;
    if (pos == end) return false;

    char const* const nl = std::find(pos, end, '\n');
    if (nl == end) return false;
    header_size = static_cast<int>(nl + 1 - begin);

    std::int64_t size = 0;
    for (char const* p = pos; p != nl + 1; ++p)
    {
        if (*p == '\r' || *p == '\n') continue;
        // A chunk extension after ';' is ignored.
        if (*p == ';') break;
        int const digit = hex_digit_value(*p);
        // Below this bound, multiplying by 16 and adding 15 still fits in 64 bits.
        if (digit < 0 || size >= int64_max / 16)
        {
            chunk_size = -1;
            return true;
        }
        size = size * 16 + digit;
    }
    if (size != 0)
    {
        chunk_size = size;
        return true;
    }

    // The last chunk: trailer fields up to the first line without a colon, the first of a name kept.
    std::map<std::string, std::string, std::less<>> trailer;
    char const* line = nl + 1;
    for (;;)
    {
        char const* const line_nl = std::find(line, end, '\n');
        if (line_nl == end) return false;
        char const* const le = line_end(line, line_nl);
        char const* const colon = std::find(line, le, ':');
        if (colon == le)
        {
            header_size = static_cast<int>(line_nl + 1 - begin);
            break;
        }
        trailer.insert(split_field(line, colon, le));
        line = line_nl + 1;
    }
    // Merged only once the trailer is complete, since an incomplete one is parsed again from the
    // start and its fields would be added twice.
    for (auto& field : trailer) m_header.emplace(field.first, std::move(field.second));
    chunk_size = 0;
    return true;
}

std::string const& http_parser::header(std::string_view name) const
{
    // Static, so the reference returned for a missing field stays valid.
    static std::string const empty;
    auto const it = m_header.find(name);
    return it == m_header.end() ? empty : it->second;
}

// Gives a value only for 1 up to the 32-bit maximum. Text that is not a number reads as 0 and so
// counts as missing.
std::optional<std::int32_t> http_parser::header_int(std::string_view name) const
{
    auto const it = m_header.find(name);
    if (it == m_header.end()) return std::nullopt;
    long const value = std::atol(it->second.c_str());
    if (value <= 0 || value > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// Empty until the header is complete. A chunked body still has its chunk headers inside, which
// strip_chunk_headers() takes out; the bytes after the last known chunk are cut off.
std::span<char const> http_parser::get_body() const
{
    if (m_state != read_body) return {};
    std::int64_t const received = m_recv_pos - m_body_start;
    std::int64_t length = received;
    if (m_chunked_encoding && !m_chunked_ranges.empty())
        length = std::min(received, m_chunked_ranges.back().second - m_body_start);
    else if (m_content_length >= 0)
        length = std::min(received, m_content_length);
    return m_recv_buffer.subspan(static_cast<std::size_t>(m_body_start), static_cast<std::size_t>(length));
}

// Closes the gaps in place and returns the shortened front part of body, which must start at the
// start of the message body. For "5\r\nhello", the 5 bytes at offset 3 move to offset 0.
std::span<char> http_parser::strip_chunk_headers(std::span<char> body) const
{
    if (!m_chunked_encoding) return body;
    char* write = body.data();
    for (auto const& [first, last] : m_chunked_ranges)
    {
        // A chunk that has not arrived in full ends the copy, so none of its data is in the
        // result.
        if (last - m_body_start > static_cast<std::int64_t>(body.size())
            || last - first >= std::numeric_limits<std::int32_t>::max())
            break;
        auto const size = static_cast<std::size_t>(last - first);
        // Source and target can overlap, which memcpy does not allow.
        std::memmove(write, body.data() + (first - m_body_start), size);
        write += size;
    }
    return {body.data(), write};
}

void http_parser::reset()
{
    m_method.clear();
    m_recv_pos = 0;
    m_body_start = 0;
    m_chunk_header_size = 0;
    m_partial_chunk_header = 0;
    m_line_searched = 0;
    // -1 stands for not known yet; 0 would be a real length or offset.
    m_status_code = -1;
    m_content_length = -1;
    m_range_start = -1;
    m_range_end = -1;
    m_cur_chunk_end = -1;
    m_finished = false;
    m_chunked_encoding = false;
    m_header.clear();
    m_chunked_ranges.clear();
    // Without this, a next message of the same size would be taken for no new data.
    m_recv_buffer = {};
    m_state = read_status;
}

} // namespace quillon::aux
