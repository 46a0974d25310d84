// The UPnP client's discovery half: SSDP search and answers, the device description and the
// control connection that the mapping requests then use.
#include "quillon/aux/upnp.hpp"

#include <cstdarg>
#include <cstdio>

#include <boost/asio/ip/multicast.hpp>

#include "quillon/aux/http_connection.hpp"
#include "quillon/aux/udp_socket.hpp"
#include "quillon/aux/upnp_messages.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

using boost::asio::ip::udp;

udp::endpoint const ssdp_group(boost::asio::ip::make_address_v4("239.255.255.250"), 1900);
// Each search is followed by a wait of twice its number in time units, 2, 4, 6 and so on, so with
// no device found the client gives up after 2 * (1 + ... + 12) = 156 units.
constexpr int max_searches = 12;
// Once a device answered, searching goes on no longer than this.
constexpr int searches_with_device = 4;
// Bounds the entries kept in m_devices, since hosts can answer with as many different URLs as they
// like.
constexpr std::size_t max_devices = 50;
constexpr auto description_timeout = std::chrono::seconds(30);

} // namespace

// Stores its arguments and does no I/O. Opening the sockets waits for start(), because the
// handlers take shared_from_this(), which fails until a shared_ptr owns the object.
upnp::upnp(boost::asio::io_context& ioc, session_settings const& settings, portmap_callback& callback,
           address_v4 listen_address, address_v4 netmask, std::string listen_device, listen_socket_handle ls,
           time_duration time_unit)
    : m_settings(settings),
      m_callback(callback),
      m_ioc(ioc),
      m_resolver(ioc),
      m_multicast_socket(ioc),
      m_unicast_socket(ioc),
      m_search_timer(ioc),
      m_refresh_timer(ioc),
      m_connect_timer(ioc),
      m_listen_address(listen_address),
      m_netmask(netmask),
      m_listen_device(std::move(listen_device)),
      m_listen_socket(std::move(ls)),
      m_time_unit(time_unit)
{}

upnp::~upnp() = default;

