// The SAM 3.1 lines: HELLO, the commands, and the reading and parsing of reply lines.
#include "quillon/aux/sam_handshake.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/error.hpp>

#include "quillon/i2p_error.hpp"

namespace quillon::aux {

namespace {

// Carries a SAM bridge conversation as single-line commands and replies, handing the caller one
// read, write or finish step at a time. start() sends HELLO, on_written() turns to reading, and
// on_read() gathers a line in m_buffer until the line feed, then passes it to on_line(). There
// m_awaiting picks the two words the reply must open with, and m_command picks what follows a good
// HELLO reply. An accept reads one line more, the one that is stored as the destination.
// start_name_lookup() opens a further exchange that ends through the same path.
constexpr char hello_line[] = "HELLO VERSION MIN=3.1 MAX=3.1\n";
// sizeof counts the terminating NUL, which must not go out on the wire; start() subtracts it in
// the same way.
static_assert(sizeof(hello_line) - 1 == 30);

struct result_row
{
    std::string_view text;
    int code;
};

constexpr result_row result_codes[] = {
    {"OK", i2p_errors::no_error},
    {"CANT_REACH_PEER", i2p_errors::cant_reach_peer},
    {"I2P_ERROR", i2p_errors::i2p_error},
    {"INVALID_KEY", i2p_errors::invalid_key},
    {"INVALID_ID", i2p_errors::invalid_id},
    {"TIMEOUT", i2p_errors::timeout},
    {"KEY_NOT_FOUND", i2p_errors::key_not_found},
    {"DUPLICATED_ID", i2p_errors::duplicated_id},
};

// A linear search with an exact, case-sensitive match. Words outside the table still give a
// non-zero code, so an unfamiliar RESULT is treated as a failure.
int result_code(std::string_view text) noexcept
{
    for (result_row const& r : result_codes)
        if (r.text == text) return r.code;
    // The category reads every value past its table as "unknown error".
    return i2p_errors::num_errors;
}

// The text before c's first occurrence, and everything after it; all of text and nothing when c is
// not in it.
std::pair<std::string_view, std::string_view> split(std::string_view text, char c) noexcept
{
    auto const at = text.find(c);
    if (at == std::string_view::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

error_code i2p_error(int code) { return error_code(code, i2p_category()); }

} // namespace

// Checks the two opening words, then walks the KEY=value pairs. The views in the result point into
// line, so they must be copied before that storage is reused. With a wrong opening word the reply
// comes back with well_formed unset and no pairs read.
sam_reply parse_sam_reply(std::string_view line, std::string_view first, std::string_view second) noexcept
{
    sam_reply r;
    auto const [first_word, rest] = split(line, ' ');
    if (first_word != first) return r;
    auto [second_word, pairs] = split(rest, ' ');
    if (second_word != second) return r;
    r.well_formed = true;

    for (;;)
    {
        auto const [key, after] = split(pairs, '=');
        // Ends the loop once pairs is used up. A remainder without '=' is taken whole as one key
        // with an empty value, which leaves pairs empty for the next round.
        if (key.empty()) break;
        std::string_view value;
        // Quoted values may hold spaces, so they end at the next quote and not at a space. From
        // MESSAGE="a b" RESULT=OK the value is a b, and pairs becomes RESULT=OK once the
        // separating space is dropped. Without a closing quote the value runs to the end of the
        // line.
        if (!after.empty() && after.front() == '"')
        {
            auto const quoted = after.substr(1);
            auto const close = quoted.find('"');
            value = quoted.substr(0, close);
            pairs = close == std::string_view::npos ? std::string_view() : quoted.substr(close + 1);
            if (!pairs.empty() && pairs.front() == ' ') pairs.remove_prefix(1);
        }
        else
            std::tie(value, pairs) = split(after, ' ');

        // Other keys are skipped. When a key is repeated, the last one wins.
        if (key == "RESULT")
            r.result = result_code(value);
        else if (key == "VALUE")
            r.value = value;
        else if (key == "DESTINATION")
            r.destination = value;
    }
    return r;
}

// Accepts just the characters of I2P's Base64, which has '-' and '~' where the common alphabet has
// '+' and '/'. This keeps spaces and line feeds out of STREAM CONNECT, where they would start a
// new word or a new command.
bool valid_i2p_destination(std::string_view destination) noexcept
{
    return std::all_of(destination.begin(), destination.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '~'
               || c == '=';
    });
}

bool valid_i2p_name(std::string_view name) noexcept
{
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, and the
        // test against 0x20 would reject UTF-8 names.
        auto const b = static_cast<unsigned char>(c);
        return b <= 0x20 || b == 0x7f || c == '"';
    });
}

handshake_step sam_handshake::start(tcp_endpoint const&)
{
    m_awaiting = awaiting::hello;
    // Written from the constant; the connection only reads these bytes.
    return handshake_step::write({const_cast<char*>(hello_line), sizeof(hello_line) - 1});
}

handshake_step sam_handshake::on_written()
{
    // Shrinks the buffer that held the command to the one byte that the next read overwrites.
    m_buffer.resize(1);
    return read_byte();
}

// Reads into the last byte of m_buffer, so the buffer must not be empty here.
handshake_step sam_handshake::read_byte() { return handshake_step::read({&m_buffer.back(), 1}); }

