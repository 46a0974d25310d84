// SSDP answers, device descriptions and SOAP messages of the UPnP client.
#include "quillon/aux/upnp_messages.hpp"

#include <array>
#include <vector>

#include "quillon/aux/host_port.hpp"
#include "quillon/aux/http_parser.hpp"
#include "quillon/aux/string_util.hpp"
#include "quillon/aux/xml_parse.hpp"
#include "quillon/parse_url.hpp"

namespace quillon::aux {

namespace {

constexpr std::string_view search_request = "M-SEARCH * HTTP/1.1\r\n"
                                            "HOST: 239.255.255.250:1900\r\n"
                                            "ST:upnp:rootdevice\r\n"
                                            "MAN:\"ssdp:discover\"\r\n"
                                            "MX:3\r\n"
                                            "\r\n"
                                            "\r\n";
// An edit that changes the length of the request stops the build until this number is changed with
// it.
static_assert(search_request.size() == 100);

// A device is usable when its description lists one of these. They are compared without regard to
// case.
constexpr std::array<std::string_view, 3> wan_connection_services = {
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
};

constexpr std::array<std::string_view, 4> soap_media_types = {
    "text/xml",
    "text/soap+xml",
    "application/xml",
    "application/soap+xml",
};

// The walk over a description: the open elements and what was found so far.
struct description_walk
{
    // Set from an accepted serviceType until the end of its service element, so that the control
    // URL is taken from that same service.
    bool in_service = false;
    // The names are views of the parsed text, which must stay in place during the walk.
    std::vector<std::string_view> tag_stack;
    device_description found;

    bool top_is(std::string_view name) const
    {
        return !tag_stack.empty() && string_equal_no_case(tag_stack.back(), name);
    }
    bool below_top_is(std::string_view name) const
    {
        return tag_stack.size() >= 2 && string_equal_no_case(tag_stack[tag_stack.size() - 2], name);
    }

    // Keeps the stack of open elements in step with the tokens. An end tag closes the innermost
    // element without comparing names, and one with nothing open is ignored.
    void on_token(xml_token token, std::string_view text)
    {
        switch (token)
        {
        case xml_token::start_tag: tag_stack.push_back(text); break;
        case xml_token::end_tag:
            if (tag_stack.empty()) break;
            // Has to come before the pop, while the element being closed is still on top.
            if (in_service && top_is("service")) in_service = false;
            tag_stack.pop_back();
            break;
        case xml_token::string: on_text(text); break;
        default: break;
        }
    }

