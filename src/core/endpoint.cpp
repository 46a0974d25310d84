// Printing and parsing the text form of endpoints.
#include "quillon/endpoint.hpp"

#include "quillon/aux/string_util.hpp"
#include "quillon/aux/text_scan.hpp"

namespace quillon {

using aux::tcp_endpoint;

// Converts endpoints to and from text, with IPv6 addresses in brackets so that their colons cannot
// be mistaken for the one before the port. Printing does not check the port, whereas parsing
// refuses 0, so an endpoint printed with port 0 does not parse back.
std::string print_endpoint(address const& addr, int const port)
{
    std::string const port_text = std::to_string(port);
    if (addr.is_v6()) return "[" + print_address(addr) + "]:" + port_text;
    return print_address(addr) + ":" + port_text;
}

// On failure ec is set and a default endpoint returned; ec is cleared first, so an old error
// cannot leak through.
tcp_endpoint parse_endpoint(std::string_view text, error_code& ec)
{
    ec.clear();
    text = aux::trim_blanks(text);
    if (text.empty())
    {
        ec = errors::invalid_port;
        return {};
    }

    address addr;
    std::string_view port_text;
    if (text.front() == '[')
    {
        auto const close = text.find(']');
        if (close == std::string_view::npos)
        {
            ec = errors::expected_close_bracket_in_address;
            return {};
        }
        // The length test comes first, so a closing ']' at the end is never indexed past.
        if (close + 1 == text.size() || text[close + 1] != ':')
        {
            ec = errors::invalid_port;
            return {};
        }
        // For "[::1]:80" close is 4, giving "::1" and "80".
        addr = boost::asio::ip::make_address_v6(text.substr(1, close - 1), ec);
        port_text = text.substr(close + 2);
    }
    else
    {
        // Without brackets only IPv4: the first ':' ends the address.
        auto const colon = text.find(':');
        if (colon == std::string_view::npos)
        {
            ec = errors::invalid_port;
            return {};
        }
        addr = boost::asio::ip::make_address_v4(text.substr(0, colon), ec);
        port_text = text.substr(colon + 1);
    }
    if (ec) return {};

    auto const port = aux::parse_int(port_text);
    // The range check makes the 16-bit cast below lossless.
    if (!port || *port < 1 || *port > 65535)
    {
        ec = errors::invalid_port;
        return {};
    }
    return {addr, static_cast<std::uint16_t>(*port)};
}

} // namespace quillon
