// The receiving half of a uTP socket: connection set-up, incoming datagrams, delivery to the
// reader, the end of the stream in both directions and the errors that reach the stream.
#include "quillon/aux/utp_socket_impl.hpp"

#include <algorithm>
#include <cstring>

#include <boost/asio/error.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/udp_socket.hpp"
#include "quillon/aux/utp_manager_interface.hpp"
#include "quillon/aux/utp_stream.hpp"
#include "quillon/error_code.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

constexpr std::array<int, 6> state_gauges{counters::num_utp_idle,       counters::num_utp_syn_sent,
                                          counters::num_utp_connected,  counters::num_utp_fin_sent,
                                          counters::num_utp_close_wait, counters::num_utp_deleted};

int gauge_of(utp_socket_impl::state_t s) { return state_gauges[std::size_t(s)]; }

} // namespace

utp_socket_impl::utp_socket_impl(std::uint16_t recv_id, std::uint16_t send_id, utp_stream* stream,
                                 utp_manager_interface& manager)
    : m_manager(manager), m_stream(stream), m_send_id(send_id), m_recv_id(recv_id)
{
    time_point const now = m_manager.now();
    m_deadline = now + std::chrono::milliseconds(int_setting(settings_pack::utp_connect_timeout));
    m_last_history_step = now;
    count(gauge_of(state_t::none));
}

utp_socket_impl::~utp_socket_impl()
{
    // Only the manager's own end destroys a socket a stream still holds: the stream must not keep
    // a pointer to it. Waiting handlers are aborted; a shutdown report detaches the stream even
    // when none waited.
    if (utp_stream* const s = m_attached ? m_stream : nullptr)
    {
        fail_handlers(boost::asio::error::operation_aborted, true);
        if (m_stream != nullptr) s->notify_connect(boost::asio::error::operation_aborted, true);
    }
    if (m_deferred_ack) m_manager.cancel_deferred_ack(this);
    count(gauge_of(m_state), -1);
    release_all_packets();
}

void utp_socket_impl::release_all_packets()
{
    for (packet_ring* ring : {&m_sent_packets, &m_reorder_buffer})
    {
        std::uint32_t const first = ring->first();
        for (std::uint32_t i = 0; i < ring->capacity() && !ring->empty(); ++i)
            if (packet_ptr p = ring->remove(first + i)) m_manager.release_packet(std::move(p));
    }
    m_resend_list.clear();
    for (std::size_t i = m_receive_head; i < m_receive_queue.size(); ++i)
        m_manager.release_packet(std::move(m_receive_queue[i]));
    m_receive_queue.clear();
    m_receive_head = 0;
    if (m_held_packet) m_manager.release_packet(std::move(m_held_packet));
}

int utp_socket_impl::int_setting(int id) const { return m_manager.int_setting(id); }

void utp_socket_impl::count(int counter, int delta) { m_manager.inc_stats_counter(counter, delta); }

void utp_socket_impl::set_state(state_t s)
{
    if (s == m_state) return;
    count(gauge_of(m_state), -1);
    count(gauge_of(s), 1);
    m_state = s;
}

bool utp_socket_impl::matches(boost::asio::ip::udp::endpoint const& ep, std::uint16_t id) const
{
    // address equality covers the family and, for IPv6, the scope id.
    return id == m_recv_id && ep.port() == m_remote_port && ep.address() == m_remote_address;
}

bool utp_socket_impl::deletable() const
{
    return (m_state == state_t::none || m_state == state_t::error_wait || m_state == state_t::deleted) && !m_attached
           && !m_stalled;
}

