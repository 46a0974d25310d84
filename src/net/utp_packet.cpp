// The uTP wire header, its extension chain and the packet pool.
#include "quillon/aux/utp_packet.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace quillon::aux {

namespace {

// Converts uTP headers between wire bytes and a struct, walks the extension chain behind the
// header, and recycles packet memory. Multi-byte fields travel high byte first, whatever the
// host's order. Packets are single malloc blocks owned by packet_ptr; acquire and release move
// them out of and into free lists kept per size class.
std::uint16_t read16(char const* p) noexcept
{
    auto const* u = reinterpret_cast<unsigned char const*>(p);
    return static_cast<std::uint16_t>(u[0] << 8 | u[1]);
}

std::uint32_t read32(char const* p) noexcept
{
    auto const* u = reinterpret_cast<unsigned char const*>(p);
    // Widened before shifting: a top byte of 0x80 or more would not fit a signed int once shifted
    // by 24.
    return std::uint32_t(u[0]) << 24 | std::uint32_t(u[1]) << 16 | std::uint32_t(u[2]) << 8 | u[3];
}

void write16(std::uint16_t v, char* p) noexcept
{
    p[0] = static_cast<char>(v >> 8);
    p[1] = static_cast<char>(v);
}

void write32(std::uint32_t v, char* p) noexcept
{
    p[0] = static_cast<char>(v >> 24);
    p[1] = static_cast<char>(v >> 16);
    p[2] = static_cast<char>(v >> 8);
    p[3] = static_cast<char>(v);
}

} // namespace

// The caller must have checked the length: the last field ends at byte 20.
utp_header read_utp_header(char const* p) noexcept
{
    utp_header h;
    auto const first = static_cast<unsigned char>(p[0]);
    // Type and version share a byte: 0x41 gives type 4, version 1.
    h.type = first >> 4;
    h.version = first & 0xf;
    h.extension = static_cast<unsigned char>(p[1]);
    h.connection_id = read16(p + 2);
    h.timestamp_microseconds = read32(p + 4);
    h.timestamp_difference_microseconds = read32(p + 8);
    h.wnd_size = read32(p + 12);
    h.seq_nr = read16(p + 16);
    h.ack_nr = read16(p + 18);
    return h;
}

void write_utp_header(utp_header const& h, char* p) noexcept
{
    p[0] = static_cast<char>(h.type << 4 | (h.version & 0xf));
    p[1] = static_cast<char>(h.extension);
    write16(h.connection_id, p + 2);
    write32(h.timestamp_microseconds, p + 4);
    write32(h.timestamp_difference_microseconds, p + 8);
    write32(h.wnd_size, p + 12);
    write16(h.seq_nr, p + 16);
    write16(h.ack_nr, p + 18);
}

// Needs at least a full header. Each block names the type of the one after it, and the header's
// second byte names the first; type 0 ends the chain.
utp_extensions parse_utp_extensions(std::span<char const> datagram) noexcept
{
    utp_extensions ext;
    std::size_t pos = utp_header_size;
    auto type = static_cast<unsigned char>(datagram[1]);
    while (type != 0)
    {
        // pos never passes the end, so the subtraction cannot wrap. Returning a fresh result drops
        // what earlier blocks filled in.
        if (datagram.size() - pos < 2) return utp_extensions{};
        auto const next = static_cast<unsigned char>(datagram[pos]);
        std::size_t const len = static_cast<unsigned char>(datagram[pos + 1]);
        pos += 2;
        if (datagram.size() - pos < len) return utp_extensions{};
        if (type == utp_ext_sack && !ext.has_sack)
        {
            ext.has_sack = true;
            // A view into the datagram, valid only as long as its bytes are.
            ext.sack = datagram.subspan(pos, len);
        }
        else if (type == utp_ext_close_reason && len == 4)
        {
            ext.has_close_reason = true;
            // The reason is in the last two of the four bytes.
            ext.close_reason = read16(datagram.data() + pos + 2);
        }
        pos += len;
        type = next;
    }
    ext.valid = true;
    // One block of 4 bytes behind a 20-byte header puts the payload at 20 + 2 + 4 = 26.
    ext.payload_offset = pos;
    return ext;
}

void utp_packet_deleter::operator()(utp_packet* p) const noexcept
{
    // Built by placement new in malloc memory, so delete would be wrong here.
    p->~utp_packet();
    std::free(p);
}

packet_ptr make_utp_packet(int capacity)
{
    void* mem = std::malloc(sizeof(utp_packet) + std::size_t(capacity));
    if (mem == nullptr) throw std::bad_alloc();
    auto* p = new (mem) utp_packet;
    p->capacity = static_cast<std::uint16_t>(capacity);
    return packet_ptr(p);
}

utp_packet_pool::utp_packet_pool()
{
    // Reserved up front so that push_back in the noexcept release never has to allocate.
    for (auto& list : m_free) list.reserve(class_limit);
}

packet_ptr utp_packet_pool::acquire(int n)
{
    for (std::size_t i = 0; i < class_sizes.size(); ++i)
    {
        if (n > class_sizes[i]) continue;
        auto& list = m_free[i];
        // Allocates the full class size, not n, so that release can find the class again by
        // capacity.
        if (list.empty()) return make_utp_packet(class_sizes[i]);
        packet_ptr p = std::move(list.back());
        list.pop_back();
        // A recycled packet starts like a fresh one.
        std::uint16_t const capacity = p->capacity;
        *p = utp_packet{};
        p->capacity = capacity;
        return p;
    }
    return make_utp_packet(n);
}

void utp_packet_pool::release(packet_ptr p) noexcept
{
    if (!p) return;
    auto const it = std::find(class_sizes.begin(), class_sizes.end(), int(p->capacity));
    // A packet of no class, or one whose list is full, is freed as p goes out of scope.
    if (it == class_sizes.end()) return;
    auto const i = std::size_t(it - class_sizes.begin());
    if (m_free[i].size() < class_limit) m_free[i].push_back(std::move(p));
}

void utp_packet_pool::decay() noexcept
{
    // Frees at most one packet per class and call, so an idle pool shrinks gradually.
    for (auto& list : m_free)
        if (!list.empty()) list.pop_back();
}

} // namespace quillon::aux
