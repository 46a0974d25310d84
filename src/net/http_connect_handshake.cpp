// The CONNECT request and the reading of the proxy's reply head.
#include "quillon/aux/http_connect_handshake.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/error.hpp>

#include "quillon/base64.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/aux/host_port.hpp"

namespace quillon::aux {

namespace {

// A byte that would end the request line or start a header of its own.
bool unsafe_in_target(char c) noexcept
{
    // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
    // control characters.
    auto const b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7f;
}

} // namespace

// Accepts an empty line ended by bare newlines as well as by CR LF. It looks only at the last
// bytes, so it has to be asked after each byte: once further bytes follow the empty line, the end
// is no longer found.
bool http_head_complete(std::span<char const> head) noexcept
{
    std::string_view const h(head.data(), head.size());
    if (h.size() < 3 || h.back() != '\n') return false;
    return h[h.size() - 2] == '\n' || (h.size() >= 5 && h.ends_with("\r\n\r\n"));
}

// Takes the number after the first space, so "HTTP/1.0 200 OK" gives 200 and digits stop at the
// next other character. A head without a space, without a digit there or with a number too large
// for int gives nullopt.
std::optional<int> http_head_status(std::string_view head) noexcept
{
    auto const space = head.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    char const* first = head.data() + space + 1;
    char const* const last = head.data() + head.size();
    bool const negative = first != last && *first == '-';
    if (negative) ++first;
    // from_chars would take a second '-' itself.
    if (first == last || *first < '0' || *first > '9') return std::nullopt;
    int value = 0;
    auto const [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc()) return std::nullopt;
    return negative ? -value : value;
}

handshake_step http_connect_handshake::start(tcp_endpoint const& destination)
{
    // With this flag set no request is sent: the handshake finishes at once and the buffer's
    // memory is given back.
    if (m_no_connect)
    {
        std::vector<char>().swap(m_buffer);
        return handshake_step::finish();
    }

    std::string const target =
        m_dst_name.empty() ? print_endpoint(destination) : print_host_port(m_dst_name, destination.port());
    // The target goes into the request line and the Host header as it is, so a name with a space,
    // line break or other control byte ends the handshake before anything is written.
    if (std::any_of(target.begin(), target.end(), unsafe_in_target))
        return handshake_step::finish(boost::asio::error::invalid_argument);

    std::string request = "CONNECT " + target + " HTTP/1.0\r\nHost: " + target + "\r\n";
    if (!m_user_name.empty())
        request += "Proxy-Authorization: Basic " + base64encode(m_user_name + ":" + m_password) + "\r\n";
    request += "\r\n";
    m_buffer.assign(request.begin(), request.end());
    return handshake_step::write(m_buffer);
}

handshake_step http_connect_handshake::on_written()
{
    // The request's buffer is reused for the reply. Its one remaining byte is still the request's
    // 'C', which the first read overwrites.
    m_buffer.resize(1);
    return handshake_step::read(m_buffer);
}

handshake_step http_connect_handshake::on_read()
{
    // One byte at a time, so that nothing of the tunnel after the head is taken from the socket.
    if (!http_head_complete(m_buffer))
    {
        if (m_buffer.size() >= max_head_size)
            return handshake_step::finish(boost::asio::error::operation_not_supported, true);
        // The buffer grows before the span is taken, because push_back may move the storage and
        // leave an earlier span dangling.
        m_buffer.push_back(0);
        return handshake_step::read(std::span<char>(m_buffer).last(1));
    }
    auto const status = http_head_status(std::string_view(m_buffer.data(), m_buffer.size()));
    // An unreadable status compares unequal to 200 too, so nullopt takes this path; other 2xx
    // codes are refused as well.
    if (status != 200) return handshake_step::finish(boost::asio::error::operation_not_supported, true);
    std::vector<char>().swap(m_buffer);
    return handshake_step::finish();
}

} // namespace quillon::aux
