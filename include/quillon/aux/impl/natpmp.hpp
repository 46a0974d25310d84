// The bodies of the NAT-PMP/PCP client's members, for the engine's instantiation and for tests
// that run it on a clock of their own.
#pragma once

#include "quillon/aux/natpmp.hpp"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "quillon/aux/random.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace natpmp_detail {

// The wait grows by one step per send, from 250 ms after the first to 2250 ms after the ninth, so
// a silent gateway is given up on after 250 * 45 = 11250 ms.
constexpr int max_sends = 9;
constexpr auto resend_step = std::chrono::milliseconds(250);
// A mapping given up on, or refused, is tried again after this.
constexpr auto retry_after = std::chrono::seconds(7200);
// The refresh timer fires this much before a mapping is due.
constexpr auto refresh_margin = std::chrono::milliseconds(100);

inline char const* action_name(mapping_action a)
{
    switch (a)
    {
    case mapping_action::add: return "add";
    case mapping_action::delete_: return "delete";
    default: return "none";
    }
}

// An unset time point gives 0, and one already past gives a negative number.
template <typename Clock>
long long seconds_until(typename Clock::time_point t)
{
    if (t == typename Clock::time_point{}) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(t - Clock::now()).count();
}

} // namespace natpmp_detail

template <typename Clock>
basic_natpmp<Clock>::basic_natpmp(boost::asio::io_context& ioc, session_settings const& settings,
                                  portmap_callback& callback, listen_socket_handle ls)
    : m_ioc(ioc),
      m_settings(settings),
      m_callback(callback),
      m_listen_socket(std::move(ls)),
      m_socket(ioc),
      m_resend_timer(ioc),
      m_refresh_timer(ioc)
{
    m_mappings.reserve(10);
}

template <typename Clock>
void basic_natpmp<Clock>::log(char const* fmt, ...) const
{
    // Tested first, so that no line is formatted when nobody wants it. Longer lines are cut to 199
    // characters and the terminator.
    if (!m_callback.should_log_portmap()) return;
    char line[200];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    m_callback.log_portmap(portmap_transport::natpmp, line, m_listen_socket);
}

template <typename Clock>
void basic_natpmp<Clock>::log_mapping(char const* name, mapping const& m) const
{
    log("%s-mapping: proto: %s port: %d local-port: %d action: %s ttl: %lld", name, portmap_protocol_name(m.protocol),
        m.external_port, m.local_port, natpmp_detail::action_name(m.action),
        natpmp_detail::seconds_until<Clock>(m.expires));
}

template <typename Clock>
std::uint32_t basic_natpmp<Clock>::lease() const
{
    return portmap_lease(m_settings.get_int(settings_pack::natpmp_lease_duration));
}

// Finds the gateway, opens a UDP socket on the interface's address, starts the receive chain and
// asks for the idle mappings again. A gateway passed in skips the route lookup. The failures here
// end in close_impl, which reports the mappings as gone and makes add_mapping refuse new ones.
template <typename Clock>
void basic_natpmp<Clock>::start(ip_interface const& iface, std::optional<address> const& gateway)
{
    // PCP is tried first on each start; handle_reply steps down to NAT-PMP if the gateway does not
    // support it.
    m_version = pcp_version;
    std::optional<address> found = gateway;
    if (!found)
    {
        error_code ec;
        std::vector<ip_route> const routes = list_routes(m_ioc, ec);
        if (ec)
        {
            log("failed to enumerate routes: %s", ec.message().c_str());
            close_impl(ec);
            return;
        }
        found = get_default_route(iface, routes);
        if (!found)
        {
            log("failed to find default route for \"%s\" %s", iface.name.c_str(),
                iface.interface_address.to_string().c_str());
            close_impl(error_code());
            return;
        }
    }

    m_disabled = false;
    boost::asio::ip::udp::endpoint const gateway_endpoint(*found, portmap_gateway_port);
    if (gateway_endpoint == m_gateway) return;
    m_gateway = gateway_endpoint;
    log("found gateway at: %s", found->to_string().c_str());

    error_code ec;
    m_socket.open(iface.interface_address.is_v4() ? boost::asio::ip::udp::v4() : boost::asio::ip::udp::v6(), ec);
    if (!ec) m_socket.bind(boost::asio::ip::udp::endpoint(iface.interface_address, 0), ec);
    if (!ec) m_socket.non_blocking(true, ec);
    if (ec)
    {
        close_impl(ec);
        return;
    }
    start_receive();
    // A mapping whose action is already set is left alone, since it is queued. At most one request
    // is out at a time, and the others set to add here wait for advance_mapping to reach them.
    for (std::size_t i = 0; i < m_mappings.size(); ++i)
    {
        if (m_mappings[i].protocol == portmap_protocol::none || m_mappings[i].action != mapping_action::none) continue;
        m_mappings[i].action = mapping_action::add;
        update_mapping(int(i));
    }
}

