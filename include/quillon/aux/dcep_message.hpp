// The data-channel establishment protocol's two messages, DATA_CHANNEL_OPEN and DATA_CHANNEL_ACK,
// and the SCTP payload protocol identifiers of data channels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quillon::rtc {

enum ppid : std::uint32_t
{
    ppid_dcep = 50,
    ppid_string = 51,
    ppid_binary = 53,
    ppid_string_empty = 56,
    ppid_binary_empty = 57,
};

inline constexpr std::uint8_t dcep_reliable = 0x00;

struct dcep_open
{
    std::uint8_t channel_type = dcep_reliable;
    std::uint16_t priority = 0;
    std::uint32_t reliability = 0;
    std::string label;
    std::string protocol;
};

struct dcep_ack
{};

using dcep_message = std::variant<dcep_open, dcep_ack>;

// Nothing for an unknown message type or an OPEN whose lengths run past its end.
std::optional<dcep_message> parse_dcep(std::span<std::uint8_t const> payload);
std::vector<std::uint8_t> write_dcep(dcep_message const& message);

} // namespace quillon::rtc