void utp_socket_impl::connect(boost::asio::ip::udp::endpoint const& ep)
{
    limit_mtu(m_manager.mtu_for_address(ep.address()));
    m_remote_address = ep.address();
    m_remote_port = ep.port();
    m_connect_pending = true;

    if (check_error()) return;

    m_seq_nr = static_cast<std::uint16_t>(random(0xffff));
    m_acked_up_to = static_cast<std::uint16_t>(m_seq_nr - 1);
    m_loss_mark = static_cast<std::uint16_t>(m_seq_nr - 1);
    m_fast_resend_mark = m_seq_nr;
    m_ack_nr = 0;

    time_point const now = m_manager.now();
    packet_ptr p = m_manager.acquire_packet(utp_header_size);
    p->size = utp_header_size;
    p->header_size = utp_header_size;
    utp_header h;
    h.type = std::uint8_t(utp_type::syn);
    h.connection_id = m_recv_id;
    h.timestamp_difference_microseconds = m_reply_delay;
    // No window yet: the acceptor sends once our first packet after the SYN tells it ours.
    h.wnd_size = 0;
    h.seq_nr = m_seq_nr;
    h.ack_nr = 0;
    h.timestamp_microseconds = utp_timestamp_us(now);
    write_utp_header(h, p->data());
    p->send_time = now;

    error_code ec;
    m_manager.send_datagram(m_udp_socket, ep, p->data(), p->size, ec, {});
    if (is_would_block(ec))
    {
        subscribe_writable();
        p->need_resend = true;
        m_resend_list.push_back(p.get());
    }
    else if (ec)
    {
        m_manager.release_packet(std::move(p));
        m_error = ec;
        set_state(state_t::error_wait);
        check_error();
        return;
    }
    else
    {
        p->num_transmissions = 1;
    }

    m_sent_packets.insert(m_seq_nr, std::move(p));
    ++m_seq_nr;
    set_state(state_t::syn_sent);
}

