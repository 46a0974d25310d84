// Writing and reading BT-SEARCH, the HTTP-like request local service discovery multicasts.
#include "quillon/aux/bt_search.hpp"

#include <cstdio>
#include <limits>

#include "quillon/aux/http_parser.hpp"
#include "quillon/hex.hpp"

namespace quillon::aux {

namespace {

// Builds the text of one announcement and turns a received datagram into a message with a verdict.
// parse_bt_search checks the method, the port and the cookie in that order and returns at the
// first that fails, so the info hashes are read only from a message that passed all three. The two
// number readers stop at the first character that does not fit and clamp large values instead of
// overflowing.
bool is_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The cookie header as strtoul reads hexadecimal: white space, an optional 0x, digits up to the
// first other character. Values beyond 32 bits saturate, so they never match a cookie of ours.
std::uint32_t parse_cookie(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    // The prefix is skipped only if a hex digit follows it; otherwise the 0 is read as the number
    // and the x ends it.
    if (text.size() - i > 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')
        && hex_digit_value(text[i + 2]) >= 0)
        i += 2;
    std::uint64_t value = 0;
    for (; i < text.size() && hex_digit_value(text[i]) >= 0; ++i)
    {
        value = value * 16 + std::uint64_t(hex_digit_value(text[i]));
        // Testing after each digit keeps value within 32 bits before the next step, so the 64-bit
        // multiplication cannot overflow.
        if (value > std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
    }
    return std::uint32_t(value);
}

} // namespace

std::size_t write_bt_search(std::array<char, bt_search_buffer_size>& buffer, bool ipv6, int port,
                            sha1_hash const& info_hash, std::uint32_t cookie)
{
    char hex[41];
    to_hex({info_hash.data(), sha1_hash::size()}, hex);
    int const n =
        std::snprintf(buffer.data(), buffer.size(),
                      "BT-SEARCH * HTTP/1.1\r\nHost: %s:6771\r\nPort: %d\r\nInfohash: %s\r\ncookie: %x\r\n\r\n\r\n",
                      ipv6 ? "[ff15::efc0:988f]" : "239.192.152.143", port, hex, cookie);
    // snprintf returns the length the whole text would have had, which can exceed the buffer,
    // hence the limit.
    return n < 0 ? 0 : std::min(std::size_t(n), buffer.size());
}

// Skips white space, takes one optional sign and reads digits up to the first other character:
// "6881x" gives 6881, and text without digits gives 0, which parse_bt_search refuses as a port.
int parse_lsd_port(std::string_view text) noexcept
{
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    {
        value = value * 10 + (text[i] - '0');
        if (value > std::numeric_limits<int>::max())
            return negative ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
    }
    return int(negative ? -value : value);
}

bt_search_message parse_bt_search(std::span<char const> datagram, std::uint32_t own_cookie)
{
    bt_search_message m;
    http_parser parser;
    bool error = false;
    parser.incoming(datagram, error);
    if (error || !parser.header_finished()) return m;

    if (parser.method() != "bt-search")
    {
        m.verdict = bt_search_verdict::invalid_method;
        m.detail = parser.method();
        return m;
    }
    std::string const& port = parser.header("port");
    if (port.empty())
    {
        m.verdict = bt_search_verdict::missing_port;
        return m;
    }
    m.port = parse_lsd_port(port);
    if (m.port < 1 || m.port > 65534)
    {
        m.verdict = bt_search_verdict::invalid_port;
        m.detail = port;
        return m;
    }
    auto const& headers = parser.headers();
    // The cookie is optional: a message without one goes on to its info hashes.
    if (auto const cookie = headers.find("cookie"); cookie != headers.end())
    {
        m.cookie = parse_cookie(cookie->second);
        if (m.cookie == own_cookie)
        {
            m.verdict = bt_search_verdict::own_cookie;
            return m;
        }
    }
    auto const [first, last] = headers.equal_range("infohash");
    for (auto h = first; h != last; ++h)
    {
        // The entry is added before its value is checked, so a malformed one stays in the list
        // with its text but no hash, and the caller can log it.
        bt_search_info_hash& ih = m.info_hashes.emplace_back();
        ih.text = h->second;
        // A value of 40 characters with other than hex digits in it is refused whole.
        if (sha1_hash hash; h->second.size() == 2 * sha1_hash::size() && from_hex(h->second, hash.data()))
            ih.hash = hash;
    }
    m.verdict = bt_search_verdict::accepted;
    return m;
}

} // namespace quillon::aux
