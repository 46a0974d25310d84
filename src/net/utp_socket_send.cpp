// The sending half of a uTP socket: building and sending packets, retransmission, the LEDBAT
// congestion window, round-trip times and the timer, MTU probing and the Nagle rule.
#include "quillon/aux/utp_socket_impl.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <boost/asio/error.hpp>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/udp_socket.hpp"
#include "quillon/aux/utp_manager_interface.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

namespace {

std::uint16_t seq_of(utp_packet const& p) noexcept
{
    auto const* u = reinterpret_cast<unsigned char const*>(p.data());
    return static_cast<std::uint16_t>(u[16] << 8 | u[17]);
}

void set_ack_nr(utp_packet& p, std::uint16_t ack) noexcept
{
    p.data()[18] = static_cast<char>(ack >> 8);
    p.data()[19] = static_cast<char>(ack);
}

std::uint16_t ack_nr_of(utp_packet const& p) noexcept
{
    auto const* u = reinterpret_cast<unsigned char const*>(p.data());
    return static_cast<std::uint16_t>(u[18] << 8 | u[19]);
}

// Timestamps and the measured reply delay, rewritten at every transmission.
void stamp(utp_packet& p, time_point now, std::uint32_t reply_delay) noexcept
{
    // The header is read and written back whole, so fields not set here, such as the type and
    // sequence number, keep their values. The new send_time means a later round-trip sample is
    // measured from this transmission, not from the first.
    utp_header h = read_utp_header(p.data());
    h.timestamp_microseconds = utp_timestamp_us(now);
    h.timestamp_difference_microseconds = reply_delay;
    write_utp_header(h, p.data());
    p.send_time = now;
}

bool starts_with_sack(utp_packet const& p) noexcept
{
    // The size is checked as well as the extension type, because callers go on to read the
    // next-extension byte at 20 and the mask length at 21.
    return p.header_size > utp_header_size + 1 && static_cast<unsigned char>(p.data()[1]) == utp_ext_sack;
}

} // namespace

void utp_socket_impl::subscribe_writable()
{
    // m_stalled doubles as the mark that this socket is already in the manager's list, so it is
    // not registered twice. writable() clears it.
    if (m_stalled) return;
    m_stalled = true;
    m_manager.notify_when_writable(this);
}

void utp_socket_impl::remove_from_resend_list(utp_packet* p)
{
    // A packet may be marked need_resend without being listed, as tick() does for the one at
    // m_seq_nr, so finding nothing is normal.
    auto const it = std::find(m_resend_list.begin(), m_resend_list.end(), p);
    if (it != m_resend_list.end()) m_resend_list.erase(it);
}