// The returned number is the mapping's slot in m_mappings. Timers and callbacks refer to mappings
// by it, so slots are reused when free but not erased or moved. While the client is disabled the
// result is -1.
template <typename Clock>
port_mapping_t basic_natpmp<Clock>::add_mapping(portmap_protocol protocol, int external_port, tcp_endpoint const& local)
{
    if (m_disabled) return port_mapping_t{-1};
    auto free = std::find_if(m_mappings.begin(), m_mappings.end(),
                             [](mapping const& m) { return m.protocol == portmap_protocol::none; });
    if (free == m_mappings.end())
    {
        m_mappings.emplace_back();
        free = m_mappings.end() - 1;
    }
    int const index = int(free - m_mappings.begin());
    // handle_reply compares the nonce of PCP replies, so a reused slot needs a new one to tell its
    // replies from those for the former mapping.
    crypto_random_bytes(free->nonce);
    free->protocol = protocol;
    free->external_port = external_port;
    free->local_port = local.port();
    free->action = mapping_action::add;
    log_mapping("add", *free);
    update_mapping(index);
    return port_mapping_t{index};
}

// An index out of range or an empty slot is ignored. A mapping that has been sent keeps its slot
// after this call, until the gateway's answer frees it in handle_reply.
template <typename Clock>
void basic_natpmp<Clock>::delete_mapping(port_mapping_t mapping_index)
{
    int const index = static_cast<int>(mapping_index);
    if (index < 0 || index >= int(m_mappings.size())) return;
    mapping& m = m_mappings[std::size_t(index)];
    if (m.protocol == portmap_protocol::none) return;
    if (!m.sent)
    {
        // Never sent: nothing to take back at the gateway.
        m.action = mapping_action::none;
        m.protocol = portmap_protocol::none;
        return;
    }
    m.action = mapping_action::delete_;
    update_mapping(index);
}

// The pending receive and the resend wait each hold a shared pointer to this object. Ending both
// lets their handlers run and release it.
template <typename Clock>
void basic_natpmp<Clock>::close_socket()
{
    m_resend_timer.cancel();
    error_code ignore;
    m_socket.close(ignore);
}

// Walks the table together with advance_mapping. The queue is simply the set of mappings whose
// action is not none: if a request is in flight, this call leaves the action set and the mapping
// is picked up later.
template <typename Clock>
void basic_natpmp<Clock>::update_mapping(int index)
{
    // Reached when close() starts the walk on an empty table.
    if (index == int(m_mappings.size()))
    {
        if (m_closing) close_socket();
        return;
    }
    mapping const& m = m_mappings[std::size_t(index)];
    log_mapping("update", m);
    if (m.action == mapping_action::none || m.protocol == portmap_protocol::none)
    {
        advance_mapping(index);
        return;
    }
    if (m_in_flight == -1)
    {
        // A new request counts its sends from zero; resends go through on_resend_timer and keep
        // the count.
        m_attempts = 0;
        send_map_request(index);
    }
}

// Goes on to the next slot, and after the last one back to the first pending mapping. With four
// mappings, where 1 was just answered and 0 is pending, it passes over idle 2 and 3 and then finds
// 0. With nothing pending the walk ends, and at shutdown the socket is closed.
template <typename Clock>
void basic_natpmp<Clock>::advance_mapping(int index)
{
    if (index < int(m_mappings.size()) - 1)
    {
        update_mapping(index + 1);
        return;
    }
    auto const next = std::find_if(m_mappings.begin(), m_mappings.end(), [](mapping const& m) {
        return m.action != mapping_action::none && m.protocol != portmap_protocol::none;
    });
    if (next != m_mappings.end())
    {
        update_mapping(int(next - m_mappings.begin()));
        return;
    }
    if (m_closing) close_socket();
}

