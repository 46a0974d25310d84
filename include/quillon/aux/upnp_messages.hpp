// What the UPnP client reads and writes: SSDP search answers, device descriptions, SOAP requests
// and their answers. Pure functions, so that each is tested and fuzzed without a socket.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "quillon/address.hpp"
#include "quillon/error_code.hpp"
#include "quillon/portmap.hpp"

namespace quillon::aux {

// The search datagram, sent to 239.255.255.250:1900 from both SSDP sockets.
std::string_view ssdp_search_request() noexcept;

// What one SSDP datagram turned out to be; only `location` names a device.
struct ssdp_answer
{
    enum class kind
    {
        malformed,
        other_method, // a request that is not NOTIFY: `method` holds it, lower-cased
        other_status, // an answer that is not 200: `status` holds it
        incomplete,
        no_location,
        location
    };
    kind what = kind::malformed;
    std::string method;
    int status = 0;
    std::string location;
};

ssdp_answer parse_ssdp_answer(std::span<char const> datagram);

// The parts of a device's URL the client talks to; port -1 in the URL becomes 80 for "http" and
// 443 for anything else.
struct device_url
{
    std::string protocol;
    std::string host;
    int port = 0;
    std::string path;
};

device_url split_device_url(std::string_view url, error_code& ec);

// True for an address literal no gateway can have: unspecified, loopback, link-local or
// multicast. Host names are never invalid here.
bool is_invalid_device_address(std::string_view host);

// Why a Location URL is refused before anything is fetched from it.
enum class location_refusal
{
    none,
    invalid_url,
    unsupported_protocol,
    port_zero,
    invalid_address
};

location_refusal check_device_location(std::string_view url, device_url& parts, error_code& ec);

// True when the text holds a byte no URL may carry (a control byte, DEL or a space): such a URL
// would let a description write its own lines into our requests.
bool has_url_control_byte(std::string_view text) noexcept;

// What a device description says about its WAN connection service.
struct device_description
{
    std::string control_url;
    std::string service_type;
    std::string model;
    std::string url_base;
};

// The first WANIPConnection:1, :2 or WANPPPConnection:1 service in document order.
device_description parse_device_description(std::string_view xml);

// The absolute control URL: joined to the URL base, or to the description URL's origin when it
// is a bare path. Empty when the description URL itself does not split.
std::string resolve_control_url(device_description const& d, std::string_view description_url);

// The errorCode of a SOAP answer; -1 when it has none.
int parse_soap_error_code(std::string_view xml);

struct external_ip_answer
{
    int error_code = -1;
    std::string ip_address;
};

external_ip_answer parse_external_ip_answer(std::string_view xml);

// A SOAP answer's media type, parameters cut off: text/xml, text/soap+xml, application/xml or
// application/soap+xml in any case.
bool is_soap_content_type(std::string_view content_type);

// A whole control request: POST header and body.
std::string soap_request(std::string_view host, int port, std::string_view path, std::string_view service_type,
                         std::string_view action, std::string_view arguments);

std::string add_port_mapping_arguments(int external_port, portmap_protocol protocol, int internal_port,
                                       std::string_view internal_client, std::string_view description, int lease);

std::string delete_port_mapping_arguments(int external_port, portmap_protocol protocol);

} // namespace quillon::aux