// Sends at most one new packet, after first working through the resend list, and returns whether
// calling again could send more. A plain call gives up when the window is full or there is no
// payload. With ack_flag, fin_flag or a requested close it goes on, if need be with an empty
// packet. Sequence numbers advance only for packets with payload.
bool utp_socket_impl::transmit(int flags)
{
    bool const ack = flags & ack_flag;
    bool const fin = flags & fin_flag;
    if (m_stalled)
    {
        // Nothing can go out until writable() runs, so the acknowledgement is remembered and sent
        // first from there.
        if (ack) defer_ack();
        return false;
    }
    bool const force = ack || fin || m_close_requested;

    while (!m_resend_list.empty())
    {
        utp_packet* p = m_resend_list.front();
        std::uint16_t const n = seq_of(*p);
        if (!retransmit(p, false))
        {
            // A full window blocks resends but must not block an acknowledgement or a FIN, so a
            // forced call leaves the loop and carries on. A failed or stalled socket has to stop
            // in any case.
            if (!force || m_state == state_t::error_wait || m_state == state_t::deleted || m_stalled) return false;
            break;
        }
        // The packet has just been resent, so the mark moves past it. Otherwise the next selective
        // acknowledgement could pick it for a fast resend at once.
        if (m_fast_resend_mark == n) ++m_fast_resend_mark;
    }

    std::int64_t const cwnd_bytes = m_cwnd >> 16;
    // m_probe_seq uses 0 for "no probe", so the packet numbered 0 cannot be one. Requiring a
    // window above three floor-sized packets keeps probing for connections that have room to lose
    // one.
    bool const probe = m_probe_seq == 0 && m_seq_nr != 0 && cwnd_bytes > 3 * m_mtu_floor;
    int const size = probe ? m_mtu : m_mtu_floor;
    int const close_ext = m_close_reason != 0 ? 6 : 0;

    int sack = 0;
    if (!m_reorder_buffer.empty())
    {
        // The mask starts at ack_nr + 2 and must reach the highest packet held, however wide the
        // gap before the lowest one: a mask as long as the held span alone reports nothing after
        // a burst of losses.
        // Other implementations read the mask in 32-bit words: its length is a multiple of 4.
        std::uint32_t const bits = (m_reorder_buffer.last() - std::uint32_t(m_ack_nr) - 2) & 0xffff;
        // 33 bits need two words, (33 + 31) / 32 * 4 = 8 bytes. The upper bound keeps the length
        // within its one-byte field and leaves room for the 20-byte header, the two extension
        // bytes and the close reason. It is rounded down to a multiple of 4, so at most 252.
        sack = std::clamp(int((bits + 31) / 32 * 4), 0, std::min(255, size - 22 - close_ext) & ~3);
    }
    int const header = utp_header_size + (sack > 0 ? sack + 2 : 0) + close_ext;

    int const held_payload = m_held_packet ? m_held_packet->payload_size() : 0;
    // A held packet's payload counts towards this one, since new data is appended to it. Held
    // bytes have already left m_write_queued and are not yet in flight.
    int payload =
        int(std::min<std::size_t>(m_write_queued + std::size_t(held_payload), std::size_t(std::max(0, size - header))));

    if (m_bytes_in_flight + payload > std::min<std::int64_t>(m_peer_window, cwnd_bytes))
    {
        m_cwnd_full = true;
        // An acknowledgement may go out beyond the window, but without data. A plain send stops
        // here, with m_cwnd_full telling transmit_all to wait.
        if (ack) payload = 0;
        if (!force) return false;
    }
    if (payload == 0 && !force) return false;

    packet_ptr p;
    // While the window is full, a forced call sends a separate empty packet and leaves the held
    // one, with its payload, for later.
    bool const fresh = !m_held_packet || (payload == 0 && force && m_cwnd_full);
    if (fresh)
    {
        int const body = m_held_packet ? 0 : payload;
        p = m_manager.acquire_packet(size);
        if (body > 0) count(counters::utp_payload_pkts_out);
        p->size = static_cast<std::uint16_t>(header + body);
        p->header_size = static_cast<std::uint16_t>(header);
        utp_header h;
        h.type = std::uint8_t(body > 0 ? utp_type::data : utp_type::state);
        h.extension = sack > 0 ? utp_ext_sack : close_ext > 0 ? utp_ext_close_reason : 0;
        h.connection_id = m_send_id;
        h.seq_nr = m_seq_nr;
        write_utp_header(h, p->data());
        fill_payload(p->data() + header, body);
        if (sack > 0)
        {
            p->data()[20] = static_cast<char>(close_ext > 0 ? utp_ext_close_reason : 0);
            p->data()[21] = static_cast<char>(sack);
        }
        if (close_ext > 0)
        {
            char* c = p->data() + utp_header_size + (sack > 0 ? sack + 2 : 0);
            c[0] = 0;
            c[1] = 4;
            c[2] = 0;
            c[3] = 0;
            c[4] = static_cast<char>(m_close_reason >> 8);
            c[5] = static_cast<char>(m_close_reason);
        }
    }
    else
    {
        p = std::move(m_held_packet);
        sack = 0;
        if (starts_with_sack(*p))
        {
            // The held packet's header was laid out earlier and its mask keeps that length; the
            // bits are written further down. If the gap has closed since then, the extension is
            // cut out, as there is nothing left to report.
            sack = static_cast<unsigned char>(p->data()[21]);
            if (m_reorder_buffer.empty())
            {
                remove_sack(*p);
                sack = 0;
            }
        }
        // The fill is limited by the packet's allocation, the queued bytes and the current packet
        // size. The last can be smaller than what is already there, if the MTU shrank while the
        // packet was held, hence the check for a positive count.
        int const n = std::min(
            {int(p->capacity) - int(p->size), int(std::min<std::size_t>(m_write_queued, 0xffff)), size - int(p->size)});
        if (n > 0)
        {
            fill_payload(p->data() + p->size, n);
            p->size = static_cast<std::uint16_t>(p->size + n);
        }
    }

    bool const undersized = p->size < std::min(size, int(p->capacity));
    // A small packet is held back only while an earlier small one is unacknowledged. Full-sized
    // packets in flight alone do not delay it, and a forced call sends it anyway. Later writes are
    // appended to the held packet.
    if (m_bytes_in_flight > 0 && undersized && !force && m_nagle && utp_seq_before(m_acked_up_to, m_last_small_seq))
    {
        m_held_packet = std::move(p);
        return false;
    }

    // The mask is written only once the packet is certain to go, so a held packet does not carry
    // an outdated one.
    if (sack > 0) write_sack_mask(p->data() + 22, sack);

    if ((probe || p->mtu_probe) && p->size >= m_mtu_floor)
    {
        p->mtu_probe = true;
        m_probe_seq = m_seq_nr;
    }
    else
    {
        p->mtu_probe = false;
    }

    time_point const now = m_manager.now();
    {
        utp_header h = read_utp_header(p->data());
        h.timestamp_difference_microseconds = m_reply_delay;
        h.wnd_size = receive_window();
        m_window_closed = h.wnd_size < utp_max_payload;
        h.ack_nr = m_ack_nr;
        if (fin) h.type = std::uint8_t(utp_type::fin);
        h.timestamp_microseconds = utp_timestamp_us(now);
        write_utp_header(h, p->data());
        p->send_time = now;
    }

    bool const has_payload = p->payload_size() > 0;
    // A probe goes alone, since its don't-fragment error tells its size was too large.
    bool const queued = m_batching && has_payload && !fin && !p->mtu_probe;
    error_code ec;
    if (queued)
        m_batch[m_batch_size++] = p.get();
    else
        send_now(*p, p->mtu_probe ? udp_send_flags::dont_fragment : udp_send_flags_t{}, ec);
    if (ec == boost::asio::error::message_size)
    {
        // The system refused the size locally. With a probe of 1236 bytes the ceiling becomes
        // 1235, and the same bytes are sent again with fragmentation allowed, so the data is not
        // delayed by the search.
        m_mtu_ceiling = p->size - 1;
        update_mtu();
        p->mtu_probe = false;
        m_probe_seq = 0;
        ec.clear();
        m_manager.send_datagram(m_udp_socket, remote_endpoint(), p->data(), p->size, ec, {});
    }

    if (is_would_block(ec))
    {
        // Setting m_stalled here decides what follows: store_sent then lists the packet for
        // resending and its bytes are not counted as in flight.
        subscribe_writable();
        if (!has_payload && ack) defer_ack();
    }
    else if (ec)
    {
        m_manager.release_packet(std::move(p));
        fail(ec);
        return false;
    }
    else
    {
        // A queued packet is counted out once the system took it.
        if (!queued) count(counters::utp_packets_out);
        ++m_sends;
        p->num_transmissions = static_cast<std::uint8_t>(p->num_transmissions + 1);
        // With nothing in flight the old deadline is stale and could expire at once, so the timer
        // starts afresh from this packet.
        if (m_bytes_in_flight == 0) m_deadline = now + std::chrono::milliseconds(retransmit_timeout());
        // Each packet carries ack_nr, so this one has just delivered the acknowledgement that was
        // being held back.
        if (m_deferred_ack)
        {
            m_deferred_ack = false;
            m_manager.cancel_deferred_ack(this);
        }
    }

    if (has_payload)
    {
        if (undersized) m_last_small_seq = m_seq_nr;
        int const bytes = p->payload_size();
        // For a batched packet this transfer is what keeps the raw pointer in m_batch valid until
        // the flush.
        store_sent(m_seq_nr, std::move(p));
        ++m_seq_nr;
        if (!m_stalled) m_bytes_in_flight += bytes;
        if (m_batch_size == max_batch)
        {
            if (error_code const e = flush_batch())
            {
                fail(e);
                return false;
            }
        }
    }
    else if (fin)
    {
        // The FIN is stored at m_seq_nr without advancing it. This is why advance_acked looks one
        // number further in the fin_sent state.
        store_sent(m_seq_nr, std::move(p));
    }
    else
    {
        m_manager.release_packet(std::move(p));
        maybe_send_fin();
    }

    return m_write_queued > 0 && !m_cwnd_full && !m_stalled;
}