bool utp_socket_impl::incoming_packet(std::span<char const> buf, boost::asio::ip::udp::endpoint const& ep,
                                      time_point now)
{
    count(counters::utp_packets_in);

    if (buf.size() < std::size_t(utp_header_size))
    {
        count(counters::utp_invalid_pkts_in);
        return false;
    }
    utp_header const h = read_utp_header(buf.data());
    auto const type = static_cast<utp_type>(h.type);
    if (h.version != utp_version
        || (type != utp_type::syn && (h.connection_id != m_recv_id || h.type > std::uint8_t(utp_type::syn))))
    {
        count(counters::utp_invalid_pkts_in);
        return false;
    }

    if (type == utp_type::syn)
    {
        if (m_state != state_t::none)
        {
            // Our own SYN, back from the endpoint we dialled: that endpoint is ours.
            if (m_state == state_t::syn_sent && h.connection_id == m_recv_id
                && h.seq_nr == static_cast<std::uint16_t>(m_seq_nr - 1))
            {
                fail(errors::make_error_code(errors::self_connection));
                return true;
            }
            // The initiator resent its SYN: our answer was lost. It gets another.
            if (m_state == state_t::connected && h.connection_id == m_send_id)
            {
                count(counters::utp_redundant_pkts_in);
                defer_ack();
                return true;
            }
            count(counters::utp_invalid_pkts_in);
            return true;
        }
        m_remote_address = ep.address();
        m_remote_port = ep.port();
    }

    bool const step = now - m_last_history_step > std::chrono::seconds(60);
    if (step) m_last_history_step = now;

    if (h.timestamp_microseconds != 0)
    {
        m_reply_delay = utp_timestamp_us(now) - h.timestamp_microseconds;
        bool const was_initialized = m_peer_delay_history.initialized();
        std::uint32_t const old_base = m_peer_delay_history.base();
        m_peer_delay_history.record_sample(m_reply_delay, step);
        // The peer's clock drifted against ours: what lowers its base raises ours.
        std::uint32_t const drop = old_base - m_peer_delay_history.base();
        if (was_initialized && old_base != 0 && drop > 0 && drop < 10000 && m_own_delay_history.initialized())
            m_own_delay_history.shift_base(static_cast<std::int32_t>(drop));
    }

    if (!(type == utp_type::syn && m_state == state_t::none))
    {
        // Our FIN sits under seq_nr: the peer's data may carry its acknowledgement too.
        bool const own_fin_or_syn_window = m_state == state_t::fin_sent
                                           || ((m_state == state_t::syn_sent || m_state == state_t::deleted)
                                               && (type == utp_type::fin || type == utp_type::state));
        auto const cmp = static_cast<std::uint16_t>(own_fin_or_syn_window ? m_seq_nr : m_seq_nr - 1);
        if (utp_seq_before(cmp, h.ack_nr) || utp_seq_before(h.ack_nr, static_cast<std::uint16_t>(m_acked_up_to - 3)))
        {
            count(counters::utp_redundant_pkts_in);
            return true;
        }
    }

    if (m_eof_received && utp_seq_before(m_fin_seq, h.seq_nr)) return true;

    if (type == utp_type::data)
    {
        count(counters::utp_payload_pkts_in);
        m_window_updates = 0;
    }

    if (m_state != state_t::none && m_state != state_t::syn_sent)
    {
        auto const window = static_cast<std::uint16_t>(std::max<std::uint32_t>(16, m_receive_capacity / 1100));
        if (utp_seq_before(static_cast<std::uint16_t>(m_ack_nr + window), h.seq_nr))
        {
            count(counters::utp_redundant_pkts_in);
            return true;
        }
    }

    if (type == utp_type::reset)
    {
        m_error = boost::asio::error::connection_reset;
        set_state(state_t::error_wait);
        check_error();
        return true;
    }

    bool sample_present = false;
    if (h.timestamp_difference_microseconds != 0 && h.timestamp_difference_microseconds != 0x7fffffff)
    {
        m_delay_samples[m_delay_sample_index] =
            static_cast<std::uint32_t>(m_own_delay_history.record_sample(h.timestamp_difference_microseconds, step));
        m_delay_sample_index = static_cast<std::uint8_t>((m_delay_sample_index + 1) % m_delay_samples.size());
        sample_present = true;
    }

    std::int32_t const prior_in_flight = m_bytes_in_flight;
    m_peer_window = h.wnd_size;

    if (type == utp_type::state && h.ack_nr == m_acked_up_to && !m_sent_packets.empty()) ++m_dup_acks;

    std::uint32_t min_rtt = 0xffffffff;
    std::int64_t acked_bytes = 0;
    if (m_state != state_t::none && utp_seq_before(m_acked_up_to, h.ack_nr))
    {
        for (auto i = static_cast<std::uint16_t>(m_acked_up_to + 1);; ++i)
        {
            if (m_fast_resend_mark == i) ++m_fast_resend_mark;
            if (packet_ptr p = m_sent_packets.remove(i))
            {
                acked_bytes += p->payload_size();
                min_rtt = std::min(min_rtt, take_ack(std::move(p), now, i));
            }
            if (i == h.ack_nr) break;
        }
        advance_acked();
        if (m_sent_packets.empty()) m_dup_acks = 0;
    }

    utp_extensions const ext = parse_utp_extensions(buf);
    if (!ext.valid)
    {
        count(counters::utp_invalid_pkts_in);
        return true;
    }
    if (ext.has_sack)
    {
        auto const [rtt, bytes] = apply_sack(h.ack_nr, ext.sack, now);
        min_rtt = std::min(min_rtt, rtt);
        acked_bytes = bytes;
    }
    if (ext.has_close_reason && m_attached && m_stream != nullptr)
        m_stream->set_incoming_close_reason(ext.close_reason);

    m_timeouts = 0;
    m_deadline = now + std::chrono::milliseconds(retransmit_timeout());

    if (m_dup_acks >= 3 && m_fast_resend_mark == static_cast<std::uint16_t>(m_acked_up_to + 1))
    {
        std::uint16_t const lost = m_fast_resend_mark++;
        if (utp_packet* p = m_sent_packets.at(lost))
        {
            if (!p->mtu_probe) on_loss(m_fast_resend_mark, now);
            retransmit(p, true);
        }
    }

    std::span<char const> const payload = buf.subspan(ext.payload_offset);

    if (type == utp_type::fin)
    {
        // A FIN may carry the stream's last bytes: they are taken like data, then the stream ends.
        if (!payload.empty())
        {
            if (m_state != state_t::connected && m_state != state_t::fin_sent) return true;
            bool const next = h.seq_nr == static_cast<std::uint16_t>(m_ack_nr + 1);
            if (!accept_payload(h, payload)) subscribe_drained();
            // No room for the bytes: the FIN is not acknowledged and comes again.
            if (next && m_ack_nr != h.seq_nr) return true;
        }
        end_of_peer_stream(h);
        return true;
    }

    switch (m_state)
    {
    case state_t::none:
        if (type != utp_type::syn) return true;
        set_state(state_t::connected);
        m_remote_address = ep.address();
        m_remote_port = ep.port();
        m_ack_nr = h.seq_nr;
        m_seq_nr = static_cast<std::uint16_t>(random(0xffff));
        m_acked_up_to = static_cast<std::uint16_t>(m_seq_nr - 1);
        m_loss_mark = static_cast<std::uint16_t>(m_seq_nr - 1);
        m_fast_resend_mark = m_seq_nr;
        if (h.connection_id != m_send_id) return false;
        defer_ack();
        return true;

    case state_t::syn_sent:
        if (h.ack_nr != static_cast<std::uint16_t>(m_seq_nr - 1)) return true;
        set_state(state_t::connected);
        // Also for a DATA packet (the acceptor's STATE was lost): its payload is then taken in
        // order below instead of counting as received unread.
        m_ack_nr = static_cast<std::uint16_t>(h.seq_nr - 1);
        if (m_connect_pending)
        {
            m_connect_pending = false;
            if (m_stream != nullptr) m_stream->notify_connect(m_error, false);
        }
        [[fallthrough]];

    case state_t::connected: {
        if (sample_present && acked_bytes != 0 && prior_in_flight != 0)
        {
            std::uint32_t delay = *std::min_element(m_delay_samples.begin(), m_delay_samples.end());
            delay = std::min(delay, min_rtt);
            ledbat_update(acked_bytes, delay, prior_in_flight);
        }
        accept_payload(h, payload);
        bool const needs_ack = type == utp_type::data;
        m_confirmed = true;
        std::uint64_t const sends_before = m_sends;
        transmit_all();
        if (needs_ack && m_sends == sends_before) defer_ack();
        subscribe_drained();
        return true;
    }

    case state_t::fin_sent:
        if (type == utp_type::data) defer_ack();
        if (accept_payload(h, payload)) return true;
        // Only our direction is closed: what the peer sent still completes the waiting read.
        subscribe_drained();
        if (m_acked_up_to == m_seq_nr)
        {
            m_error = boost::asio::error::eof;
            set_state(m_attached ? state_t::error_wait : state_t::deleted);
            check_error();
        }
        return true;

    case state_t::error_wait:
    case state_t::deleted: return true;
    }
    return true;
}

