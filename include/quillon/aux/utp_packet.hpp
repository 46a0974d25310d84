// uTP datagrams: the wire header and its extension chain, the in-memory packet and its pool.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "quillon/aux/precedes_wrapped.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

enum class utp_type : std::uint8_t
{
    data = 0,
    fin = 1,
    state = 2,
    reset = 3,
    syn = 4,
};

inline constexpr int utp_header_size = 20;
inline constexpr int utp_version = 1;
inline constexpr std::uint8_t utp_ext_sack = 1;
inline constexpr std::uint8_t utp_ext_close_reason = 3;

// The receive window every socket advertises, in bytes.
inline constexpr std::uint32_t utp_receive_window = 1024 * 1024;
// The most payload one datagram carries: 1472 bytes of UDP payload (a 1500-byte frame) less the
// header. A window below it takes no full packet.
inline constexpr std::uint32_t utp_max_payload = 1472 - utp_header_size;

// Sequence and ack numbers count modulo 2^16.
inline constexpr std::uint32_t utp_seq_mask = 0xffff;

// Whether sequence number a comes before b, across the wrap.
inline bool utp_seq_before(std::uint16_t a, std::uint16_t b) noexcept { return precedes_wrapped(a, b, utp_seq_mask); }

// A header's timestamp of t: microseconds, wrapped to 32 bits.
inline std::uint32_t utp_timestamp_us(time_point t) noexcept
{
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count());
}

// The fixed 20-byte header; every field big-endian on the wire.
struct utp_header
{
    std::uint8_t type = 0; // high nibble of byte 0, not checked against the known types
    std::uint8_t version = utp_version;
    std::uint8_t extension = 0;
    std::uint16_t connection_id = 0;
    std::uint32_t timestamp_microseconds = 0;
    std::uint32_t timestamp_difference_microseconds = 0;
    std::uint32_t wnd_size = 0;
    std::uint16_t seq_nr = 0;
    std::uint16_t ack_nr = 0;
};

// p holds at least utp_header_size bytes.
utp_header read_utp_header(char const* p) noexcept;
void write_utp_header(utp_header const& h, char* p) noexcept;

// What the extension chain of a datagram holds. A chain that runs past the datagram is not valid;
// then nothing else is set.
struct utp_extensions
{
    bool valid = false;
    // The first selective acknowledgement's mask; has_sack tells an empty mask from none.
    bool has_sack = false;
    std::span<char const> sack;
    // The last close reason of length 4; others are skipped.
    bool has_close_reason = false;
    std::uint16_t close_reason = 0;
    // Where the payload starts.
    std::size_t payload_offset = utp_header_size;
};

// Walks the chain that starts with the header's extension byte; datagram holds at least the header.
utp_extensions parse_utp_extensions(std::span<char const> datagram) noexcept;

// One datagram in memory: a fixed record followed by `capacity` bytes. A received payload uses
// header_size as its read cursor.
struct utp_packet
{
    time_point send_time{};
    std::uint16_t capacity = 0;
    std::uint16_t size = 0;
    std::uint16_t header_size = 0;
    std::uint8_t num_transmissions : 6 = 0;
    bool need_resend : 1 = false;
    bool mtu_probe : 1 = false;

    char* data() noexcept { return reinterpret_cast<char*>(this + 1); }
    char const* data() const noexcept { return reinterpret_cast<char const*>(this + 1); }
    int payload_size() const noexcept { return size - header_size; }
};

struct utp_packet_deleter
{
    void operator()(utp_packet* p) const noexcept;
};
using packet_ptr = std::unique_ptr<utp_packet, utp_packet_deleter>;

// A packet of exactly `capacity` bytes from the heap; throws std::bad_alloc.
packet_ptr make_utp_packet(int capacity);

// Recycles the three common packet sizes: a bare header, the smallest MTU and the largest.
class utp_packet_pool
{
public:
    static constexpr std::array<int, 3> class_sizes{20, 548, 1472};
    static constexpr std::size_t class_limit = 10;

    utp_packet_pool();

    // A packet of the first class that holds n bytes, or of exactly n bytes above the largest.
    packet_ptr acquire(int n);
    // Kept when it is of a class size and that class has room, else freed.
    void release(packet_ptr p) noexcept;
    // Frees one pooled packet of each class; once a second, so an idle pool shrinks.
    void decay() noexcept;

    std::size_t pooled(int class_index) const noexcept { return m_free[std::size_t(class_index)].size(); }

private:
    std::array<std::vector<packet_ptr>, class_sizes.size()> m_free;
};

} // namespace quillon::aux