// Serves first sends and resends alike. m_in_flight names the one request being waited for, until
// it is answered or given up.
template <typename Clock>
void basic_natpmp<Clock>::send_map_request(int index)
{
    m_in_flight = index;
    mapping& m = m_mappings[std::size_t(index)];
    // A lifetime of 0 is how both protocols ask for a mapping to be removed.
    std::uint32_t const ttl = m.action == mapping_action::add ? lease() : 0;
    error_code ec;
    std::size_t size = 0;
    std::array<char, 60> request{};
    if (m_version == natpmp_version)
    {
        auto const r = natpmp_map_request(m.protocol, m.local_port, m.external_port, ttl);
        size = std::copy(r.begin(), r.end(), request.begin()) - request.begin();
    }
    else
    {
        // A PCP request carries the client's own address, which is read from the bound socket.
        auto const local = m_socket.local_endpoint(ec);
        if (ec)
        {
            log("*** port map, local_endpoint [ ec: %s:%d %s ]", ec.category().name(), ec.value(),
                ec.message().c_str());
            m_in_flight = -1;
            m.action = mapping_action::none;
            return;
        }
        request = pcp_map_request(ttl, local.address(), m.nonce, m.protocol, m.local_port, m.external_port,
                                  pcp_suggested_address(m.external_address, local.address()));
        size = request.size();
    }
    log("==> port map [ mapping: %d action: %s transport: %s proto: %s local: %d external: %d ttl: %u ]", index,
        natpmp_detail::action_name(m.action), m_version == natpmp_version ? "NAT-PMP" : "PCP",
        m.protocol == portmap_protocol::udp ? "UDP" : "TCP", m.local_port, m.external_port, ttl);
    // A failed send is only logged; outside shutdown, the resend timer below covers it just as it
    // covers a lost datagram.
    m_socket.send_to(boost::asio::buffer(request.data(), size), m_gateway, 0, ec);
    if (ec) log("*** port map [ ec: %s:%d %s ]", ec.category().name(), ec.value(), ec.message().c_str());
    m.sent = true;
    m.awaiting_reply = true;

    if (m_closing)
    {
        // Deletions at shutdown go out once and are not awaited.
        m_in_flight = -1;
        m.action = mapping_action::none;
        advance_mapping(index);
        return;
    }
    ++m_attempts;
    m_resend_timer.expires_after(natpmp_detail::resend_step * m_attempts);
    m_resend_timer.async_wait([self = this->shared_from_this(), index](error_code const& e) {
        if (!e) self->on_resend_timer(index);
    });
}

// Runs from the timer, and straight from handle_reply to repeat a request at once in the other
// protocol's format. The index test drops a wait that fires for a request no longer in flight.
template <typename Clock>
void basic_natpmp<Clock>::on_resend_timer(int index)
{
    if (index != m_in_flight) return;
    if (m_attempts < natpmp_detail::max_sends && !m_closing)
    {
        send_map_request(index);
        return;
    }
    // Given up without a report; a later renewal check picks the mapping up again.
    m_in_flight = -1;
    // The state is settled before the two calls at the end: update_mapping sends only with nothing
    // in flight, and update_expiration_timer passes over mappings that have an action set.
    mapping& m = m_mappings[std::size_t(index)];
    m.action = mapping_action::none;
    m.expires = Clock::now() + natpmp_detail::retry_after;
    update_expiration_timer();
    advance_mapping(index);
}

template <typename Clock>
void basic_natpmp<Clock>::start_receive()
{
    m_socket.async_receive_from(
        boost::asio::buffer(m_reply_buffer), m_reply_sender,
        [self = this->shared_from_this()](error_code const& ec, std::size_t size) { self->on_reply(ec, size); });
}

template <typename Clock>
void basic_natpmp<Clock>::on_reply(error_code const& ec, std::size_t size)
{
    if (ec)
    {
        log("error on receiving reply: %s", ec.message().c_str());
        return;
    }
    if (m_closing) return;
    // The datagram and its sender are copied before start_receive, because the next receive writes
    // into the same buffer and sender.
    std::array<char, 1100> datagram;
    std::memcpy(datagram.data(), m_reply_buffer.data(), size);
    boost::asio::ip::udp::endpoint const sender = m_reply_sender;
    start_receive();
    if (sender != m_gateway)
    {
        log("received packet from wrong IP: %s", print_endpoint(sender).c_str());
        return;
    }
    handle_reply({datagram.data(), size});
}

