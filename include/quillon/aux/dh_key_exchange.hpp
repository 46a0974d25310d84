// The Diffie-Hellman exchange of message stream encryption, over its 768-bit prime with generator 2.
#pragma once

#include <array>
#include <span>

#include "quillon/sha1_hash.hpp"

struct bignum_st;

namespace quillon::aux {

inline constexpr int mse_key_size = 96;
using mse_key = std::array<char, mse_key_size>;

// The prime in its published hexadecimal form.
extern char const mse_prime_hex[];

class dh_key_exchange
{
public:
    // Draws a 160-bit private key from the cryptographic generator. Throws system_error
    // (errors::no_memory) when a big-number operation fails.
    dh_key_exchange();
    // A given private key, big-endian; for known-answer tests.
    explicit dh_key_exchange(std::span<char const, 20> private_key);
    ~dh_key_exchange();
    dh_key_exchange(dh_key_exchange const&) = delete;
    dh_key_exchange& operator=(dh_key_exchange const&) = delete;

    // 2^x mod P, big-endian, left-padded with zeros.
    mse_key const& local_key() const { return m_local_key; }

    // False when the remote key is outside [2, P - 2]; else fills secret() and xor_mask().
    bool compute_secret(std::span<char const, mse_key_size> remote_key);

    mse_key const& secret() const { return m_secret; }
    // SHA-1("req3" + secret), which hides the stream key on the wire.
    sha1_hash const& xor_mask() const { return m_xor_mask; }

private:
    void init(std::span<char const, 20> private_key);

    bignum_st* m_private_key = nullptr;
    mse_key m_local_key{};
    mse_key m_secret{};
    sha1_hash m_xor_mask;
};

} // namespace quillon::aux