handshake_step sam_handshake::on_read()
{
    // One byte at a time: whatever follows the line feed is the peer's and stays in the socket.
    if (m_buffer.back() != '\n')
    {
        // Bounds what a peer that never sends a line feed can make us store. A line passes if its
        // line feed is at the latest byte number max_reply_line.
        if (m_buffer.size() >= max_reply_line) return handshake_step::finish(i2p_error(i2p_errors::parse_failed), true);
        m_buffer.push_back('\0');
        return read_byte();
    }
    // Replaces the line feed with a NUL, so the line can be read as a C string below; on_line()
    // leaves this byte out by taking size() - 1.
    m_buffer.back() = '\0';
    // This line is the bare destination that follows an accept's status, without the two opening
    // words that on_line() insists on.
    if (m_command == command::incoming)
    {
        m_destination.assign(m_buffer.data());
        return succeed();
    }
    return on_line();
}

handshake_step sam_handshake::on_line()
{
    static constexpr std::pair<std::string_view, std::string_view> expected_words[] = {
        {"HELLO", "REPLY"}, {"STREAM", "STATUS"}, {"STREAM", "STATUS"}, {"SESSION", "STATUS"}, {"NAMING", "REPLY"},
    };
    // The table is indexed by the value of m_awaiting, so its rows must stay in the order of the
    // awaiting enumerators.
    auto const& [first, second] = expected_words[static_cast<std::size_t>(m_awaiting)];
    sam_reply const reply = parse_sam_reply({m_buffer.data(), m_buffer.size() - 1}, first, second);
    if (!reply.well_formed) return handshake_step::finish(i2p_error(i2p_errors::parse_failed), true);
    // Copied now because the views point into m_buffer, which send() clears for the next command.
    // For a name lookup, the answer replaces the name that was asked for.
    if (reply.value) m_name_lookup.assign(*reply.value);
    if (reply.destination) m_destination.assign(*reply.destination);
    if (reply.result != i2p_errors::no_error) return handshake_step::finish(i2p_error(reply.result));

    switch (m_awaiting)
    {
    case awaiting::hello: {
        // A string_view must not be built from a null pointer, so a missing id becomes an empty
        // string.
        char const* const id = m_session_id != nullptr ? m_session_id : "";
        switch (m_command)
        {
        case command::create_session: {
            auto const n = [](std::int32_t v) { return std::to_string(v); };
            i2p_session_options const& o = m_options;
            // The strings made by n() are temporaries that live until this full expression ends,
            // long enough for send() to copy them through the views.
            return send(awaiting::session_create,
                        {"SESSION CREATE STYLE=STREAM ID=", id,
                         " DESTINATION=TRANSIENT SIGNATURE_TYPE=7 i2cp.leaseSetEncType=4,0 inbound.quantity=",
                         n(o.inbound_quantity), " outbound.quantity=", n(o.outbound_quantity),
                         " inbound.length=", n(o.inbound_length), " outbound.length=", n(o.outbound_length),
                         " inbound.lengthVariance=", n(o.inbound_length_variance),
                         " outbound.lengthVariance=", n(o.outbound_length_variance), "\n"});
        }
        case command::connect:
            if (!valid_i2p_destination(m_destination))
                return handshake_step::finish(boost::asio::error::invalid_argument);
            return send(awaiting::stream_connect, {"STREAM CONNECT ID=", id, " DESTINATION=", m_destination, "\n"});
        case command::accept: return send(awaiting::stream_accept, {"STREAM ACCEPT ID=", id, "\n"});
        // These commands need nothing more after HELLO, so the handshake ends here with the
        // connection ready for use.
        case command::none:
        case command::name_lookup:
        case command::incoming: return succeed();
        }
        return succeed();
    }
    case awaiting::stream_accept:
        // The status only says that the accept was taken. Changing m_command makes on_read() treat
        // the next line as the destination, and the buffer starts again at one byte.
        m_command = command::incoming;
        m_buffer.assign(1, '\0');
        return read_byte();
    case awaiting::stream_connect:
    case awaiting::session_create:
    case awaiting::naming_lookup: return succeed();
    }
    return succeed();
}

// The name is checked before anything is built, because a space or line feed in it would change
// the command.
handshake_step sam_handshake::start_name_lookup()
{
    if (!valid_i2p_name(m_name_lookup)) return handshake_step::finish(boost::asio::error::invalid_argument);
    return send(awaiting::naming_lookup, {"NAMING LOOKUP NAME=", m_name_lookup, "\n"});
}

// Joins the parts into m_buffer and records which reply on_line() should expect. The parts must
// not point into m_buffer, which is cleared before they are copied.
handshake_step sam_handshake::send(awaiting reply, std::initializer_list<std::string_view> parts)
{
    m_awaiting = reply;
    std::size_t size = 0;
    for (std::string_view p : parts) size += p.size();
    m_buffer.clear();
    // The length is summed first, so an oversized command is refused before anything is allocated
    // or written.
    if (size > max_command_length) return handshake_step::finish(boost::asio::error::message_size, true);
    m_buffer.reserve(size);
    for (std::string_view p : parts) m_buffer.insert(m_buffer.end(), p.begin(), p.end());
    return handshake_step::write(m_buffer);
}

handshake_step sam_handshake::succeed()
{
    // Swapping with an empty vector gives the memory back, which clear() would not do.
    std::vector<char>().swap(m_buffer);
    return handshake_step::finish();
}

} // namespace quillon::aux