template <typename Clock>
void basic_natpmp<Clock>::handle_reply(std::span<char const> datagram)
{
    // Only a reply that completes the outstanding request stops its resends: a stray datagram from
    // the gateway's address must not leave the request waiting for ever.
    portmap_reply const r = parse_portmap_reply(datagram);
    switch (r.kind)
    {
    case portmap_reply_kind::invalid_size: log("received packet of invalid size: %d", int(datagram.size())); return;
    case portmap_reply_kind::unexpected_version: log("unexpected version: %d", r.version); return;
    case portmap_reply_kind::unsupported_version:
        log("unsupported version");
        // NAT-PMP works over IPv4 only, so an IPv6 socket stays with PCP. The test of ec stands
        // last because local_endpoint fills it.
        if (error_code ec; m_version == pcp_version && m_socket.local_endpoint(ec).address().is_v4() && !ec)
        {
            m_version = natpmp_version;
            if (m_in_flight != -1) on_resend_timer(m_in_flight);
            // NAT-PMP mapping replies do not carry the public address, so it is asked for on its
            // own.
            send_get_ip_address_request();
        }
        return;
    case portmap_reply_kind::public_address:
        m_public_address = r.external_address;
        log("<== public IP address [ %s ]", m_public_address.to_string().c_str());
        return;
    case portmap_reply_kind::mapping: break;
    }

    char line[200];
    std::snprintf(line, sizeof(line), "<== port map [ transport: %s protocol: %s local: %d external: %d ttl: %u ]",
                  r.version == natpmp_version ? "NAT-PMP" : "PCP", r.protocol == portmap_protocol::udp ? "udp" : "tcp",
                  r.internal_port, r.external_port, r.lifetime);
    // Local port and protocol pick the mapping, and for PCP the nonce as well, which NAT-PMP
    // replies lack. awaiting_reply makes a second answer, such as one to an earlier resend, count
    // only once.
    auto const match = std::find_if(m_mappings.begin(), m_mappings.end(), [&](mapping const& m) {
        return m.local_port == r.internal_port && m.protocol == r.protocol && m.sent && m.awaiting_reply
               && (r.version == natpmp_version || m.nonce == r.nonce);
    });
    if (match == m_mappings.end())
    {
        std::size_t const length = std::strlen(line);
        if (length > 0 && length < sizeof(line) - 1)
            std::snprintf(line + length, sizeof(line) - length, " not found in map table");
        log("%s", line);
        return;
    }
    int const index = int(match - m_mappings.begin());
    mapping& m = *match;
    m.awaiting_reply = false;
    log("%s", line);
    // The renewal falls due after three quarters of the granted lifetime: 7200 s gives 5400 s and
    // leaves 1800 s for further tries. The granted port replaces the requested one, so that the
    // renewal asks for the same port again.
    if (r.external_port != 0 && r.lifetime != 0)
    {
        // In 64 bits: a gateway's lifetime past 2^32 / 3 seconds times 3 wrapped to a renewal due at once.
        m.expires = Clock::now() + std::chrono::seconds(std::uint64_t{r.lifetime} * 3 / 4);
        m.external_port = r.external_port;
        // A reply without an address keeps the one already known, which the next PCP request uses
        // to form its suggestion.
        if (!r.external_address.is_unspecified()) m.external_address = r.external_address;
    }
    else
    {
        // Frees the slot for add_mapping. The answer to a deletion ends here, with its lifetime of
        // 0.
        m.protocol = portmap_protocol::none;
    }

    if (r.result != 0)
    {
        m.expires = Clock::now() + natpmp_detail::retry_after;
        m_callback.on_port_mapping(port_mapping_t{index}, address_v4(), 0, m.protocol,
                                   portmap_result_error(r.version, r.result), portmap_transport::natpmp,
                                   m_listen_socket);
    }
    else if (m.action == mapping_action::add)
    {
        // PCP gives an address with each mapping. Under NAT-PMP it comes from the separate address
        // request, which may not have been answered yet.
        address const external = m_version == pcp_version ? m.external_address : m_public_address;
        m_callback.on_port_mapping(port_mapping_t{index}, external, m.external_port, m.protocol, error_code(),
                                   portmap_transport::natpmp, m_listen_socket);
    }
    m_in_flight = -1;
    m.action = mapping_action::none;
    // Cancelled ahead of the two calls below, since either may send the next request and arm this
    // same timer; cancelling afterwards would stop that request's resends.
    m_resend_timer.cancel();
    update_expiration_timer();
    advance_mapping(index);
}