void utp_socket_impl::transmit_all()
{
    // Data packets collect in m_batch during the loop. The final flush is required, as the last
    // group is usually smaller than max_batch and would otherwise stay stored as sent without
    // having left.
    m_batching = true;
    while (transmit(0))
    {}
    m_batching = false;
    if (error_code const ec = flush_batch()) fail(ec);
}

void utp_socket_impl::send_now(utp_packet const& p, udp_send_flags_t flags, error_code& ec)
{
    // Batched packets were built earlier, so they go first to keep the order of sending. If that
    // flush fails, this packet is not sent and the caller handles the error as its own.
    ec = flush_batch();
    // The batch filled the send buffer: this one would block too.
    if (!ec && m_stalled) ec = boost::asio::error::would_block;
    if (ec) return;
    m_manager.send_datagram(m_udp_socket, remote_endpoint(), p.data(), p.size, ec, flags);
}

error_code utp_socket_impl::flush_batch()
{
    if (m_batch_size == 0) return {};
    // The count is reset before anything is sent, so these pointers are not used by a second flush
    // after their packets have been acknowledged and released.
    std::size_t const n = std::exchange(m_batch_size, 0);
    // A failed socket's packets stay stored and are not sent.
    if (m_error) return {};
    std::array<std::span<char const>, max_batch> datagrams;
    for (std::size_t i = 0; i < n; ++i) datagrams[i] = {m_batch[i]->data(), m_batch[i]->size};
    error_code ec;
    auto const sent =
        std::size_t(std::max(0, m_manager.send_datagrams(m_udp_socket, remote_endpoint(), {datagrams.data(), n}, ec)));
    count(counters::utp_packets_out, int(sent));
    // What the system did not take is stored unsent, as a send that would block leaves a packet.
    for (std::size_t i = sent; i < n; ++i)
    {
        utp_packet* p = m_batch[i];
        p->num_transmissions = static_cast<std::uint8_t>(p->num_transmissions - 1);
        p->need_resend = true;
        m_bytes_in_flight -= p->payload_size();
        m_resend_list.push_back(p);
    }
    // Only a real error reaches the caller, which passes it to fail(). A full send buffer is
    // reported as success, with m_stalled set.
    if (!is_would_block(ec)) return ec;
    subscribe_writable();
    return {};
}