void utp_socket_impl::subscribe_drained()
{
    if (m_drained_subscribed) return;
    m_drained_subscribed = true;
    m_manager.notify_when_drained(this);
}

void utp_socket_impl::defer_ack()
{
    if (m_deferred_ack) return;
    m_deferred_ack = true;
    m_manager.defer_ack(this);
}

void utp_socket_impl::flush_deferred_ack()
{
    if (!m_deferred_ack) return;
    m_deferred_ack = false;
    transmit(ack_flag);
}

bool utp_socket_impl::accept_payload(utp_header const& h, std::span<char const> payload)
{
    auto const type = static_cast<utp_type>(h.type);
    if (type != utp_type::data && type != utp_type::fin) return false;
    if (m_eof_received && m_ack_nr == m_fin_seq) return true;
    // The packet that fills the gap is taken whatever waits behind it, since taking it is what
    // empties the reorder buffer: were those bytes counted against it, a lost packet whose
    // successors filled the window would be refused at every resend and the connection would stall.
    bool const fills_gap = h.seq_nr == static_cast<std::uint16_t>(m_ack_nr + 1);
    std::uint32_t const held = fills_gap ? 0 : m_reorder_bytes;
    // The peer exceeded the window we advertised: not acknowledged, so it comes again.
    if (m_read_space == 0 && m_receive_buffered >= m_receive_capacity - held) return false;

    auto const len = static_cast<std::uint32_t>(payload.size());
    if (fills_gap)
    {
        if (m_receive_buffered + len > m_receive_capacity) return true;
        deliver(payload, nullptr);
        ++m_ack_nr;
        while (packet_ptr next = m_reorder_buffer.remove(static_cast<std::uint16_t>(m_ack_nr + 1)))
        {
            m_reorder_bytes -= static_cast<std::uint32_t>(next->payload_size());
            std::span<char const> const bytes(next->data() + next->header_size, std::size_t(next->payload_size()));
            deliver(bytes, std::move(next));
            ++m_ack_nr;
        }
        // A bare FIN that came ahead of this data is next in line now: the stream ends here
        // instead of when the FIN is resent.
        if (m_eof_received && m_fin_seq == static_cast<std::uint16_t>(m_ack_nr + 1)) m_ack_nr = m_fin_seq;
        return false;
    }

    if (!utp_seq_before(m_ack_nr, h.seq_nr) || m_reorder_buffer.at(h.seq_nr) != nullptr
        || m_reorder_bytes + m_receive_buffered + len > m_receive_capacity)
        return true;

    packet_ptr p = m_manager.acquire_packet(int(len));
    std::memcpy(p->data(), payload.data(), len);
    p->size = static_cast<std::uint16_t>(len);
    p->header_size = 0;
    m_reorder_buffer.insert(h.seq_nr, std::move(p));
    m_reorder_bytes += len;
    return false;
}

