// The XOR metric, BEP 42 ids, secret ids and prefix masks.
#include "quillon/kademlia/node_id.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "quillon/aux/big_endian.hpp"
#include "quillon/aux/crc32c.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/aux/secret_id.hpp"
#include "quillon/hasher.hpp"

namespace quillon::dht {

// XOR works on each bit alone, so the words may be in either byte order: copying them in and out
// puts each byte back in its place.
node_id distance(node_id const& a, node_id const& b) noexcept
{
    // Word by word: answering a query ranks a whole bucket by this.
    std::array<std::uint32_t, node_id::size() / 4> x, y;
    std::memcpy(x.data(), a.data(), node_id::size());
    std::memcpy(y.data(), b.data(), node_id::size());
    for (std::size_t i = 0; i < x.size(); ++i) x[i] ^= y[i];
    return node_id(reinterpret_cast<char const*>(x.data()));
}

// Strict ordering by distance to ref, fit for std::sort: equal ids give false in both directions.
bool compare_ref(node_id const& a, node_id const& b, node_id const& ref) noexcept
{
    // Sorting candidates calls this most: the first differing byte decides, without a distance built.
    for (std::size_t i = 0; i < node_id::size(); ++i)
    {
        std::uint8_t const da = a[i] ^ ref[i];
        std::uint8_t const db = b[i] ^ ref[i];
        if (da != db) return da < db;
    }
    return false;
}

// Position of the highest differing bit: 159 if the first bits differ, 0 if only the last ones do.
// Equal ids have 160 leading zeros, giving -1, which is raised to 0.
int distance_exp(node_id const& a, node_id const& b) noexcept
{
    return std::max(159 - distance(a, b).count_leading_zeros(), 0);
}

int min_distance_exp(node_id const& target, std::span<node_id const> ids) noexcept
{
    // Stays 160, above any real result, when ids is empty.
    int ret = 160;
    for (node_id const& id : ids) ret = std::min(ret, distance_exp(target, id));
    return ret;
}

// Ties the first 21 bits of the id to the address and r, as BEP 42 lays down. The rest is random,
// except that the last byte carries r so that verify_id() can repeat the calculation.
node_id generate_id_impl(address const& ip, std::uint8_t r)
{
    static constexpr std::array<std::uint8_t, 4> v4_mask = {0x03, 0x0f, 0x3f, 0xff};
    static constexpr std::array<std::uint8_t, 8> v6_mask = {0x01, 0x03, 0x07, 0x0f, 0x1f, 0x3f, 0x7f, 0xff};

    std::array<char, 8> masked{};
    std::size_t length = 0;
    if (ip.is_v4())
    {
        auto const b = ip.to_v4().to_bytes();
        for (std::size_t i = 0; i < v4_mask.size(); ++i) masked[i] = static_cast<char>(b[i] & v4_mask[i]);
        length = v4_mask.size();
    }
    else
    {
        auto const b = ip.to_v6().to_bytes();
        for (std::size_t i = 0; i < v6_mask.size(); ++i) masked[i] = static_cast<char>(b[i] & v6_mask[i]);
        length = v6_mask.size();
    }
    // Both masks clear the top three bits of the first byte, leaving room for the low three bits
    // of r: an r of 5 sets 0xa0.
    masked[0] = static_cast<char>(static_cast<std::uint8_t>(masked[0]) | ((r & 7) << 5));

    std::uint32_t const crc = ~aux::crc32c_update(0xffffffff, masked.data(), length);

    node_id id;
    id[0] = static_cast<std::uint8_t>(crc >> 24);
    id[1] = static_cast<std::uint8_t>(crc >> 16);
    // Only the upper five bits come from the checksum; the lower three are random, which is why
    // verify_id() masks with 0xf8.
    id[2] = static_cast<std::uint8_t>(((crc >> 8) & 0xf8) | aux::random(7));
    for (std::size_t i = 3; i < 19; ++i) id[i] = static_cast<std::uint8_t>(aux::random(255));
    id[19] = r;
    return id;
}

node_id generate_id(address const& ip)
{
    return generate_id_impl(ip, static_cast<std::uint8_t>(aux::random(0xffffffff)));
}

bool verify_id(node_id const& nid, address const& source_ip)
{
    // Local addresses pass with any id, as they say nothing about the external address an id is
    // derived from.
    if (is_local(source_ip)) return true;
    // Rebuilds an id from the address and the r in the last byte. Its random bytes will differ, so
    // only the 21 derived bits are compared.
    node_id const h = generate_id_impl(source_ip, nid[19]);
    return h[0] == nid[0] && h[1] == nid[1] && (h[2] & 0xf8) == (nid[2] & 0xf8);
}

node_id generate_random_id()
{
    std::array<char, 20> bytes;
    aux::random_bytes(bytes);
    return hasher(bytes.data(), static_cast<int>(bytes.size())).final();
}

node_id generate_secret_id()
{
    node_id id = generate_random_id();
    aux::make_id_secret(id);
    return id;
}

// 12 bits give ff f0 at the front. bits must not exceed 160, or the loop writes past the id;
// send_single_request() caps it for that reason.
node_id generate_prefix_mask(int bits) noexcept
{
    node_id mask;
    std::size_t i = 0;
    for (; bits >= 8; bits -= 8) mask[i++] = 0xff;
    if (bits > 0) mask[i] = static_cast<std::uint8_t>(0xff << (8 - bits));
    return mask;
}

// Takes prefix where the mask has ones and rest elsewhere: ab and cd under f0 make ad.
node_id merge_under_mask(node_id const& prefix, node_id const& rest, node_id const& mask) noexcept
{
    node_id ret;
    for (std::size_t i = 0; i < node_id::size(); ++i)
        ret[i] = static_cast<std::uint8_t>((prefix[i] & mask[i]) | (rest[i] & ~mask[i]));
    return ret;
}

// An entry is id, address and port: 26 bytes for IPv4, 38 for IPv6. The length isn't checked here,
// so the caller must make sure a whole entry is left.
node_endpoint read_node_entry(char const*& in, bool v6)
{
    node_endpoint ret;
    ret.id = node_id(in);
    in += node_id::size();
    address ip;
    if (v6)
    {
        ip = address_from_bytes<address_v6>(in);
        in += 16;
    }
    else
    {
        ip = address_from_bytes<address_v4>(in);
        in += 4;
    }
    ret.ep = boost::asio::ip::udp::endpoint(ip, aux::read_u16(in));
    in += 2;
    return ret;
}

} // namespace quillon::dht