void utp_socket_impl::store_sent(std::uint16_t seq, packet_ptr p)
{
    if (m_stalled)
    {
        p->need_resend = true;
        m_resend_list.push_back(p.get());
    }
    if (packet_ptr old = m_sent_packets.insert(seq, std::move(p)))
    {
        // A replaced packet must leave the accounts too. One marked need_resend was already taken
        // out of the in-flight count, so subtracting it again would make the count too low.
        if (old->need_resend)
            remove_from_resend_list(old.get());
        else
            m_bytes_in_flight -= old->payload_size();
        m_manager.release_packet(std::move(old));
    }
}

void utp_socket_impl::remove_sack(utp_packet& p)
{
    // The length byte excludes the two bytes before the mask, so a 4-byte mask removes 6 bytes.
    // The extension type that followed the mask moves into the fixed header first, which keeps a
    // close reason reachable.
    int const len = static_cast<unsigned char>(p.data()[21]) + 2;
    p.data()[1] = p.data()[20];
    std::memmove(p.data() + utp_header_size, p.data() + utp_header_size + len,
                 std::size_t(p.size - utp_header_size - len));
    p.header_size = static_cast<std::uint16_t>(p.header_size - len);
    p.size = static_cast<std::uint16_t>(p.size - len);
}

void utp_socket_impl::fill_payload(char* dst, int n)
{
    auto left = std::size_t(n);
    auto it = m_write_buffers.begin();
    while (left > 0 && it != m_write_buffers.end())
    {
        std::size_t const k = std::min(it->len, left);
        std::memcpy(dst, it->buf, k);
        dst += k;
        left -= k;
        // The queue entries themselves are advanced, so a partly copied buffer resumes at the
        // right place next time. Copying stops when the buffers run out; callers keep n within
        // m_write_queued so that no gap is left in the packet.
        it->buf += k;
        it->len -= k;
        m_write_done += k;
        m_write_queued -= k;
        if (it->len == 0) ++it;
    }
    m_write_buffers.erase(m_write_buffers.begin(), it);
}

void utp_socket_impl::write_sack_mask(char* dst, int len) const
{
    std::memset(dst, 0, std::size_t(len));
    // Bit 0 stands for ack_nr + 2, because ack_nr + 1 is the packet known to be missing. With
    // ack_nr 100 and packet 103 held, bit 1 is set and the first byte is 2.
    auto const base = static_cast<std::uint16_t>(m_ack_nr + 2);
    for (int bit = 0; bit < len * 8; ++bit)
        if (m_reorder_buffer.at(static_cast<std::uint16_t>(base + bit)) != nullptr)
            dst[bit / 8] = static_cast<char>(dst[bit / 8] | (1 << (bit % 8)));
}

// Sends a stored packet again with current timestamps and acknowledgement. A packet is either in
// flight or marked need_resend, and m_bytes_in_flight counts only the first kind. The method keeps
// both in step whether the send works or would block. It returns false when nothing was sent.
bool utp_socket_impl::retransmit(utp_packet* p, bool fast)
{
    if (m_error || m_stalled) return false;

    if (m_probe_seq != 0 && m_probe_seq == static_cast<std::uint16_t>(m_acked_up_to + 1))
    {
        m_probe_seq = 0;
        p->mtu_probe = false;
        m_mtu_ceiling = p->size - 1;
        update_mtu();
    }

    int const payload = p->payload_size();
    std::int64_t const window = std::min<std::int64_t>(m_peer_window, m_cwnd >> 16);
    // A fast resend ignores the window. So does a resend with nothing in flight, otherwise a
    // packet larger than the window could never leave and the connection would stand still.
    if (!fast && m_bytes_in_flight > 0 && payload > window - m_bytes_in_flight)
    {
        m_cwnd_full = true;
        return false;
    }

    if (p->need_resend) m_bytes_in_flight += payload;
    count(counters::utp_packet_resend);
    if (fast) count(counters::utp_fast_retransmit);
    bool const was_marked = p->need_resend;
    p->need_resend = false;

    time_point const now = m_manager.now();
    stamp(*p, now, m_reply_delay);
    // The mask describes packets relative to ack_nr, so it has to be rebuilt when ack_nr changes.
    // Its length stays as it was, because the payload follows directly behind it.
    if (starts_with_sack(*p) && ack_nr_of(*p) != m_ack_nr)
    {
        if (!m_reorder_buffer.empty())
            write_sack_mask(p->data() + 22, static_cast<unsigned char>(p->data()[21]));
        else
            remove_sack(*p);
    }
    set_ack_nr(*p, m_ack_nr);

    error_code ec;
    send_now(*p, {}, ec);
    if (is_would_block(ec))
    {
        subscribe_writable();
        p->need_resend = true;
        if (!was_marked) m_resend_list.push_back(p);
        // The bytes are in the count at this point, whether added above or there from the earlier
        // send, so one subtraction is right in both cases.
        m_bytes_in_flight -= payload;
        return false;
    }
    if (was_marked) remove_from_resend_list(p);
    if (ec)
    {
        fail(ec);
        return false;
    }
    count(counters::utp_packets_out);
    ++m_sends;
    p->num_transmissions = static_cast<std::uint8_t>(p->num_transmissions + 1);
    return true;
}

