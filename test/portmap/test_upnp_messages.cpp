// SSDP answers, device descriptions and SOAP messages, without a socket.
#include "quillon/aux/upnp_messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillon::aux {
namespace {

// Checks the UPnP message functions as text in, values or text out, with no state shared between
// the tests. The order is that of a port mapping: the search datagram, the answers to it, the
// check of the announced location, the way from a device description to a control URL, then the
// SOAP answers and requests. Three tests are tables whose loop puts the row in a SCOPED_TRACE, so
// that a failure names its row. The builders description and service assemble the XML for the
// control URL test.
TEST(upnp_messages, search_request_is_the_100_byte_datagram)
{
    EXPECT_EQ(ssdp_search_request(), std::string_view("M-SEARCH * HTTP/1.1\r\n"
                                                      "HOST: 239.255.255.250:1900\r\n"
                                                      "ST:upnp:rootdevice\r\n"
                                                      "MAN:\"ssdp:discover\"\r\n"
                                                      "MX:3\r\n\r\n\r\n"));
    // The five lines take 21 + 28 + 20 + 21 + 10 bytes. The last ten are MX:3 and three line ends,
    // one more than the end of the headers needs, so trimming it would change the datagram.
    EXPECT_EQ(ssdp_search_request().size(), 100u);
}

TEST(upnp_messages, ssdp_datagrams)
{
    using kind = ssdp_answer::kind;
    // The detail stays empty for no_location, incomplete and malformed, which carry no further
    // value to compare.
    struct row
    {
        std::string datagram;
        kind what;
        std::string detail; // location, method or status
    };
    // A 200 answer and a NOTIFY are read alike: the location decides between location and
    // no_location, and the header's name matches in either case. The client's own search request
    // comes back as other_method, with the method in lower case. The incomplete row does have a
    // location, but the blank line that ends the headers is missing.
    row const rows[] = {
        {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1:5000/rootDesc.xml\r\nST: upnp:rootdevice\r\n\r\n",
         kind::location, "http://10.0.0.1:5000/rootDesc.xml"},
        {"NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\nLocation: http://10.0.0.1/d.xml\r\n\r\n", kind::location,
         "http://10.0.0.1/d.xml"},
        {"NOTIFY * HTTP/1.1\r\nHost: 239.255.255.250:1900\r\n\r\n", kind::no_location, ""},
        {"HTTP/1.1 200 OK\r\nST: upnp:rootdevice\r\n\r\n", kind::no_location, ""},
        {std::string(ssdp_search_request()), kind::other_method, "m-search"},
        {"HTTP/1.1 404 Not Found\r\n\r\n", kind::other_status, "404"},
        {"HTTP/1.1 200 OK\r\nLocation: http://10.0.0.1/d.xml\r\n", kind::incomplete, ""},
        {"HTTP/1.1 abc\r\n\r\n", kind::malformed, ""},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.datagram);
        ssdp_answer const a = parse_ssdp_answer(r.datagram);
        EXPECT_EQ(a.what, r.what);
        // The field is chosen by the expected kind, not the parsed one, so a wrong kind fails in
        // the check above and a wrong value in the one below.
        std::string const detail = r.what == kind::location       ? a.location
                                   : r.what == kind::other_method ? a.method
                                   : r.what == kind::other_status ? std::to_string(a.status)
                                                                  : std::string();
        EXPECT_EQ(detail, r.detail);
    }
}

