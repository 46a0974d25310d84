// The base-point tables, generated at compile time from B alone. Each row is its own constant
// expression, so that no single evaluation outgrows the compilers' step limits.
#include "quillon/aux/ed25519_base_table.hpp"

#include <cstddef>
#include <utility>

namespace quillon::aux::ed25519 {

namespace {

constexpr point_extended times_256(point_extended p)
{
    for (int i = 0; i < 8; ++i) p = to_extended(double_point(p));
    return p;
}

// 256^Row * B.
template <int Row>
constexpr point_extended row_origin = times_256(row_origin<Row - 1>);

template <>
constexpr point_extended row_origin<0> = base_point;

// origin, origin + step, origin + 2 step, ... made affine with one shared inversion: the compiler's
// time goes mostly into inversions.
constexpr base_row multiples_of(point_extended const& origin, point_extended const& step_multiple)
{
    point_cached const step = to_cached(step_multiple);
    std::array<point_extended, 8> points{};
    std::array<field_element, 8> z_prefix{};
    points[0] = origin;
    z_prefix[0] = origin.z;
    for (std::size_t j = 1; j < points.size(); ++j)
    {
        points[j] = to_extended(add_points(points[j - 1], step));
        z_prefix[j] = z_prefix[j - 1] * points[j].z;
    }
    base_row row{};
    field_element inverse = invert(z_prefix.back()); // 1 / (z_0 ... z_j) as j walks down
    for (std::size_t j = points.size(); j-- > 0;)
    {
        field_element const z_inverse = j == 0 ? inverse : inverse * z_prefix[j - 1];
        inverse = inverse * points[j].z;
        field_element const x = points[j].x * z_inverse;
        field_element const y = points[j].y * z_inverse;
        row[j] = {carry_limbs(y + x), carry_limbs(y - x), x * y * curve_2d};
    }
    return row;
}

template <int Row>
constexpr base_row base_row_of = multiples_of(row_origin<Row>, row_origin<Row>);

template <std::size_t... Row>
constexpr std::array<base_row, 32> gather_base_rows(std::index_sequence<Row...>)
{
    return {base_row_of<int(Row)>...};
}

} // namespace

constinit std::array<base_row, 32> const base_multiples = gather_base_rows(std::make_index_sequence<32>());

constinit base_row const odd_base_multiples = multiples_of(base_point, to_extended(double_point(base_point)));

} // namespace quillon::aux::ed25519