void utp_socket_impl::deliver(std::span<char const> payload, packet_ptr own)
{
    std::size_t pos = 0;
    while (pos < payload.size() && !m_read_buffers.empty())
    {
        buffer_ref& b = m_read_buffers.front();
        std::size_t const n = std::min(b.len, payload.size() - pos);
        std::memcpy(b.buf, payload.data() + pos, n);
        b.buf += n;
        b.len -= n;
        pos += n;
        m_read_done += n;
        m_read_space -= n;
        if (b.len == 0) m_read_buffers.erase(m_read_buffers.begin());
    }
    std::size_t const left = payload.size() - pos;
    if (left == 0)
    {
        if (own) m_manager.release_packet(std::move(own));
        return;
    }
    if (own)
    {
        own->header_size = static_cast<std::uint16_t>(own->header_size + pos);
    }
    else
    {
        own = m_manager.acquire_packet(int(left));
        std::memcpy(own->data(), payload.data() + pos, left);
        own->size = static_cast<std::uint16_t>(left);
        own->header_size = 0;
    }
    m_receive_buffered += static_cast<std::uint32_t>(left);
    push_receive_queue(std::move(own));
}

void utp_socket_impl::push_receive_queue(packet_ptr p)
{
    // Read packets leave from the front; compact now and then instead of shifting on every read.
    if (m_receive_head == m_receive_queue.size())
    {
        m_receive_queue.clear();
        m_receive_head = 0;
    }
    else if (m_receive_head > 32 && m_receive_head * 2 > m_receive_queue.size())
    {
        m_receive_queue.erase(m_receive_queue.begin(), m_receive_queue.begin() + std::ptrdiff_t(m_receive_head));
        m_receive_head = 0;
    }
    m_receive_queue.push_back(std::move(p));
}