TEST(upnp_messages, device_locations)
{
    // For a refused URL, host and port are still the parts it was split into, except with
    // invalid_url, where they are not compared.
    struct row
    {
        char const* url;
        location_refusal refusal;
        char const* host;
        int port;
    };
    // Upper-case HTTP is refused like https and gets port 443 too, so the scheme is matched by
    // case. A host name passes without being resolved, and an IPv6 host loses its brackets. The
    // invalid addresses are loopback, unspecified, link-local and multicast ones. Port 70000 must
    // be refused before it is narrowed: in 16 bits it would wrap to 70000 - 65536 = 4464.
    row const rows[] = {
        {"http://10.0.0.1:5000/rootDesc.xml", location_refusal::none, "10.0.0.1", 5000},
        {"http://gateway.example/desc", location_refusal::none, "gateway.example", 80},
        {"https://10.0.0.1/desc", location_refusal::unsupported_protocol, "10.0.0.1", 443},
        {"HTTP://10.0.0.1/desc", location_refusal::unsupported_protocol, "10.0.0.1", 443},
        {"http://10.0.0.1:0/desc", location_refusal::port_zero, "10.0.0.1", 0},
        {"http://127.0.0.1:5000/desc", location_refusal::invalid_address, "127.0.0.1", 5000},
        {"http://0.0.0.0:5000/desc", location_refusal::invalid_address, "0.0.0.0", 5000},
        {"http://169.254.3.4:5000/desc", location_refusal::invalid_address, "169.254.3.4", 5000},
        {"http://239.255.255.250:5000/desc", location_refusal::invalid_address, "239.255.255.250", 5000},
        {"http://[::1]:5000/desc", location_refusal::invalid_address, "::1", 5000},
        {"http://[fe80::1]:5000/desc", location_refusal::invalid_address, "fe80::1", 5000},
        {"not a url", location_refusal::invalid_url, "", 0},
        {"http://10.0.0.1:70000/", location_refusal::invalid_url, "", 0}, // not port 4464
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.url);
        device_url parts;
        error_code ec;
        EXPECT_EQ(check_device_location(r.url, parts, ec), r.refusal);
        // A URL that cannot be split is reported through ec and leaves no parts to compare; the
        // other refusals fill in host and port, which are checked below.
        if (r.refusal == location_refusal::invalid_url)
        {
            EXPECT_TRUE(ec);
            continue;
        }
        EXPECT_EQ(parts.host, r.host);
        EXPECT_EQ(parts.port, r.port);
    }
}

// An empty url_base leaves the URLBase element out instead of writing an empty one, so the control
// URL is then resolved against the description's own address. The strings are pasted in unescaped
// and must already be valid XML.
std::string description(std::string const& services, std::string const& url_base = {})
{
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
           + (url_base.empty() ? std::string() : "<URLBase>" + url_base + "</URLBase>")
           + "<device><modelName>Fake IGD</modelName><serviceList>" + services + "</serviceList></device></root>";
}

// Writes the type before the control URL, the order the parser needs; the row with the opposite
// order therefore spells out its XML by hand.
std::string service(std::string const& type, std::string const& control)
{
    return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
}

