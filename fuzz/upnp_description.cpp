// Reads arbitrary text as a UPnP device description and resolves the control URL it gives against
// an IPv4 and an IPv6 description URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quillon/aux/upnp_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon::aux;
    device_description const d = parse_device_description({reinterpret_cast<char const*>(data), size});
    if (d.control_url.empty()) return 0;
    // A control URL is only taken inside a WAN connection service.
    if (d.service_type.empty()) std::abort();
    for (std::string_view const description_url :
         {"http://10.0.0.1:5000/rootDesc.xml", "http://[fd00::1]:5000/rootDesc.xml"})
    {
        std::string const url = resolve_control_url(d, description_url);
        if (url.empty() || has_url_control_byte(url)) continue;
        quillon::error_code ec;
        split_device_url(url, ec);
        // A path joined to the description's own origin always splits.
        if (ec && d.url_base.empty() && d.control_url.starts_with('/')) std::abort();
    }
    return 0;
}
