// Writing and reading the SOCKS5 UDP request header.
#include "quillon/aux/socks5_relay_header.hpp"

#include <algorithm>

#include "quillon/address.hpp"
#include "quillon/aux/big_endian.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

namespace {

using boost::asio::ip::udp;

} // namespace

// Wraps and unwraps datagrams exchanged with a SOCKS5 UDP relay. The two writers put the header
// for an address or for a host name at out and return its length, which is where the caller's
// payload starts. unwrap_relay_datagram() does the reverse, splitting a received datagram into
// sender and payload without copying the payload. The caller must provide room for the header: 10
// bytes for IPv4, 22 for IPv6, or 7 plus the length of the name.
std::size_t write_relay_header(char* out, udp::endpoint const& destination)
{
    char* const start = out;
    auto const addr = destination.address();
    *out++ = 0; // RSV
    *out++ = 0;
    *out++ = 0; // FRAG
    *out++ = addr.is_v4() ? 1 : 4;
    write_address(addr, out);
    write_u16(out, destination.port());
    return std::size_t(out - start);
}

std::size_t write_relay_header(char* out, std::string_view host, int port)
{
    char* const start = out;
    // The length has to fit the single byte written below, so longer names are cut. A name of 9
    // bytes gives a header of 4 + 1 + 9 + 2 = 16.
    auto const name = host.substr(0, max_relay_host_name);
    *out++ = 0;
    *out++ = 0;
    *out++ = 0;
    *out++ = 3;
    *out++ = static_cast<char>(name.size());
    out = std::copy(name.begin(), name.end(), out);
    write_u16(out, static_cast<std::uint16_t>(port));
    return std::size_t(out - start);
}

// On success, payload and any hostname are views into d and last only as long as its buffer. After
// false, out must not be used, since it may be partly changed.
bool unwrap_relay_datagram(std::span<char const> d, udp::endpoint const& relay, relayed_datagram& out)
{
    // Ten bytes are the whole IPv4 header, so at least one byte must follow. This also makes the
    // fixed offsets and the subtraction of 5 below valid.
    if (d.size() <= 10) return false;
    // Fragments are dropped, not put back together; 0 marks a datagram that stands alone.
    if (byte_at(d, 2) != 0) return false;

    std::size_t header = 0;
    out.hostname = {};
    switch (byte_at(d, 3))
    {
    case 1:
        out.from = udp::endpoint(address_from_bytes<address_v4>(d.data() + 4), read_u16(d.data() + 8));
        header = 10;
        break;
    case 4:
        if (d.size() <= 22) return false;
        out.from = udp::endpoint(address_from_bytes<address_v6>(d.data() + 4), read_u16(d.data() + 20));
        header = 22;
        break;
    default: {
        std::size_t const n = byte_at(d, 4);
        // The name and its two port bytes must lie inside the datagram. With 20 bytes, 15 follow
        // the length byte, so n may be at most 13.
        if (n + 2 > d.size() - 5) return false;
        std::string_view const name(d.data() + 5, n);
        std::uint16_t const port = read_u16(d.data() + 5 + n);
        // make_address wants a terminated string; a copy on the stack keeps reads free of allocations.
        char terminated[256];
        *std::copy(name.begin(), name.end(), terminated) = '\0';
        error_code ec;
        address const literal = boost::asio::ip::make_address(terminated, ec);
        if (!ec)
            out.from = udp::endpoint(literal, port);
        else
        {
            // A name that is not an address literal is passed on unresolved, with the relay
            // standing in as the sender's endpoint.
            out.from = relay;
            out.hostname = name;
        }
        header = 7 + n;
        break;
    }
    }
    out.payload = d.subspan(header);
    return true;
}

} // namespace quillon::aux