// Two steps run one after the other: parse_device_description picks a service and keeps its type
// as spelled in the document, then resolve_control_url makes the control URL absolute. The result
// must also be accepted by split_device_url, so a string that merely looks right is not enough.
TEST(upnp_messages, description_to_control_url)
{
    std::string const ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
    std::string const ppp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    std::string const location = "http://10.0.0.1:5000/rootDesc.xml";
    struct row
    {
        char const* name;
        std::string xml;
        std::string description_url;
        std::string control_url; // empty: no WAN connection service
        std::string service_type;
    };
    row const rows[] = {
        {"path without base", description(service(ip1, "/ctl/IPConn")), location, "http://10.0.0.1:5000/ctl/IPConn",
         ip1},
        {"port written even when the location has none", description(service(ip1, "/ctl")),
         "http://10.0.0.1/rootDesc.xml", "http://10.0.0.1:80/ctl", ip1},
        {"IPv6 host kept in brackets", description(service(ip1, "/ctl")), "http://[fd00::1]:5000/rootDesc.xml",
         "http://[fd00::1]:5000/ctl", ip1},
        {"base and path joined with one slash", description(service(ip1, "/ctl"), "http://10.0.0.2:6000/"), location,
         "http://10.0.0.2:6000/ctl", ip1},
        {"base without slash", description(service(ip1, "ctl"), "http://10.0.0.2:6000/up/"), location,
         "http://10.0.0.2:6000/up/ctl", ip1},
        {"absolute control URL beats the base",
         description(service(ip1, "http://10.0.0.3:7000/c"), "http://10.0.0.2:6000/"), location,
         "http://10.0.0.3:7000/c", ip1},
        {"first usable service in document order",
         description(service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3") + service(ppp1, "/ppp")
                     + service(ip1, "/ip")),
         location, "http://10.0.0.1:5000/ppp", ppp1},
        {"WANIPConnection:2", description(service("urn:schemas-upnp-org:service:WANIPConnection:2", "/v2")), location,
         "http://10.0.0.1:5000/v2", "urn:schemas-upnp-org:service:WANIPConnection:2"},
        {"names and types in any case",
         "<ROOT><DEVICE><SERVICELIST><SERVICE><SERVICETYPE>URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION:1"
         "</SERVICETYPE><CONTROLURL>/up</CONTROLURL></SERVICE></SERVICELIST></DEVICE></ROOT>",
         location, "http://10.0.0.1:5000/up", "URN:SCHEMAS-UPNP-ORG:SERVICE:WANIPCONNECTION:1"},
        {"control URL before the service type is not taken",
         "<service><controlURL>/early</controlURL><serviceType>" + ip1 + "</serviceType></service>", location, "", ip1},
        {"no WAN connection service", description(service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3")),
         location, "", ""},
    };
    for (row const& r : rows)
    {
        SCOPED_TRACE(r.name);
        device_description const d = parse_device_description(r.xml);
        EXPECT_EQ(d.service_type, r.service_type);
        // With no control URL expected there is nothing to resolve. The service type may still be
        // set, as in the row whose control URL comes too early.
        if (r.control_url.empty())
        {
            EXPECT_TRUE(d.control_url.empty());
            continue;
        }
        std::string const resolved = resolve_control_url(d, r.description_url);
        EXPECT_EQ(resolved, r.control_url);
        // What the device is then connected with.
        error_code ec;
        split_device_url(resolved, ec);
        EXPECT_FALSE(ec) << ec.message();
    }
    EXPECT_EQ(parse_device_description(description(service(ip1, "/c"))).model, "Fake IGD");
}

TEST(upnp_messages, control_bytes_in_urls)
{
    EXPECT_FALSE(has_url_control_byte("/ctl/IPConn"));
    // A line break would end the request line and start a header, and a space would split that
    // line. The string with the zero byte needs its explicit length 4, because construction from a
    // plain literal would stop at the zero and test just /a.
    for (std::string const& bad : {std::string("/ctl\r\nX-Injected: 1"), std::string("/a b"), std::string("/a\0b", 4),
                                   std::string("/\x7f"), std::string("\t/a")})
        EXPECT_TRUE(has_url_control_byte(bad)) << bad;
}

TEST(upnp_messages, soap_answers)
{
    EXPECT_EQ(parse_soap_error_code("<s:Envelope><s:Body><s:Fault><detail><UPnPError><errorCode>718</errorCode>"
                                    "<errorDescription>ConflictInMappingEntry</errorDescription></UPnPError>"
                                    "</detail></s:Fault></s:Body></s:Envelope>"),
              718);
    // The value -1 means that no error code was found, here because the answer is not a fault.
    EXPECT_EQ(parse_soap_error_code("<s:Envelope><s:Body><u:AddPortMappingResponse/></s:Body></s:Envelope>"), -1);
    // The name is exact, and only the first character data counts.
    EXPECT_EQ(parse_soap_error_code("<ErrorCode>718</ErrorCode>"), -1);
    // The first errorCode holds x, which is no number, and the 501 after it is not tried as a
    // replacement.
    EXPECT_EQ(parse_soap_error_code("<errorCode>x</errorCode><errorCode>501</errorCode>"), -1);

    // One parse fills both fields: an address comes with error code -1, and a fault comes with its
    // code and an empty address.
    external_ip_answer const a =
        parse_external_ip_answer("<s:Envelope><s:Body><u:GetExternalIPAddressResponse><NewExternalIPAddress>203.0.113.9"
                                 "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>");
    EXPECT_EQ(a.ip_address, "203.0.113.9");
    EXPECT_EQ(a.error_code, -1);
    external_ip_answer const fault = parse_external_ip_answer("<errorCode>501</errorCode>");
    EXPECT_EQ(fault.error_code, 501);
    EXPECT_TRUE(fault.ip_address.empty());
}

TEST(upnp_messages, soap_content_types)
{
    // Case, surrounding blanks and anything after the semicolon do not matter. The rest must match
    // as a whole, which is why text/xmlx is refused although it begins with text/xml.
    for (char const* ok : {"text/xml", "text/xml; charset=\"utf-8\"", "TEXT/XML; CHARSET=\"UTF-8\"", "text/soap+xml",
                           "application/xml", " application/soap+xml\t;x=1"})
        EXPECT_TRUE(is_soap_content_type(ok)) << ok;
    for (char const* bad : {"text/html", "application/json", "text/xmlx", ""})
        EXPECT_FALSE(is_soap_content_type(bad)) << bad;
}

TEST(upnp_messages, requests_byte_for_byte)
{
    std::string const service_type = "urn:schemas-upnp-org:service:WANIPConnection:1";
    // External port 6881 and internal port 6882 differ so that swapped arguments would show in the
    // text.
    std::string const args =
        add_port_mapping_arguments(6881, portmap_protocol::tcp, 6882, "10.0.0.2", "quillon/2.1.2.0", 3600);
    EXPECT_EQ(args, "<NewRemoteHost></NewRemoteHost><NewExternalPort>6881</NewExternalPort><NewProtocol>TCP"
                    "</NewProtocol><NewInternalPort>6882</NewInternalPort><NewInternalClient>10.0.0.2"
                    "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>quillon/2.1.2.0"
                    "</NewPortMappingDescription><NewLeaseDuration>3600</NewLeaseDuration>");
    // A deletion identifies the mapping by remote host, external port and protocol, and leaves out
    // the internal side.
    EXPECT_EQ(delete_port_mapping_arguments(6881, portmap_protocol::udp),
              "<NewRemoteHost></NewRemoteHost><NewExternalPort>6881</NewExternalPort><NewProtocol>UDP</NewProtocol>");

    std::string const body = "<?xml version=\"1.0\"?>\n"
                             "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                             "<u:GetExternalIPAddress xmlns:u=\""
                             + service_type + "\"></u:GetExternalIPAddress></s:Body></s:Envelope>";
    // Empty arguments leave the action element empty but present. The expected length is computed
    // from the body above, so an edit to the envelope needs no second change here.
    EXPECT_EQ(soap_request("10.0.0.1", 5000, "/ctl/IPConn", service_type, "GetExternalIPAddress", ""),
              "POST /ctl/IPConn HTTP/1.1\r\nHost: 10.0.0.1:5000\r\nContent-Type: text/xml; charset=\"utf-8\"\r\n"
              "Content-Length: "
                  + std::to_string(body.size()) + "\r\nSoapaction: \"" + service_type
                  + "#GetExternalIPAddress\"\r\n\r\n" + body);
    // An IPv6 host in brackets; a long body is cut where a 1024-byte buffer cuts it.
    std::string const cut = soap_request("fd00::1", 80, "/c", service_type, "AddPortMapping", std::string(3000, 'x'));
    EXPECT_NE(cut.find("Host: [fd00::1]:80\r\n"), std::string::npos);
    EXPECT_NE(cut.find("Content-Length: 1023\r\n"), std::string::npos);
    // The body starts 4 bytes after the position where the blank line is found. It is 1023 bytes
    // long, a 1024-byte buffer less its terminating zero, and the Content-Length above counts the
    // body as cut, not as composed.
    EXPECT_EQ(cut.size(), cut.find("\r\n\r\n") + 4 + 1023);
}

} // namespace
} // namespace quillon::aux
