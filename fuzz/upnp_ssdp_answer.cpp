// Reads arbitrary datagrams as SSDP search answers and checks the Location they name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "quillon/aux/upnp_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon::aux;
    ssdp_answer const a = parse_ssdp_answer({reinterpret_cast<char const*>(data), size});
    if (a.what != ssdp_answer::kind::location) return 0;
    if (a.location.empty()) std::abort();
    device_url parts;
    quillon::error_code ec;
    location_refusal const refusal = check_device_location(a.location, parts, ec);
    // A Location that is taken names a plain-HTTP host on a port.
    if (refusal == location_refusal::none && (parts.protocol != "http" || parts.port <= 0 || parts.path.empty()))
        std::abort();
    return 0;
}
