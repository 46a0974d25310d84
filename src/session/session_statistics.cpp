// The session's traffic statistics: the rate channels and what the engine reports to the counters.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>

namespace quillon::aux {

namespace {

// floor(log2(size / 8)), 0 to 17.
int buffer_bucket(int size)
{
    // A size of 16384 gives 2048 eighths, a bit width of 12 and so bucket 11. Below 8 bytes the
    // width is 0 and the clamp lifts -1 to 0; from 1 MiB up everything falls into bucket 17.
    auto const eighths = std::uint32_t(size) >> 3;
    return std::clamp(int(std::bit_width(eighths)) - 1, 0, 17);
}

} // namespace

int session_impl::num_uploads() const { return int(m_stats_counters[counters::num_peers_up_unchoked]); }

void session_impl::sent_bytes(int bytes_payload, int bytes_protocol)
{
    // The counter takes payload and protocol together, while the rate channels below keep them
    // apart.
    m_stats_counters.inc_stats_counter(counters::sent_bytes, bytes_payload + bytes_protocol);
    m_stats_counters.inc_stats_counter(counters::sent_payload_bytes, bytes_payload);
    m_stat[upload_payload].add(bytes_payload);
    m_stat[upload_protocol].add(bytes_protocol);
}

void session_impl::received_bytes(int bytes_payload, int bytes_protocol)
{
    m_stats_counters.inc_stats_counter(counters::recv_bytes, bytes_payload + bytes_protocol);
    m_stats_counters.inc_stats_counter(counters::recv_payload_bytes, bytes_payload);
    m_stat[download_payload].add(bytes_payload);
    m_stat[download_protocol].add(bytes_protocol);
}

void session_impl::trancieve_ip_packet(int bytes, bool ipv6)
{
    int const header = ipv6 ? 60 : 40;
    int const payload = 1500 - header;
    // Rounds up, and counts one packet even for zero bytes. Over IPv4, 3000 bytes at 1460 each
    // make 3 packets and 120 bytes of overhead.
    int const packets = std::max(1, (bytes + payload - 1) / payload);
    int const overhead = packets * header;
    // Both directions are charged alike, so one call covers a transfer whichever way its bytes
    // went.
    m_stats_counters.inc_stats_counter(counters::sent_ip_overhead_bytes, overhead);
    m_stats_counters.inc_stats_counter(counters::recv_ip_overhead_bytes, overhead);
    m_stat[upload_ip_protocol].add(overhead);
    m_stat[download_ip_protocol].add(overhead);
}

void session_impl::sent_syn(bool ipv6)
{
    int const overhead = ipv6 ? 60 : 40;
    m_stats_counters.inc_stats_counter(counters::sent_ip_overhead_bytes, overhead);
    m_stat[upload_ip_protocol].add(overhead);
}

void session_impl::received_synack(bool ipv6)
{
    // The SYN+ACK came in and the ACK answering it goes out, hence a charge on each side.
    int const overhead = ipv6 ? 60 : 40;
    m_stats_counters.inc_stats_counter(counters::sent_ip_overhead_bytes, overhead);
    m_stats_counters.inc_stats_counter(counters::recv_ip_overhead_bytes, overhead);
    m_stat[upload_ip_protocol].add(overhead);
    m_stat[download_ip_protocol].add(overhead);
}

void session_impl::received_buffer(int size)
{
    // The bucket is an offset from the first counter, so the size counters must stay consecutive
    // and in order.
    m_stats_counters.inc_stats_counter(counters::socket_recv_size3 + buffer_bucket(size), 1);
}

void session_impl::sent_buffer(int size)
{
    m_stats_counters.inc_stats_counter(counters::socket_send_size3 + buffer_bucket(size), 1);
}

} // namespace quillon::aux
