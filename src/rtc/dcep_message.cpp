// Reading and writing data-channel establishment messages.
#include "quillon/aux/dcep_message.hpp"

namespace quillon::rtc {

namespace {

// Converts data-channel establishment messages between wire bytes and structs. An open message has
// a 12-byte header, with its numbers in big-endian order, followed by the label and the protocol
// text without separators; an acknowledgement is a single type byte. parse_dcep returns nullopt
// for input it cannot read, and write_dcep produces the same layout.
constexpr std::uint8_t type_ack = 0x02;
constexpr std::uint8_t type_open = 0x03;
constexpr std::size_t open_header_size = 12;

// Bytes 0x01 0x02 give 258.
std::uint16_t read_u16(std::uint8_t const* p) { return std::uint16_t((p[0] << 8) | p[1]); }

} // namespace

std::optional<dcep_message> parse_dcep(std::span<std::uint8_t const> payload)
{
    if (payload.empty()) return std::nullopt;
    // The type byte is enough here; bytes after it are ignored.
    if (payload[0] == type_ack) return dcep_ack{};
    if (payload[0] != type_open || payload.size() < open_header_size) return std::nullopt;
    std::uint8_t const* const p = payload.data();
    dcep_open open;
    open.channel_type = p[1];
    open.priority = read_u16(p + 2);
    open.reliability = (std::uint32_t(p[4]) << 24) | (std::uint32_t(p[5]) << 16) | (std::uint32_t(p[6]) << 8) | p[7];
    std::size_t const label_size = read_u16(p + 8);
    std::size_t const protocol_size = read_u16(p + 10);
    // The header check above keeps this subtraction from wrapping. A label of 4 and a protocol of
    // 0 need 16 bytes in total; surplus bytes are tolerated.
    if (payload.size() - open_header_size < label_size + protocol_size) return std::nullopt;
    auto const* const text = reinterpret_cast<char const*>(p + open_header_size);
    open.label.assign(text, label_size);
    open.protocol.assign(text + label_size, protocol_size);
    return open;
}

std::vector<std::uint8_t> write_dcep(dcep_message const& message)
{
    auto const* const open = std::get_if<dcep_open>(&message);
    if (open == nullptr) return {type_ack};
    std::vector<std::uint8_t> bytes(open_header_size);
    bytes[0] = type_open;
    bytes[1] = open->channel_type;
    bytes[2] = std::uint8_t(open->priority >> 8);
    bytes[3] = std::uint8_t(open->priority);
    // The shifts are 24, 16, 8 and 0, so the highest byte lands in bytes[4].
    for (int i = 0; i < 4; ++i) bytes[std::size_t(4 + i)] = std::uint8_t(open->reliability >> (24 - 8 * i));
    bytes[8] = std::uint8_t(open->label.size() >> 8);
    bytes[9] = std::uint8_t(open->label.size());
    bytes[10] = std::uint8_t(open->protocol.size() >> 8);
    bytes[11] = std::uint8_t(open->protocol.size());
    bytes.insert(bytes.end(), open->label.begin(), open->label.end());
    bytes.insert(bytes.end(), open->protocol.begin(), open->protocol.end());
    return bytes;
}

} // namespace quillon::rtc
