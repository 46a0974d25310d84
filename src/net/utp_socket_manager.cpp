// Routing datagrams to uTP sockets and everything the sockets share.
#include "quillon/aux/utp_socket_manager.hpp"

#include <algorithm>

#include "quillon/address.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/utp_socket_impl.hpp"
#include "quillon/aux/utp_stream.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

// The constructor takes no batch sender. While m_send_batch is empty, send_datagrams falls back to
// the base class implementation.
utp_socket_manager::utp_socket_manager(send_function send, incoming_factory incoming, boost::asio::io_context& ioc,
                                       session_settings const& settings, counters& stats,
                                       boost::asio::ssl::context* ssl_ctx, clock_function clock)
    : m_send(std::move(send)),
      m_incoming(std::move(incoming)),
      m_settings(settings),
      m_counters(stats),
      m_ioc(ioc),
      m_ssl_context(ssl_ctx),
      m_clock(clock)
{}

utp_socket_manager::~utp_socket_manager()
{
    // The raw pointers are dropped before the sockets they point to. Clearing m_sockets here,
    // rather than leaving it to member destruction, means the sockets are destroyed while the
    // manager's other members still exist.
    m_deferred_ack = nullptr;
    m_last_socket = nullptr;
    m_sockets.clear();
}

bool utp_socket_manager::incoming_packet(std::weak_ptr<utp_socket_interface> sock,
                                         boost::asio::ip::udp::endpoint const& ep, std::span<char const> buf)
{
    if (buf.size() < std::size_t(utp_header_size) || (static_cast<unsigned char>(buf[0]) & 0xf) != utp_version)
        return false;

    time_point const now = m_clock();
    utp_header const h = read_utp_header(buf.data());

    // Consecutive datagrams often belong to one connection, so the last socket is tried before the
    // lookup. Returning here also skips the flush below, which is what lets a run of datagrams
    // share one acknowledgement.
    if (m_last_socket != nullptr && m_last_socket->matches(ep, h.connection_id))
        return m_last_socket->incoming_packet(buf, ep, now);

    // A run of datagrams for one connection is acknowledged once; another one ends the run.
    if (utp_socket_impl* held = std::exchange(m_deferred_ack, nullptr)) held->flush_deferred_ack();

    // Receive ids are 16 bits and chosen independently by different peers, so several sockets may
    // share one. The endpoint check in matches() picks the right one.
    auto const [first, last] = m_sockets.equal_range(h.connection_id);
    for (auto it = first; it != last; ++it)
    {
        utp_socket_impl* s = it->second.get();
        if (!s->matches(ep, h.connection_id)) continue;
        bool const taken = s->incoming_packet(buf, ep, now);
        if (taken) m_last_socket = s;
        return taken;
    }

    // A resent SYN belongs to the connection the first one made, whose receive id is one above.
    if (h.type == std::uint8_t(utp_type::syn))
    {
        // With a SYN carrying id 100, the accepted socket sends with 100 and receives on 101, so
        // the lookup above under 100 does not find it. Without this second lookup, a repeated SYN
        // would open a second connection.
        auto const id = static_cast<std::uint16_t>(h.connection_id + 1);
        auto const [from, to] = m_sockets.equal_range(id);
        for (auto it = from; it != to; ++it)
            if (it->second->matches(ep, id) && it->second->send_id() == h.connection_id)
                return it->second->incoming_packet(buf, ep, now);
    }

    // The comparison is strict: with a limit of 200, a SYN is still accepted at 400 sockets and
    // refused at 401. A negative limit is raised to 0 first, because converting it to std::size_t
    // would give a huge number.
    if (!m_settings.get_bool(settings_pack::enable_incoming_utp) || h.type != std::uint8_t(utp_type::syn)
        || m_sockets.size() > 2 * std::size_t(std::max(0, m_settings.get_int(settings_pack::connections_limit)))
        || !m_incoming)
        return false;

    // This hands the peer's id to new_socket, which the factory calls from inside m_incoming, and
    // so marks the new socket as the accepting side.
    m_new_connection = h.connection_id;
    utp_socket_impl* accepted = nullptr;
    // The offer captures the datagram and endpoint by reference and moves sock away, so it must be
    // called during m_incoming and at most once. The MTU and UDP socket are set first because
    // handling the SYN may already send a reply.
    bool const taken = m_incoming(*this, [&](utp_socket_impl& s) {
        accepted = &s;
        s.limit_mtu(std::min(mtu_limit(), base_mtu(ep.address())));
        s.set_udp_socket(std::move(sock));
        return s.incoming_packet(buf, ep, now);
    });
    // If the factory declined without creating a socket, the id is still set, and the next
    // outgoing connection would wrongly take it.
    m_new_connection = -1;
    if (taken) m_last_socket = accepted;
    return taken;
}

void utp_socket_manager::socket_drained()
{
    if (utp_socket_impl* held = std::exchange(m_deferred_ack, nullptr)) held->flush_deferred_ack();
    if (m_drained.empty()) return;
    // The list is swapped out before the loop, so a socket that registers again from drained()
    // goes into m_drained for the next round and does not disturb this iteration. The swap also
    // lets both vectors keep their capacity.
    m_scratch.clear();
    m_scratch.swap(m_drained);
    for (utp_socket_impl* s : m_scratch) s->drained();
}

void utp_socket_manager::writable()
{
    if (m_stalled.empty()) return;
    m_scratch.clear();
    // A socket that stalls again inside writable() lands in the emptied m_stalled and waits for
    // the next call.
    m_scratch.swap(m_stalled);
    for (utp_socket_impl* s : m_scratch) s->writable();
}