std::uint32_t utp_socket_impl::take_ack(packet_ptr p, time_point now, std::uint16_t seq)
{
    // The caller has already removed the packet from m_sent_packets, which is what lets
    // advance_acked step over its number.
    if (p->need_resend)
        remove_from_resend_list(p.get());
    else
        m_bytes_in_flight -= p->payload_size();

    if (seq == m_probe_seq && m_probe_seq != 0)
    {
        // The probe arrived, so its size is known to work and becomes the new floor. update_mtu
        // then picks the next size and clears m_probe_seq.
        m_mtu_floor = std::max(m_mtu_floor, int(p->size));
        update_mtu();
    }
    advance_acked();

    std::uint32_t rtt_us;
    int sample_ms;
    if (now < p->send_time)
    {
        // The clock went back.
        rtt_us = 100000;
        sample_ms = 100;
    }
    else
    {
        rtt_us = static_cast<std::uint32_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(now - p->send_time).count());
        sample_ms = int(rtt_us / 1000);
    }
    add_rtt_sample(sample_ms);
    m_manager.release_packet(std::move(p));
    return rtt_us;
}

void utp_socket_impl::add_rtt_sample(int ms)
{
    // Mean and deviation are kept in 1/64 ms, and the divisor stops growing at 16 samples, which
    // turns the plain average into a moving one. Samples of 100 and 200 ms give means of 6400 and
    // then 9600, that is 150 ms, and a deviation of 6400, that is 100 ms.
    std::int32_t const sample = ms * 64;
    std::int32_t const deviation = m_rtt_samples == 0 ? 0 : std::abs(m_rtt_mean - sample);
    if (m_rtt_samples < 16) ++m_rtt_samples;
    m_rtt_mean += (sample - m_rtt_mean) / m_rtt_samples;
    if (m_rtt_samples > 1) m_rtt_dev += (deviation - m_rtt_dev) / (m_rtt_samples - 1);
}

void utp_socket_impl::advance_acked()
{
    auto const limit = static_cast<std::uint16_t>(m_state == state_t::fin_sent ? m_seq_nr + 1 : m_seq_nr);
    bool moved = false;
    // Packets acknowledged out of order leave empty slots, so one acknowledgement can move the
    // point past several numbers. The loop stops at the first packet still stored or at the end of
    // what was sent.
    while (static_cast<std::uint16_t>(m_acked_up_to + 1) != limit
           && m_sent_packets.at(static_cast<std::uint16_t>(m_acked_up_to + 1)) == nullptr)
    {
        if (m_fast_resend_mark == m_acked_up_to) ++m_fast_resend_mark;
        ++m_acked_up_to;
        moved = true;
    }
    if (!moved) return;
    m_head_resends = 0;
    // Marks are compared as 16-bit numbers that wrap. One left far behind would in time appear to
    // lie ahead, so it is pulled along.
    if (utp_seq_before(m_loss_mark, m_acked_up_to)) m_loss_mark = m_acked_up_to;
    m_dup_acks = 0;
}

