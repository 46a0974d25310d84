// Arithmetic modulo p = 2^255 - 19 in five 51-bit limbs. Every operation is constexpr, so that the
// curve constants and the base-point tables are computed by the compiler.
#pragma once

#include <array>
#include <cstdint>

namespace quillon::aux::ed25519 {

using wide_limb = unsigned __int128;

// The value is the sum of v[i] * 2^(51 i). Limbs may run a few bits past 51 between operations:
// products and squares carry back to 51 bits (plus a little in v[1]), sums and differences do not,
// and products take limbs of up to 58 bits without overflowing their 128-bit columns.
struct field_element
{
    std::uint64_t v[5];
};

inline constexpr std::uint64_t limb_mask = (std::uint64_t(1) << 51) - 1;

constexpr field_element field_from_small(std::uint64_t n) { return {{n, 0, 0, 0, 0}}; }

constexpr field_element operator+(field_element const& f, field_element const& g)
{
    return {{f.v[0] + g.v[0], f.v[1] + g.v[1], f.v[2] + g.v[2], f.v[3] + g.v[3], f.v[4] + g.v[4]}};
}

// One carry pass, folding the carry out of the top limb back in times 19 (2^255 = 19 mod p).
constexpr field_element carry_limbs(field_element h)
{
    h.v[1] += h.v[0] >> 51;
    h.v[0] &= limb_mask;
    h.v[2] += h.v[1] >> 51;
    h.v[1] &= limb_mask;
    h.v[3] += h.v[2] >> 51;
    h.v[2] &= limb_mask;
    h.v[4] += h.v[3] >> 51;
    h.v[3] &= limb_mask;
    h.v[0] += 19 * (h.v[4] >> 51);
    h.v[4] &= limb_mask;
    return h;
}

// f + 2p - g, with g carried first so that no limb of the difference goes below zero.
constexpr field_element operator-(field_element const& f, field_element const& g)
{
    field_element const c = carry_limbs(g);
    return {{(f.v[0] + 0xfffffffffffdaULL) - c.v[0], (f.v[1] + 0xffffffffffffeULL) - c.v[1],
             (f.v[2] + 0xffffffffffffeULL) - c.v[2], (f.v[3] + 0xffffffffffffeULL) - c.v[3],
             (f.v[4] + 0xffffffffffffeULL) - c.v[4]}};
}

constexpr field_element operator-(field_element const& f) { return field_from_small(0) - f; }

constexpr wide_limb wide_product(std::uint64_t a, std::uint64_t b) { return wide_limb(a) * b; }

// Carries five 128-bit columns back into 51-bit limbs.
constexpr field_element carry_columns(wide_limb r0, wide_limb r1, wide_limb r2, wide_limb r3, wide_limb r4)
{
    r1 += r0 >> 51;
    r2 += r1 >> 51;
    r3 += r2 >> 51;
    r4 += r3 >> 51;
    wide_limb const folded = (r4 >> 51) * 19 + (std::uint64_t(r0) & limb_mask);
    return {{std::uint64_t(folded) & limb_mask, (std::uint64_t(r1) & limb_mask) + std::uint64_t(folded >> 51),
             std::uint64_t(r2) & limb_mask, std::uint64_t(r3) & limb_mask, std::uint64_t(r4) & limb_mask}};
}

constexpr field_element operator*(field_element const& f, field_element const& g)
{
    std::uint64_t const g1_19 = 19 * g.v[1];
    std::uint64_t const g2_19 = 19 * g.v[2];
    std::uint64_t const g3_19 = 19 * g.v[3];
    std::uint64_t const g4_19 = 19 * g.v[4];
    auto const& a = f.v;
    auto const& b = g.v;
    return carry_columns(wide_product(a[0], b[0]) + wide_product(a[1], g4_19) + wide_product(a[2], g3_19)
                             + wide_product(a[3], g2_19) + wide_product(a[4], g1_19),
                         wide_product(a[0], b[1]) + wide_product(a[1], b[0]) + wide_product(a[2], g4_19)
                             + wide_product(a[3], g3_19) + wide_product(a[4], g2_19),
                         wide_product(a[0], b[2]) + wide_product(a[1], b[1]) + wide_product(a[2], b[0])
                             + wide_product(a[3], g4_19) + wide_product(a[4], g3_19),
                         wide_product(a[0], b[3]) + wide_product(a[1], b[2]) + wide_product(a[2], b[1])
                             + wide_product(a[3], b[0]) + wide_product(a[4], g4_19),
                         wide_product(a[0], b[4]) + wide_product(a[1], b[3]) + wide_product(a[2], b[2])
                             + wide_product(a[3], b[1]) + wide_product(a[4], b[0]));
}

constexpr field_element square(field_element const& f)
{
    auto const& a = f.v;
    std::uint64_t const a0_2 = 2 * a[0];
    std::uint64_t const a1_2 = 2 * a[1];
    std::uint64_t const a2_2 = 2 * a[2];
    std::uint64_t const a3_19 = 19 * a[3];
    std::uint64_t const a4_19 = 19 * a[4];
    return carry_columns(wide_product(a[0], a[0]) + wide_product(a1_2, a4_19) + wide_product(a2_2, a3_19),
                         wide_product(a0_2, a[1]) + wide_product(a2_2, a4_19) + wide_product(a[3], a3_19),
                         wide_product(a0_2, a[2]) + wide_product(a[1], a[1]) + wide_product(2 * a[3], a4_19),
                         wide_product(a0_2, a[3]) + wide_product(a1_2, a[2]) + wide_product(a[4], a4_19),
                         wide_product(a0_2, a[4]) + wide_product(a1_2, a[3]) + wide_product(a[2], a[2]));
}

constexpr field_element square_times(field_element f, int times)
{
    for (int i = 0; i < times; ++i) f = square(f);
    return f;
}

// z^(2^250 - 1) and z^11, the common start of the inversion and the square-root power.
struct power_ladder
{
    field_element z_2_250_1;
    field_element z_11;
};

constexpr power_ladder ladder_2_250_1(field_element const& z)
{
    field_element const z2 = square(z);
    field_element const z9 = square_times(z2, 2) * z;
    field_element const z11 = z9 * z2;
    field_element const z_5_0 = square(z11) * z9;                       // 2^5 - 1
    field_element const z_10_0 = square_times(z_5_0, 5) * z_5_0;        // 2^10 - 1
    field_element const z_20_0 = square_times(z_10_0, 10) * z_10_0;     // 2^20 - 1
    field_element const z_40_0 = square_times(z_20_0, 20) * z_20_0;     // 2^40 - 1
    field_element const z_50_0 = square_times(z_40_0, 10) * z_10_0;     // 2^50 - 1
    field_element const z_100_0 = square_times(z_50_0, 50) * z_50_0;    // 2^100 - 1
    field_element const z_200_0 = square_times(z_100_0, 100) * z_100_0; // 2^200 - 1
    return {square_times(z_200_0, 50) * z_50_0, z11};
}

// z^(p - 2) = 1 / z (and 0 for 0).
constexpr field_element invert(field_element const& z)
{
    power_ladder const l = ladder_2_250_1(z);
    return square_times(l.z_2_250_1, 5) * l.z_11;
}

// z^((p - 5) / 8) = z^(2^252 - 3), the heart of the square root.
constexpr field_element pow_2_252_3(field_element const& z) { return square_times(ladder_2_250_1(z).z_2_250_1, 2) * z; }

// The canonical 32-byte little-endian encoding, fully reduced below p.
constexpr std::array<std::uint8_t, 32> to_bytes(field_element const& f)
{
    field_element t = carry_limbs(carry_limbs(f));
    // Now t < 2^255. Adding 19 carries out of bit 255 exactly when t >= p; that carry, times 19,
    // is what t must lose: add it and drop bit 255.
    t.v[0] += 19;
    t = carry_limbs(t);
    t.v[0] += 0x8000000000000ULL - 19;
    for (int i = 1; i < 5; ++i) t.v[i] += 0x8000000000000ULL - 1;
    for (int i = 0; i < 4; ++i)
    {
        t.v[i + 1] += t.v[i] >> 51;
        t.v[i] &= limb_mask;
    }
    t.v[4] &= limb_mask;

    std::uint64_t const words[4] = {t.v[0] | (t.v[1] << 51), (t.v[1] >> 13) | (t.v[2] << 38),
                                    (t.v[2] >> 26) | (t.v[3] << 25), (t.v[3] >> 39) | (t.v[4] << 12)};
    std::array<std::uint8_t, 32> out{};
    for (int i = 0; i < 32; ++i) out[i] = std::uint8_t(words[i / 8] >> (8 * (i % 8)));
    return out;
}

// Reads 255 bits; bit 255 is ignored and values from p up are taken modulo p.
constexpr field_element from_bytes(std::uint8_t const* s)
{
    std::uint64_t w[4] = {};
    for (int i = 0; i < 32; ++i) w[i / 8] |= std::uint64_t(s[i]) << (8 * (i % 8));
    return {{w[0] & limb_mask, ((w[0] >> 51) | (w[1] << 13)) & limb_mask, ((w[1] >> 38) | (w[2] << 26)) & limb_mask,
             ((w[2] >> 25) | (w[3] << 39)) & limb_mask, (w[3] >> 12) & limb_mask}};
}

// The sign of x in an encoding: its lowest bit once fully reduced.
constexpr bool is_negative(field_element const& f) { return (to_bytes(f)[0] & 1) != 0; }

constexpr bool is_zero(field_element const& f)
{
    std::uint8_t any = 0;
    for (std::uint8_t const b : to_bytes(f)) any |= b;
    return any == 0;
}

// f = g when select is 1, unchanged when 0, with no branch on select.
constexpr void conditional_move(field_element& f, field_element const& g, std::uint64_t select)
{
    std::uint64_t const mask = 0 - select;
    for (int i = 0; i < 5; ++i) f.v[i] ^= mask & (f.v[i] ^ g.v[i]);
}

} // namespace quillon::aux::ed25519
