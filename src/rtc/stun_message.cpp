// STUN message reading and writing (Binding only, short-term credentials).
#include "quillon/aux/stun_message.hpp"

#include <algorithm>
#include <cstring>

#include <boost/crc.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace quillon::rtc {

namespace {

constexpr std::uint32_t magic_cookie = 0x2112A442;
constexpr std::uint32_t fingerprint_xor = 0x5354554e;
constexpr std::size_t integrity_size = 20;

enum attribute_type : std::uint16_t
{
    attr_username = 0x0006,
    attr_message_integrity = 0x0008,
    attr_error_code = 0x0009,
    attr_xor_mapped_address = 0x0020,
    attr_priority = 0x0024,
    attr_use_candidate = 0x0025,
    attr_fingerprint = 0x8028,
    attr_ice_controlled = 0x8029,
    attr_ice_controlling = 0x802A,
};

// STUN numbers are big-endian. Reading byte by byte works at any alignment and on any host; the
// caller must have checked that the bytes exist.
std::uint16_t read16(std::uint8_t const* p) { return std::uint16_t((p[0] << 8) | p[1]); }
std::uint32_t read32(std::uint8_t const* p)
{
    // The casts come before the shifts because a byte promotes to int, where shifting by 24 could
    // reach the sign bit.
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t read64(std::uint8_t const* p) { return (std::uint64_t(read32(p)) << 32) | read32(p + 4); }

void put16(std::uint8_t* p, std::uint16_t v)
{
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
void put32(std::uint8_t* p, std::uint32_t v)
{
    put16(p, std::uint16_t(v >> 16));
    put16(p + 2, std::uint16_t(v));
}
void put64(std::uint8_t* p, std::uint64_t v)
{
    put32(p, std::uint32_t(v >> 32));
    put32(p + 4, std::uint32_t(v));
}

// The two class bits sit at bits 4 and 8, between the method's bits. Method 1 with class 2 gives
// 0x001 | 0x100 = 0x0101, and parse_stun undoes the same shifts. The numeric values of stun_class
// therefore have to be the class values used on the wire.
std::uint16_t message_type(stun_class kind, std::uint16_t method)
{
    auto const c = std::uint16_t(kind);
    return std::uint16_t((method & 0x000f) | ((method & 0x0070) << 1) | ((method & 0x0f80) << 2) | ((c & 1) << 4)
                         | ((c & 2) << 7));
}

std::uint32_t stun_crc(std::span<std::uint8_t const> bytes)
{
    boost::crc_32_type crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum() ^ fingerprint_xor;
}

// HMAC-SHA1 over the header (its length field set to end after the integrity attribute) and the
// attributes before the integrity attribute.
std::array<std::uint8_t, integrity_size> integrity_of(std::span<std::uint8_t const> message,
                                                      std::size_t integrity_offset, std::string_view password)
{
    // A copy, because the length field is changed for the hash and the message itself must stay as
    // it is.
    std::vector<std::uint8_t> covered(message.begin(), message.begin() + std::ptrdiff_t(integrity_offset));
    // Counts up to the end of the integrity attribute: with a 20-byte header and the attribute at
    // 44, that is 44 + 4 + 20 - 20 = 48. A FINGERPRINT that follows is left out, so it does not
    // affect the MAC.
    put16(covered.data() + 2, std::uint16_t(integrity_offset + 4 + integrity_size - stun_header_size));
    std::array<std::uint8_t, integrity_size> mac{};
    unsigned int mac_size = 0;
    HMAC(EVP_sha1(), password.data(), int(password.size()), covered.data(), covered.size(), mac.data(), &mac_size);
    return mac;
}

std::optional<boost::asio::ip::udp::endpoint> read_xor_address(std::uint8_t const* value, std::size_t size,
                                                               stun_transaction_id const& transaction_id)
{
    if (size < 4) return std::nullopt;
    // The port is masked with the upper half of the cookie: 8080 (0x1F90) ^ 0x2112 is 0x3E82 on
    // the wire.
    auto const port = std::uint16_t(read16(value + 2) ^ (magic_cookie >> 16));
    if (value[1] == 0x01 && size == 8)
    {
        auto const ip = read32(value + 4) ^ magic_cookie;
        return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4(ip), port);
    }
    if (value[1] == 0x02 && size == 20)
    {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::uint8_t key[16];
        // IPv6 addresses are masked with the cookie followed by the transaction id, 16 bytes
        // together, so parse_stun copies the id before it reads attributes.
        put32(key, magic_cookie);
        std::memcpy(key + 4, transaction_id.data(), transaction_id.size());
        for (std::size_t i = 0; i < 16; ++i) bytes[i] = std::uint8_t(value[4 + i] ^ key[i]);
        return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(bytes), port);
    }
    return std::nullopt;
}

} // namespace