// Sent once, with no resend timer: if the datagram is lost, m_public_address stays as it was.
template <typename Clock>
void basic_natpmp<Clock>::send_get_ip_address_request()
{
    if (m_version != natpmp_version) return;
    log("==> get public IP address");
    auto const request = natpmp_public_address_request();
    error_code ec;
    m_socket.send_to(boost::asio::buffer(request), m_gateway, 0, ec);
    if (ec) log("*** get public IP address [ ec: %s:%d %s ]", ec.category().name(), ec.value(), ec.message().c_str());
}

// Mappings due within the margin are put up for renewal at once, and the earliest of the rest gets
// the single refresh timer. For one due in 5400 s the timer is set to 5399.9 s. Mappings with an
// action set are already queued and are passed over.
template <typename Clock>
void basic_natpmp<Clock>::update_expiration_timer()
{
    if (m_closing) return;
    // Every mapping waiting for its renewal is looked at, however far off: a gateway may grant more
    // than the lease asked for, and a mapping given up on comes back two hours later.
    typename Clock::time_point const soon = Clock::now() + natpmp_detail::refresh_margin;
    typename Clock::time_point earliest = Clock::time_point::max();
    int candidate = -1;
    for (std::size_t i = 0; i < m_mappings.size(); ++i)
    {
        mapping& m = m_mappings[i];
        if (m.protocol == portmap_protocol::none || m.action != mapping_action::none) continue;
        if (m.expires < soon)
        {
            log("mapping %d expired", int(i));
            m.action = mapping_action::add;
            if (m_refresh_index == int(i)) m_refresh_index = -1;
            update_mapping(int(i));
        }
        else if (m.expires < earliest)
        {
            earliest = m.expires;
            candidate = int(i);
        }
    }
    if (candidate == -1 || candidate == m_refresh_index) return;
    log("next expiration [ idx: %d ttl: %lld ]", candidate, natpmp_detail::seconds_until<Clock>(earliest));
    if (m_refresh_index != -1) m_refresh_timer.cancel();
    m_refresh_timer.expires_after(earliest - soon);
    m_refresh_index = candidate;
    m_refresh_timer.async_wait([self = this->shared_from_this(), candidate](error_code const& e) {
        if (!e && !self->m_closing) self->mapping_expired(candidate);
    });
}

// A renewal is an ordinary add. If the slot was freed after the timer was armed, its protocol is
// none and update_mapping passes it by.
template <typename Clock>
void basic_natpmp<Clock>::mapping_expired(int index)
{
    log("mapping %d expired", index);
    m_mappings[std::size_t(index)].action = mapping_action::add;
    if (m_refresh_index == index) m_refresh_index = -1;
    update_mapping(index);
}

// Takes the mappings back at the gateway and closes the socket. With two mappings,
// update_mapping(0) sends the first deletion, advance_mapping moves on to 1, which is sent too,
// and then nothing is pending and close_socket runs.
template <typename Clock>
void basic_natpmp<Clock>::close()
{
    // Set before the walk: it makes send_map_request go on without waiting for replies, and keeps
    // on_reply and the refresh timer from starting new work.
    m_closing = true;
    log("closing");
    if (m_disabled) return;
    for (mapping& m : m_mappings)
        if (m.protocol != portmap_protocol::none) m.action = mapping_action::delete_;
    m_refresh_timer.cancel();
    // A request still in flight would hold the deletions back.
    m_in_flight = -1;
    update_mapping(0);
}

// Reports the mappings as lost without sending anything to the gateway. m_disabled is set and each
// slot is freed before its callback, so a callback that calls add_mapping gets -1, and one that
// calls delete_mapping for its own mapping finds an empty slot.
template <typename Clock>
void basic_natpmp<Clock>::close_impl(error_code const& ec)
{
    m_disabled = true;
    for (std::size_t i = 0; i < m_mappings.size(); ++i)
    {
        mapping& m = m_mappings[i];
        if (m.protocol == portmap_protocol::none) continue;
        portmap_protocol const former = m.protocol;
        m.protocol = portmap_protocol::none;
        m_callback.on_port_mapping(port_mapping_t{int(i)}, address_v4(), 0, former, ec, portmap_transport::natpmp,
                                   m_listen_socket);
    }
    m_closing = true;
    log("closing");
}

} // namespace quillon::aux
