// Scalars modulo the base point's order L = 2^252 + 27742317777372353535851937790883648493, as
// 32-byte little-endian strings.
#pragma once

#include <cstdint>

namespace quillon::aux::ed25519 {

// out = in mod L, for a 64-byte hash.
void reduce_scalar(std::uint8_t out[32], std::uint8_t const in[64]);

// out = (a b + c) mod L; a and b below 2^256, c below L. Constant time, as a and c are secrets.
void multiply_add_scalar(std::uint8_t out[32], std::uint8_t const a[32], std::uint8_t const b[32],
                         std::uint8_t const c[32]);

} // namespace quillon::aux::ed25519
