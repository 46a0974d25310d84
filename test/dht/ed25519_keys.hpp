// Ed25519 keys for DHT tests: the expanded secret key of a seed, as the engine signs with it.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <span>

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

} // namespace quillon::test
