// Decoding the bodies of ut_metadata and ut_holepunch messages.
#include "quillon/aux/extension_messages.hpp"

#include <cstring>

#include <boost/asio/ip/tcp.hpp>
#include <boost/endian/conversion.hpp>

#include "quillon/bdecode.hpp"

namespace quillon::aux {

// Turns the raw bodies of two peer extension messages into structs. Each parser returns an empty
// optional when the body lacks something it requires; the metadata parser also points error at a
// fixed text saying what was wrong, while the holepunch parser gives no reason.
std::optional<metadata_message> parse_metadata_message(std::span<char const> payload, char const*& error)
{
    // The dictionary ends where its bencoding ends; a data message's piece follows it.
    error_code ec;
    bdecode_node const dict = bdecode(payload, ec, nullptr, 100, 2000000);
    if (dict.type() != bdecode_node::dict_t)
    {
        error = "not a dictionary";
        return std::nullopt;
    }
    bdecode_node const type = dict.dict_find_int("msg_type");
    bdecode_node const piece = dict.dict_find_int("piece");
    if (!type || !piece)
    {
        error = "missing or invalid keys";
        return std::nullopt;
    }
    metadata_message m;
    m.type = int(type.int_value() & 0xff);
    m.piece = std::int32_t(piece.int_value());
    // An absent total_size reads as 0 and is not an error.
    m.total_size = std::int32_t(dict.dict_find_int_value("total_size", 0));
    // A 16430-byte payload with a 46-byte dictionary leaves 16384 bytes of piece data.
    m.data = payload.subspan(dict.data_section().size());
    return m;
}

std::optional<holepunch_message> parse_holepunch_message(std::span<char const> body)
{
    if (body.size() < 2) return std::nullopt;
    auto const* p = reinterpret_cast<unsigned char const*>(body.data());
    holepunch_message m;
    m.type = p[0];
    m.address_type = p[1];
    std::size_t const address_size = m.address_type == 0 ? 4 : m.address_type == 1 ? 16 : 0;
    // With an unknown address type the position of the port is unknown too, so only the two type
    // bytes are returned.
    if (address_size == 0) return m;
    // Two type bytes, the address and the port make 8 bytes for IPv4 and 20 for IPv6.
    if (body.size() < 2 + address_size + 2) return std::nullopt;
    std::uint16_t const port = boost::endian::load_big_u16(p + 2 + address_size);
    if (address_size == 4)
    {
        boost::asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), p + 2, 4);
        m.endpoint = tcp_endpoint(boost::asio::ip::address_v4(b), port);
    }
    else
    {
        boost::asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), p + 2, 16);
        m.endpoint = tcp_endpoint(boost::asio::ip::address_v6(b), port);
    }
    // The error code is optional: it is read from 12 bytes up for IPv4 and 24 for IPv6, and
    // otherwise m.error is left as constructed.
    if (body.size() >= 2 + address_size + 2 + 4) m.error = boost::endian::load_big_u32(p + 2 + address_size + 2);
    return m;
}

} // namespace quillon::aux