bool utp_socket_impl::end_of_stream_reached() const noexcept
{
    return m_receive_head == m_receive_queue.size() && m_eof_received && m_ack_nr == m_fin_seq;
}

error_code utp_socket_impl::read_end_error() const noexcept
{
    // Bytes in the waiting read go out first; the next read gets end of file.
    return m_read_done == 0 && end_of_stream_reached() ? error_code(boost::asio::error::eof) : error_code();
}

std::size_t utp_socket_impl::read_some(bool clear, error_code& ec)
{
    ec.clear();
    if (m_receive_buffered == 0)
    {
        if (clear) clear_read_buffers();
        if (end_of_stream_reached()) ec = boost::asio::error::eof;
        return 0;
    }

    std::size_t copied = 0;
    auto buf = m_read_buffers.begin();
    while (m_receive_buffered > 0 && m_receive_head < m_receive_queue.size() && buf != m_read_buffers.end())
    {
        utp_packet& p = *m_receive_queue[m_receive_head];
        std::size_t const n = std::min(std::size_t(p.payload_size()), buf->len);
        std::memcpy(buf->buf, p.data() + p.header_size, n);
        buf->buf += n;
        buf->len -= n;
        p.header_size = static_cast<std::uint16_t>(p.header_size + n);
        m_receive_buffered -= static_cast<std::uint32_t>(n);
        m_read_space -= n;
        copied += n;
        if (buf->len == 0) ++buf;
        if (p.payload_size() == 0) m_manager.release_packet(std::move(m_receive_queue[m_receive_head++]));
    }
    m_read_buffers.erase(m_read_buffers.begin(), buf);
    if (m_receive_head == m_receive_queue.size())
    {
        m_receive_queue.clear();
        m_receive_head = 0;
    }

    if (copied == 0 && end_of_stream_reached()) ec = boost::asio::error::eof;
    if (clear)
    {
        clear_read_buffers();
        // A synchronous read ends here; an asynchronous one once its handler has the bytes.
        reopen_window();
    }
    return copied;
}

std::uint32_t utp_socket_impl::receive_window() const noexcept
{
    std::int64_t const window = std::int64_t(m_receive_capacity) - m_receive_buffered - m_reorder_bytes;
    return static_cast<std::uint32_t>(std::max<std::int64_t>(0, window));
}

void utp_socket_impl::reopen_window()
{
    // A sender sends nothing into a closed window, so it would never learn that the reader made
    // room: the new window goes out in an acknowledgement of its own.
    if (!m_window_closed || receive_window() < utp_max_payload
        || (m_state != state_t::connected && m_state != state_t::fin_sent))
        return;
    m_window_updates = static_cast<std::uint8_t>(std::clamp(int_setting(settings_pack::utp_num_resends), 0, 255));
    transmit(ack_flag);
}

void utp_socket_impl::add_read_buffer(void* buf, std::size_t len)
{
    m_read_buffers.push_back({static_cast<char*>(buf), len});
    m_read_space += len;
}

void utp_socket_impl::add_write_buffer(void const* buf, std::size_t len)
{
    // Never written through: the type is shared with the read list.
    m_write_buffers.push_back({const_cast<char*>(static_cast<char const*>(buf)), len});
    m_write_queued += len;
}

void utp_socket_impl::clear_read_buffers() noexcept
{
    m_read_buffers.clear();
    m_read_space = 0;
}

void utp_socket_impl::clear_write_buffers() noexcept
{
    m_write_buffers.clear();
    m_write_queued = 0;
}

void utp_socket_impl::complete_read(error_code const& ec)
{
    if (!m_read_pending || (m_read_done == 0 && !ec)) return;
    m_read_pending = false;
    std::size_t const done = m_read_done;
    m_read_done = 0;
    clear_read_buffers();
    // Bytes go out without the socket's error: a caller may drop what comes with one. The next
    // read gets it.
    if (m_stream != nullptr) m_stream->notify_read(done, ec ? ec : (done > 0 ? error_code() : m_error), false);
}

