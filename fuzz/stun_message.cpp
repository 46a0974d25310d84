// Reads arbitrary datagrams as STUN messages and checks their integrity.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillon/aux/stun_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> const datagram(data, size);
    if (auto const message = quillon::rtc::parse_stun(datagram))
        quillon::rtc::stun_integrity_matches(datagram, *message, "password");
    return 0;
}
