// Listen sockets: opening one endpoint's sockets, reconciling them with the settings, and what the
// rest of the engine reads of them (ports, routes, external addresses).
#include "quillon/aux/session_impl.hpp"

#include <algorithm>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/socket_base.hpp>

#include "quillon/aux/external_ip.hpp"
#include "quillon/aux/listen_endpoints.hpp"
#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/aux/lsd.hpp"
#include "quillon/aux/natpmp.hpp"
#include "quillon/aux/upnp.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/kademlia/dht_tracker.hpp"
#include "quillon/network_alerts.hpp"

namespace quillon::aux {

namespace {

using boost::asio::ip::tcp;
using boost::asio::ip::udp;
namespace flags = listen_socket_flags;

// Listen alerts name the transport by these two: the TCP and UDP halves of one listen socket share
// its ssl value but are reported under different types.
socket_type_t tcp_type(std::uint8_t ssl) { return ssl == transport::ssl ? socket_type_t::tcp_ssl : socket_type_t::tcp; }
socket_type_t udp_type(std::uint8_t ssl) { return ssl == transport::ssl ? socket_type_t::utp_ssl : socket_type_t::udp; }

// Lets bind_with_retries log TCP and UDP endpoints through the same call.
template <typename Endpoint>
std::string print(Endpoint const& ep)
{
    return print_endpoint(tcp::endpoint(ep.address(), ep.port()));
}

// Sets one buffer size when it differs; on failure the old size goes back and ec keeps the error.
template <typename Socket, typename Option>
void set_buffer_size(Socket& sock, int size, error_code& ec)
{
    Option current;
    sock.get_option(current, ec);
    // Stops as well when the size cannot be read, because there would then be no old value to put
    // back.
    if (ec || current.value() == size) return;
    sock.set_option(Option(size), ec);
    if (!ec) return;
    error_code ignore;
    sock.set_option(current, ignore);
}

// A size of 0 leaves that buffer as it is. A failure on the send buffer returns before the receive
// buffer is touched, so ec names the first error.
template <typename Socket>
void set_buffer_sizes(Socket& sock, int send_size, int recv_size, error_code& ec)
{
    if (send_size != 0)
    {
        set_buffer_size<Socket, boost::asio::socket_base::send_buffer_size>(sock, send_size, ec);
        if (ec) return;
    }
    if (recv_size != 0) set_buffer_size<Socket, boost::asio::socket_base::receive_buffer_size>(sock, recv_size, ec);
}

// A size the settings leave at 0 is what uTP needs rather than the system's default.
void set_buffer_sizes(udp_socket& sock, int send_size, int recv_size, error_code& ec)
{
    // native_socket() is not a udp_socket, so this picks the template above and does not recurse.
    set_buffer_sizes(sock.native_socket(), send_size, recv_size, ec);
    if (!ec) sock.raise_buffers_for_utp(send_size == 0, recv_size == 0, ec);
}

} // namespace

// Both conditions are needed: a proxy that is configured but not used for peer connections leaves
// the normal listen sockets in place.
bool session_impl::proxied_peers() const
{
    proxy_settings const p(m_settings);
    return p.type != settings_pack::none && p.proxy_peer_connections;
}

// Binds, moving up one port each time the port is taken. The retries are taken by reference, so
// setup_listener's TCP and UDP binds and all its rounds draw on one budget. With port 6881 and 2
// retries it tries 6881, 6882 and 6883. Errors other than address_in_use are not retried. On
// return ep holds the last port tried.
template <typename Socket, typename Endpoint>
void session_impl::bind_with_retries(Socket& sock, Endpoint& ep, int& retries, std::string const& device,
                                     char const* what, error_code& ec)
{
    sock.bind(ep, ec);
    while (ec == boost::asio::error::address_in_use && retries > 0)
    {
        session_log("failed to bind %s to: %s on device: %s : [%s] (%d) %s (retries: %d)", what, print(ep).c_str(),
                    device.c_str(), ec.category().name(), ec.value(), ec.message().c_str(), retries);
        ec.clear();
        --retries;
        // The cast wraps 65535 to 0, which asks the system to pick a port.
        ep.port(static_cast<std::uint16_t>(ep.port() + 1));
        sock.bind(ep, ec);
    }
    // Reached with the port still taken after the last retry. If the last attempt already used
    // port 0, the system had its chance and is not asked twice.
    if (ec == boost::asio::error::address_in_use && m_settings.get_bool(settings_pack::listen_system_port_fallback)
        && ep.port() != 0)
    {
        // Let the system choose a port.
        ep.port(0);
        ec.clear();
        sock.bind(ep, ec);
    }
}

// Applies the two size settings to the UDP socket and then the acceptor, whichever exist. A
// failure on the UDP socket returns before the acceptor is tried. The error is logged here and
// left in ec.
void session_impl::apply_socket_buffer_sizes(listen_socket_t& ls, error_code& ec)
{
    int const send_size = m_settings.get_int(settings_pack::send_socket_buffer_size);
    int const recv_size = m_settings.get_int(settings_pack::recv_socket_buffer_size);
    if (ls.udp)
    {
        set_buffer_sizes(ls.udp->sock, send_size, recv_size, ec);
        if (ec)
        {
            error_code ignore;
            auto const ep = ls.udp->sock.local_endpoint(ignore);
            session_log("listen socket buffer size [ udp %s:%d ] %s", ep.address().to_string().c_str(), ep.port(),
                        ec.message().c_str());
            return;
        }
    }
    if (ls.acceptor)
    {
        set_buffer_sizes(*ls.acceptor, send_size, recv_size, ec);
        if (ec)
        {
            error_code ignore;
            auto const ep = ls.acceptor->local_endpoint(ignore);
            session_log("listen socket buffer size [ tcp %s:%d] %s", ep.address().to_string().c_str(), ep.port(),
                        ec.message().c_str());
        }
    }
}

// Opens an acceptor, if the endpoint accepts incoming connections, and a UDP socket, and loops
// until both sit on the same port. The result is never null: after a failure it is a partly set up
// object and ec is set, so the caller must test ec before using it.
std::shared_ptr<listen_socket_t> session_impl::setup_listener(listen_endpoint const& ep, error_code& ec)
{
    tcp::endpoint bind_ep(ep.addr, static_cast<std::uint16_t>(ep.port));
    udp::endpoint udp_ep(ep.addr, static_cast<std::uint16_t>(ep.port));
    int retries = m_settings.get_int(settings_pack::max_retry_port_bind);

    session_log("attempting to open listen socket to: %s on device: %s %s%s%s%s%s", print(bind_ep).c_str(),
                ep.device.c_str(), ep.ssl == transport::ssl ? "ssl " : "",
                (ep.flags & flags::local_network) ? "local-network " : "",
                (ep.flags & flags::accept_incoming) ? "accept-incoming " : "no-incoming ",
                (ep.flags & flags::expanded_ip) ? "expanded-ip " : "", (ep.flags & flags::proxy) ? "proxy " : "");

    auto ret = std::make_shared<listen_socket_t>();
    ret->ssl = ep.ssl;
    // The port as asked for, not the one obtained. reopen_listen_sockets compares this one, so a
    // socket that had to move from 6881 to 6882 still matches a setting of 6881 and is kept.
    ret->requested_port = ep.port;
    ret->flags = ep.flags;
    ret->netmask = ep.netmask;

    // Reads ec by reference, so it reports the error current at the time of the call, and returns
    // the unfinished object for the caller to discard.
    auto fail = [&](tcp::endpoint const& where, operation_t op, socket_type_t type) {
        if (m_alerts.should_post<listen_failed_alert>())
            m_alerts.emplace_alert<listen_failed_alert>(ep.device, where, op, ec, type);
        return ret;
    };

    // Say TCP gets 6881 but UDP finds it taken and lands on 6882. The second round opens a new
    // acceptor on 6882, keeps the UDP socket already there, and the loop ends. Should TCP have to
    // move again, the UDP socket is reopened to follow it.
    for (;;)
    {
        if (ret->flags & flags::accept_incoming)
        {
            // On a later round this replaces the acceptor of the round before; nothing else holds
            // that one, so its port is released.
            ret->acceptor = std::make_shared<tcp::acceptor>(m_io_context);
            tcp::acceptor& a = *ret->acceptor;
            a.open(bind_ep.protocol(), ec);
            if (ec)
            {
                session_log("failed to open socket: %s", ec.message().c_str());
                return fail(bind_ep, operation_t::sock_open, tcp_type(ep.ssl));
            }
            // Restarts rebind while old connections linger in TIME_WAIT; never shares a live port.
            error_code option_ec;
            // Failures of these options go to option_ec and are logged without giving up the
            // socket; ec is kept for errors that end the setup.
            a.set_option(tcp::acceptor::reuse_address(true), option_ec);
            if (option_ec)
                session_log("failed enable exclusive address use on listen socket: %s", option_ec.message().c_str());
            if (bind_ep.address().is_v6())
            {
                // Without this an IPv6 socket on the unspecified address may take IPv4 traffic
                // too, and then collide with the IPv4 socket on the same port.
                a.set_option(boost::asio::ip::v6_only(true), option_ec);
                if (option_ec) session_log("failed enable v6 only on listen socket: %s", option_ec.message().c_str());
            }

            bind_with_retries(a, bind_ep, retries, ep.device, "listen socket", ec);
            if (ec)
            {
                session_log("failed to bind listen socket to: %s on device: %s : [%s] (%d) %s (giving up)",
                            print(bind_ep).c_str(), ep.device.c_str(), ec.category().name(), ec.value(),
                            ec.message().c_str());
                fail(bind_ep, operation_t::sock_bind, tcp_type(ep.ssl));
                ret->acceptor.reset();
                return ret;
            }
            ret->local_endpoint = a.local_endpoint(ec);
            if (ec)
            {
                session_log("get_sockname failed on listen socket: %s", ec.message().c_str());
                return fail(bind_ep, operation_t::getname, tcp_type(ep.ssl));
            }
            // The system chose the port. Taking it over makes the UDP bind below aim at that same
            // number instead of at another free one.
            if (bind_ep.port() == 0) bind_ep = ret->local_endpoint;

            a.listen(m_settings.get_int(settings_pack::listen_queue_size), ec);
            if (ec)
            {
                session_log("cannot listen on interface \"%s\": %s", ep.device.c_str(), ec.message().c_str());
                return fail(bind_ep, operation_t::sock_listen, tcp_type(ep.ssl));
            }
        }

        // False on a later round when the UDP socket already has the port the TCP side has just
        // got; it is then kept as it is.
        if (!ret->udp || ret->udp->sock.local_port() != bind_ep.port())
        {
            udp_ep.port(bind_ep.port());
            ret->udp = std::make_shared<session_udp_socket>(m_io_context, listen_socket_handle(ret));
            ret->udp->sock.open(udp_ep.protocol(), ec);
            if (ec)
            {
                session_log("failed to open UDP socket: %s: %s", ep.device.c_str(), ec.message().c_str());
                return fail(bind_ep, operation_t::sock_open, udp_type(ep.ssl));
            }
            bind_with_retries(ret->udp->sock, udp_ep, retries, ep.device, "udp socket", ec);
            if (ec)
            {
                session_log("failed to bind UDP socket: %s: %s", ep.device.c_str(), ec.message().c_str());
                return fail(tcp::endpoint(udp_ep.address(), udp_ep.port()), operation_t::sock_bind, udp_type(ep.ssl));
            }
            // Port 0 was bound, so the number comes from the socket. The comparison below needs
            // the real one.
            if (udp_ep.port() == 0) udp_ep.port(static_cast<std::uint16_t>(ret->udp->sock.local_port()));
        }

        if (bind_ep.port() == udp_ep.port()) break;

        session_log("TCP and UDP sockets bound to different ports, starting over");
        // Without an acceptor and with port 0 asked for, the first round always ends here: UDP has
        // a real port and bind_ep still 0. The second round changes nothing but finds the two
        // equal.
        bind_ep.port(udp_ep.port());
    }

    // There was no acceptor to take the local endpoint from, so it comes from the UDP socket.
    // Later lookups by local address depend on it being set.
    if (!(ret->flags & flags::accept_incoming))
    {
        error_code ignore;
        ret->local_endpoint = tcp::endpoint(ret->udp->sock.local_endpoint(ignore).address(), udp_ep.port());
    }
    ret->device = ep.device;

    // Kept apart from ec: a buffer size the system refuses is reported, but the listen socket
    // stays in use.
    error_code buffer_ec;
    if (ret->udp)
    {
        set_buffer_sizes(ret->udp->sock, m_settings.get_int(settings_pack::send_socket_buffer_size),
                         m_settings.get_int(settings_pack::recv_socket_buffer_size), buffer_ec);
        if (buffer_ec && m_alerts.should_post<udp_error_alert>())
        {
            error_code ignore;
            m_alerts.emplace_alert<udp_error_alert>(ret->udp->sock.local_endpoint(ignore), operation_t::alloc_recvbuf,
                                                    buffer_ec);
        }
    }
    set_udp_proxy(*ret);
    start_udp_read(ret, ret->udp, true);

    session_log(" listening on: %s TCP port: %d UDP port: %d", bind_ep.address().to_string().c_str(),
                ret->tcp_external_port(), ret->udp_external_port());
    return ret;
}

// Parses the setting into m_listen_interfaces and nothing more; open sockets change at the next
// reopen_listen_sockets. Each item that cannot be parsed gets its own alert, and the rest are
// still used.
void session_impl::update_listen_interfaces()
{
    std::string const setting = m_settings.get_str(settings_pack::listen_interfaces);
    std::vector<std::string> invalid;
    m_listen_interfaces = parse_listen_interfaces(setting, invalid);
    for (std::string const& item : invalid)
    {
        if (m_alerts.should_post<listen_failed_alert>())
            m_alerts.emplace_alert<listen_failed_alert>(item, address_v4(), 0, operation_t::parse_address,
                                                        errors::make_error_code(errors::invalid_port),
                                                        socket_type_t::tcp);
    }
    session_log("update listen interfaces: %s", setting.c_str());
    session_log("parsed listen interfaces count: %d, ifaces: %s", int(m_listen_interfaces.size()),
                print_listen_interfaces(m_listen_interfaces).c_str());
}

// Closing the acceptor completes its pending accept with operation_aborted, which
// on_accept_connection takes as the sign not to arm another. The object itself stays in the list
// until the caller erases it.
void session_impl::close_listen_socket(listen_socket_t& ls)
{
    session_log("closing listen socket for %s on device \"%s\"", print_endpoint(ls.local_endpoint).c_str(),
                ls.device.c_str());
    if (ls.acceptor)
    {
        error_code ignore;
        ls.acceptor->close(ignore);
    }
    if (ls.udp) ls.udp->sock.close();
    if (ls.natpmp) ls.natpmp->close();
    if (ls.upnp) ls.upnp->close();
    if (ls.lsd) ls.lsd->close();
}

// Needs ls.udp to be set; it is not checked. setup_listener calls this after its loop, where the
// socket exists.
void session_impl::set_udp_proxy(listen_socket_t& ls)
{
    ls.udp->sock.set_proxy_settings(proxy(), m_alerts, m_host_resolver,
                                    m_settings.get_bool(settings_pack::socks5_udp_send_local_ep));
}

// Works out the endpoints the settings ask for now, keeps the sockets that still match, closes the
// others and opens what is missing. Closing comes before opening, so that a new socket can take a
// port an old one held. The kept sockets stay at the front of the list, and first_new marks where
// the new ones start.
void session_impl::reopen_listen_sockets(bool const map_ports)
{
    session_log("reopen listen sockets");
    if (m_abort) return;

    bool const proxied = proxied_peers();
    std::vector<ip_interface> ifs;
    // Behind a proxy the interfaces are needed just when outgoing interfaces are set. If listing
    // them fails, m_net_interfaces keeps its previous value.
    if (!proxied || !m_outgoing_interfaces.empty())
    {
        error_code ec;
        ifs = list_interfaces(m_io_context, ec);
        if (ec)
        {
            if (m_alerts.should_post<listen_failed_alert>())
                m_alerts.emplace_alert<listen_failed_alert>("", operation_t::enum_if, ec, socket_type_t::tcp);
        }
        else
        {
            m_net_interfaces = ifs;
        }
    }

    std::vector<listen_endpoint> eps;
    if (proxied)
    {
        int const port = m_listen_interfaces.empty() ? 2000 + int(random(63000)) : m_listen_interfaces.front().port;
        // The flags lack accept_incoming, so setup_listener opens a UDP socket and no acceptor for
        // this endpoint. The port is that of the first listen interface, or a random one from 2000
        // up when there is none.
        eps.push_back({address_v4(), port, {}, transport::plaintext, flags::proxy, address_v4()});
        // The pseudo-endpoint counts as a change every time.
        ++m_listen_socket_version;
    }
    else
    {
        error_code ec;
        std::vector<ip_route> const routes = list_routes(m_io_context, ec);
        if (ec && m_alerts.should_post<listen_failed_alert>())
            m_alerts.emplace_alert<listen_failed_alert>("", operation_t::enum_route, ec, socket_type_t::tcp);
        // The order matters: the configured entries become endpoints first, and the two expansions
        // then work on that list.
        for (listen_interface_entry const& iface : m_listen_interfaces)
            interface_to_endpoints(iface, flags::accept_incoming, ifs, eps);
        if (eps.empty()) session_log("no listen sockets");
        expand_unspecified_address(ifs, routes, eps);
        expand_devices(ifs, eps);
    }

    // Keep the sockets an endpoint still asks for, each endpoint matching at most one socket.
    auto const unmatched_begin = std::partition(m_listen_sockets.begin(), m_listen_sockets.end(), [&](auto const& ls) {
        auto const match = std::find_if(eps.begin(), eps.end(), [&](listen_endpoint const& ep) {
            return ep.ssl == ls->ssl && ep.port == ls->requested_port && ep.device == ls->device
                   && ep.flags == ls->flags && ep.addr == ls->local_endpoint.address();
        });
        if (match == eps.end()) return false;
        // The predicate changes eps as it goes. That works because std::partition applies it
        // exactly once to each element. What is left in eps afterwards are the endpoints that need
        // a new socket.
        eps.erase(match);
        return true;
    });
    // The version moves when a socket is about to be closed or an endpoint is still without one,
    // even if opening it then fails.
    if (unmatched_begin != m_listen_sockets.end() || !eps.empty()) ++m_listen_socket_version;

    for (auto it = unmatched_begin; it != m_listen_sockets.end(); ++it)
    {
        // The DHT is told while the socket object is still whole, before its sockets are closed
        // and it leaves the list.
        m_session_dht.socket_closed(*it);
        close_listen_socket(**it);
    }
    m_listen_sockets.erase(unmatched_begin, m_listen_sockets.end());

    // Evidence from the closed sockets no longer counts, and it is too early for any from the new
    // ones, so the gauge falls to 0 unless a kept socket has accepted a connection.
    bool const had_incoming =
        std::any_of(m_listen_sockets.begin(), m_listen_sockets.end(), [](auto const& ls) { return ls->had_incoming; });
    m_stats_counters.set_value(counters::has_incoming_connections, had_incoming ? 1 : 0);

    std::size_t const first_new = m_listen_sockets.size();
    for (listen_endpoint const& ep : eps)
    {
        // One endpoint's exception is logged and the loop goes on, so the remaining endpoints
        // still get their sockets.
        try
        {
            error_code ec;
            auto s = setup_listener(ep, ec);
            // setup_listener has already logged the error and posted its alert. Dropping the last
            // use of s here discards whatever was opened.
            if (ec || (!s->acceptor && !s->udp)) continue;
            m_listen_sockets.push_back(s);
            m_session_dht.socket_opened(s);
            if (s->acceptor) async_accept(s->acceptor, s->ssl);
        }
        catch (std::exception const& e)
        {
            session_log("setup_listener(%s) device: %s failed: %s",
                        print_endpoint(tcp::endpoint(ep.addr, static_cast<std::uint16_t>(ep.port))).c_str(),
                        ep.device.c_str(), e.what());
        }
    }

    // Without a socket there are no ports to map or announce, so the remaining steps are skipped.
    if (m_listen_sockets.empty())
    {
        session_log("giving up on binding listen sockets");
        return;
    }

    if (m_alerts.should_post<listen_succeeded_alert>())
    {
        // Kept sockets were announced when they were opened, so the alerts start at first_new. TCP
        // and UDP are reported separately.
        for (std::size_t i = first_new; i < m_listen_sockets.size(); ++i)
        {
            listen_socket_t const& ls = *m_listen_sockets[i];
            error_code ec;
            if (ls.acceptor)
            {
                tcp::endpoint const ep = ls.acceptor->local_endpoint(ec);
                if (!ec) m_alerts.emplace_alert<listen_succeeded_alert>(ep, tcp_type(ls.ssl));
            }
            if (ls.udp && !ls.udp->sock.is_closed())
            {
                udp::endpoint const ep = ls.udp->sock.local_endpoint(ec);
                if (!ec)
                    m_alerts.emplace_alert<listen_succeeded_alert>(tcp::endpoint(ep.address(), ep.port()),
                                                                   udp_type(ls.ssl));
            }
        }
    }

    // New sockets start with the system's default, so the setting has to be applied again; this
    // goes over the kept ones too. Zero means there is nothing to set.
    if (m_settings.get_int(settings_pack::peer_dscp) != 0) update_peer_dscp();

    // The mappers are started before remap_ports below, so that the new sockets have them by the
    // time their ports are mapped.
    if (m_settings.get_bool(settings_pack::enable_natpmp))
        for (std::size_t i = first_new; i < m_listen_sockets.size(); ++i) start_natpmp(m_listen_sockets[i]);
    if (m_settings.get_bool(settings_pack::enable_upnp))
        for (std::size_t i = first_new; i < m_listen_sockets.size(); ++i) start_upnp(m_listen_sockets[i]);
    // Every socket's ports are mapped again when asked, else only the new sockets' ports.
    for (std::size_t i = map_ports ? 0 : first_new; i < m_listen_sockets.size(); ++i)
        remap_ports(remap_natpmp_and_upnp, *m_listen_sockets[i]);
    m_session_lsd.update_lsd();

    open_new_incoming_i2p_connection();

    // A tracker endpoint disabled on the old sockets (its address family failed) is tried again.
    for (auto const& t : m_torrents) t->enable_tracker_endpoints();
}

void session_impl::update_socket_buffer_size()
{
    // Each socket gets a fresh error code, so a failure on one, already logged by the callee, does
    // not hold up the others.
    for (auto const& ls : m_listen_sockets)
    {
        error_code ec;
        apply_socket_buffer_sizes(*ls, ec);
    }
}

void session_impl::update_peer_dscp()
{
    int const setting = m_settings.get_int(settings_pack::peer_dscp);
    // The two low bits of the byte are ECN's.
    int const value = setting & 0xfc;
    for (auto const& ls : m_listen_sockets)
    {
        // The option differs by address family, and both sockets of a listen socket share the
        // family of its local endpoint.
        bool const v4 = ls->local_endpoint.address().is_v4();
        // Errors, reading the socket's own address among them, are only logged: the first one
        // shows.
        auto set_tos = [&](auto& sock, char const* kind, auto const& ep, error_code ec) {
            error_code set_error;
            if (v4)
                sock.set_option(boost::asio::detail::socket_option::integer<IPPROTO_IP, IP_TOS>(value), set_error);
            else
                sock.set_option(boost::asio::detail::socket_option::integer<IPPROTO_IPV6, IPV6_TCLASS>(value),
                                set_error);
            if (!ec) ec = set_error;
            session_log(">>> SET_DSCP [ %s (%s %d) value: %x e: %s ]", kind, ep.address().to_string().c_str(),
                        int(ep.port()), setting, ec.message().c_str());
        };
        if (ls->acceptor)
        {
            error_code ec;
            tcp::endpoint const ep = ls->acceptor->local_endpoint(ec);
            set_tos(*ls->acceptor, "tcp", ep, ec);
        }
        if (ls->udp)
        {
            error_code ec;
            udp::endpoint const ep = ls->udp->sock.local_endpoint(ec);
            set_tos(ls->udp->sock.native_socket(), "udp", ep, ec);
        }
    }
}

// The port for the given local address and transport: the first socket that accepts incoming
// connections and is bound to that address, or to the unspecified address of the same family.
// Returns 0 when there is none.
std::uint16_t session_impl::listen_port(bool const ssl, address const& local_addr)
{
    std::uint8_t const transport = ssl ? transport::ssl : transport::plaintext;
    for (auto const& ls : m_listen_sockets)
    {
        if (!(ls->flags & flags::accept_incoming) || ls->ssl != transport) continue;
        address const& a = ls->local_endpoint.address();
        if (a == local_addr || (a.is_unspecified() && a.is_v4() == local_addr.is_v4()))
            return static_cast<std::uint16_t>(ls->tcp_external_port());
    }
    return 0;
}

// Takes the first plaintext socket that accepts incoming connections, whatever its address; 0
// means there is none.
std::uint16_t session_impl::listen_port() const
{
    for (auto const& ls : m_listen_sockets)
        if ((ls->flags & flags::accept_incoming) && ls->ssl != transport::ssl)
            return static_cast<std::uint16_t>(ls->tcp_external_port());
    return 0;
}

// Given a socket, answers for that one without looking at its transport, so the caller has to pass
// a TLS socket. Given null, it looks for the first TLS socket that accepts incoming connections.
// In both cases 0 means no port.
std::uint16_t session_impl::ssl_listen_port(listen_socket_t const* ls) const
{
    if (ls != nullptr)
        return (ls->flags & flags::accept_incoming) ? static_cast<std::uint16_t>(ls->tcp_external_port()) : 0;
    // Peers cannot connect to us directly while their connections go through a proxy, so there is
    // no port to give out.
    if (proxied_peers()) return 0;
    for (auto const& s : m_listen_sockets)
        if ((s->flags & flags::accept_incoming) && s->ssl == transport::ssl)
            return static_cast<std::uint16_t>(s->tcp_external_port());
    return 0;
}

std::uint16_t session_impl::ssl_listen_port() const { return ssl_listen_port(nullptr); }

int session_impl::get_listen_port(bool const ssl, listen_socket_handle const& s)
{
    listen_socket_t const* ls = s.get();
    // The handle can outlive its socket, for example across a reopen.
    if (ls == nullptr) return 0;
    std::uint8_t const asked = ssl ? transport::ssl : transport::plaintext;
    if (ls->ssl != asked)
    {
        // The DHT node runs on one socket of the address; a torrent of the other transport is reached
        // through that transport's socket on the same address, when there is one.
        auto const twin = std::find_if(m_listen_sockets.begin(), m_listen_sockets.end(), [&](auto const& o) {
            return o->ssl == asked && o->local_endpoint.address() == ls->local_endpoint.address();
        });
        if (twin != m_listen_sockets.end()) ls = twin->get();
    }
    // Without a twin this is still the port of the socket asked about, although its transport is
    // the other one.
    return ls->tcp_external_port();
}

// f runs while the list is being walked, so it must not open or close listen sockets; that could
// invalidate the iteration.
void session_impl::for_each_listen_socket(std::function<void(listen_socket_handle)> f)
{
    for (auto const& ls : m_listen_sockets) f(listen_socket_handle(ls));
}

// Returns -1, not 0, when no listen socket has exactly this address. The unspecified address is
// not treated as a match for others here.
int session_impl::external_udp_port(address const& local_address) const
{
    for (auto const& ls : m_listen_sockets)
        if (ls->local_endpoint.address() == local_address) return ls->udp_external_port();
    return -1;
}

// Finds the listen socket by address alone; the port is ignored. If a plaintext and a TLS socket
// share the address, the first in the list takes the vote. With no match the vote is dropped.
void session_impl::set_external_address(tcp::endpoint const& local_endpoint, address const& ip,
                                        std::uint8_t const source_type, address const& source)
{
    auto const it = std::find_if(m_listen_sockets.begin(), m_listen_sockets.end(), [&](auto const& ls) {
        return ls->local_endpoint.address() == local_endpoint.address();
    });
    if (it != m_listen_sockets.end()) set_external_address(*it, ip, source_type, source);
}

void session_impl::set_external_address(listen_socket_handle const& iface, address const& ip, address const& source)
{
    listen_socket_t* ls = iface.get();
    if (ls == nullptr) return;
    // The search turns the raw pointer back into the list's shared_ptr, which the next overload
    // needs, and drops votes for a socket that has left the list.
    auto const it =
        std::find_if(m_listen_sockets.begin(), m_listen_sockets.end(), [ls](auto const& s) { return s.get() == ls; });
    if (it != m_listen_sockets.end()) set_external_address(*it, ip, ip_source::dht, source);
}

// The other two overloads end here. Nothing further happens unless cast_vote returns true, so the
// node id and the peer ranks are not redone for every vote.
void session_impl::set_external_address(std::shared_ptr<listen_socket_t> const& ls, address const& ip,
                                        std::uint8_t const source_type, address const& source)
{
    if (!ls->external.cast_vote(ip, source_type, source)) return;
    external_address_changed(*ls, ip, source_type, source);
    // The node id is derived from the external address.
    if (dht()) dht()->update_node_id(listen_socket_handle(ls));
}

void session_impl::external_address_changed(listen_socket_t& ls, address const& ip, std::uint8_t const source_type,
                                            address const& source)
{
    session_log("external address updated for %s [ new-ip: %s type: %d last-voter: %s ]",
                ls.device.empty() ? print_endpoint(ls.local_endpoint).c_str() : ls.device.c_str(),
                ip.to_string().c_str(), source_type, source.to_string().c_str());
    if (m_alerts.should_post<external_ip_alert>()) m_alerts.emplace_alert<external_ip_alert>(ip);
    // A peer's rank is derived from our address.
    for (auto const& t : m_torrents) t->clear_peer_ranks();
}

// Gathers one local and one global address for each family from all listen sockets. The first
// socket to fill a slot wins, so the list order decides between several candidates.
external_ip session_impl::external_address() const
{
    // The default IPv4 address marks an empty slot, in the IPv6 row too.
    address const unset = address_v4();
    // [IPv6][local]
    address slots[2][2] = {{unset, unset}, {unset, unset}};
    for (auto const& ls : m_listen_sockets)
    {
        // The voted address is entered before the socket's own. A socket on a private IPv4 address
        // puts the voted IPv4 address in slots[0][0] and its own in slots[0][1]. A socket bound to
        // a public address has no use for the local slot: its own address goes to the global one,
        // if that is still empty.
        address const external = ls->external.voted_address();
        address& global = slots[external.is_v6()][0];
        if (global == unset) global = external;
        address const& local_addr = ls->local_endpoint.address();
        address& local = slots[local_addr.is_v6()][is_local(local_addr)];
        if (local == unset) local = local_addr;
    }
    // Passed as local then global, IPv4 before IPv6, which is the reverse of the column order in
    // slots.
    return external_ip(slots[0][1], slots[0][0], slots[1][1], slots[1][0]);
}

} // namespace quillon::aux
