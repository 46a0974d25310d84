// Multiples of the Ed25519 base point, computed by the compiler.
#pragma once

#include "quillon/aux/ed25519_point.hpp"

#include <array>

namespace quillon::aux::ed25519 {

using base_row = std::array<point_precomputed, 8>;

// base_multiples[i][j] = (j + 1) * 256^i * B: a signed radix-16 digit of a scalar picks one entry.
extern std::array<base_row, 32> const base_multiples;

// odd_base_multiples[i] = (2i + 1) * B, for the sliding window of verification.
extern base_row const odd_base_multiples;

} // namespace quillon::aux::ed25519
