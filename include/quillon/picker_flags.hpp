// Why the piece picker chose the blocks it handed a peer: one bit per way of picking.
#pragma once

#include <cstdint>

#include "quillon/flags.hpp"

namespace quillon {

using picker_flags_t = bitfield_flag<std::uint32_t, struct picker_flags_tag>;

// X(name, bit) for every named bit, lowest first.
// clang-format off
#define QUILLON_PICKER_FLAGS(X)                                                                                        \
    X(partial_ratio, 0)                                                                                                \
    X(prioritize_partials, 1)                                                                                          \
    X(rarest_first_partials, 2)                                                                                        \
    X(rarest_first, 3)                                                                                                 \
    X(reverse_rarest_first, 4)                                                                                         \
    X(suggested_pieces, 5)                                                                                             \
    X(prio_sequential_pieces, 6)                                                                                       \
    X(sequential_pieces, 7)                                                                                            \
    X(reverse_pieces, 8)                                                                                               \
    X(time_critical, 9)                                                                                                \
    X(random_pieces, 10)                                                                                               \
    X(prefer_contiguous, 11)                                                                                           \
    X(reverse_sequential, 12)                                                                                          \
    X(backup1, 13)                                                                                                     \
    X(backup2, 14)                                                                                                     \
    X(end_game, 15)                                                                                                    \
    X(extent_affinity, 16)
// clang-format on

namespace picker_flags {
// The shift starts from an unsigned 32-bit one, so a bit number must lie in 0 to 31; a larger one
// is no constant expression and fails to compile. extent_affinity, bit 16, becomes 65536, which a
// 16-bit type could not hold.
#define QUILLON_PICKER_FLAG(name, bit) inline constexpr picker_flags_t name{std::uint32_t{1} << (bit)};
// Each entry expands to a complete definition with its own semicolon, so the list needs no
// separators. A name used twice is a redefinition error here, but two names sharing a bit number
// would compile and be indistinguishable as flags.
QUILLON_PICKER_FLAGS(QUILLON_PICKER_FLAG)
#undef QUILLON_PICKER_FLAG
} // namespace picker_flags

// The name of bit n at index n; higher bits have none.
#define QUILLON_PICKER_FLAG_NAME(name, bit) #name,
// The bit number is dropped here and an entry's place in the list becomes its index, so the two
// agree only while the list starts at 0 and runs upwards without gaps: time_critical is the tenth
// entry, index 9, bit 9. Leaving out a bit or inserting out of order would shift the names after
// it without a compile error. The array has 17 elements, so code walking all 32 bits must stop at
// its size before indexing.
inline constexpr char const* picker_flag_names[] = {QUILLON_PICKER_FLAGS(QUILLON_PICKER_FLAG_NAME)};
#undef QUILLON_PICKER_FLAG_NAME

} // namespace quillon