// DTLS records can also begin with two zero bits, so the cookie is what tells them from STUN. The
// size test comes first because the other tests index into the header.
bool looks_like_stun(std::span<std::uint8_t const> datagram)
{
    return datagram.size() >= stun_header_size && (datagram[0] & 0xc0) == 0
           && read32(datagram.data() + 4) == magic_cookie;
}

// Returns nullopt for a malformed message or a wrong FINGERPRINT, but does not check
// MESSAGE-INTEGRITY. It records where that attribute stands, and a caller with the password then
// runs stun_integrity_matches on the same datagram.
std::optional<stun_message> parse_stun(std::span<std::uint8_t const> datagram)
{
    if (!looks_like_stun(datagram)) return std::nullopt;
    std::uint8_t const* const data = datagram.data();
    std::size_t const length = read16(data + 2);
    if (length % 4 != 0 || length + stun_header_size != datagram.size()) return std::nullopt;

    stun_message message;
    auto const type = read16(data);
    message.kind = stun_class(((type >> 4) & 1) | ((type >> 7) & 2));
    message.method = std::uint16_t((type & 0x000f) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0f80));
    std::memcpy(message.transaction_id.data(), data + 8, message.transaction_id.size());

    std::size_t offset = stun_header_size;
    while (offset < datagram.size())
    {
        // If a FINGERPRINT was already read, this attribute follows it, and the message is refused
        // because FINGERPRINT has to be last.
        if (message.has_fingerprint || datagram.size() - offset < 4) return std::nullopt;
        auto const attribute = read16(data + offset);
        std::size_t const size = read16(data + offset + 2);
        // Rounds up to a multiple of 4: 5 becomes 8, and 8 stays 8. The attribute header carries
        // the unpadded size.
        std::size_t const padded = (size + 3) & ~std::size_t(3);
        if (datagram.size() - offset - 4 < padded) return std::nullopt;
        std::uint8_t const* const value = data + offset + 4;

        if (attribute == attr_fingerprint)
        {
            // The CRC covers everything before this attribute, with the header's length field
            // already counting it, which is how finish() writes it.
            if (size != 4 || read32(value) != stun_crc(datagram.first(offset))) return std::nullopt;
            message.has_fingerprint = true;
        }
        else if (message.integrity_offset)
        {
            // Only FINGERPRINT may follow MESSAGE-INTEGRITY; anything else is not covered by it.
        }
        else
        {
            switch (attribute)
            {
            case attr_username: message.username = std::string_view(reinterpret_cast<char const*>(value), size); break;
            case attr_message_integrity:
                // stun_integrity_matches later compares 20 bytes at this place and relies on this
                // check.
                if (size != integrity_size) return std::nullopt;
                message.integrity_offset = offset;
                break;
            case attr_error_code:
                if (size < 4) return std::nullopt;
                // The hundreds digit is in the low three bits of one byte and the rest in the
                // next: 4 and 1 give 401.
                message.error_code = std::uint16_t((value[2] & 0x7) * 100 + value[3]);
                break;
            case attr_xor_mapped_address:
                // An unknown family or a wrong size leaves the address empty but does not reject
                // the message.
                message.xor_mapped_address = read_xor_address(value, size, message.transaction_id);
                break;
            case attr_priority:
                if (size != 4) return std::nullopt;
                message.priority = read32(value);
                break;
            case attr_use_candidate: message.use_candidate = true; break;
            case attr_ice_controlled:
                if (size != 8) return std::nullopt;
                message.ice_controlled = read64(value);
                break;
            case attr_ice_controlling:
                if (size != 8) return std::nullopt;
                message.ice_controlling = read64(value);
                break;
            default: break;
            }
        }
        offset += 4 + padded;
    }
    return message;
}

// Needs the very datagram that message was parsed from, as the stored offset points into it.
// Without an integrity attribute the answer is false.
bool stun_integrity_matches(std::span<std::uint8_t const> datagram, stun_message const& message,
                            std::string_view password)
{
    if (!message.integrity_offset) return false;
    auto const expected = integrity_of(datagram, *message.integrity_offset, password);
    return std::equal(expected.begin(), expected.end(),
                      datagram.begin() + std::ptrdiff_t(*message.integrity_offset) + 4);
}

