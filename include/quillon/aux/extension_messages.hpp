// Decoding the bodies of extended messages a peer sends: ut_metadata's dictionary and data, and
// ut_holepunch's fixed layout. Pure functions over the received bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "quillon/aux/endpoint_fwd.hpp"

namespace quillon::aux {

struct metadata_message
{
    // Only the low byte of msg_type counts.
    int type = 0;
    std::int32_t piece = 0;
    // 0 when absent.
    std::int32_t total_size = 0;
    // The bytes after the dictionary: a data message's piece.
    std::span<char const> data;
};

// Empty when the payload is not a dictionary with integer "msg_type" and "piece"; `error` then says
// which, as the peer log writes it.
std::optional<metadata_message> parse_metadata_message(std::span<char const> payload, char const*& error);

struct holepunch_message
{
    // 0 rendezvous, 1 connect, 2 failed; larger values are kept for the caller to refuse.
    int type = 0;
    // 0 IPv4, 1 IPv6; another value leaves `endpoint` empty and parsing stops there.
    int address_type = 0;
    tcp_endpoint endpoint;
    // Present in a failed message.
    std::optional<std::uint32_t> error;
};

// Empty when the body is shorter than its address type needs.
std::optional<holepunch_message> parse_holepunch_message(std::span<char const> body);

} // namespace quillon::aux
