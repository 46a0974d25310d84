// Reads arbitrary bytes as a received mutable item: 32 key bytes, 64 signature bytes, an 8-byte
// sequence number, a salt length byte and the salt, then the bencoded value; the verified assign must
// agree with the signature check over the same bytes.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "quillon/bdecode.hpp"
#include "quillon/kademlia/item.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon;
    constexpr std::size_t header = 32 + 64 + 8 + 1;
    if (size < header) return 0;
    char const* in = reinterpret_cast<char const*>(data);
    dht::public_key key;
    dht::signature sig;
    std::memcpy(key.data(), in, key.size());
    std::memcpy(sig.data(), in + 32, sig.size());
    std::uint64_t seq = 0;
    std::memcpy(&seq, in + 96, sizeof(seq));
    std::size_t const salt_size = std::min<std::size_t>(data[104], size - header);
    std::span<char const> const salt(in + header, salt_size);
    std::span<char const> const value(in + header + salt_size, size - header - salt_size);

    std::array<char, dht::canonical_length> buffer;
    int const written = dht::canonical_string(value, dht::sequence_number(seq), salt, buffer);
    if (written < 0 || written > dht::canonical_length) std::abort();

    error_code ec;
    bdecode_node const node = bdecode(value, ec);
    if (ec) return 0;
    bool const valid = dht::verify_mutable_item(node.data_section(), salt, dht::sequence_number(seq), key, sig);
    dht::item i;
    if (i.assign(node, salt, dht::sequence_number(seq), key, sig) != valid) std::abort();
    if (i.empty() == valid) std::abort();
    return 0;
}
