// The BT-SEARCH datagram of local service discovery: written for one torrent, read from others.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillon/sha1_hash.hpp"

namespace quillon::aux {

inline constexpr int lsd_port = 6771;
// Room for the longest message (139 bytes) and more.
inline constexpr std::size_t bt_search_buffer_size = 200;

// Writes the announcement of info_hash at port into buffer; the message's length. An IPv6 message
// names the IPv6 group as its host.
std::size_t write_bt_search(std::array<char, bt_search_buffer_size>& buffer, bool ipv6, int port,
                            sha1_hash const& info_hash, std::uint32_t cookie);

// The Port header as atoi reads it: leading white space, a sign, digits up to the first other
// character; 0 when no digit comes. Values beyond the int range saturate.
int parse_lsd_port(std::string_view text) noexcept;

enum class bt_search_verdict : std::uint8_t
{
    accepted,
    incomplete,
    invalid_method,
    missing_port,
    invalid_port,
    own_cookie
};

struct bt_search_info_hash
{
    std::string text;
    // Unset when the text is not 40 hex digits.
    std::optional<sha1_hash> hash;
};

struct bt_search_message
{
    bt_search_verdict verdict = bt_search_verdict::incomplete;
    // The method, or the Port header's text, for the log line of a refusal.
    std::string detail;
    int port = 0;
    std::uint32_t cookie = 0;
    // Every Infohash header, in the order the message gives them.
    std::vector<bt_search_info_hash> info_hashes;
};

// Reads a received datagram; a message carrying own_cookie is refused as our own.
bt_search_message parse_bt_search(std::span<char const> datagram, std::uint32_t own_cookie);

} // namespace quillon::aux