std::pair<std::uint32_t, std::int64_t> utp_socket_impl::apply_sack(std::uint16_t ack, std::span<char const> mask,
                                                                   time_point now)
{
    // The mask bits start at ack + 2, so ack + 1 is the first candidate for loss. Numbers before
    // m_fast_resend_mark are left out, since they have already been resent.
    if (mask.empty()) return {0, 0};

    std::array<std::uint16_t, 5> candidates{};
    std::size_t num_candidates = 0;
    auto const first_missing = static_cast<std::uint16_t>(ack + 1);
    if (!utp_seq_before(first_missing, m_fast_resend_mark)) candidates[num_candidates++] = first_missing;

    std::uint32_t min_rtt = 0xffffffff;
    std::int64_t acked = 0;
    int const bits = int(mask.size()) * 8;
    for (int bit = 0; bit < bits; ++bit)
    {
        auto const s = static_cast<std::uint16_t>(ack + 2 + bit);
        // Bits from m_seq_nr onwards describe packets that have not been sent yet.
        if (s == m_seq_nr) break;
        bool const set = (static_cast<unsigned char>(mask[std::size_t(bit / 8)]) >> (bit % 8)) & 1;
        if (set)
        {
            if (packet_ptr p = m_sent_packets.remove(s))
            {
                acked += p->payload_size();
                min_rtt = std::min(min_rtt, take_ack(std::move(p), now, s));
            }
            else
            {
                advance_acked();
            }
        }
        else if (!utp_seq_before(s, m_fast_resend_mark) && num_candidates < candidates.size())
        {
            candidates[num_candidates++] = s;
        }
    }

    if (m_sent_packets.empty()) m_dup_acks = 0;

    // Only what lies before the fourth set bit from the end counts as lost.
    int set_seen = 0;
    std::uint16_t limit = 0;
    for (int bit = bits - 1; bit >= 0 && set_seen < 4; --bit)
    {
        if ((static_cast<unsigned char>(mask[std::size_t(bit / 8)]) >> (bit % 8)) & 1)
        {
            ++set_seen;
            limit = static_cast<std::uint16_t>(ack + 2 + bit);
        }
    }
    // With ack 100 and packets 102 to 105 reported, the fourth from the end is 102, so 101 counts
    // as lost. With only 102 to 104 reported nothing does, as mere reordering could explain it.
    // Candidates are in ascending order, so trimming from the back is enough.
    if (set_seen < 4) num_candidates = 0;
    while (num_candidates > 0 && !utp_seq_before(candidates[num_candidates - 1], limit)) --num_candidates;

    bool cut = false;
    for (std::size_t i = 0; i < num_candidates; ++i)
    {
        std::uint16_t const c = candidates[i];
        utp_packet* p = m_sent_packets.at(c);
        if (p == nullptr) continue;
        // One acknowledgement reduces the window at most once, whatever number of packets it shows
        // as lost. A lost probe as the first of them does not reduce it, since its size is the
        // likelier cause.
        if (!cut)
        {
            cut = true;
            if (!(m_probe_seq != 0 && c == m_probe_seq)) on_loss(c, now);
        }
        if (retransmit(p, true))
        {
            m_dup_acks = 0;
            m_fast_resend_mark = static_cast<std::uint16_t>(c + 1);
        }
        if (m_stalled) break;
    }
    return {min_rtt, acked};
}

// Adjusts the congestion window after an acknowledgement: it grows while the queueing delay is
// below the target and shrinks above it. m_cwnd holds bytes times 65536. in_flight is a divisor
// and must not be zero. With 1400 of 14000 bytes acknowledged, a delay of 50 ms, a target of 100
// ms and a gain factor of 3000, the factors are 6553 and 32768, and the window grows by 3276 *
// 3000 / 65536, about 150 bytes.
void utp_socket_impl::ledbat_update(std::int64_t acked, std::uint32_t delay, std::int64_t in_flight)
{
    std::int64_t const target =
        std::max<std::int64_t>(1, std::int64_t{int_setting(settings_pack::utp_target_delay)} * 1000);
    std::int64_t const cwnd_bytes = m_cwnd >> 16;
    // The window changes only if the sender was close to filling it. Otherwise an application that
    // sends little would build up a window the path has never carried.
    bool const saturated = m_mtu + m_bytes_in_flight + acked > cwnd_bytes;
    std::int64_t const window_factor = acked * 65536 / in_flight;
    std::int64_t const delay_factor = (target - std::int64_t(delay)) * 65536 / target;

    if (std::int64_t(delay) >= target)
    {
        // Reaching the target ends slow start, and since the flag is cleared here, this same call
        // already uses the linear gain.
        if (m_slow_start)
        {
            m_ssthresh = static_cast<std::uint32_t>(cwnd_bytes / 2);
            m_slow_start = false;
        }
        count(counters::utp_samples_above_target);
    }
    else
    {
        count(counters::utp_samples_below_target);
    }

    // In 128 bits: with a target of a microsecond or the largest gain factor the product passes 64
    // bits. It stops at their range, and the window below at its top.
    constexpr std::int64_t top = std::numeric_limits<std::int64_t>::max();
    __int128 const wide_linear =
        (__int128{window_factor} * delay_factor >> 16) * int_setting(settings_pack::utp_gain_factor);
    auto const linear =
        static_cast<std::int64_t>(std::clamp<__int128>(wide_linear, std::numeric_limits<std::int64_t>::min(), top));
    std::int64_t gain = 0;
    if (saturated && m_slow_start)
    {
        // Adding the acknowledged bytes in full doubles the window about once per round trip. A
        // threshold of 0 means none has been set yet.
        std::int64_t const exponential = acked * 65536;
        if (m_ssthresh != 0 && ((m_cwnd + exponential) >> 16) > m_ssthresh)
        {
            m_slow_start = false;
            gain = linear;
        }
        else
        {
            gain = std::max(exponential, linear);
        }
    }
    else if (saturated)
    {
        gain = linear;
    }

    // The window stops one below the largest value rather than wrapping.
    if (gain >= top - m_cwnd) gain = top - 1 - m_cwnd;
    // The window does not go below one packet, or nothing of full size could be sent any more.
    m_cwnd = std::max(m_cwnd + gain, std::int64_t(m_mtu) << 16);

    if (std::min<std::int64_t>(m_peer_window, m_cwnd >> 16) - in_flight + acked >= m_mtu) m_cwnd_full = false;
}