void upnp::log(char const* fmt, ...) const
{
    if (!m_callback.should_log_portmap()) return;
    char line[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    m_callback.log_portmap(portmap_transport::upnp, line, m_listen_socket);
}

// Both sockets are already receiving when the first search goes out, so a quick answer finds a
// pending read. If either cannot be opened, the client marks itself disabled and sends nothing.
void upnp::start()
{
    if (error_code const ec = open_multicast_socket())
    {
        log("failed to open multicast socket: \"%s\"", ec.message().c_str());
        m_disabled = true;
        return;
    }
    if (error_code const ec = open_unicast_socket())
    {
        log("failed to open unicast socket: \"%s\"", ec.message().c_str());
        m_disabled = true;
        return;
    }
    m_mappings.reserve(2);
    send_search();
}

error_code upnp::open_multicast_socket()
{
    namespace multicast = boost::asio::ip::multicast;
    auto& s = m_multicast_socket.socket;
    error_code ec;
    s.open(udp::v4(), ec);
    // Must come before the bind to affect it: other SSDP programs on this host may hold port 1900
    // too, and the option lets them share it.
    if (!ec) s.set_option(udp::socket::reuse_address(true), ec);
    // The wildcard address: on Linux a socket bound to a unicast address never sees datagrams sent
    // to the group, neither NOTIFY advertisements nor our own looped-back search.
    if (!ec) s.bind(udp::endpoint(address_v4::any(), ssdp_group.port()), ec);
    if (!ec) s.non_blocking(true, ec);
    if (!ec) s.set_option(multicast::join_group(ssdp_group.address().to_v4(), address_v4::any()), ec);
    if (!ec) s.set_option(multicast::hops(255), ec);
    if (!ec) s.set_option(multicast::enable_loopback(true), ec);
    // Sends the search out through the listen address's interface, not the one the routing table
    // would pick for the group.
    if (!ec) s.set_option(multicast::outbound_interface(m_listen_address), ec);
    if (ec) return ec;
    receive(m_multicast_socket);
    return {};
}

error_code upnp::open_unicast_socket()
{
    auto& s = m_unicast_socket.socket;
    error_code ec;
    s.open(udp::v4(), ec);
    if (!ec) s.bind(udp::endpoint(m_listen_address, 0), ec);
    if (!ec) s.non_blocking(true, ec);
    if (ec) return ec;
    receive(m_unicast_socket);
    return {};
}

// Buffer and sender belong to the socket, so one read at a time may be pending on it; on_reply
// arms the next after the datagram is handled. The captured self keeps the client alive, so s must
// be one of its own sockets.
void upnp::receive(ssdp_socket& s)
{
    s.socket.async_receive_from(
        boost::asio::buffer(s.buffer), s.sender,
        [self = shared_from_this(), &s](error_code const& ec, std::size_t bytes) { self->on_reply(s, ec, bytes); });
}

void upnp::send_search()
{
    auto const request = boost::asio::buffer(ssdp_search_request());
    error_code multicast_error;
    error_code unicast_error;
    m_multicast_socket.socket.send_to(request, ssdp_group, 0, multicast_error);
    m_unicast_socket.socket.send_to(request, ssdp_group, 0, unicast_error);
    // The sockets are non-blocking, so a full send buffer shows as would-block; that loses one
    // search, which the timer repeats, and does not count as failure. The client gives up only
    // when both sockets fail.
    auto const failed = [](error_code const& ec) { return ec && !is_would_block(ec); };
    if (failed(multicast_error) && failed(unicast_error))
    {
        log("multicast send failed: \"%s\" and \"%s\". Aborting.", multicast_error.message().c_str(),
            unicast_error.message().c_str());
        disable(multicast_error);
        return;
    }
    ++m_search_count;
    m_search_timer.expires_after(2 * m_search_count * m_time_unit);
    m_search_timer.async_wait([self = shared_from_this()](error_code const& ec) { self->on_search_timer(ec); });
    log("broadcasting search for rootdevice");
}

void upnp::on_search_timer(error_code const& ec)
{
    if (ec || m_closing) return;
    // With no device it searches up to 12 times. Once one is known it stops after the fourth
    // search, so a device found during the sixth wait ends the search at that timer.
    if (m_search_count < max_searches && (m_devices.empty() || m_search_count < searches_with_device))
    {
        send_search();
        return;
    }
    if (!m_devices.empty())
    {
        connect_pending_devices();
        return;
    }
    disable(errors::no_router);
}

void upnp::on_reply(ssdp_socket& s, error_code const& ec, std::size_t bytes)
{
    // An aborted read means the socket was closed. Other errors fall through to the next receive,
    // as UDP sockets can report a passing fault of an earlier send.
    if (ec == boost::asio::error::operation_aborted || m_closing) return;
    auto const self = shared_from_this();
    if (!ec) handle_datagram(std::span<char const>(s.buffer.data(), bytes), s.sender);
    // A handler above may have closed the client.
    if (!m_closing && s.socket.is_open()) receive(s);
}

// A responder on the listen subnet may name another address, one outside it just its own. Used for
// address literals in control URLs and, in make_connection, for each address a name resolves to.
bool upnp::is_reachable_from(rootdevice const& d, address const& a) const
{
    return in_same_subnet(d.responder, m_listen_address, m_netmask) || a == d.responder;
}

void upnp::handle_datagram(std::span<char const> datagram, udp::endpoint const& from)
{
    std::string const sender = print_endpoint(from);
    bool const local_sender = in_same_subnet(from.address(), m_listen_address, m_netmask);
    if (m_settings.get_bool(settings_pack::upnp_ignore_nonrouters) && !local_sender)
    {
        log("ignoring response from: %s. IP is not on local network. (addr: %s mask: %s)", sender.c_str(),
            m_listen_address.to_string().c_str(), m_netmask.to_string().c_str());
        return;
    }

    ssdp_answer const answer = parse_ssdp_answer(datagram);
    switch (answer.what)
    {
    case ssdp_answer::kind::malformed: log("received malformed HTTP from: %s", sender.c_str()); return;
    case ssdp_answer::kind::other_method: log("HTTP method %s from %s", answer.method.c_str(), sender.c_str()); return;
    case ssdp_answer::kind::other_status: log("HTTP status %d from %s", answer.status, sender.c_str()); return;
    case ssdp_answer::kind::incomplete: log("incomplete HTTP packet from %s", sender.c_str()); return;
    case ssdp_answer::kind::no_location: log("missing location header from %s", sender.c_str()); return;
    case ssdp_answer::kind::location: break;
    }
    std::string const& url = answer.location;

    // Devices are keyed by description URL. A router may answer the searches of both sockets and
    // repeat itself; later answers with the same URL skip the checks and add nothing.
    if (m_devices.find(url) == m_devices.end())
    {
        rootdevice d;
        d.description_url = url;
        device_url parts;
        error_code ec;
        switch (check_device_location(url, parts, ec))
        {
        case location_refusal::invalid_url:
            log("invalid URL %s from %s: %s", url.c_str(), sender.c_str(), ec.message().c_str());
            return;
        case location_refusal::unsupported_protocol:
            log("unsupported protocol %s from %s", parts.protocol.c_str(), sender.c_str());
            return;
        case location_refusal::port_zero: log("URL with port 0 from %s", sender.c_str()); return;
        case location_refusal::invalid_address:
            log("ignoring rootdevice from %s with invalid address: %s", sender.c_str(), parts.host.c_str());
            return;
        case location_refusal::none: break;
        }
        // Any host on the network may answer a search; it is believed only from the listen subnet
        // or about itself, so that it cannot aim our requests at a third host. A host name is
        // checked once it resolves.
        error_code not_literal;
        address const host = boost::asio::ip::make_address(parts.host, not_literal);
        if (!local_sender && !not_literal && host != from.address())
        {
            log("ignoring rootdevice from %s: outside the local network, it names another host: %s", sender.c_str(),
                url.c_str());
            return;
        }
        d.host = std::move(parts.host);
        d.port = parts.port;
        d.path = std::move(parts.path);
        d.responder = from.address();

        log("found rootdevice: %s (%d)", url.c_str(), int(m_devices.size()));
        // Tested before the insert, so this path keeps m_devices at 50 at most; known URLs never
        // get here and keep working when it is full.
        if (m_devices.size() >= max_devices)
        {
            log("too many rootdevices: (%d). Ignoring %s", int(m_devices.size()), url.c_str());
            return;
        }
        d.mappings.reserve(m_mappings.size());
        // A device found late still has to receive the mappings requested earlier. They are copied
        // in order, so position i in d.mappings matches position i in m_mappings.
        for (global_mapping const& m : m_mappings)
        {
            device_mapping dm;
            dm.action = mapping_action::add;
            dm.protocol = m.protocol;
            dm.external_port = m.external_port;
            dm.local_endpoint = m.local_endpoint;
            dm.device = m.device;
            d.mappings.push_back(std::move(dm));
        }
        m_devices.emplace(url, std::move(d));
    }

    connect_pending_devices();
    // Rearming cancels the previous wait, so a burst of answers leads to a single retry of the
    // pending devices, one time unit after the last of them.
    m_connect_timer.expires_after(m_time_unit);
    m_connect_timer.async_wait([self = shared_from_this()](error_code const& ec) { self->on_map_timer(ec); });
}

void upnp::on_map_timer(error_code const& ec)
{
    if (!ec && !m_closing) connect_pending_devices();
}

// A device is pending while it has no control URL, no connection and no failure marked; one with
// disabled set is skipped.
void upnp::connect_pending_devices()
{
    for (auto& [url, d] : m_devices)
        if (d.control_url.empty() && !d.connection && !d.disabled) connect(d);
}

std::shared_ptr<http_connection> upnp::make_connection(rootdevice& d, completion_handler on_complete,
                                                       std::function<void(http_connection&)> on_connect)
{
    constexpr int max_answer = 2 * 1024 * 1024;
    // Every address a host name of the device resolves to must pass the check an address literal
    // passes; when none does, the request ends here.
    auto filter = [self = shared_from_this(), &d](http_connection& c, std::vector<tcp_endpoint>& endpoints) {
        std::erase_if(endpoints, [&](tcp_endpoint const& ep) { return !self->is_reachable_from(d, ep.address()); });
        if (!endpoints.empty()) return;
        self->log("ignoring %s: it resolves to no address of the device, which is outside the local network",
                  c.url().empty() ? d.control_url.c_str() : c.url().c_str());
        d.disabled = true;
        // Posted rather than called here, because the connection is still running its filter and
        // would be closed under it. The captured conn keeps it alive until the release.
        boost::asio::post(self->m_ioc, [self, &d, conn = c.shared_from_this()] { self->release_connection(d, *conn); });
    };
    return std::make_shared<http_connection>(m_ioc, m_resolver, std::move(on_complete), max_answer,
                                             std::move(on_connect), std::move(filter));
}

// The handler and the filter hold d by reference, so the entry in m_devices must stay in place
// until the connection has finished. Marking it disabled on an exception keeps
// connect_pending_devices from trying it again at every later answer.
void upnp::connect(rootdevice& d)
{
    log("connecting to: %s", d.description_url.c_str());
    if (d.connection) d.connection->close();
    try
    {
        d.connection = make_connection(
            d,
            [self = shared_from_this(), &d](error_code const& ec, http_parser const& answer, std::span<char const> body,
                                            http_connection& c) {
                self->on_device_description(ec, answer, body, d, c);
            },
            http_connection::connect_handler{});
        d.connection->get(d.description_url, description_timeout, nullptr, max_redirects);
    }
    catch (std::exception const& e)
    {
        log("connection failed to: %s %s", d.description_url.c_str(), e.what());
        d.disabled = true;
    }
}

// Acts only if c is still the device's current connection; a late handler of a replaced one must
// not close its successor. The reset also breaks the cycle in which the client owns the connection
// and its handlers hold the client.
void upnp::release_connection(rootdevice& d, http_connection& c)
{
    if (d.connection.get() != &c) return;
    d.connection->close();
    d.connection.reset();
}

// Turns a fetched description into a control endpoint, then opens the connection that asks for the
// external IP address. Each failed check marks the device disabled.
void upnp::on_device_description(error_code const& ec, http_parser const& answer, std::span<char const> body,
                                 rootdevice& d, http_connection& c)
{
    auto const self = shared_from_this();
    // Done before the checks, so no early return leaves a finished connection in d. answer and
    // body are read afterwards, so the caller must keep c alive for the whole call.
    release_connection(d, c);
    if (m_closing) return;

    char const* const url = d.description_url.c_str();
    // A server that sends no content length ends the body by closing, so eof can be a complete
    // answer; the check below catches one cut off within the header.
    if (ec && ec != boost::asio::error::eof)
    {
        log("error while fetching control url from: %s: %s", url, ec.message().c_str());
        d.disabled = true;
        return;
    }
    if (!answer.header_finished())
    {
        log("error while fetching control url from: %s: incomplete HTTP message", url);
        d.disabled = true;
        return;
    }
    if (answer.status_code() != 200)
    {
        log("error while fetching control url from: %s: %s", url, answer.message().c_str());
        d.disabled = true;
        return;
    }

    device_description const found = parse_device_description(std::string_view(body.data(), body.size()));
    if (found.control_url.empty())
    {
        log("could not find a port mapping interface in response from: %s", url);
        d.disabled = true;
        return;
    }
    d.service_type = found.service_type;
    if (!found.model.empty()) m_router_model = found.model;

    d.control_url = resolve_control_url(found, d.description_url);
    log("found control URL: %s namespace %s urlbase: %s in response from %s", d.control_url.c_str(),
        d.service_type.c_str(), found.url_base.c_str(), url);

    error_code url_error;
    device_url parts = split_device_url(d.control_url, url_error);
    if (url_error)
    {
        log("failed to parse URL '%s': %s", d.control_url.c_str(), url_error.message().c_str());
        d.disabled = true;
        return;
    }
    // From here host, port and path name the control endpoint, no longer the description's, which
    // may be on another port.
    d.host = std::move(parts.host);
    d.port = parts.port;
    d.path = std::move(parts.path);
    if (is_invalid_device_address(d.host))
    {
        log("ignoring control URL '%s' with invalid address: %s", d.control_url.c_str(), d.host.c_str());
        d.disabled = true;
        return;
    }
    // Host and path go into our request lines as they are.
    if (has_url_control_byte(d.host) || has_url_control_byte(d.path))
    {
        log("ignoring control URL '%s' with a control character", d.control_url.c_str());
        d.disabled = true;
        return;
    }
    error_code not_literal;
    address const host = boost::asio::ip::make_address(d.host, not_literal);
    // A host name passes here unchecked; the filter from make_connection tests its addresses once
    // it resolves.
    if (!not_literal && !is_reachable_from(d, host))
    {
        log("ignoring control URL '%s': outside the local network, the device names another host: %s",
            d.control_url.c_str(), d.host.c_str());
        d.disabled = true;
        return;
    }

    if (d.connection) d.connection->close();
    d.connection = make_connection(
        d,
        [self, &d](error_code const& e, http_parser const& a, std::span<char const> b, http_connection& conn) {
            self->on_external_ip_response(e, a, b, d, conn);
        },
        [self, &d](http_connection&) { self->send_get_external_ip(d); });
    // The external IP request goes out from the connect handler, once the connection stands.
    // Meanwhile the non-empty control_url keeps connect_pending_devices from fetching the
    // description again.
    d.connection->start(d.host, d.port, std::chrono::seconds(10), nullptr, false, max_redirects);
}

} // namespace quillon::aux
