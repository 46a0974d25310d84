// Ed25519 keys for DHT tests: the expanded secret key of a seed, as the engine signs with it.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <span>
#include <string_view>

#include "quillon/hex.hpp"
#include "quillon/kademlia/item.hpp"

namespace quillon::test {

// SHA-512 of the seed with its first half clamped.
inline std::array<unsigned char, 64> expand_ed25519_seed(std::span<unsigned char const> seed)
{
    std::array<unsigned char, 64> h{};
    unsigned int size = 0;
    EVP_Digest(seed.data(), seed.size(), h.data(), &size, EVP_sha512(), nullptr);
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    return h;
}

template <typename Array>
Array array_from_hex(std::string_view hex)
{
    Array out{};
    from_hex(hex, out.data());
    return out;
}

// BEP 44's test key pair.
inline dht::public_key const bep44_public_key =
    array_from_hex<dht::public_key>("77ff84905a91936367c01360803104f92432fcd904a43511876df5cdf3e7e548");
inline dht::secret_key const bep44_secret_key = array_from_hex<dht::secret_key>(
    "e06d3183d14159228433ed599221b80bd0a5ce8352e4bdf0262f76786ef1c74db7e7a9fea2c0eb269d61e3b38e450a22e754941ac78479d6"
    "c54e1faf6037881d");

} // namespace quillon::test
