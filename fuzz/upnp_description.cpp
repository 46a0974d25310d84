// Reads arbitrary text as a UPnP device description and resolves the control URL it gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quillon/aux/upnp_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon::aux;
    device_description const d = parse_device_description({reinterpret_cast<char const*>(data), size});
    if (d.control_url.empty()) return 0;
    // A control URL is only taken inside a WAN connection service.
    if (d.service_type.empty()) std::abort();
    std::string const url = resolve_control_url(d, "http://10.0.0.1:5000/rootDesc.xml");
    if (!url.empty() && !has_url_control_byte(url))
    {
        quillon::error_code ec;
        split_device_url(url, ec);
    }
    return 0;
}