void utp_socket_impl::on_loss(std::uint16_t seq, time_point now)
{
    count(counters::utp_packet_loss);
    // Losses up to m_loss_mark belong to a window that has already been reduced. If packet 40 is
    // lost when m_seq_nr is 60, the mark becomes 60 and later losses up to 60 cause no further
    // cut. The timer below also spaces cuts in time.
    if (utp_seq_before(seq, static_cast<std::uint16_t>(m_loss_mark + 1))) return;
    if (m_next_loss_cut >= now) return;
    m_next_loss_cut = now + std::chrono::milliseconds(int_setting(settings_pack::utp_cwnd_reduce_timer));
    m_loss_mark = m_seq_nr;
    // In 128 bits: a window past 64 KiB times the largest multiplier passes 64. The window then stops
    // one below the largest value, as a gain does.
    __int128 const cut = __int128{m_cwnd} * int_setting(settings_pack::utp_loss_multiplier) / 100;
    m_cwnd = static_cast<std::int64_t>(
        std::clamp<__int128>(cut, std::int64_t(m_mtu) << 16, std::numeric_limits<std::int64_t>::max() - 1));
    if (m_slow_start)
    {
        m_ssthresh = static_cast<std::uint32_t>(m_cwnd >> 16);
        m_slow_start = false;
    }
}

int utp_socket_impl::retransmit_timeout() const
{
    constexpr int max_timeout = 60000;
    if (m_state == state_t::none) return 3000;
    // An unanswered SYN waits twice as long each time, as other implementations do.
    if (m_state == state_t::syn_sent)
        return int(std::min<std::int64_t>(max_timeout, std::int64_t{int_setting(settings_pack::utp_connect_timeout)}
                                                           * (std::int64_t{1} << std::min<int>(m_timeouts, 5))));
    // From seven timeouts on, the added back-off alone would be 1000 << 6 = 64000 ms, already past
    // the limit.
    if (m_timeouts >= 7) return max_timeout;
    std::int64_t const mean = m_rtt_samples > 0 ? (m_rtt_mean + 32) / 64 : 0;
    std::int64_t const dev = m_rtt_samples > 1 ? (m_rtt_dev + 32) / 64 : 0;
    // A mean of 100 ms and a deviation of 20 ms give 140 ms, which a minimum of 500 ms raises to
    // 500. After two timeouts 2000 ms are added, making 2500.
    std::int64_t t = std::max<std::int64_t>(int_setting(settings_pack::utp_min_timeout), mean + 2 * dev);
    if (m_timeouts > 0) t += std::int64_t(1000) << (m_timeouts - 1);
    return int(std::min<std::int64_t>(t, max_timeout));
}

