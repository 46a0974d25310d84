// The UDP sockets of the listen sockets: the read loop that feeds uTP, the DHT and the trackers,
// and sending with flow control.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>

#include "quillon/aux/udp_dispatch.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/kademlia/dht_tracker.hpp"
#include "quillon/network_alerts.hpp"

namespace quillon::aux {

namespace {

using boost::asio::ip::udp;
namespace asio_error = boost::asio::error;

// What one listen socket's datagrams reach.
class session_udp_consumers final : public udp_packet_consumers
{
public:
    // Keeps references to the session and both managers, so an object must not outlive them;
    // on_udp_packet builds one on its stack for each wakeup. The local endpoint is copied and
    // serves only the error reports in read_error.
    session_udp_consumers(session_impl& ses, utp_socket_manager& utp, tracker_manager& trackers,
                          udp::endpoint const& local)
        : m_ses(ses), m_utp(utp), m_trackers(trackers), m_local(local)
    {}

    bool utp_packet(std::weak_ptr<listen_socket_t> const& ls, udp::endpoint const& from,
                    std::span<char const> data) override
    {
        return m_utp.incoming_packet(ls, from, data);
    }
    // The condition for dht_packet and dht_error: both go straight through m_ses.dht() with no
    // test of their own.
    bool dht_running() const override { return m_ses.has_dht(); }
    bool dht_packet(listen_socket_handle const& ls, udp::endpoint const& from, std::span<char const> data) override
    {
        return m_ses.dht()->incoming_packet(ls, from, data);
    }
    void dht_error(error_code const& ec, udp::endpoint const& from) override { m_ses.dht()->incoming_error(ec, from); }
    bool tracker_packet(udp::endpoint const& from, std::span<char const> data) override
    {
        return m_trackers.incoming_packet(from, data);
    }
    bool tracker_packet_hostname(std::string_view hostname, std::span<char const> data) override
    {
        return m_trackers.incoming_packet_hostname(hostname, data);
    }
    void read_error(error_code const& ec) override
    {
        // An aborted operation raises no alert, though the line below still logs it.
        if (ec != asio_error::operation_aborted && m_ses.alerts().should_post<udp_error_alert>())
            m_ses.alerts().emplace_alert<udp_error_alert>(m_local, operation_t::sock_read, ec);
        m_ses.session_log("UDP error: %s (%d) %s", print_endpoint(m_local).c_str(), ec.value(), ec.message().c_str());
    }
    // Reaches the same manager that utp_packet fed, so the end of a drain on an SSL socket is told
    // to the SSL manager and not to the plain one.
    void drained() override { m_utp.socket_drained(); }

private:
    session_impl& m_ses;
    utp_socket_manager& m_utp;
    tracker_manager& m_trackers;
    udp::endpoint m_local;
};

} // namespace

// Arms one wait for readability; no data is read until on_udp_packet drains the socket. The
// handler keeps the session alive but holds both sockets weakly, so a pending wait does not
// prolong their lives.
void session_impl::start_udp_read(std::shared_ptr<listen_socket_t> const& ls,
                                  std::shared_ptr<session_udp_socket> const& udp, bool const first)
{
    // The ssl value is copied now because the listen socket may be gone when the handler runs.
    auto on_readable = [self = shared_from_this(), u = std::weak_ptr<session_udp_socket>(udp),
                        l = std::weak_ptr<listen_socket_t>(ls),
                        ssl = ls->ssl](error_code const& ec) { self->on_udp_packet(u, l, ssl, ec); };
    // The two branches differ only in the storage for the handler: the first wait takes it from
    // the listen socket, later ones from the UDP socket, as on_udp_packet does when it arms the
    // next wait.
    if (first)
        udp->sock.async_wait(udp::socket::wait_read,
                             make_handler(std::move(on_readable), ls->udp_handler_buffer, *this));
    else
        udp->sock.async_wait(udp::socket::wait_read, make_handler(std::move(on_readable), udp->read_handler, *this));
}

// One turn of the read loop: drain the socket, then wait again. Each wait fires once, so every
// early return here ends the loop for this socket until start_udp_read is called again.
void session_impl::on_udp_packet(std::weak_ptr<session_udp_socket> const& udp, std::weak_ptr<listen_socket_t> const& ls,
                                 std::uint8_t const ssl, error_code const& ec)
{
    auto const s = udp.lock();
    // Tested before the socket's own existence, so an error is logged even after the socket has
    // gone; the endpoint logged is then a default one.
    if (ec)
    {
        udp::endpoint local;
        error_code ignore;
        if (s) local = s->sock.local_endpoint(ignore);
        // These two codes are what cancelling or closing a socket produces, so they are logged
        // without an alert.
        if (ec != asio_error::operation_aborted && ec != asio_error::bad_descriptor
            && m_alerts.should_post<udp_error_alert>())
            m_alerts.emplace_alert<udp_error_alert>(local, operation_t::sock_read, ec);
        session_log("UDP error: %s (%d) %s", print_endpoint(local).c_str(), ec.value(), ec.message().c_str());
        return;
    }

    // Counted before the test for a live socket, so a wakeup that arrives too late counts as well.
    m_stats_counters.inc_stats_counter(counters::on_udp_counter, 1);
    if (!s) return;

    // The endpoint is only for reports, so failing to get it does not stop the read.
    error_code ignore;
    session_udp_consumers consumers(*this, ssl == transport::ssl ? m_ssl_utp_socket_manager : m_utp_socket_manager,
                                    m_tracker_manager, s->sock.local_endpoint(ignore));
    // False means the loop must not go on, so no new wait is armed.
    if (!drain_udp_socket(s->sock, ls, consumers)) return;

    auto on_readable = [self = shared_from_this(), udp, ls, ssl](error_code const& e) {
        self->on_udp_packet(udp, ls, ssl, e);
    };
    // Armed only after the drain, which leaves one read wait at a time in this chain.
    s->sock.async_wait(udp::socket::wait_read, make_handler(std::move(on_readable), s->read_handler, *this));
}

// The common path of the five senders below. The callback must store its result in the same ec
// that is passed here, because the would-block test reads it after the call. A blocked datagram is
// not kept or resent here: the caller learns of it through ec.
template <typename Send>
void session_impl::send_through(listen_socket_t* ls, error_code& ec, Send const& send)
{
    // Covers a weak pointer that has expired as well as a listen socket without a UDP socket.
    if (ls == nullptr || !ls->udp)
    {
        ec = asio_error::bad_descriptor;
        return;
    }
    session_udp_socket& u = *ls->udp;
    send(u.sock);
    // The flag allows one pending write wait per socket: if three sends in a row would block, the
    // first arms the wait and the other two return here.
    if (!is_would_block(ec) || u.write_blocked) return;
    u.write_blocked = true;
    u.sock.async_wait(udp::socket::wait_write,
                      [self = shared_from_this(), w = std::weak_ptr<session_udp_socket>(ls->udp)](error_code const& e) {
                          self->on_udp_writeable(w, e);
                      });
}

void session_impl::send_udp_packet(std::weak_ptr<utp_socket_interface> const& sock, udp::endpoint const& ep,
                                   std::span<char const> p, error_code& ec, udp_send_flags_t const flags)
{
    // Every uTP socket sends through a listen socket.
    auto const ls = std::static_pointer_cast<listen_socket_t>(sock.lock());
    // The local ls keeps the listen socket alive until the send returns.
    send_through(ls.get(), ec, [&](udp_socket& u) { u.send(ep, p, ec, flags); });
}

int session_impl::send_udp_packets(std::weak_ptr<utp_socket_interface> const& sock, udp::endpoint const& ep,
                                   std::span<std::span<char const> const> datagrams, error_code& ec,
                                   udp_send_flags_t const flags)
{
    auto const ls = std::static_pointer_cast<listen_socket_t>(sock.lock());
    // Stays 0 when send_through refuses the socket and never runs the callback; ec then holds
    // bad_descriptor.
    int sent = 0;
    send_through(ls.get(), ec, [&](udp_socket& u) { sent = u.send_batch(ep, datagrams, ec, flags); });
    return sent;
}

void session_impl::send_udp_packet_hostname(std::weak_ptr<utp_socket_interface> const& sock, char const* hostname,
                                            int const port, std::span<char const> p, error_code& ec,
                                            udp_send_flags_t const flags)
{
    auto const ls = std::static_pointer_cast<listen_socket_t>(sock.lock());
    send_through(ls.get(), ec, [&](udp_socket& u) { u.send_hostname(hostname, port, p, ec, flags); });
}

void session_impl::send_udp_packet_listen(listen_socket_handle const& sock, udp::endpoint const& ep,
                                          std::span<char const> p, error_code& ec, udp_send_flags_t const flags)
{
    // No lock is needed here, unlike in the uTP senders: the handle gives the pointer directly,
    // and send_through handles a null one.
    send_through(sock.get(), ec, [&](udp_socket& u) { u.send(ep, p, ec, flags); });
}

void session_impl::send_udp_packet_hostname_listen(listen_socket_handle const& sock, char const* hostname,
                                                   int const port, std::span<char const> p, error_code& ec,
                                                   udp_send_flags_t const flags)
{
    send_through(sock.get(), ec, [&](udp_socket& u) { u.send_hostname(hostname, port, p, ec, flags); });
}

void session_impl::on_udp_writeable(std::weak_ptr<session_udp_socket> const& udp, error_code const& ec)
{
    if (ec) return;
    auto const s = udp.lock();
    if (!s) return;
    // Cleared before the manager is told, so that a send made from writable() that blocks again
    // can arm a new wait.
    s->write_blocked = false;
    // The wait carries only the UDP socket, so its kind is found through the listen socket that
    // holds it. If none holds it any more, the plain manager is told.
    auto const owner =
        std::find_if(m_listen_sockets.begin(), m_listen_sockets.end(), [&](auto const& ls) { return ls->udp == s; });
    bool const ssl = owner != m_listen_sockets.end() && (*owner)->ssl == transport::ssl;
    (ssl ? m_ssl_utp_socket_manager : m_utp_socket_manager).writable();
}

} // namespace quillon::aux
