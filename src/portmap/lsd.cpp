// Local service discovery: one multicast socket per listen address, three sends per announcement,
// and the received announcements checked and reported.
#include "quillon/aux/lsd.hpp"

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include <boost/asio/ip/multicast.hpp>

#include "quillon/aux/bt_search.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/udp_socket.hpp"
#include "quillon/hex.hpp"

namespace quillon::aux {

namespace {

using boost::asio::ip::udp;
namespace multicast = boost::asio::ip::multicast;

// Announces info hashes to the local network and reports the peers whose announcements arrive.
// start opens the socket and begins a receive loop, in which on_receive passes a datagram to
// on_announce and then asks for the next one; announce sends a message and repeats it by timer.
// The pending receive and the timer hold the object through shared_from_this, so it must be owned
// by a shared_ptr before start or announce is called. They keep it alive until close, or an error,
// ends them.
address_v4 const lsd_group_v4 = boost::asio::ip::make_address_v4("239.192.152.143");
address_v6 const lsd_group_v6 = boost::asio::ip::make_address_v6("ff15::efc0:988f");

constexpr int sends_per_announce = 3;

// Mixes in the object's address so that instances drawing the same random number still differ. The
// mask keeps the cookie below 2^31, so it cannot equal the value parse_cookie returns for an
// oversized one.
std::uint32_t make_cookie(void const* self)
{
    return (random(0x7fffffff) ^ std::uint32_t(reinterpret_cast<std::uintptr_t>(self))) & 0x7fffffff;
}

} // namespace

lsd::lsd(boost::asio::io_context& ioc, lsd_callback& callback, address listen_address, address netmask)
    : m_callback(callback),
      m_listen_address(std::move(listen_address)),
      m_netmask(std::move(netmask)),
      m_socket(ioc),
      m_resend_timer(ioc),
      m_cookie(make_cookie(this))
{}

lsd::~lsd()
{
    m_resend_timer.cancel();
    error_code ignore;
    if (m_socket.is_open()) m_socket.close(ignore);
}

void lsd::log(char const* fmt, ...) const
{
    if (!m_callback.should_log_lsd()) return;
    char line[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof(line), fmt, args);
    va_end(args);
    m_callback.log_lsd(line);
}

void lsd::start(error_code& ec)
{
    bool const v4 = m_listen_address.is_v4();
    m_socket.open(v4 ? udp::v4() : udp::v6(), ec);
    if (ec) return;
    // Has to be set before bind, so that several sockets on this host can share the port.
    m_socket.set_option(udp::socket::reuse_address(true), ec);
    if (ec) return;
    // Bound to the wildcard address because the datagrams are addressed to the multicast group; a
    // socket bound to the listen address would not get them on Linux.
    m_socket.bind(udp::endpoint(v4 ? address(address_v4::any()) : address(address_v6::any()), lsd_port), ec);
    if (ec) return;
    // send_to must not stall the io_context thread; with a full buffer it reports would_block,
    // which announce_impl tolerates.
    m_socket.non_blocking(true, ec);
    if (ec) return;
    if (v4)
        m_socket.set_option(multicast::join_group(lsd_group_v4, m_listen_address.to_v4()), ec);
    else
        m_socket.set_option(multicast::join_group(lsd_group_v6, m_listen_address.to_v6().scope_id()), ec);
    if (ec) return;
    m_socket.set_option(multicast::hops(32), ec);
    if (ec) return;
    // Lets other programs on this host hear the announcements. Our own copies come back too and
    // are dropped by their cookie.
    m_socket.set_option(multicast::enable_loopback(true), ec);
    if (ec) return;
    if (v4)
    {
        m_socket.set_option(multicast::outbound_interface(m_listen_address.to_v4()), ec);
        if (ec) return;
    }
    start_receive();
}

void lsd::announce(sha1_hash const& info_hash, int listen_port) { announce_impl(info_hash, listen_port, 0); }

// repeat is the number of sends already made. After the first send next is 1 and the wait 2
// seconds, after the second it is 2 and the wait 4, and after the third next is 3 and the series
// ends: sends at about 0, 2 and 6 seconds.
void lsd::announce_impl(sha1_hash const& info_hash, int listen_port, int repeat)
{
    if (m_disabled) return;
    std::array<char, bt_search_buffer_size> message;
    bool const v4 = m_listen_address.is_v4();
    std::size_t const size = write_bt_search(message, !v4, listen_port, info_hash, m_cookie);
    if (m_callback.should_log_lsd())
        log("==> LSD: ih: %s port: %d [iface: %s]", to_hex({info_hash.data(), sha1_hash::size()}).c_str(), listen_port,
            m_listen_address.to_string().c_str());

    error_code ec;
    udp::endpoint const group(v4 ? address(lsd_group_v4) : address(lsd_group_v6), lsd_port);
    m_socket.send_to(boost::asio::buffer(message.data(), size), group, 0, ec);
    if (ec)
    {
        // A full send buffer loses this message only; anything else ends announcing.
        if (!is_would_block(ec)) m_disabled = true;
        log("*** LSD: failed to send message: (%d) %s", ec.value(), ec.message().c_str());
    }

    int const next = repeat + 1;
    if (next >= sends_per_announce || m_disabled) return;
    m_resend_timer.expires_after(std::chrono::seconds(next * 2));
    m_resend_timer.async_wait([self = shared_from_this(), info_hash, listen_port, next](error_code const& e) {
        if (!e) self->announce_impl(info_hash, listen_port, next);
    });
}

void lsd::start_receive()
{
    m_socket.async_receive_from(
        boost::asio::buffer(m_buffer), m_sender,
        [self = shared_from_this()](error_code const& ec, std::size_t size) { self->on_receive(ec, size); });
}

void lsd::on_receive(error_code const& ec, std::size_t size)
{
    // Any error, including the abort that close causes, ends the loop, and the handler's hold on
    // the object goes with it.
    if (ec)
    {
        log("<== LSD: receive error: %s", ec.message().c_str());
        return;
    }
    // The datagram must be dealt with before the next receive starts, since that one writes to the
    // same m_buffer and m_sender.
    on_announce({m_buffer.data(), size}, m_sender);
    start_receive();
}

void lsd::on_announce(std::span<char const> datagram, udp::endpoint const& from)
{
    if (!in_same_subnet(from.address(), m_listen_address, m_netmask))
    {
        log("<== LSD: receive from out of network: %s", from.address().to_string().c_str());
        return;
    }
    bt_search_message const m = parse_bt_search(datagram, m_cookie);
    switch (m.verdict)
    {
    case bt_search_verdict::incomplete: log("<== LSD: incomplete HTTP message"); return;
    case bt_search_verdict::invalid_method: log("<== LSD: invalid HTTP method: %s", m.detail.c_str()); return;
    case bt_search_verdict::missing_port: log("<== LSD: invalid BT-SEARCH, missing port"); return;
    case bt_search_verdict::invalid_port: log("<== LSD: invalid BT-SEARCH port value: %s", m.detail.c_str()); return;
    case bt_search_verdict::own_cookie: log("<== LSD: ignoring packet (cookie matched our own): %x", m.cookie); return;
    case bt_search_verdict::accepted: break;
    }
    for (bt_search_info_hash const& ih : m.info_hashes)
    {
        if (!ih.hash)
        {
            log("<== LSD: invalid BT-SEARCH, invalid infohash: %s", ih.text.c_str());
            continue;
        }
        if (ih.hash->is_all_zeros()) continue;
        log("<== LSD: %s:%d ih: %s", from.address().to_string().c_str(), m.port, ih.text.c_str());
        // The address is the sender's and only the port comes from the message; parse_bt_search
        // has limited it to 1 to 65534, so the cast loses nothing.
        m_callback.on_lsd_peer(tcp_endpoint(from.address(), std::uint16_t(m.port)), *ih.hash);
    }
}

void lsd::close()
{
    error_code ignore;
    m_socket.close(ignore);
    m_resend_timer.cancel();
    // Cancelling cannot call back a timer handler that is already queued as expired. It would
    // still enter announce_impl, where this flag stops it before it uses the closed socket.
    m_disabled = true;
}

} // namespace quillon::aux
