// STUN messages as ICE uses them: Binding requests, responses and indications, their attributes,
// MESSAGE-INTEGRITY keyed with a short-term password, and FINGERPRINT.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

namespace quillon::rtc {

using stun_transaction_id = std::array<std::uint8_t, 12>;

enum class stun_class : std::uint8_t
{
    request,
    indication,
    success,
    error
};

inline constexpr std::uint16_t stun_binding = 0x001;
inline constexpr std::size_t stun_header_size = 20;

// What a received message carries. Views point into the datagram it was read from.
struct stun_message
{
    stun_class kind = stun_class::request;
    std::uint16_t method = 0;
    stun_transaction_id transaction_id{};
    std::optional<std::string_view> username;
    std::optional<std::uint32_t> priority;
    std::optional<std::uint64_t> ice_controlling;
    std::optional<std::uint64_t> ice_controlled;
    bool use_candidate = false;
    std::optional<boost::asio::ip::udp::endpoint> xor_mapped_address;
    std::optional<std::uint16_t> error_code;
    // Offset of the MESSAGE-INTEGRITY attribute, when present; it covers the bytes before it.
    std::optional<std::size_t> integrity_offset;
    bool has_fingerprint = false;
};

// True when the datagram's first bytes can only be STUN (as opposed to DTLS or other traffic
// multiplexed on the same port).
bool looks_like_stun(std::span<std::uint8_t const> datagram);

// Reads a STUN message; nothing for a malformed one or one whose FINGERPRINT does not match.
std::optional<stun_message> parse_stun(std::span<std::uint8_t const> datagram);

// Whether the message's MESSAGE-INTEGRITY is the HMAC-SHA1 of its bytes keyed with the password.
bool stun_integrity_matches(std::span<std::uint8_t const> datagram, stun_message const& message,
                            std::string_view password);

// Builds one message attribute by attribute; finish() appends MESSAGE-INTEGRITY (when a password
// is given) and FINGERPRINT.
class stun_writer
{
public:
    stun_writer(stun_class kind, std::uint16_t method, stun_transaction_id const& transaction_id);

    stun_writer& username(std::string_view name);
    stun_writer& priority(std::uint32_t value);
    stun_writer& ice_controlling(std::uint64_t tie_breaker);
    stun_writer& ice_controlled(std::uint64_t tie_breaker);
    stun_writer& use_candidate();
    stun_writer& xor_mapped_address(boost::asio::ip::udp::endpoint const& address);
    stun_writer& error_code(std::uint16_t code, std::string_view reason);

    std::vector<std::uint8_t> finish(std::optional<std::string_view> password);

private:
    void attribute(std::uint16_t type, std::span<std::uint8_t const> value);
    void set_length(std::size_t length);

    std::vector<std::uint8_t> m_bytes;
};

} // namespace quillon::rtc
