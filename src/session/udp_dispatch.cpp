// The read loop of a listen socket's UDP socket and the routing of its datagrams.
#include "quillon/aux/udp_dispatch.hpp"

#include <array>

#include <boost/asio/error.hpp>

#include "quillon/aux/listen_socket.hpp"

namespace quillon::aux {

namespace {

namespace asio_error = boost::asio::error;

// A KRPC message is a bencoded dictionary, and shorter ones carry no query.
bool looks_like_dht(std::span<char const> data)
{
    return data.size() > 20 && data.front() == 'd' && data.back() == 'e';
}

// Transient errors in a row after which the loop waits for readability again rather than spin.
constexpr int max_failed_reads = 16;

} // namespace

void dispatch_udp_packet(udp_socket::packet const& p, std::weak_ptr<listen_socket_t> const& ls,
                         udp_packet_consumers& consumers)
{
    if (p.error)
    {
        if (consumers.dht_running()) consumers.dht_error(p.error, p.from);
        return;
    }
    if (!p.hostname.empty())
    {
        consumers.tracker_packet_hostname(p.hostname, p.data);
        return;
    }
    if (consumers.utp_packet(ls, p.from, p.data)) return;
    if (consumers.dht_running() && looks_like_dht(p.data))
    {
        if (auto const socket = ls.lock())
            if (consumers.dht_packet(listen_socket_handle(socket), p.from, p.data)) return;
    }
    consumers.tracker_packet(p.from, p.data);
}

bool is_transient_udp_error(error_code const& ec)
{
    if (ec.category() != boost::system::system_category()) return ec == asio_error::operation_aborted;
    switch (ec.value())
    {
    case EHOSTUNREACH:
    case EFAULT:
    case ECONNRESET:
    case ECONNREFUSED:
    case ECONNABORTED:
    case ECANCELED:
    case ENETRESET:
    case ENETUNREACH:
    case EMSGSIZE:
    case EINTR: return true;
    default: return false;
    }
}

bool drain_udp_socket(udp_socket& sock, std::weak_ptr<listen_socket_t> const& ls, udp_packet_consumers& consumers)
{
    std::array<udp_socket::packet, udp_read_batch> packets;
    for (int failed_reads = 0; failed_reads < max_failed_reads;)
    {
        error_code ec;
        int const n = sock.read(packets, ec);
        for (int i = 0; i < n; ++i) dispatch_udp_packet(packets[std::size_t(i)], ls, consumers);
        if (is_would_block(ec)) break;
        if (!ec)
        {
            // Nothing read and nothing wrong: the socket has nothing more for now.
            if (n == 0) break;
            failed_reads = 0;
            continue;
        }
        ++failed_reads;
        consumers.read_error(ec);
        if (is_transient_udp_error(ec)) continue;
        consumers.drained();
        return false;
    }
    consumers.drained();
    return true;
}

} // namespace quillon::aux