    // Picks out values by element name and parent. The first accepted service wins, and its
    // control URL must follow its serviceType. If a service of another type comes first, its type
    // is not in the list, in_service stays false and its control URL is passed over.
    void on_text(std::string_view text)
    {
        if (tag_stack.empty()) return;
        if (!in_service && top_is("servicetype") && below_top_is("service") && found.service_type.empty())
        {
            for (std::string_view service : wan_connection_services)
            {
                if (!string_equal_no_case(text, service)) continue;
                // Keeps the device's own spelling, which soap_request later sends back as the
                // service name.
                found.service_type = text;
                in_service = true;
                break;
            }
            return;
        }
        if (found.control_url.empty() && in_service && top_is("controlurl") && below_top_is("service") && !text.empty())
        {
            found.control_url = text;
            return;
        }
        if (found.model.empty() && top_is("modelname") && below_top_is("device"))
        {
            found.model = text;
            return;
        }
        // Taken wherever it stands, and a later one replaces an earlier one.
        if (top_is("urlbase")) found.url_base = text;
    }
};

// The first character data after a start tag of exactly one of the given names.
template <typename OnText>
void walk_soap_answer(std::string_view xml, std::span<std::string_view const> names, OnText on_text)
{
    // Index of the name whose start tag was seen last, or -1 before the first. on_text receives it
    // to tell the names apart.
    int open = -1;
    bool done = false;
    xml_parse(xml, [&](xml_token token, std::string_view text, std::string_view) {
        if (done) return;
        if (token == xml_token::start_tag)
        {
            for (std::size_t i = 0; i < names.size(); ++i)
                if (text == names[i]) open = int(i);
        }
        else if (token == xml_token::string && open >= 0)
        {
            // The parser runs on to the end of the text, so this flag makes the remaining tokens
            // count for nothing once on_text is satisfied.
            done = on_text(open, text);
        }
    });
}

// The decimal value of an errorCode's text, when it parses.
void read_error_code(std::string_view text, int& error_code)
{
    // Text that is no number leaves the caller's value as it was, which is -1 in both parsers
    // below.
    if (auto const value = parse_int(text)) error_code = *value;
}

char const* protocol_text(portmap_protocol protocol) { return protocol == portmap_protocol::udp ? "UDP" : "TCP"; }

} // namespace

std::string_view ssdp_search_request() noexcept { return search_request; }

ssdp_answer parse_ssdp_answer(std::span<char const> datagram)
{
    ssdp_answer answer;
    http_parser p;
    bool error = false;
    p.incoming(datagram, error);
    if (error) return answer;
    // An empty method means the datagram is an answer with a status line, which must be 200. With
    // a method it is a request, and just "notify" is taken. An answer with status 404 thus becomes
    // other_status.
    if (p.method().empty() ? p.status_code() != 200 : p.method() != "notify")
    {
        answer.what = p.method().empty() ? ssdp_answer::kind::other_status : ssdp_answer::kind::other_method;
        answer.method = p.method();
        answer.status = p.status_code();
        return answer;
    }
    if (!p.header_finished())
    {
        answer.what = ssdp_answer::kind::incomplete;
        return answer;
    }
    answer.location = p.header("location");
    answer.what = answer.location.empty() ? ssdp_answer::kind::no_location : ssdp_answer::kind::location;
    return answer;
}

// Splits a URL and fills in the port. When ec is set the parts mean nothing, so callers test it
// first.
device_url split_device_url(std::string_view url, error_code& ec)
{
    url_components u = parse_url_components(url, ec);
    device_url d;
    // Without a port in the URL, http gets 80 and anything else 443. The protocol is compared
    // here, before the next line moves it away.
    d.port = u.port != -1 ? u.port : u.protocol == "http" ? 80 : 443;
    d.protocol = std::move(u.protocol);
    d.host = std::move(u.hostname);
    d.path = std::move(u.path);
    return d;
}

// Judges address literals. A host name does not parse as an address and gives false.
bool is_invalid_device_address(std::string_view host)
{
    error_code ec;
    address const a = boost::asio::ip::make_address(host, ec);
    if (ec) return false;
    return a.is_unspecified() || a.is_loopback() || is_link_local(a) || a.is_multicast();
}

location_refusal check_device_location(std::string_view url, device_url& parts, error_code& ec)
{
    parts = split_device_url(url, ec);
    if (ec) return location_refusal::invalid_url;
    if (parts.protocol != "http") return location_refusal::unsupported_protocol;
    // A missing port has already become 80, so 0 can come just from a URL that states it.
    if (parts.port == 0) return location_refusal::port_zero;
    if (is_invalid_device_address(parts.host)) return location_refusal::invalid_address;
    return location_refusal::none;
}

bool has_url_control_byte(std::string_view text) noexcept
{
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
    // control bytes. The space counts as one here.
    for (char const c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return true;
    return false;
}

device_description parse_device_description(std::string_view xml)
{
    description_walk walk;
    xml_parse(xml, [&](xml_token token, std::string_view text, std::string_view) { walk.on_token(token, text); });
    // A member is not moved from automatically on return, so without std::move the strings would
    // be copied.
    return std::move(walk.found);
}

std::string resolve_control_url(device_description const& d, std::string_view description_url)
{
    std::string const& base = d.url_base;
    std::string_view const control = d.control_url;
    std::string url;
    if (!base.empty() && control.substr(0, 7) != "http://")
    {
        std::string_view joined_base = base;
        // A base ending in a slash and a control path of "/ctl" would otherwise be joined with two
        // slashes.
        if (joined_base.ends_with('/') && control.starts_with('/')) joined_base.remove_suffix(1);
        url.append(joined_base).append(control);
    }
    else
    {
        url = control;
    }
    if (!url.starts_with('/')) return url;

    error_code ec;
    device_url const origin = split_device_url(description_url, ec);
    if (ec) return {};
    return origin.protocol + "://" + print_host_port(origin.host, static_cast<std::uint16_t>(origin.port))
           + std::string(control);
}

// Returns -1 when the answer has no errorCode or its text is no number, which callers take to mean
// that no UPnP error was named.
int parse_soap_error_code(std::string_view xml)
{
    int error_code = -1;
    std::string_view const names[] = {"errorCode"};
    walk_soap_answer(xml, names, [&](int, std::string_view text) {
        read_error_code(text, error_code);
        return true;
    });
    return error_code;
}

external_ip_answer parse_external_ip_answer(std::string_view xml)
{
    external_ip_answer answer;
    std::string_view const names[] = {"errorCode", "NewExternalIPAddress"};
    // Whichever of the two elements has text first ends the walk, so the result holds an error
    // code or an address but not both.
    walk_soap_answer(xml, names, [&](int which, std::string_view text) {
        if (which == 0)
            read_error_code(text, answer.error_code);
        else
            answer.ip_address = text;
        return true;
    });
    return answer;
}

bool is_soap_content_type(std::string_view content_type)
{
    // Parameters after the semicolon do not count: "text/xml; charset=utf-8" is compared as
    // "text/xml".
    std::string_view const media = trim(split_string(content_type, ';').first);
    for (std::string_view type : soap_media_types)
        if (string_equal_no_case(media, type)) return true;
    return false;
}

// Builds the complete POST request for one action. The arguments are inserted as they stand, so
// they must already be XML elements, such as the two functions below produce.
std::string soap_request(std::string_view host, int port, std::string_view path, std::string_view service_type,
                         std::string_view action, std::string_view arguments)
{
    // Bodies and requests are cut where a fixed buffer of the usual size would cut them.
    constexpr std::size_t body_limit = 1023;
    constexpr std::size_t request_limit = 2047;

    std::string body = "<?xml version=\"1.0\"?>\n"
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
    body.append(action).append(" xmlns:u=\"").append(service_type).append("\">");
    body.append(arguments).append("</u:").append(action).append("></s:Body></s:Envelope>");
    // The cut comes before the header is written, so that Content-Length gives the size of the
    // shortened body.
    if (body.size() > body_limit) body.resize(body_limit);

    std::string request = "POST ";
    request.append(path).append(" HTTP/1.1\r\nHost: ");
    request.append(print_host_port(std::string(host), static_cast<std::uint16_t>(port)));
    request.append("\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nContent-Length: ");
    request.append(std::to_string(body.size()));
    request.append("\r\nSoapaction: \"").append(service_type).append("#").append(action).append("\"\r\n\r\n");
    request.append(body);
    if (request.size() > request_limit) request.resize(request_limit);
    return request;
}

// The elements stand in the order in which the service defines the action's arguments, which has
// to be kept. An empty remote host admits every remote host, and a lease of 0 means a permanent
// mapping.
std::string add_port_mapping_arguments(int external_port, portmap_protocol protocol, int internal_port,
                                       std::string_view internal_client, std::string_view description, int lease)
{
    std::string a = "<NewRemoteHost></NewRemoteHost><NewExternalPort>";
    a.append(std::to_string(external_port)).append("</NewExternalPort><NewProtocol>");
    a.append(protocol_text(protocol)).append("</NewProtocol><NewInternalPort>");
    a.append(std::to_string(internal_port)).append("</NewInternalPort><NewInternalClient>");
    a.append(internal_client).append("</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>");
    a.append(description).append("</NewPortMappingDescription><NewLeaseDuration>");
    a.append(std::to_string(lease)).append("</NewLeaseDuration>");
    return a;
}

// The router finds the mapping by remote host, external port and protocol, so these must match
// what the add request sent, including the empty remote host.
std::string delete_port_mapping_arguments(int external_port, portmap_protocol protocol)
{
    std::string a = "<NewRemoteHost></NewRemoteHost><NewExternalPort>";
    a.append(std::to_string(external_port)).append("</NewExternalPort><NewProtocol>");
    a.append(protocol_text(protocol)).append("</NewProtocol>");
    return a;
}

} // namespace quillon::aux
