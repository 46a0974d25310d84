// Ed25519 signing and verification: RFC 8032's vectors, and random cases against OpenSSL's own
// Ed25519 as an independent oracle.
#include "quillon/aux/ed25519.hpp"

#include "quillon/hex.hpp"

#include "dht/ed25519_keys.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

using quillon::aux::ed25519_sign;
using quillon::aux::ed25519_verify;
using quillon::test::expand_ed25519_seed;

namespace {

using key_bytes = std::vector<unsigned char>;

// Two digits make one byte, and an empty string gives an empty vector, as the first RFC message
// needs. A bad digit fails the test but does not stop it, so the caller still gets a vector of the
// expected size.
key_bytes bytes_of_hex(std::string const& hex)
{
    key_bytes out(hex.size() / 2);
    EXPECT_TRUE(quillon::from_hex(hex, reinterpret_cast<char*>(out.data())));
    return out;
}

// The secret is the 64-byte expanded key, not the 32-byte seed that the RFC and OpenSSL use, so
// callers pass their seed through expand_ed25519_seed() first.
std::array<unsigned char, 64> sign(key_bytes const& message, key_bytes const& public_key,
                                   std::array<unsigned char, 64> const& secret)
{
    std::array<unsigned char, 64> signature{};
    ed25519_sign(signature.data(), message.data(), message.size(), public_key.data(), secret.data());
    return signature;
}

// Only a result of exactly 1 counts as verified.
bool verify(std::array<unsigned char, 64> const& signature, key_bytes const& message, key_bytes const& public_key)
{
    return ed25519_verify(signature.data(), message.data(), message.size(), public_key.data()) == 1;
}

struct pkey_free
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct md_ctx_free
{
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// OpenSSL's Ed25519 key for a seed, its public key, signature and verification.
struct openssl_ed25519
{
    // The key is built in the initializer list, because the body derives the public key from it.
    explicit openssl_ed25519(key_bytes const& seed)
        : key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()))
    {
        // Carries the buffer's capacity into the call and the number of bytes written out of it.
        std::size_t size = 32;
        public_key.resize(size);
        EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &size);
    }

    std::array<unsigned char, 64> sign(key_bytes const& message) const
    {
        std::unique_ptr<EVP_MD_CTX, md_ctx_free> const c(EVP_MD_CTX_new());
        std::array<unsigned char, 64> signature{};
        std::size_t size = signature.size();
        // No digest is named, since Ed25519 does its own hashing. For the same reason the message
        // goes to EVP_DigestSign in one piece; OpenSSL offers no update steps for this key type.
        EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(c.get(), signature.data(), &size, message.data(), message.size());
        return signature;
    }

    bool verify(std::array<unsigned char, 64> const& signature, key_bytes const& message) const
    {
        std::unique_ptr<EVP_MD_CTX, md_ctx_free> const c(EVP_MD_CTX_new());
        EVP_DigestVerifyInit(c.get(), nullptr, nullptr, nullptr, key.get());
        // OpenSSL returns 0 for a signature that does not match and may return a negative value
        // for other errors. Comparing with 1 turns both into false.
        return EVP_DigestVerify(c.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    }

    std::unique_ptr<EVP_PKEY, pkey_free> key;
    key_bytes public_key;
};

// Keeps the low eight bits of each draw. Two runs with an equally seeded generator give the same
// bytes.
key_bytes random_bytes(std::mt19937& rng, std::size_t size)
{
    key_bytes out(size);
    for (unsigned char& b : out) b = static_cast<unsigned char>(rng());
    return out;
}

// S + L, little-endian, for a signature's second half.
void add_group_order(std::array<unsigned char, 64>& signature)
{
    // The group order L, lowest byte first: the final 10 is the top byte and stands for 2^252.
    key_bytes const order = bytes_of_hex("edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010");
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i)
    {
        // At most 255 + 255 + 1 = 511, so the carry is 0 or 1. Nothing is lost after the last
        // byte, because S below L keeps the sum under 2^254.
        unsigned const sum = signature[32 + i] + order[i] + carry;
        signature[32 + i] = static_cast<unsigned char>(sum);
        carry = sum >> 8;
    }
}

} // namespace

// The messages are 0, 1, 2 and 64 bytes long, so the empty message is covered too. Comparing whole
// signatures checks the key expansion and the signing together.
TEST(ed25519, signs_rfc8032_vectors_with_the_expanded_key_and_verifies_them)
{
    struct vector
    {
        char const* seed;
        char const* public_key;
        char const* message;
        char const* signature;
    };
    vector const vectors[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bb"
         "e24"
         "655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302"
         "aee"
         "b00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed"
         "28d"
         "c027beceea1ec40a"},
        {"833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
         "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e"
         "2a9ac94fa54ca49f",
         "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac"
         "17a"
         "d9bef1177331a704"},
    };
    for (vector const& v : vectors)
    {
        SCOPED_TRACE(v.seed);
        key_bytes const public_key = bytes_of_hex(v.public_key);
        key_bytes const message = bytes_of_hex(v.message);
        key_bytes const expected = bytes_of_hex(v.signature);
        auto const signature = sign(message, public_key, expand_ed25519_seed(bytes_of_hex(v.seed)));
        EXPECT_EQ(key_bytes(signature.begin(), signature.end()), expected);
        EXPECT_TRUE(verify(signature, message, public_key));
        // The nonce is derived, not drawn: a second signature is the same.
        EXPECT_EQ(sign(message, public_key, expand_ed25519_seed(bytes_of_hex(v.seed))), signature);
    }
}

