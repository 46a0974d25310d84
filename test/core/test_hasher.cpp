/*
 * Compares the SHA-1 and SHA-256 classes with known digests and with OpenSSL's one-shot call,
 * using whole input, chained updates, random splits and several threads. Digests are compared as
 * hex text. A hasher is built or reset, fed by update and read by final, and the tests call reset
 * before reusing one whose digest was already taken; a move hands the running state to the target.
 */
#include "quillon/hasher.hpp"
#include "quillon/hex.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>
#include <string>
#include <thread>
#include <vector>

using quillon::hasher;
using quillon::hasher256;

namespace {

template <typename Digest>
std::string digest_hex(Digest const& d)
{
    return quillon::to_hex({d.data(), d.size()});
}

// FIPS 180-4 example messages with their SHA-1 and SHA-256 digests.
struct fips_vector
{
    std::string message;
    char const* sha1;
    char const* sha256;
};

std::vector<fips_vector> const fips_vectors = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

// Computes the reference digest without the classes under test; len comes back as 20 for SHA-1 and
// 32 for SHA-256.
std::string one_shot(EVP_MD const* md, std::string const& data)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), out, &len, md, nullptr), 1);
    return quillon::to_hex({reinterpret_cast<char const*>(out), len});
}

} // namespace

TEST(hasher, fips_vectors)
{
    for (fips_vector const& v : fips_vectors)
    {
        EXPECT_EQ(digest_hex(hasher(v.message).final()), v.sha1) << v.message.size();
        EXPECT_EQ(digest_hex(hasher256(v.message).final()), v.sha256) << v.message.size();
        EXPECT_EQ(digest_hex(hasher(v.message.data(), static_cast<std::int32_t>(v.message.size())).final()), v.sha1);
    }
    EXPECT_EQ(digest_hex(hasher().final()), fips_vectors[0].sha1);
    EXPECT_EQ(digest_hex(hasher256().final()), fips_vectors[0].sha256);
}

TEST(hasher, chained_updates_reset_and_move)
{
    hasher h;
    h.update("a", 1).update(std::string_view("b")).update("c", 1);
    EXPECT_EQ(digest_hex(h.final()), fips_vectors[1].sha1);

    h.reset();
    EXPECT_EQ(digest_hex(h.update(std::string_view("abc")).final()), fips_vectors[1].sha1);
    h.reset();
    EXPECT_EQ(digest_hex(h.final()), fips_vectors[0].sha1);

    hasher256 h2;
    h2.update(std::string_view("ab")).update(std::string_view("c"));
    // The move happens after abc went in, so the target must carry on with the bytes already
    // absorbed.
    hasher256 moved(std::move(h2));
    EXPECT_EQ(digest_hex(moved.final()), fips_vectors[1].sha256);

    // Move assignment swaps contexts; both stay usable.
    hasher256 other(std::string_view("abc"));
    // final has used up this context, so it is reset first; the swap then gives other a fresh
    // context, whose digest is that of the empty message.
    moved.reset();
    moved = std::move(other);
    EXPECT_EQ(digest_hex(moved.final()), fips_vectors[1].sha256);
    EXPECT_EQ(digest_hex(other.final()), fips_vectors[0].sha256);

    // A moved-from hasher can be assigned to and destroyed.
    hasher source(std::string_view("abc"));
    hasher target(std::move(source));
    source = hasher();
    EXPECT_EQ(digest_hex(source.final()), fips_vectors[0].sha1);
    {
        // This leaves target moved-from, and both it and gone are then destroyed.
        hasher gone(std::move(target));
    }
}

TEST(hasher, agrees_with_one_shot_digest_on_random_splits)
{
    std::mt19937 rng(1234);
    for (int round = 0; round < 50; ++round)
    {
        std::string data(rng() % 70000, '\0');
        for (char& c : data) c = static_cast<char>(rng());

        hasher h1;
        hasher256 h2;
        std::size_t pos = 0;
        while (pos < data.size())
        {
            // Pieces are 0 to 4999 bytes long, so empty updates can occur and must leave the
            // digest alone; the loop goes on until later draws have moved pos to the end.
            std::size_t const n = std::min<std::size_t>(data.size() - pos, rng() % 5000);
            std::span<char const> const piece(data.data() + pos, n);
            h1.update(piece);
            h2.update(piece);
            pos += n;
        }
        EXPECT_EQ(digest_hex(h1.final()), one_shot(EVP_sha1(), data)) << round;
        EXPECT_EQ(digest_hex(h2.final()), one_shot(EVP_sha256(), data)) << round;
    }
}

TEST(hasher, threads_hash_at_once)
{
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own string and the vector does not
    // reallocate; t is copied into the lambda because the loop variable changes.
    std::vector<std::string> results(4);
    for (std::size_t t = 0; t < results.size(); ++t)
        threads.emplace_back([&results, t] {
            for (int i = 0; i < 200; ++i) results[t] = digest_hex(hasher256(std::string_view("abc")).final());
        });
    for (auto& t : threads) t.join();
    for (auto const& r : results) EXPECT_EQ(r, fips_vectors[1].sha256);
}
