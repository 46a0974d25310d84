// The key exchange against OpenSSL's own arithmetic, and the range of remote keys it accepts.
#include "quillon/aux/dh_key_exchange.hpp"

#include <string>

#include <gtest/gtest.h>

#include "support/mse_reference.hpp"

namespace quillon::aux {
namespace {

using quillon::test::bn_from_word;
using quillon::test::bn_ptr;
using quillon::test::bn_to_key;
using quillon::test::mse_prime;
using quillon::test::public_key;
using quillon::test::sha1_of;
using quillon::test::shared_secret;

// Both private keys must be exactly 20 bytes, because exchange_with builds a fixed-size span from
// the bare pointer.
std::string const private_a(20, '\x5a');
std::string const private_b = "a fixed private key.";

// Passes the length explicitly, so zero bytes inside a key do not cut it short.
std::string key_bytes(mse_key const& k) { return std::string(k.data(), k.size()); }

dh_key_exchange exchange_with(std::string const& private_key)
{
    return dh_key_exchange(std::span<char const, 20>(private_key.data(), 20));
}

TEST(dh_key_exchange, prime_is_the_published_one)
{
    // Must start as null: BN_hex2bn then allocates the number, and owned frees it.
    BIGNUM* parsed = nullptr;
    ASSERT_NE(BN_hex2bn(&parsed, mse_prime_hex), 0);
    bn_ptr const owned(parsed, &BN_free);
    EXPECT_EQ(BN_cmp(owned.get(), mse_prime().get()), 0);

    // A typing slip would not leave a 768-bit safe prime.
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), &BN_CTX_free);
    bn_ptr half(BN_dup(owned.get()), &BN_free);
    // P is odd, so the shift drops its low bit and gives (P - 1) / 2. P is a safe prime when this
    // half is prime as well.
    BN_rshift1(half.get(), half.get());
    EXPECT_EQ(BN_num_bits(owned.get()), 768);
    // Compared with 1 because BN_check_prime returns -1 on an error, which a plain truth test
    // would take for a prime.
    EXPECT_EQ(BN_check_prime(owned.get(), ctx.get(), nullptr), 1);
    EXPECT_EQ(BN_check_prime(half.get(), ctx.get(), nullptr), 1);
}

TEST(dh_key_exchange, keys_and_secret_match_reference_arithmetic)
{
    dh_key_exchange a = exchange_with(private_a);
    dh_key_exchange b = exchange_with(private_b);
    EXPECT_EQ(key_bytes(a.local_key()), public_key(private_a));
    EXPECT_EQ(key_bytes(b.local_key()), public_key(private_b));

    ASSERT_TRUE(a.compute_secret(b.local_key()));
    ASSERT_TRUE(b.compute_secret(a.local_key()));
    // One reference value serves both sides, since raising either public key to the other's
    // private key gives the same secret.
    std::string const secret = shared_secret(public_key(private_b), private_a);
    EXPECT_EQ(key_bytes(a.secret()), secret);
    EXPECT_EQ(key_bytes(b.secret()), secret);
    EXPECT_EQ(std::string(a.xor_mask().data(), 20), sha1_of("req3" + secret));
}

TEST(dh_key_exchange, random_private_keys_differ)
{
    dh_key_exchange a, b;
    EXPECT_NE(a.local_key(), b.local_key());
}

TEST(dh_key_exchange, remote_key_range)
{
    bn_ptr const p = mse_prime();
    auto offset_from_prime = [&](long delta) {
        bn_ptr n(BN_dup(p.get()), &BN_free);
        // BN_sub_word takes an unsigned amount, hence the flipped sign. Zero leaves P itself.
        if (delta < 0) BN_sub_word(n.get(), static_cast<BN_ULONG>(-delta));
        return bn_to_key(n.get());
    };
    struct row
    {
        // Must hold 96 bytes, small numbers included, as the loop reads that many from it.
        std::string key;
        bool accepted;
        char const* name;
    };
    // The accepted range is 2 to P-2. 0, 1 and P-1 would give a secret of 0, 1 or plus or minus 1
    // whatever the private key, and P or more is no reduced value.
    row const rows[] = {
        {bn_to_key(bn_from_word(0).get()), false, "0"}, {bn_to_key(bn_from_word(1).get()), false, "1"},
        {bn_to_key(bn_from_word(2).get()), true, "2"},  {offset_from_prime(-2), true, "P-2"},
        {offset_from_prime(-1), false, "P-1"},          {offset_from_prime(0), false, "P"},
        {std::string(96, '\xff'), false, "2^768-1"},
    };
    // One object takes all the keys in turn, so a rejected key must not stop a later good one from
    // being accepted.
    dh_key_exchange dh = exchange_with(private_a);
    for (auto const& r : rows)
        EXPECT_EQ(dh.compute_secret(std::span<char const, 96>(r.key.data(), 96)), r.accepted) << r.name;
}

} // namespace
} // namespace quillon::aux
