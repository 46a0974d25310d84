// Ed25519 signatures over the expanded secret key, as mutable DHT items use them.
#pragma once

#include <cstddef>

namespace quillon::aux {

// The secret key is the 64-byte SHA-512 of a seed with its first half clamped: the scalar, used as
// it is, then the nonce prefix. The public key is the caller's and is not recomputed.
void ed25519_sign(unsigned char signature[64], unsigned char const* message, std::size_t message_size,
                  unsigned char const public_key[32], unsigned char const secret_key[64]);

// 1 when the signature is valid, else 0. A signature whose last byte is 32 or more is refused; no
// other range check of S is made.
int ed25519_verify(unsigned char const signature[64], unsigned char const* message, std::size_t message_size,
                   unsigned char const public_key[32]);

} // namespace quillon::aux