void utp_socket_impl::complete_write(error_code const& ec)
{
    if (m_write_pending && (m_write_done != 0 || ec))
    {
        m_write_pending = false;
        std::size_t const done = m_write_done;
        m_write_done = 0;
        clear_write_buffers();
        if (m_stream != nullptr) m_stream->notify_write(done, ec ? ec : m_error, false);
    }
    maybe_send_fin();
}

void utp_socket_impl::drained()
{
    m_drained_subscribed = false;
    // The batch may have filled the gap in front of the peer's FIN without a byte for the reader.
    complete_read(read_end_error());
    complete_write({});
}

void utp_socket_impl::end_of_peer_stream(utp_header const& h)
{
    if (h.seq_nr == static_cast<std::uint16_t>(m_ack_nr + 1) || h.seq_nr == m_ack_nr) m_ack_nr = h.seq_nr;
    if (!m_eof_received)
    {
        m_eof_received = true;
        m_fin_seq = h.seq_nr;
    }
    defer_ack();
    if (end_of_stream_reached()) complete_read(read_end_error());
}

void utp_socket_impl::close()
{
    m_close_requested = true;
    complete_write(boost::asio::error::eof);
    // A packet Nagle held back goes out now rather than waiting for the next acknowledgement.
    if (m_held_packet && m_state == state_t::connected) transmit(0);
    maybe_send_fin();
}

void utp_socket_impl::maybe_send_fin()
{
    // While stalled the FIN would not go out, yet the socket would count it as sent; writable()
    // sends it instead.
    if (m_close_requested && !m_held_packet && m_write_queued == 0 && m_state == state_t::connected && !m_stalled
        && m_sent_packets.at(m_seq_nr) == nullptr)
        send_fin();
}

void utp_socket_impl::send_fin()
{
    transmit(fin_flag);
    if (m_state != state_t::connected) return; // the send failed and already ended the socket
    if (m_error)
    {
        set_state(state_t::error_wait);
        check_error();
        return;
    }
    set_state(state_t::fin_sent);
}

bool utp_socket_impl::fail_handlers(error_code const& ec, bool shutdown)
{
    bool const read = m_read_pending;
    bool const write = m_write_pending;
    bool const conn = m_connect_pending;
    m_read_pending = m_write_pending = m_connect_pending = false;
    if (shutdown)
    {
        clear_read_buffers();
        clear_write_buffers();
        m_read_done = 0;
        m_write_done = 0;
    }
    // The first notification with shutdown detaches the stream; the others still reach it.
    if (utp_stream* const s = m_stream)
    {
        if (read) s->notify_read(0, ec, shutdown);
        if (write) s->notify_write(0, ec, shutdown);
        if (conn) s->notify_connect(ec, shutdown);
    }
    return read || write || conn;
}

bool utp_socket_impl::check_error()
{
    if (!m_error) return false;
    // Bytes already in the waiting read were acknowledged: they reach it before the error does.
    complete_read({});
    if (fail_handlers(m_error, true))
    {
        set_state(state_t::deleted);
        return true;
    }
    return false;
}

void utp_socket_impl::fail(error_code const& ec)
{
    m_error = ec;
    set_state(state_t::error_wait);
    check_error();
}

void utp_socket_impl::issue_read()
{
    m_read_pending = true;
    // What arrived before the socket ended is read first.
    if (m_receive_buffered == 0 && check_error()) return;
    error_code ec;
    m_read_done += read_some(false, ec);
    complete_read(ec);
    reopen_window();
}

void utp_socket_impl::issue_write()
{
    m_write_pending = true;
    m_write_done = 0;
    if (m_close_requested)
    {
        complete_write(boost::asio::error::eof);
        return;
    }
    if (check_error()) return;
    transmit_all();
    complete_write({});
}

} // namespace quillon::aux
