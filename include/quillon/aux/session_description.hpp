// The session descriptions (SDP) of a WebRTC data-channel connection: one application section
// over UDP/DTLS/SCTP with its ICE credentials, DTLS fingerprint and role, and candidates inline.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace quillon::rtc {

struct ice_candidate
{
    std::string foundation;
    std::uint32_t component = 1;
    std::uint32_t priority = 0;
    boost::asio::ip::udp::endpoint address;
    std::string type; // host, srflx, prflx or relay
    std::optional<boost::asio::ip::udp::endpoint> related;
};

// Reads "candidate:..." (an "a=" in front is allowed); nothing for a candidate that is not UDP or
// whose address is a name (browsers hide theirs behind mDNS names unless told otherwise).
std::optional<ice_candidate> parse_candidate(std::string_view text);
std::string write_candidate(ice_candidate const& candidate);

enum class dtls_setup : std::uint8_t
{
    actpass,
    active,
    passive
};

using sha256_fingerprint = std::array<std::uint8_t, 32>;

inline constexpr std::uint16_t default_sctp_port = 5000;
inline constexpr std::size_t local_max_message_size = 262144;
// What a description without max-message-size promises.
inline constexpr std::size_t default_max_message_size = 65536;

struct session_description
{
    std::string type; // "offer" or "answer"
    std::string ice_ufrag;
    std::string ice_pwd;
    sha256_fingerprint fingerprint{};
    dtls_setup setup = dtls_setup::actpass;
    std::string mid = "0";
    std::uint16_t sctp_port = default_sctp_port;
    std::size_t max_message_size = default_max_message_size;
    std::vector<ice_candidate> candidates;
};

// Reads an offer or answer; throws std::invalid_argument for a type other than "offer" or
// "answer", or SDP without a data-channel section, ICE credentials or a SHA-256 fingerprint.
session_description parse_sdp(std::string_view sdp, std::string type);

// Writes the description as a browser expects it, lines ending in CRLF.
std::string write_sdp(session_description const& description);

std::string fingerprint_text(sha256_fingerprint const& fingerprint);

} // namespace quillon::rtc
