// Reduction modulo L by Barrett's method on 64-bit words, with no branch on the values.
#include "quillon/aux/ed25519_scalar.hpp"

#include <array>
#include <cstddef>

namespace quillon::aux::ed25519 {

namespace {

using wide_word = unsigned __int128;
using scalar_words = std::array<std::uint64_t, 5>;

// L, least significant word first; the word at index 3 contributes 2^252. The fifth word is zero
// so that L can be subtracted from five-word values.
constexpr scalar_words group_order = {0x5812631a5cf5d3edULL, 0x14def9dea2f79cd6ULL, 0, 0x1000000000000000ULL, 0};

// r - L when r >= L, else r; both five words.
constexpr scalar_words subtract_order_if_above(scalar_words const& r)
{
    scalar_words difference{};
    std::uint64_t borrow = 0;
    for (std::size_t i = 0; i < r.size(); ++i)
    {
        // The arithmetic is unsigned, so a negative result wraps around 2^128 and leaves ones in
        // the upper half; the lowest of them is the borrow for the next word.
        wide_word const d = wide_word(r[i]) - group_order[i] - borrow;
        difference[i] = std::uint64_t(d);
        borrow = std::uint64_t(d >> 64) & 1;
    }
    // All ones when the subtraction borrowed out of the top word, meaning r < L, and zero
    // otherwise. The mask then picks r or the difference word by word.
    std::uint64_t const keep_r = 0 - borrow;
    scalar_words out{};
    for (std::size_t i = 0; i < r.size(); ++i) out[i] = (r[i] & keep_r) | (difference[i] & ~keep_r);
    return out;
}

// floor(2^512 / L), by long division one bit at a time.
constexpr scalar_words barrett_factor = [] {
    scalar_words quotient{};
    scalar_words remainder{};
    // The dividend 2^512 has a single set bit, so just the first step shifts in a 1.
    for (int bit = 512; bit >= 0; --bit)
    {
        // Runs from the top word down, because each word needs the old top bit of the word below
        // it.
        for (std::size_t i = remainder.size(); i-- > 1;) remainder[i] = (remainder[i] << 1) | (remainder[i - 1] >> 63);
        remainder[0] = (remainder[0] << 1) | (bit == 512 ? 1 : 0);
        scalar_words const reduced = subtract_order_if_above(remainder);
        // A changed remainder means L fitted once, so this quotient bit is 1. Since L is above
        // 2^252 the quotient stays below 2^260, and the highest index written is 4.
        if (reduced != remainder) quotient[std::size_t(bit / 64)] |= std::uint64_t(1) << (bit % 64);
        remainder = reduced;
    }
    return quotient;
}();

// x mod L for x below 2^512, as eight little-endian words.
void barrett_reduce(std::uint8_t out[32], std::array<std::uint64_t, 8> const& x)
{
    // q = floor(floor(x / 2^192) * factor / 2^320) is at most 2 below floor(x / L).
    std::array<std::uint64_t, 10> product{};
    for (std::size_t i = 0; i < 5; ++i)
    {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < 5; ++j)
        {
            // Cannot overflow: with all operands at 2^64 - 1, the product plus the two addends is
            // exactly 2^128 - 1.
            wide_word const t = wide_word(x[i + 3]) * barrett_factor[j] + product[i + j] + carry;
            product[i + j] = std::uint64_t(t);
            carry = std::uint64_t(t >> 64);
        }
        product[i + 5] = carry;
    }
    // r = (x - q L) mod 2^320, below 3 L.
    std::array<std::uint64_t, 5> q_times_order{};
    // Starting at product[5] is the division by 2^320, as five words are dropped.
    for (std::size_t i = 0; i < 5; ++i)
    {
        std::uint64_t carry = 0;
        // Partial products at word 5 and above are skipped because the difference is needed only
        // modulo 2^320.
        for (std::size_t j = 0; i + j < 5; ++j)
        {
            wide_word const t = wide_word(product[5 + i]) * group_order[j] + q_times_order[i + j] + carry;
            q_times_order[i + j] = std::uint64_t(t);
            carry = std::uint64_t(t >> 64);
        }
    }
    scalar_words r{};
    std::uint64_t borrow = 0;
    // The borrow out of the last word is dropped on purpose: both operands were cut to 320 bits,
    // and the true difference is small enough to be exact modulo 2^320.
    for (std::size_t i = 0; i < r.size(); ++i)
    {
        wide_word const d = wide_word(x[i]) - q_times_order[i] - borrow;
        r[i] = std::uint64_t(d);
        borrow = std::uint64_t(d >> 64) & 1;
    }
    // Two conditional subtractions are enough because r is below 3 L, and both run whatever the
    // value. The result is below L and fits the 32 bytes written next.
    r = subtract_order_if_above(subtract_order_if_above(r));
    for (std::size_t i = 0; i < 32; ++i) out[i] = std::uint8_t(r[i / 8] >> (8 * (i % 8)));
}

// Reads Words * 8 bytes as little-endian words. Building them with shifts makes the result
// independent of the host's byte order and of the input's alignment.
template <std::size_t Words>
std::array<std::uint64_t, Words> read_words(std::uint8_t const* in)
{
    std::array<std::uint64_t, Words> words{};
    for (std::size_t i = 0; i < Words * 8; ++i) words[i / 8] |= std::uint64_t(in[i]) << (8 * (i % 8));
    return words;
}

} // namespace

void reduce_scalar(std::uint8_t out[32], std::uint8_t const in[64]) { barrett_reduce(out, read_words<8>(in)); }

// a * b + c mod L. The inputs need not be reduced: (2^256 - 1)^2 + 2^256 - 1 is still below 2^512.
// out may overlap an input, since the inputs are read into words before it is written.
void multiply_add_scalar(std::uint8_t out[32], std::uint8_t const a[32], std::uint8_t const b[32],
                         std::uint8_t const c[32])
{
    auto const aw = read_words<4>(a);
    auto const bw = read_words<4>(b);
    auto const cw = read_words<4>(c);
    std::array<std::uint64_t, 8> x{};
    for (std::size_t i = 0; i < 4; ++i)
    {
        std::uint64_t carry = 0;
        for (std::size_t j = 0; j < 4; ++j)
        {
            wide_word const t = wide_word(aw[i]) * bw[j] + x[i + j] + carry;
            x[i + j] = std::uint64_t(t);
            carry = std::uint64_t(t >> 64);
        }
        // Row i is the first to reach word i + 4, so the carry is stored rather than added.
        x[i + 4] = carry;
    }
    std::uint64_t carry = 0;
    // Adds c to the low four words and carries on through all eight, since a carry can ripple into
    // the high half.
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        wide_word const t = wide_word(x[i]) + (i < 4 ? cw[i] : 0) + carry;
        x[i] = std::uint64_t(t);
        carry = std::uint64_t(t >> 64);
    }
    barrett_reduce(out, x);
}

} // namespace quillon::aux::ed25519
