// Moving a connection's bytes: reads into the receive buffer and writes from the send buffer, each
// gated by bandwidth quota, the disk and the protocol's send barrier, and the accounting of them.
#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

#include "quillon/aux/bandwidth_channel.hpp"
#include "quillon/aux/bandwidth_manager.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/peer_class.hpp"
#include "quillon/aux/peer_connection.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/time.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/extensions.hpp"

namespace quillon::aux {

namespace {

// One write or read call never moves more than this, so the encryption layer transforms at most
// this much ahead of the socket.
constexpr int max_send_chunk = 1024 * 1024;
// New tail buffers are at least this large, so small messages coalesce.
constexpr int min_send_buffer = 128;
// A read without blocking grows the receive buffer no further than this, below its limit: the
// bytes of a larger batch are out of the cache by the time they are parsed and copied to the disk,
// and a buffer that grows to megabytes and shrinks back between bursts has its pages faulted in
// anew each time.
constexpr int max_sync_read_room = 256 * 1024;
constexpr int max_bandwidth_channels = 10;

char const* yes_no(bool b) { return b ? "yes" : "no"; }

} // namespace

// Bandwidth.

void peer_connection::request_bandwidth(int channel, int bytes)
{
    // A set flag means an earlier request is still waiting for assign_bandwidth; asking again
    // would queue this connection twice for the same need.
    if (m_channel_state[channel] & bw_limit) return;
    // start_receive passes its free room and read_available what the socket holds, which may
    // exceed the estimate. Only the shortfall is asked for: with 1000 wanted and 400 in quota, the
    // manager sees 600.
    int const wanted = std::max(wanted_transfer(channel), bytes);
    if (m_quota[channel] >= wanted) return;

    int const priority = get_priority(channel);
    std::shared_ptr<torrent> const t = m_torrent.lock();
    int const max_channels = std::min(max_bandwidth_channels, 2 + num_classes() + (t ? t->classes().num_classes() : 0));
    bandwidth_channel* channels[max_bandwidth_channels];
    int n = m_ses.copy_pertinent_channels(*this, channel, channels, max_channels);
    if (t) n += m_ses.copy_pertinent_channels(t->classes(), channel, channels + n, max_channels - n);

    int const granted = m_ses.get_bandwidth_manager(channel)->request_bandwidth(self(), wanted - m_quota[channel],
                                                                                priority, channels, n);
    if (granted > 0)
    {
        m_quota[channel] += granted;
        return;
    }
    if (should_log(peer_log_alert::info))
        peer_log(channel == upload_channel ? peer_log_alert::outgoing : peer_log_alert::incoming,
                 peer_log_event::REQUEST_BANDWIDTH, "bytes: %d quota: %d wanted_transfer: %d prio: %d num_channels: %d",
                 wanted - m_quota[channel], m_quota[channel], wanted_transfer(channel), priority, n);
    m_channel_state[channel] |= bw_limit;
}

// Completes a request that could not be met at once. The flag has to be cleared before the
// transfer restarts, because start_send and start_receive go through request_bandwidth, which
// returns at once while it is set.
void peer_connection::assign_bandwidth(int channel, int amount)
{
    peer_log(channel == upload_channel ? peer_log_alert::outgoing : peer_log_alert::incoming,
             peer_log_event::ASSIGN_BANDWIDTH, "bytes: %d", amount);
    m_quota[channel] += amount;
    m_channel_state[channel] &= std::uint8_t(~bw_limit);
    if (m_disconnecting) return;
    if (channel == upload_channel)
        start_send();
    else
        start_receive();
}

// Estimates the quota worth holding, as the largest of the known backlog and a rate forecast. At
// 200000 bytes/s and a tick of 500 ms the forecast is one and a half ticks, 150000 bytes, for
// download and two ticks, 200000, for upload. The arithmetic is 64-bit and clipped to INT_MAX
// before it narrows.
int peer_connection::wanted_transfer(int channel) const
{
    std::int64_t const tick = std::max(1, m_settings.get_int(settings_pack::tick_interval));
    if (channel == download_channel)
    {
        std::int64_t const rate = m_statistics.download_rate();
        return int(std::min<std::int64_t>(INT_MAX, std::max({std::int64_t(m_outstanding_bytes) + 30,
                                                             std::int64_t(m_recv_buffer.packet_bytes_remaining()) + 30,
                                                             rate * 3 / 2 * tick / 1000})));
    }
    std::int64_t const rate = m_statistics.upload_rate();
    return int(std::min<std::int64_t>(INT_MAX, std::max({std::int64_t(m_reading_bytes),
                                                         std::int64_t(m_send_buffer.size()), rate * tick * 2 / 1000})));
}

// The highest priority for this direction over the connection's own classes and its torrent's. The
// scan starts from 1, so membership can raise the result but not lower it; class ids the pool does
// not resolve are skipped.
int peer_connection::get_priority(int channel) const
{
    int prio = 1;
    peer_class_pool const& pool = m_ses.peer_classes();
    auto const scan = [&](peer_class_set const& set) {
        for (int i = 0; i < set.num_classes(); ++i)
            if (peer_class const* pc = pool.at(set.class_at(i))) prio = std::max(prio, pc->priority[channel]);
    };
    scan(*this);
    if (std::shared_ptr<torrent> const t = m_torrent.lock()) scan(t->classes());
    return prio;
}

// Accounting.

void peer_connection::received_bytes(int bytes_payload, int bytes_protocol)
{
    m_statistics.add(traffic_stats::download_payload, bytes_payload);
    m_statistics.add(traffic_stats::download_protocol, bytes_protocol);
    if (m_ignore_stats) return;
    if (std::shared_ptr<torrent> const t = m_torrent.lock()) t->received_bytes(bytes_payload, bytes_protocol);
}

void peer_connection::sent_bytes(int bytes_payload, int bytes_protocol)
{
    m_statistics.add(traffic_stats::upload_payload, bytes_payload);
    m_statistics.add(traffic_stats::upload_protocol, bytes_protocol);
    if (bytes_payload != 0)
        for (auto const& ext : m_extensions) ext->sent_payload(bytes_payload);
    if (bytes_payload > 0) m_last_sent_payload = now_ms();
    if (m_ignore_stats) return;
    if (std::shared_ptr<torrent> const t = m_torrent.lock()) t->sent_bytes(bytes_payload, bytes_protocol);
}

void peer_connection::add_ip_overhead(int header_bytes)
{
    // A packet one way and its acknowledgement the other.
    m_statistics.add(traffic_stats::download_ip_protocol, header_bytes);
    m_statistics.add(traffic_stats::upload_ip_protocol, header_bytes);
}

// Estimates header traffic, since the socket reports only stream bytes. 3000 bytes over IPv4 at
// 1460 per packet round up to 3 packets, so 120 header bytes are booked in each direction. A
// transfer of zero bytes still counts as one packet.
void peer_connection::account_ip_overhead(int bytes, bool ipv6)
{
    int const header = ipv6 ? 60 : 40;
    int const payload_per_packet = 1500 - header;
    int const packets = std::max(1, (bytes + payload_per_packet - 1) / payload_per_packet);
    add_ip_overhead(packets * header);
    if (m_ignore_stats) return;
    if (std::shared_ptr<torrent> const t = m_torrent.lock()) t->account_ip_overhead(bytes, ipv6);
}

// Sending.

void peer_connection::append_send(std::span<char const> bytes)
{
    // The free tail of the last buffer is filled first and the rest goes into one new buffer: with
    // 50 bytes of tail space, a 300 byte message is split 50 and 250. A message that fits entirely
    // returns without calling start_send.
    std::size_t const fits = std::min(std::size_t(m_send_buffer.tail_space()), bytes.size());
    if (fits > 0) m_send_buffer.append(bytes.first(fits));
    bytes = bytes.subspan(fits);
    if (bytes.empty()) return;
    int size = 0;
    buffer_chain::owned_buffer b = m_send_buffer.allocate(std::max(int(bytes.size()), min_send_buffer), size);
    std::memcpy(b.get(), bytes.data(), bytes.size());
    m_send_buffer.push_back_buffer(std::move(b), size, int(bytes.size()));
    start_send();
}

void peer_connection::append_send(disk_buffer_holder buffer, int size)
{
    m_send_buffer.push_back_buffer(std::move(buffer), size);
    start_send();
}

void peer_connection::start_send()
{
    if (m_disconnecting || m_send_buffer.empty()) return;
    request_bandwidth(upload_channel);

    // The flag stands for a write in flight or a live cork. A second write would send the same
    // front bytes twice, as they leave the buffer only in on_send_data. That handler and the
    // cork's destructor both call start_send again.
    if (m_channel_state[upload_channel] & bw_network)
    {
        peer_log(peer_log_alert::outgoing, peer_log_event::CORKED_WRITE, "bytes: %d", m_send_buffer.size());
        return;
    }

    // At zero no prepared bytes are left, so the next stretch goes through send_barrier, which may
    // change it in place. Bytes still under a nonzero barrier have been through already, and a
    // second pass would transform them twice.
    if (m_send_barrier == 0)
    {
        auto const [next_barrier, prepend] =
            send_barrier(m_send_buffer.gather_mutable(std::min(m_send_buffer.size(), max_send_chunk)));
        // Pushing in reverse keeps the order: for pieces A and B, B goes in front first and then
        // A, so the stream reads A, B, data.
        for (auto it = prepend.rbegin(); it != prepend.rend(); ++it)
            m_send_buffer.push_front_buffer(std::span<char>(const_cast<char*>(it->data()), it->size()),
                                            int(it->size()));
        m_send_barrier = next_barrier;
    }

    int const quota = m_quota[upload_channel];
    if ((quota == 0 || m_send_barrier == 0) && !m_connecting) return;

    if (quota > 0 && m_send_barrier > 0 && !m_connecting)
    {
        // Bytes behind the barrier are not prepared yet. With 50000 buffered, a quota of 16384 and
        // a barrier of 20000, 16384 are offered, and if all are written on_send_data leaves a
        // barrier of 3616.
        int const n = std::min({m_send_buffer.size(), quota, m_send_barrier});
        peer_log(peer_log_alert::outgoing, peer_log_event::ASYNC_WRITE, "bytes: %d", n);
        m_socket.async_write_some(
            m_send_buffer.gather(n),
            make_handler(
                [self = self()](error_code const& ec, std::size_t transferred) { self->on_send_data(ec, transferred); },
                m_write_handler_storage, *this));
        m_channel_state[upload_channel] |= bw_network;
        m_last_sent = now_ms();
        return;
    }

    peer_log(peer_log_alert::outgoing, peer_log_event::CANNOT_WRITE,
             "quota: %d buf: %d connecting: %s disconnecting: %s pending_disk: %d", quota, m_send_buffer.size(),
             yes_no(m_connecting), yes_no(m_disconnecting), m_reading_bytes);
}

void peer_connection::on_send_data(error_code const& error, std::size_t bytes_transferred)
{
    m_counters.inc_stats_counter(counters::on_write_counter, 1);
    int const bytes = int(bytes_transferred);
    m_ses.sent_buffer(bytes);
    if (should_log(peer_log_alert::outgoing))
        peer_log(peer_log_alert::outgoing, peer_log_event::ON_SEND_DATA, "bytes: %d %s", bytes,
                 error.message().c_str());

    std::shared_ptr<peer_connection> const me = self();
    // Bytes that went out are removed and accounted before the error is looked at, since a failed
    // write may still have transferred some.
    m_send_buffer.pop_front(bytes);
    // Offsets count from the front of the send buffer, so they move with it. After 100 bytes, a
    // request at offset 40 has started to leave and is marked not_in_buffer, while one at 150
    // moves to 50.
    for (requested_block& b : m_download_queue)
    {
        if (b.send_buffer_offset == requested_block::not_in_buffer) continue;
        if (int(b.send_buffer_offset) < bytes)
            b.send_buffer_offset = requested_block::not_in_buffer;
        else
            b.send_buffer_offset = b.send_buffer_offset - std::uint32_t(bytes);
    }

    m_channel_state[upload_channel] &= std::uint8_t(~bw_network);
    m_quota[upload_channel] -= bytes;
    account_ip_overhead(bytes, m_remote.address().is_v6());
    // no_barrier is a marker, not a count; subtracting from it would turn it into an ordinary
    // limit.
    if (m_send_barrier != no_barrier) m_send_barrier -= bytes;
    peer_log(peer_log_alert::outgoing, peer_log_event::WROTE, "%d bytes", bytes);

    if (error)
    {
        if (should_log(peer_log_alert::info))
            peer_log(peer_log_alert::info, peer_log_event::PEER_ERROR, "%s in peer_connection::on_send_data",
                     error.message().c_str());
        disconnect(error, operation_t::sock_write);
        return;
    }
    if (m_disconnecting)
    {
        m_send_buffer.clear();
        return;
    }
    m_last_sent = now_ms();
    on_sent(error, bytes_transferred);
    fill_send_buffer();
    start_send();
}

// Holds back writes for a scope by posing as one in flight, so that messages queued meanwhile
// leave together. If a write or an outer cork has set the flag already, this cork does nothing and
// leaves the release to them.
peer_connection::cork::cork(peer_connection& c) noexcept : m_connection(c)
{
    if (c.m_channel_state[upload_channel] & bw_network) return;
    c.m_channel_state[upload_channel] |= bw_network;
    m_need_uncork = true;
}

peer_connection::cork::~cork()
{
    if (!m_need_uncork) return;
    m_connection.m_channel_state[upload_channel] &= std::uint8_t(~bw_network);
    // An exception leaving a destructor would end the program, so a failed start becomes a
    // disconnect: a system_error with its own code, anything else as out of memory.
    try
    {
        m_connection.start_send();
    }
    catch (boost::system::system_error const& e)
    {
        m_connection.disconnect(e.code(), operation_t::sock_write);
    }
    catch (...)
    {
        m_connection.disconnect(error_code(boost::system::errc::not_enough_memory, boost::system::generic_category()),
                                operation_t::sock_write);
    }
}

// Receiving.

void peer_connection::start_receive()
{
    if (m_disconnecting) return;
    if (m_recv_buffer.capacity() < 100 && m_recv_buffer.free_space() == 0) m_recv_buffer.reserve(100);
    int const room = m_recv_buffer.free_space();
    request_bandwidth(download_channel, room);

    // One read at a time: the pending one writes into memory that another reserve could
    // reallocate.
    if (m_channel_state[download_channel] & bw_network) return;
    int const quota = m_quota[download_channel];
    if (quota == 0 && !m_connecting) return;

    // The disk flag stops reading only while requested data is outstanding. With nothing
    // outstanding, protocol messages are still read while bw_disk is set.
    bool const disk_blocked = m_outstanding_bytes > 0 && (m_channel_state[download_channel] & bw_disk);
    if (quota <= 0 || disk_blocked || m_connecting || m_disconnecting)
    {
        if (should_log(peer_log_alert::incoming))
            peer_log(peer_log_alert::incoming, peer_log_event::CANNOT_READ,
                     "quota: %d  can-write-to-disk: %s queue-limit: %d disconnecting: %s  connecting: %s", quota,
                     yes_no(!(m_channel_state[download_channel] & bw_disk)),
                     m_settings.get_int(settings_pack::max_queued_disk_bytes), yes_no(m_disconnecting),
                     yes_no(m_connecting));
        return;
    }

    int const n = std::min(quota, room);
    if (n == 0) return;
    std::span<char> const space = m_recv_buffer.reserve(n);
    m_channel_state[download_channel] |= bw_network;
    peer_log(peer_log_alert::incoming, peer_log_event::ASYNC_READ, "max: %d bytes", n);
    m_socket.async_read_some(
        boost::asio::mutable_buffer(space.data(), space.size()),
        make_handler(
            [self = self()](error_code const& ec, std::size_t transferred) { self->on_receive_data(ec, transferred); },
            m_read_handler_storage, *this));
}

// Shared by the asynchronous and the direct read. It runs once per read, before the bytes are
// handed on, because advance must not pass the end that it moves.
void peer_connection::account_received(int bytes)
{
    m_recv_buffer.received(bytes);
    m_quota[download_channel] -= bytes;
    m_ses.received_buffer(bytes);
    account_ip_overhead(bytes, m_remote.address().is_v6());
    peer_log(peer_log_alert::incoming, peer_log_event::READ, "%d bytes", bytes);
}

// Takes what the socket still holds after a read filled the buffer, without another trip through
// the event loop. False means the connection was disconnected; true with bytes unchanged means
// that nothing was read.
bool peer_connection::read_available(int& bytes)
{
    error_code ec;
    int const available = int(std::min<std::size_t>(m_socket.available(ec), INT_MAX));
    if (ec)
    {
        disconnect(ec, operation_t::available);
        return false;
    }
    peer_log(peer_log_alert::incoming, peer_log_event::AVAILABLE, "%d bytes", available);
    request_bandwidth(download_channel, available);
    // A loopback socket can hold many megabytes: what does not fit waits for the next read.
    int const limit = std::min(m_settings.get_int(settings_pack::max_peer_recv_buffer_size), max_sync_read_room);
    // Storage already held counts even above the limit. With a limit of 262144, a capacity of
    // 100000 and 60000 used, 202144 more fit; with a capacity of 400000 and 300000 used, 100000.
    int const room = std::max(m_recv_buffer.capacity(), limit) - m_recv_buffer.end();
    int const n = std::min({m_quota[download_channel], available, room});
    if (n <= 0) return true;

    // A stream that cannot read at once leaves the bytes to its next asynchronous read.
    if (!m_socket.reads_at_once()) return true;
    std::span<char> const space = m_recv_buffer.reserve(n);
    std::size_t const got = m_socket.read_at_once(boost::asio::mutable_buffer(space.data(), space.size()), ec);
    // The request was for at least one byte, so zero without an error is the remote end closing
    // the stream.
    if (!ec && got == 0) ec = boost::asio::error::eof;
    if (should_log(peer_log_alert::incoming))
        peer_log(peer_log_alert::incoming, peer_log_event::SYNC_READ, "max: %d ret: %d e: %s", n, int(got),
                 ec.message().c_str());
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return true;
    if (ec)
    {
        disconnect(ec, operation_t::sock_read);
        return false;
    }
    account_received(int(got));
    bytes += int(got);
    return true;
}

void peer_connection::on_receive_data(error_code const& error, std::size_t bytes_transferred)
{
    // After a failure or a close the read is no longer in flight. A read started from within owns
    // the flag again, and clearing it would let a second read reallocate the buffer under it.
    if (!on_receive_data_impl(error, bytes_transferred)) m_channel_state[download_channel] &= std::uint8_t(~bw_network);
}

bool peer_connection::on_receive_data_impl(error_code const& error, std::size_t bytes_transferred)
{
    if (should_log(peer_log_alert::incoming))
        peer_log(peer_log_alert::incoming, peer_log_event::ON_RECEIVE_DATA, "bytes: %d %s", int(bytes_transferred),
                 error.message().c_str());
    m_counters.inc_stats_counter(counters::on_read_counter, 1);

    if (error)
    {
        if (should_log(peer_log_alert::info))
            peer_log(peer_log_alert::info, peer_log_event::PEER_ERROR, "in peer_connection::on_receive_data_impl %s",
                     error.message().c_str());
        on_receive(error, bytes_transferred);
        disconnect(error, operation_t::sock_read);
        return false;
    }

    m_last_receive = now_ms();
    std::shared_ptr<peer_connection> const me = self();
    // Replies produced while parsing this batch are collected and written when the function
    // returns. The cork is declared after me and so destroyed before it, while the connection is
    // certain to exist.
    cork const c(*this);

    // Measured before account_received moves the end. A read that used up all the room suggests
    // that the socket holds more, which read_available then fetches.
    int const room = m_recv_buffer.free_space();
    int bytes = int(bytes_transferred);
    account_received(bytes);
    check_graceful_pause();

    if (!m_disconnecting && bytes == room && !read_available(bytes)) return false;

    bool const choked_before = m_peer_choked;
    int remaining = bytes;
    // One batch may hold several messages, and on_receive may set a new packet size for the next
    // round. With a size of 4 and 104 bytes received, the first round hands on 4; if on_receive
    // then sets 100, the second hands on the rest. A round that advances by nothing must end the
    // loop, or it would spin.
    while (true)
    {
        int const t = m_recv_buffer.advance(remaining);
        on_receive(error_code(), std::size_t(t));
        if (m_disconnecting) return false;
        remaining -= t;
        if (remaining < 1 || t < 1) break;
    }

    m_recv_buffer.compact(m_peer_choked && !choked_before ? 100 : 0);
    // Without this, start_receive would find no room and reading would stop.
    if (m_recv_buffer.free_space() == 0)
    {
        m_recv_buffer.grow(m_settings.get_int(settings_pack::max_peer_recv_buffer_size));
        peer_log(peer_log_alert::incoming, peer_log_event::GROW_BUFFER, "%d bytes", m_recv_buffer.capacity());
    }

    if (is_seed())
        if (std::shared_ptr<torrent> const t = m_torrent.lock()) note_complete_copy(*t);

    // Until here the buffer was the read's; nothing else reserved or grew it.
    m_channel_state[download_channel] &= std::uint8_t(~bw_network);
    start_receive();
    if (m_send_requests_posted)
    {
        // Cleared before the call, so a flag set again during it is kept. The cork is still alive,
        // so the requests join the same write.
        m_send_requests_posted = false;
        do_send_block_requests();
    }
    return true;
}

// A seed counts as a sighting of a complete copy only after this connection has delivered payload;
// its claim alone is not enough.
void peer_connection::note_complete_copy(torrent& t)
{
    if (m_statistics.total_payload_download() > 0) t.set_last_seen_complete(posix_time_now());
}

} // namespace quillon::aux