// The length field stays zero until an attribute is added. The transaction id must be in place
// from the start, because xor_mapped_address reads it back from these bytes.
stun_writer::stun_writer(stun_class kind, std::uint16_t method, stun_transaction_id const& transaction_id)
    : m_bytes(stun_header_size)
{
    m_bytes.reserve(128);
    put16(m_bytes.data(), message_type(kind, method));
    put32(m_bytes.data() + 4, magic_cookie);
    std::memcpy(m_bytes.data() + 8, transaction_id.data(), transaction_id.size());
}

void stun_writer::set_length(std::size_t length)
{
    put16(m_bytes.data() + 2, std::uint16_t(length - stun_header_size));
}

// Appends the type, the unpadded size, the value and zero padding: a 5-byte value takes 4 + 8 = 12
// bytes. The value must not point into m_bytes, since the resize may move that buffer.
void stun_writer::attribute(std::uint16_t type, std::span<std::uint8_t const> value)
{
    std::size_t const offset = m_bytes.size();
    m_bytes.resize(offset + 4 + ((value.size() + 3) & ~std::size_t(3)), 0);
    put16(m_bytes.data() + offset, type);
    put16(m_bytes.data() + offset + 2, std::uint16_t(value.size()));
    std::copy(value.begin(), value.end(), m_bytes.begin() + std::ptrdiff_t(offset) + 4);
    set_length(m_bytes.size());
}

stun_writer& stun_writer::username(std::string_view name)
{
    attribute(attr_username, {reinterpret_cast<std::uint8_t const*>(name.data()), name.size()});
    return *this;
}

stun_writer& stun_writer::priority(std::uint32_t value)
{
    std::uint8_t bytes[4];
    put32(bytes, value);
    attribute(attr_priority, bytes);
    return *this;
}

stun_writer& stun_writer::ice_controlling(std::uint64_t tie_breaker)
{
    std::uint8_t bytes[8];
    put64(bytes, tie_breaker);
    attribute(attr_ice_controlling, bytes);
    return *this;
}

stun_writer& stun_writer::ice_controlled(std::uint64_t tie_breaker)
{
    std::uint8_t bytes[8];
    put64(bytes, tie_breaker);
    attribute(attr_ice_controlled, bytes);
    return *this;
}

// Carries no value; its presence is the signal, and parse_stun does not look at its size.
stun_writer& stun_writer::use_candidate()
{
    attribute(attr_use_candidate, {});
    return *this;
}

stun_writer& stun_writer::xor_mapped_address(boost::asio::ip::udp::endpoint const& address)
{
    std::uint8_t bytes[20] = {};
    put16(bytes + 2, std::uint16_t(address.port() ^ (magic_cookie >> 16)));
    if (address.address().is_v4())
    {
        bytes[1] = 0x01;
        put32(bytes + 4, address.address().to_v4().to_uint() ^ magic_cookie);
        attribute(attr_xor_mapped_address, std::span(bytes, 8));
    }
    else
    {
        bytes[1] = 0x02;
        auto const ip = address.address().to_v6().to_bytes();
        std::uint8_t key[16];
        put32(key, magic_cookie);
        std::memcpy(key + 4, m_bytes.data() + 8, 12);
        for (std::size_t i = 0; i < 16; ++i) bytes[4 + i] = std::uint8_t(ip[i] ^ key[i]);
        attribute(attr_xor_mapped_address, bytes);
    }
    return *this;
}

stun_writer& stun_writer::error_code(std::uint16_t code, std::string_view reason)
{
    std::vector<std::uint8_t> value(4 + reason.size());
    // 487 is stored as 4 and 87, which parse_stun puts together again; bytes 0 and 1 stay zero.
    value[2] = std::uint8_t(code / 100);
    value[3] = std::uint8_t(code % 100);
    std::copy(reason.begin(), reason.end(), value.begin() + 4);
    attribute(attr_error_code, value);
    return *this;
}

// Integrity goes first, so that the FINGERPRINT covers it too. Call this once, after the
// attributes are added: the buffer is moved out and the writer is left without its header. Without
// a password just the FINGERPRINT is added.
std::vector<std::uint8_t> stun_writer::finish(std::optional<std::string_view> password)
{
    if (password)
    {
        std::size_t const offset = m_bytes.size();
        auto const mac = integrity_of(m_bytes, offset, *password);
        attribute(attr_message_integrity, mac);
    }
    std::size_t const offset = m_bytes.size();
    // The CRC must see the final length, so the 8 bytes of the FINGERPRINT, 4 of header and 4 of
    // value, are counted before it is appended.
    set_length(offset + 8);
    std::uint8_t crc[4];
    put32(crc, stun_crc(m_bytes));
    attribute(attr_fingerprint, crc);
    return std::move(m_bytes);
}

} // namespace quillon::rtc
