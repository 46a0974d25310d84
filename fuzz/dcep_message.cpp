// Reads arbitrary SCTP payloads as data-channel establishment messages; what reads writes back to
// the same bytes (an ACK to its one type byte).
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <span>

#include "quillon/aux/dcep_message.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::span<std::uint8_t const> const payload(data, size);
    auto const message = quillon::rtc::parse_dcep(payload);
    if (!message) return 0;
    auto const written = quillon::rtc::write_dcep(*message);
    if (written.size() > size || !std::equal(written.begin(), written.end(), payload.begin())) std::abort();
    return 0;
}
