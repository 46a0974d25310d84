// Points of the Ed25519 curve -x^2 + y^2 = 1 + d x^2 y^2 in the forms that additions and doublings
// trade between, with the curve constants computed by the compiler.
#pragma once

#include "quillon/aux/ed25519_field.hpp"

#include <array>
#include <cstdint>

namespace quillon::aux::ed25519 {

// d = -121665 / 121666, and sqrt(-1) = 2^((p - 1) / 4) since 2 is no square modulo p.
inline constexpr field_element curve_d = -field_from_small(121665) * invert(field_from_small(121666));
inline constexpr field_element curve_2d = carry_limbs(curve_d + curve_d);
inline constexpr field_element sqrt_minus_one = [] {
    // (p - 1) / 4 = 2^253 - 5: every bit of 253 set but bit 2.
    field_element r = field_from_small(1);
    for (int bit = 252; bit >= 0; --bit)
    {
        r = square(r);
        if (bit != 2) r = r * field_from_small(2);
    }
    return r;
}();

// Projective (X:Y:Z), x = X/Z, y = Y/Z.
struct point_projective
{
    field_element x, y, z;
};

// Extended (X:Y:Z:T) with T = XY/Z.
struct point_extended
{
    field_element x, y, z, t;
};

// An addition's or doubling's result before its last multiplications: ((X:Z), (Y:T)).
struct point_completed
{
    field_element x, y, z, t;
};

// An affine point ready to add: y + x, y - x, 2dxy.
struct point_precomputed
{
    field_element y_plus_x, y_minus_x, xy2d;
};

// An extended point ready to add: Y + X, Y - X, Z, 2dT.
struct point_cached
{
    field_element y_plus_x, y_minus_x, z, t2d;
};

inline constexpr point_extended identity_point = {field_from_small(0), field_from_small(1), field_from_small(1),
                                                  field_from_small(0)};

constexpr point_projective to_projective(point_completed const& p) { return {p.x * p.t, p.y * p.z, p.z * p.t}; }

constexpr point_extended to_extended(point_completed const& p) { return {p.x * p.t, p.y * p.z, p.z * p.t, p.x * p.y}; }

constexpr point_projective to_projective(point_extended const& p) { return {p.x, p.y, p.z}; }

constexpr point_cached to_cached(point_extended const& p) { return {p.y + p.x, p.y - p.x, p.z, p.t * curve_2d}; }

constexpr point_completed double_point(point_projective const& p)
{
    field_element const xx = square(p.x);
    field_element const yy = square(p.y);
    field_element const zz = square(p.z);
    field_element const zz2 = zz + zz;
    field_element const sum_squared = square(p.x + p.y);
    field_element const yy_plus_xx = yy + xx;
    field_element const yy_minus_xx = yy - xx;
    return {sum_squared - yy_plus_xx, yy_plus_xx, yy_minus_xx, zz2 - yy_minus_xx};
}

constexpr point_completed double_point(point_extended const& p) { return double_point(to_projective(p)); }

// p + q when negate is false, p - q when true; -q swaps y + x with y - x and negates T.
constexpr point_completed add_points(point_extended const& p, point_cached const& q, bool negate = false)
{
    field_element const a = (p.y + p.x) * (negate ? q.y_minus_x : q.y_plus_x);
    field_element const b = (p.y - p.x) * (negate ? q.y_plus_x : q.y_minus_x);
    field_element const c = q.t2d * p.t;
    field_element const zz = p.z * q.z;
    field_element const d = zz + zz;
    return {a - b, a + b, negate ? d - c : d + c, negate ? d + c : d - c};
}

constexpr point_completed add_points(point_extended const& p, point_precomputed const& q, bool negate = false)
{
    field_element const a = (p.y + p.x) * (negate ? q.y_minus_x : q.y_plus_x);
    field_element const b = (p.y - p.x) * (negate ? q.y_plus_x : q.y_minus_x);
    field_element const c = q.xy2d * p.t;
    field_element const d = p.z + p.z;
    return {a - b, a + b, negate ? d - c : d + c, negate ? d + c : d - c};
}

// The 32-byte encoding: y, with the sign of x in the top bit.
constexpr std::array<std::uint8_t, 32> encode_point(point_projective const& p)
{
    field_element const z_inverse = invert(p.z);
    std::array<std::uint8_t, 32> s = to_bytes(p.y * z_inverse);
    s[31] ^= std::uint8_t(is_negative(p.x * z_inverse) << 7);
    return s;
}

// Decodes an encoding into a point, its x negated when negate_x is set (verification wants -A).
// False when no x squares to (y^2 - 1) / (d y^2 + 1). Variable time: only public keys go through.
constexpr bool decode_point(point_extended& out, std::uint8_t const* s, bool negate_x)
{
    field_element const y = from_bytes(s);
    field_element const yy = square(y);
    field_element const u = yy - field_from_small(1);
    field_element const v = yy * curve_d + field_from_small(1);
    // x = u v^3 (u v^7)^((p - 5) / 8) squares to u/v or to -u/v.
    field_element const v3 = square(v) * v;
    field_element x = pow_2_252_3(square(v3) * v * u) * v3 * u;
    field_element const vxx = square(x) * v;
    if (!is_zero(vxx - u))
    {
        if (!is_zero(vxx + u)) return false;
        x = x * sqrt_minus_one;
    }
    bool const sign = (s[31] >> 7) != 0;
    if (is_negative(x) != (sign != negate_x)) x = -x;
    out = {x, y, field_from_small(1), x * y};
    return true;
}

// The base point B: y = 4/5, x even.
inline constexpr point_extended base_point = [] {
    std::array<std::uint8_t, 32> const y = to_bytes(field_from_small(4) * invert(field_from_small(5)));
    point_extended b{};
    decode_point(b, y.data(), false);
    return b;
}();

} // namespace quillon::aux::ed25519