void utp_socket_manager::tick(time_point now)
{
    for (auto it = m_sockets.begin(); it != m_sockets.end();)
    {
        utp_socket_impl* s = it->second.get();
        if (s->deletable())
        {
            // The shared pointers and lists must let go of the socket before erase() frees it.
            forget(s);
            it = m_sockets.erase(it);
            continue;
        }
        s->tick(now);
        ++it;
    }
}

void utp_socket_manager::forget(utp_socket_impl* s) noexcept
{
    if (m_last_socket == s) m_last_socket = nullptr;
    if (m_deferred_ack == s) m_deferred_ack = nullptr;
    // The session may tick between a batch and its end: no list may keep a freed socket.
    std::erase(m_drained, s);
    std::erase(m_stalled, s);
}

utp_socket_impl* utp_socket_manager::new_socket(utp_stream* stream)
{
    std::uint16_t send_id;
    std::uint16_t recv_id;
    // -1 means no connection is being accepted; 0 cannot serve, as it is a valid id. An accepted
    // socket receives on the peer's id plus one, while an outgoing one receives one below its send
    // id. Both wrap in 16 bits, so send id 0 gives receive id 65535.
    if (m_new_connection != -1)
    {
        send_id = static_cast<std::uint16_t>(m_new_connection);
        recv_id = static_cast<std::uint16_t>(send_id + 1);
        m_new_connection = -1;
    }
    else
    {
        send_id = static_cast<std::uint16_t>(random(0xffff));
        recv_id = static_cast<std::uint16_t>(send_id - 1);
    }
    auto s = std::make_unique<utp_socket_impl>(recv_id, send_id, stream, *this);
    utp_socket_impl* const result = s.get();
    m_sockets.emplace(recv_id, std::move(s));
    return result;
}

void utp_socket_manager::send_datagram(std::weak_ptr<utp_socket_interface> sock,
                                       boost::asio::ip::udp::endpoint const& ep, char const* data, int len,
                                       error_code& ec, udp_send_flags_t flags)
{
    // Of the caller's flags, only dont_fragment is passed on.
    m_send(std::move(sock), ep, std::span<char const>(data, std::size_t(len)), ec,
           (flags & udp_send_flags::dont_fragment) | udp_send_flags::peer_connection);
}

int utp_socket_manager::send_datagrams(std::weak_ptr<utp_socket_interface> const& sock,
                                       boost::asio::ip::udp::endpoint const& ep,
                                       std::span<std::span<char const> const> datagrams, error_code& ec)
{
    if (!m_send_batch) return utp_manager_interface::send_datagrams(sock, ep, datagrams, ec);
    return m_send_batch(sock, ep, datagrams, ec, udp_send_flags::peer_connection);
}

int utp_socket_manager::base_mtu(boost::asio::ip::address const& addr) const
{
    int const proxy = m_settings.get_int(settings_pack::proxy_type);
    bool const socks5 = proxy == 2 || proxy == 3; // the relay's header takes room
    int mtu = addr.is_v4() ? (socks5 ? 1462 : 1472) : (socks5 ? 1450 : 1452);
    // Teredo addresses are IPv6, so without a proxy the result is 1452 - 220 = 1232.
    if (is_teredo(addr)) mtu -= 220;
    return mtu;
}

int utp_socket_manager::mtu_limit() const noexcept
{
    // Taking the largest recorded value means one broken path cannot shrink the MTU for everyone:
    // the limit falls only once every slot holds a lower value.
    return *std::max_element(m_mtu_limits.begin(), m_mtu_limits.end());
}

int utp_socket_manager::mtu_for_address(boost::asio::ip::address const& addr) const
{
    return std::min(base_mtu(addr), mtu_limit());
}

void utp_socket_manager::record_mtu_limit(int mtu)
{
    // The array is a ring: each report overwrites the oldest one.
    m_mtu_limits[std::size_t(m_mtu_index)] = mtu;
    m_mtu_index = (m_mtu_index + 1) % std::int32_t(m_mtu_limits.size());
}

void utp_socket_manager::defer_ack(utp_socket_impl* s) { m_deferred_ack = s; }

void utp_socket_manager::cancel_deferred_ack(utp_socket_impl* s)
{
    // Another socket may hold the slot by now, and its pending acknowledgement must stay.
    if (m_deferred_ack == s) m_deferred_ack = nullptr;
}

void utp_socket_manager::notify_when_drained(utp_socket_impl* s) { m_drained.push_back(s); }

void utp_socket_manager::notify_when_writable(utp_socket_impl* s) { m_stalled.push_back(s); }

int utp_socket_manager::int_setting(int id) const { return m_settings.get_int(id); }

void utp_socket_manager::inc_stats_counter(int counter, int delta) { m_counters.inc_stats_counter(counter, delta); }

utp_socket_manager::incoming_factory utp_stream_factory(std::function<void(utp_stream)> on_stream)
{
    return [on_stream = std::move(on_stream)](utp_socket_manager& m, utp_socket_manager::accept_offer const& offer) {
        utp_stream s(m.get_context());
        s.assign_socket(m.new_socket(&s));
        // The socket handles the SYN before the stream is handed out, so on_stream sees only
        // connections whose first packet was taken. On refusal, the local stream is simply
        // destroyed.
        if (!offer(*s.get_impl())) return false;
        on_stream(std::move(s));
        return true;
    };
}

} // namespace quillon::aux
