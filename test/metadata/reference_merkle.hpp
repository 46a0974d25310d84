// Hash trees built the plain way with OpenSSL, to check the engine's tree code against.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <span>
#include <vector>

#include "quillon/sha1_hash.hpp"

namespace quillon {

// Digests print as hex in test failures rather than as byte lists.
template <std::size_t N>
void PrintTo(digest32<N> const& d, std::ostream* os)
{
    *os << d;
}

} // namespace quillon

namespace quillon::test {

inline sha256_hash sha256(std::span<char const> bytes)
{
    sha256_hash digest;
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(),
               nullptr);
    return digest;
}

inline sha256_hash sha256_pair(sha256_hash const& left, sha256_hash const& right)
{
    char bytes[64];
    std::copy(left.begin(), left.end(), bytes);
    std::copy(right.begin(), right.end(), bytes + 32);
    return sha256(bytes);
}

// The hash of a padding leaf, and of a node not known yet.
inline sha256_hash const zero{};

// Every node of the tree over the leaves, padded with zero leaves to a power of two, root first.
inline std::vector<sha256_hash> reference_tree(std::vector<sha256_hash> const& leaves)
{
    std::size_t width = 1;
    while (width < leaves.size()) width *= 2;
    std::vector<sha256_hash> nodes(2 * width - 1);
    std::copy(leaves.begin(), leaves.end(), nodes.begin() + std::ptrdiff_t(width - 1));
    for (std::size_t i = width - 1; i-- > 0;) nodes[i] = sha256_pair(nodes[2 * i + 1], nodes[2 * i + 2]);
    return nodes;
}

// The hashes of `count` 16 KiB blocks of seeded random bytes; the last block is shorter.
inline std::vector<sha256_hash> block_hashes(int count, std::uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<char> block(16 * 1024);
    std::vector<sha256_hash> hashes;
    for (int i = 0; i < count; ++i)
    {
        for (char& c : block) c = static_cast<char>(rng());
        std::size_t const length = i + 1 == count ? block.size() / 3 : block.size();
        hashes.push_back(sha256({block.data(), length}));
    }
    return hashes;
}

} // namespace quillon::test
