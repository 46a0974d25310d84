// Reads arbitrary text as a data-channel offer and candidate line, writing back what reads.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "quillon/aux/session_description.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    std::string_view const text(reinterpret_cast<char const*>(data), size);
    try
    {
        quillon::rtc::write_sdp(quillon::rtc::parse_sdp(text, "offer"));
    }
    catch (std::invalid_argument const&)
    {}
    if (auto const candidate = quillon::rtc::parse_candidate(text)) quillon::rtc::write_candidate(*candidate);
    return 0;
}
