// Ed25519 signing and verification of 1 KiB messages, against OpenSSL's EVP Ed25519 on the same
// messages and keys; "ratio" is our speed over the reference's.
#include "quillon/aux/ed25519.hpp"

#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr std::size_t message_size = 1024;
// One timed pass covers 16 messages, and this count is the amount given to compare_alternately, so
// rates are in operations rather than bytes.
constexpr std::size_t message_count = 16;

struct evp_pkey_free
{
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct evp_md_ctx_free
{
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One key as both sides hold it: OpenSSL's from the seed, ours expanded, and the messages with
// their signatures.
struct signing_fixture
{
    // The steps depend on each other: the seed gives the OpenSSL key, that key gives the public
    // key, the seed's hash gives our secret key, and signing needs both keys as well as the
    // messages.
    signing_fixture()
    {
        // A fixed seed makes the key and the messages the same on every run.
        std::mt19937 rng(7);
        std::array<unsigned char, 32> seed{};
        for (unsigned char& b : seed) b = static_cast<unsigned char>(rng());
        key.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
        // In and out value: it goes in as the capacity, 32, and comes back as the number of bytes
        // written.
        std::size_t size = public_key.size();
        EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &size);
        unsigned int digest_size = 0;
        // Ed25519 expands its 32-byte seed with SHA-512. The 64 bytes fill secret_key exactly: the
        // first half becomes the scalar, the second half feeds the per-message nonce.
        EVP_Digest(seed.data(), seed.size(), secret_key.data(), &digest_size, EVP_sha512(), nullptr);
        // Clamping as Ed25519 defines it: the low three bits are cleared, bit 255 is cleared and
        // bit 254 is set. A last byte of 0x9a becomes 0x1a, then 0x5a. Without this the scalar
        // would not match the public key that OpenSSL derived from the same seed.
        secret_key[0] &= 248;
        secret_key[31] &= 127;
        secret_key[31] |= 64;
        messages.resize(message_count, std::vector<unsigned char>(message_size));
        for (auto& m : messages)
            for (unsigned char& b : m) b = static_cast<unsigned char>(rng());
        signatures.resize(message_count);
        // Our signer makes the signatures that both sides of verify_1k check.
        for (std::size_t i = 0; i < message_count; ++i)
            quillon::aux::ed25519_sign(signatures[i].data(), messages[i].data(), message_size, public_key.data(),
                                       secret_key.data());
    }

    std::unique_ptr<EVP_PKEY, evp_pkey_free> key;
    std::array<unsigned char, 32> public_key{};
    std::array<unsigned char, 64> secret_key{};
    std::vector<std::vector<unsigned char>> messages;
    std::vector<std::array<unsigned char, 64>> signatures;
};

signing_fixture const& fixture()
{
    static signing_fixture const f;
    return f;
}

void sign_1k(benchmark::State& state)
{
    using namespace quillon::bench;
    // Fetched ahead of the timed lambdas, so that building the fixture on first use is not
    // measured.
    signing_fixture const& f = fixture();
    compare_alternately(
        state, double(message_count), {"ours_signs/s", "evp_signs/s"},
        [&] {
            return time_of([&] {
                std::array<unsigned char, 64> signature{};
                for (auto const& m : f.messages)
                {
                    quillon::aux::ed25519_sign(signature.data(), m.data(), m.size(), f.public_key.data(),
                                               f.secret_key.data());
                    benchmark::DoNotOptimize(signature);
                }
            });
        },
        [&] {
            return time_of([&] {
                std::array<unsigned char, 64> signature{};
                for (auto const& m : f.messages)
                {
                    // Each message gets a new context, so the reference time includes allocating
                    // and freeing it.
                    std::unique_ptr<EVP_MD_CTX, evp_md_ctx_free> const c(EVP_MD_CTX_new());
                    // EVP_DigestSign reads this as the buffer's capacity and overwrites it with
                    // the signature's length, so it is set again for each message.
                    std::size_t size = signature.size();
                    // The digest argument has to be null: Ed25519 does its own hashing, and
                    // OpenSSL accepts no separate digest for it.
                    EVP_DigestSignInit(c.get(), nullptr, nullptr, nullptr, f.key.get());
                    EVP_DigestSign(c.get(), signature.data(), &size, m.data(), m.size());
                    benchmark::DoNotOptimize(signature);
                }
            });
        });
}

void verify_1k(benchmark::State& state)
{
    using namespace quillon::bench;
    signing_fixture const& f = fixture();
    compare_alternately(
        state, double(message_count), {"ours_verifies/s", "evp_verifies/s"},
        [&] {
            return time_of([&] {
                for (std::size_t i = 0; i < message_count; ++i)
                    benchmark::DoNotOptimize(quillon::aux::ed25519_verify(f.signatures[i].data(), f.messages[i].data(),
                                                                          message_size, f.public_key.data()));
            });
        },
        [&] {
            return time_of([&] {
                for (std::size_t i = 0; i < message_count; ++i)
                {
                    std::unique_ptr<EVP_MD_CTX, evp_md_ctx_free> const c(EVP_MD_CTX_new());
                    // The key object made from the private seed also holds the public half, so it
                    // serves for verification too.
                    EVP_DigestVerifyInit(c.get(), nullptr, nullptr, nullptr, f.key.get());
                    benchmark::DoNotOptimize(
                        EVP_DigestVerify(c.get(), f.signatures[i].data(), 64, f.messages[i].data(), message_size));
                }
            });
        });
}

} // namespace

BENCHMARK(sign_1k)->Unit(benchmark::kMillisecond);
BENCHMARK(verify_1k)->Unit(benchmark::kMillisecond);