void utp_socket_impl::tick(time_point now)
{
    if (m_state == state_t::error_wait || m_state == state_t::deleted || now <= m_deadline) return;

    bool ignore = false;
    if (m_probe_seq != 0 && m_probe_seq == static_cast<std::uint16_t>(m_acked_up_to + 1)
        && m_probe_seq == static_cast<std::uint16_t>(m_seq_nr - 1))
    {
        // The probe alone is out: it was too large, not a sign of congestion.
        m_mtu_ceiling = m_mtu - 1;
        update_mtu();
        ignore = true;
    }

    if (!m_sent_packets.empty() || m_close_reason != 0)
    {
        // The counter rises only when something is awaiting an answer, so an idle connection does
        // not time out.
        if (!ignore) ++m_timeouts;
        count(counters::utp_timeout);
    }

    // A SYN is resent instead (below): one lost datagram must not fail the connect.
    if (m_timeouts > int_setting(settings_pack::utp_num_resends)
        || (m_timeouts > 0 && !m_confirmed && m_state != state_t::syn_sent))
    {
        fail(boost::asio::error::timed_out);
        return;
    }

    if (!ignore)
    {
        std::int64_t const mtu_cwnd = std::int64_t(m_mtu) << 16;
        // With packets in flight, the expiry means the path may be badly congested, so the window
        // drops to a single packet and slow start begins again. An idle window merely shrinks by a
        // third each time.
        if (m_bytes_in_flight == 0 && (m_cwnd >> 16) >= m_mtu)
            // An idle direction decays, in 128 bits: a window past 2^62 (loss cuts with a large
            // multiplier grow it so far) times 2 passes 64.
            m_cwnd = std::max(static_cast<std::int64_t>(__int128{m_cwnd} * 2 / 3), mtu_cwnd);
        else
            m_cwnd = mtu_cwnd;
        m_deadline = now + std::chrono::milliseconds(retransmit_timeout());
        m_loss_mark = m_seq_nr;
        m_slow_start = true;
    }

    m_probe_seq = 0;
    // Everything outstanding is treated as lost. Taking it out of flight also lets the head packet
    // pass the window check in retransmit() below; the others follow from the resend list as the
    // window allows. The loop compares for equality, so it works across the 16-bit wrap.
    for (auto i = m_acked_up_to;; ++i)
    {
        utp_packet* p = m_sent_packets.at(i);
        if (p != nullptr && !p->need_resend)
        {
            p->need_resend = true;
            m_bytes_in_flight -= p->payload_size();
            if (i != m_acked_up_to && i != m_seq_nr) m_resend_list.push_back(p);
        }
        if (i == m_seq_nr) break;
    }

    auto const next = static_cast<std::uint16_t>(m_acked_up_to + 1);
    utp_packet* p = m_sent_packets.at(next);
    if (p == nullptr)
    {
        // No packet is left at the head, so the FIN has been acknowledged and the connection is
        // over.
        if (m_state == state_t::fin_sent)
        {
            fail(boost::asio::error::eof);
            return;
        }
        // A lost window update would leave the peer waiting for good: it is repeated a few times.
        bool const update = m_window_updates > 0;
        if (update) --m_window_updates;
        transmit(update ? ack_flag : 0);
        return;
    }

    int const sent = p->num_transmissions;
    // The SYN goes out once and then utp_syn_resends more times. A data packet is given up on
    // once its first send and the timer's resends make utp_num_resends: a fast resend, or the
    // resend of a whole window the peer may have had, is no sign of a dead path, and counting
    // those failed connections whose peer kept answering at a loss rate of 1 %.
    bool const resend = m_state == state_t::syn_sent ? sent <= int_setting(settings_pack::utp_syn_resends)
                                                     : m_head_resends + 1 < int_setting(settings_pack::utp_num_resends)
                                                           && !(m_state == state_t::fin_sent
                                                                && sent >= int_setting(settings_pack::utp_fin_resends));
    if (resend)
    {
        if (m_head_resends < 0xff) ++m_head_resends;
        if (m_fast_resend_mark == next) ++m_fast_resend_mark;
        retransmit(p, false);
        return;
    }

    // A packet above the floor that never got through suggests a size limit on the path, so the
    // size is shared with the manager for later connections.
    if (p->size > m_mtu_floor) m_manager.record_mtu_limit(m_mtu);
    fail(boost::asio::error::timed_out);
}

void utp_socket_impl::writable()
{
    // This must come first, as transmit() and retransmit() refuse to send while it is set.
    m_stalled = false;
    if ((m_state == state_t::none || m_state == state_t::error_wait || m_state == state_t::deleted) && !m_attached)
        return;

    bool go_on = true;
    // The pending acknowledgement goes before the data. If that call reports nothing more to send,
    // the bulk loop is skipped.
    if (m_deferred_ack) go_on = transmit(ack_flag);
    if (go_on) transmit_all();
    // The requested close forces this call, so a small packet held back for more data still goes
    // out before the FIN.
    if (m_close_requested && m_held_packet) transmit(0);
    maybe_send_fin();
    complete_write({});
}

void utp_socket_impl::limit_mtu(int ceiling)
{
    m_mtu_ceiling = ceiling;
    // With a floor of 528 and a ceiling of 1472 the size starts at 1000. The outer minimum matters
    // when the ceiling lies below the floor: 600 and 500 average to 550, which would be too large.
    m_mtu = std::min((m_mtu_floor + ceiling) / 2, ceiling);
    if (ceiling < m_mtu_floor) m_mtu_floor = ceiling;
    m_cwnd = std::max(m_cwnd, std::int64_t(m_mtu) << 16);
}

void utp_socket_impl::update_mtu()
{
    // The search halves the range between a size that worked and one that may not. From 1000 and
    // 1472 it tries 1236; if that is lost the ceiling is 1235 and the next try 1117. A floor above
    // the ceiling means a size that once worked no longer does, so the range is reopened
    // downwards.
    if (m_mtu_floor > m_mtu_ceiling)
    {
        m_mtu_ceiling = m_mtu_floor;
        m_mtu_floor = (m_mtu_floor + utp_min_mtu) / 2;
    }
    m_mtu = (m_mtu_floor + m_mtu_ceiling) / 2;
    // The window must hold at least one packet of the new size. Clearing the probe number
    // afterwards allows the next probe to be sent.
    m_cwnd = std::max(m_cwnd, std::int64_t(m_mtu) << 16);
    m_probe_seq = 0;
}

} // namespace quillon::aux