TEST(ed25519, agrees_with_openssl_on_random_keys_and_messages)
{
    // A fixed seed makes every run use the same keys and messages, so a failing round can be
    // repeated.
    std::mt19937 rng(20261215);
    for (int round = 0; round < 64; ++round)
    {
        SCOPED_TRACE(round);
        key_bytes const seed = random_bytes(rng, 32);
        openssl_ed25519 const oracle(seed);
        // Lengths run from 0 to 1499, so an empty message is possible and the tampering step below
        // has to allow for it.
        key_bytes const message = random_bytes(rng, rng() % 1500);
        auto const signature = sign(message, oracle.public_key, expand_ed25519_seed(seed));
        // Signatures can be compared byte for byte because Ed25519 is deterministic: the same key
        // and message leave no choice of nonce.
        EXPECT_EQ(signature, oracle.sign(message));
        EXPECT_TRUE(verify(signature, message, oracle.public_key));

        // Any flipped bit of the message, R or S fails both.
        if (!message.empty())
        {
            key_bytes changed = message;
            // The remainder needs a non-empty message, which the condition above ensures. Flipping
            // a single bit with xor is certain to change the byte.
            changed[rng() % changed.size()] ^= static_cast<unsigned char>(1 << (rng() % 8));
            EXPECT_FALSE(verify(signature, changed, oracle.public_key));
            EXPECT_FALSE(oracle.verify(signature, changed));
        }
        // The signature is R in bytes 0 to 31 followed by S in bytes 32 to 63.
        for (std::size_t half : {0, 32})
        {
            auto changed = signature;
            // Bits 253..255 of S are refused before any arithmetic; flip below them.
            std::size_t const byte = half + rng() % (half == 32 ? 31 : 32);
            // For R the byte is one of 0 to 31. For S it is one of 32 to 62, which leaves byte 63
            // with the top bits untouched.
            changed[byte] ^= static_cast<unsigned char>(1 << (rng() % 8));
            EXPECT_FALSE(verify(changed, message, oracle.public_key));
            EXPECT_FALSE(oracle.verify(changed, message));
        }
    }
}

// Pins down where this verifier and OpenSSL differ. OpenSSL requires S to be below L, while this
// one looks only at the three top bits of S, and both the accepted and the refused side are
// tested.
TEST(ed25519, verification_range_checks_only_the_top_bits_of_s_and_the_public_key)
{
    key_bytes const seed = bytes_of_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    openssl_ed25519 const oracle(seed);
    key_bytes const message = {'Q', 'u', 'i', 'l', 'l', 'o', 'n'};
    auto const signature = sign(message, oracle.public_key, expand_ed25519_seed(seed));
    // Establishes that the unchanged signature verifies, so the refusals below come from the
    // changes made to it.
    ASSERT_TRUE(verify(signature, message, oracle.public_key));

    // S + L names the same scalar and stays below 2^253: accepted, though OpenSSL refuses it.
    auto malleable = signature;
    add_group_order(malleable);
    // Bits 253 to 255 must be clear for the next check to mean anything. S + L can come out
    // slightly above 2^253 for the largest S, so this is asserted for the signature at hand.
    ASSERT_LT(malleable[63], 32);
    // L times the base point is the neutral element, so S + L and S give the same point and the
    // equation still holds.
    EXPECT_TRUE(verify(malleable, message, oracle.public_key));
    EXPECT_FALSE(oracle.verify(malleable, message));

    for (unsigned char top_bits : {32, 64, 128})
    {
        auto raised = signature;
        // S below L has a top byte of at most 16, so adding 32, 64 or 128 sets exactly bit 253,
        // 254 or 255 and cannot overflow the byte.
        raised[63] = static_cast<unsigned char>(raised[63] + top_bits);
        EXPECT_FALSE(verify(raised, message, oracle.public_key)) << int(top_bits);
    }

    // y = 2 gives (y^2 - 1) / (d y^2 + 1) no square root: no point has it, whatever the sign bit.
    for (unsigned char sign_bit : {0, 0x80})
    {
        key_bytes not_a_point(32, 0);
        // The key holds y with its lowest byte first, so this single byte makes y = 2.
        not_a_point[0] = 2;
        // The highest bit of the last byte is not part of y but gives the sign of x, so both
        // values are tried.
        not_a_point[31] = sign_bit;
        EXPECT_FALSE(verify(signature, message, not_a_point));
    }
}
