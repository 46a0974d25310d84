// Ed25519 signing (constant time in the secret scalar) and verification (variable time, public
// data only), with SHA-512 from OpenSSL.
#include "quillon/aux/ed25519.hpp"

#include "quillon/aux/ed25519_base_table.hpp"
#include "quillon/aux/ed25519_scalar.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>

namespace quillon::aux {

namespace ed25519 {

namespace {

// Stateless deleter for the unique_ptr below, so the digest context is released on whichever path
// leaves a function that holds one.
struct digest_context_free
{
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using digest_context = std::unique_ptr<EVP_MD_CTX, digest_context_free>;

// A borrowed stretch of memory, not a copy: the bytes must stay valid until sha512_of returns.
// Passing runs lets the hash cover prefix, key and message without joining them in a buffer first.
struct byte_run
{
    void const* data;
    std::size_t size;
};

// SHA-512 of the runs in order, starting the context afresh.
void sha512_of(EVP_MD_CTX* context, std::uint8_t out[64], std::initializer_list<byte_run> runs)
{
    EVP_DigestInit_ex(context, EVP_sha512(), nullptr);
    for (byte_run const& run : runs) EVP_DigestUpdate(context, run.data, run.size);
    EVP_DigestFinal_ex(context, out, nullptr);
}

// 1 when a == b, else 0, without a branch.
std::uint64_t equal_bytes(std::uint8_t a, std::uint8_t b) { return (std::uint64_t(a ^ b) - 1) >> 63; }

// base_multiples[row][|digit| - 1], negated when digit < 0, the identity for 0; every entry of the
// row is read, so the memory traffic does not depend on the secret digit.
point_precomputed select_base_multiple(std::size_t row, int digit)
{
    // The cast sign-extends, so the top bit is 1 exactly when digit is negative.
    std::uint64_t const negative = std::uint64_t(digit) >> 63;
    // Absolute value without a branch: for digit -3 the masked term is -3, doubled to -6, and -3 -
    // (-6) = 3. For a positive digit the mask is zero and nothing changes.
    std::uint8_t const magnitude = std::uint8_t(digit - ((-int(negative) & digit) * 2));
    // The identity (0, 1) in the table's form: y + x = 1, y - x = 1, 2dxy = 0. It survives the
    // loop when digit is 0, because j + 1 starts at 1 and matches nothing.
    point_precomputed t = {field_from_small(1), field_from_small(1), field_from_small(0)};
    for (std::size_t j = 0; j < 8; ++j)
    {
        point_precomputed const& entry = base_multiples[row][j];
        std::uint64_t const pick = equal_bytes(magnitude, std::uint8_t(j + 1));
        conditional_move(t.y_plus_x, entry.y_plus_x, pick);
        conditional_move(t.y_minus_x, entry.y_minus_x, pick);
        conditional_move(t.xy2d, entry.xy2d, pick);
    }
    // Negating a point flips the sign of x, which swaps y + x with y - x and negates the product.
    // It is computed for positive digits too, so the work is the same for either sign.
    point_precomputed const minus_t = {t.y_minus_x, t.y_plus_x, -t.xy2d};
    conditional_move(t.y_plus_x, minus_t.y_plus_x, negative);
    conditional_move(t.y_minus_x, minus_t.y_minus_x, negative);
    conditional_move(t.xy2d, minus_t.xy2d, negative);
    return t;
}

// a * B for a secret scalar a < 2^255: 64 signed radix-16 digits in -8..8, the odd positions summed
// first and multiplied by 16, then the even ones.
point_extended multiply_base(std::uint8_t const a[32])
{
    // Nibbles go in least significant first, so e[i] has weight 16^i.
    std::array<int, 64> e{};
    for (std::size_t i = 0; i < 32; ++i)
    {
        e[2 * i] = a[i] & 15;
        e[2 * i + 1] = a[i] >> 4;
    }
    int carry = 0;
    // Recodes 0..15 into -8..7 by borrowing 16 from the next digit: a 9 gives carry (9 + 8) >> 4 =
    // 1, becomes -7, and the next digit gains 1. This is what lets a row of eight multiples be
    // enough.
    for (std::size_t i = 0; i < 63; ++i)
    {
        e[i] += carry;
        carry = (e[i] + 8) >> 4;
        e[i] -= carry * 16;
    }
    // The top digit takes the last carry without recoding. With a < 2^255 its nibble is at most 7,
    // so it ends at 8 or less; a larger scalar could leave the range that select_base_multiple can
    // match.
    e[63] += carry;

    point_extended h = identity_point;
    // Row i / 2 holds multiples of 256^(i / 2) * B, while an odd digit weighs 16 * 256^(i / 2).
    // The missing factor of 16 is applied to the whole sum afterwards.
    for (std::size_t i = 1; i < 64; i += 2) h = to_extended(add_points(h, select_base_multiple(i / 2, e[i])));
    // Four doublings in total, one here and three in the loop, multiply the odd sum by 16.
    point_completed r = double_point(h);
    for (int i = 0; i < 3; ++i) r = double_point(to_projective(r));
    h = to_extended(r);
    for (std::size_t i = 0; i < 64; i += 2) h = to_extended(add_points(h, select_base_multiple(i / 2, e[i])));
    return h;
}

// Signed sliding-window digits of a 256-bit scalar: odd values in -15..15 or 0, any two non-zero
// digits at least five positions apart.
std::array<std::int8_t, 256> sliding_digits(std::uint8_t const a[32])
{
    std::array<std::int8_t, 256> r{};
    // One bit per entry to begin with; the passes below merge neighbouring ones into larger odd
    // digits.
    for (std::size_t i = 0; i < 256; ++i) r[i] = std::int8_t((a[i >> 3] >> (i & 7)) & 1);
    for (std::size_t i = 0; i < 256; ++i)
    {
        if (r[i] == 0) continue;
        // Tries to absorb the set bits up to six places above i. Entries above i are still plain 0
        // or 1 here, so shifted is exactly 2^b.
        for (std::size_t b = 1; b <= 6 && i + b < 256; ++b)
        {
            if (r[i + b] == 0) continue;
            int const shifted = r[i + b] * (1 << b);
            if (r[i] + shifted <= 15)
            {
                r[i] = std::int8_t(r[i] + shifted);
                r[i + b] = 0;
            }
            else if (r[i] - shifted >= -15)
            {
                // Taking 2^b away instead of adding it leaves the sum short by 2^(b+1). The bit at
                // i + b supplies half of that, and the loop below adds one more at the same
                // position, as a binary increment. The bits 11111 (31) thus become -1 at position
                // 0 and 1 at position 5: 15 + 16 is too large, 15 - 16 = -1 fits, and the carry
                // ripples up to 32.
                r[i] = std::int8_t(r[i] - shifted);
                for (std::size_t k = i + b; k < 256; ++k)
                {
                    if (r[k] == 0)
                    {
                        r[k] = 1;
                        break;
                    }
                    r[k] = 0;
                }
            }
            else
                break;
        }
    }
    return r;
}

// a * A + b * B, in variable time.
point_projective double_scalar_multiply(std::uint8_t const a[32], point_extended const& A, std::uint8_t const b[32])
{
    std::array<std::int8_t, 256> const a_digits = sliding_digits(a);
    std::array<std::int8_t, 256> const b_digits = sliding_digits(b);

    // Odd multiples A, 3A, ... 15A.
    std::array<point_cached, 8> odd_a;
    odd_a[0] = to_cached(A);
    point_extended const a2 = to_extended(double_point(A));
    // odd_a[i] is (2i + 1) * A, built by repeatedly adding 2A. A digit d is then found at |d| / 2:
    // for -7 that is index 3, which holds 7A.
    for (std::size_t i = 1; i < odd_a.size(); ++i) odd_a[i] = to_cached(to_extended(add_points(a2, odd_a[i - 1])));

    // Skips the leading positions where both digits are zero. If both scalars are zero, i reaches
    // -1, the main loop does not run and the identity is returned.
    int i = 255;
    while (i >= 0 && a_digits[std::size_t(i)] == 0 && b_digits[std::size_t(i)] == 0) --i;

    point_projective r = to_projective(identity_point);
    for (; i >= 0; --i)
    {
        // One doubling serves both products, since their digits at position i carry the same
        // weight 2^i. It must come before the additions, or the digits at this position would be
        // doubled once too often.
        point_completed t = double_point(r);
        int const ad = a_digits[std::size_t(i)];
        int const bd = b_digits[std::size_t(i)];
        if (ad != 0) t = add_points(to_extended(t), odd_a[std::size_t((ad < 0 ? -ad : ad) / 2)], ad < 0);
        if (bd != 0) t = add_points(to_extended(t), odd_base_multiples[std::size_t((bd < 0 ? -bd : bd) / 2)], bd < 0);
        r = to_projective(t);
    }
    return r;
}

} // namespace

} // namespace ed25519

// The secret key is used in expanded form: its first 32 bytes serve directly as the scalar and its
// last 32 as the nonce prefix. A 32-byte seed followed by the public key would not work here.
void ed25519_sign(unsigned char signature[64], unsigned char const* message, std::size_t message_size,
                  unsigned char const public_key[32], unsigned char const secret_key[64])
{
    ed25519::digest_context const context(EVP_MD_CTX_new());
    std::uint8_t hash[64];
    // The nonce is derived from the key's second half and the message, so the same key and message
    // give the same signature and no random source is needed.
    ed25519::sha512_of(context.get(), hash, {{secret_key + 32, 32}, {message, message_size}});
    std::uint8_t nonce[32];
    ed25519::reduce_scalar(nonce, hash);

    std::array<std::uint8_t, 32> const r = ed25519::encode_point(ed25519::to_projective(ed25519::multiply_base(nonce)));
    std::copy(r.begin(), r.end(), signature);

    // Reads the encoded R back from the first half of signature, so the copy above must come
    // first.
    ed25519::sha512_of(context.get(), hash, {{signature, 32}, {public_key, 32}, {message, message_size}});
    std::uint8_t k[32];
    ed25519::reduce_scalar(k, hash);
    // The second half is S = k * secret + nonce mod L.
    ed25519::multiply_add_scalar(signature + 32, k, secret_key, nonce);
}

// Returns 1 for a match and 0 otherwise. It recomputes R from S, k and the public key and compares
// encodings, so the R in the signature is not decoded as a point.
int ed25519_verify(unsigned char const signature[64], unsigned char const* message, std::size_t message_size,
                   unsigned char const public_key[32])
{
    // 224 masks the top three bits of S. With one of them set S is at least 2^253, which is above
    // L, and it is turned away before any curve arithmetic.
    if (signature[63] & 224) return 0;
    ed25519::point_extended minus_a;
    // Decodes the key as -A, so the sum computed further down is S * B - k * A, which equals R for
    // a matching signature. A key that does not decode is refused.
    if (!ed25519::decode_point(minus_a, public_key, true)) return 0;

    ed25519::digest_context const context(EVP_MD_CTX_new());
    std::uint8_t hash[64];
    ed25519::sha512_of(context.get(), hash, {{signature, 32}, {public_key, 32}, {message, message_size}});
    std::uint8_t k[32];
    ed25519::reduce_scalar(k, hash);

    std::array<std::uint8_t, 32> const r =
        ed25519::encode_point(ed25519::double_scalar_multiply(k, minus_a, signature + 32));
    // Every std::uint8_t is compared, whatever the first difference.
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < 32; ++i) difference |= std::uint8_t(r[i] ^ signature[i]);
    return difference == 0 ? 1 : 0;
}

} // namespace quillon::aux
