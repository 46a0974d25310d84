#include "quillon/aux/random.hpp"
#include "quillon/error_code.hpp"

#include <gtest/gtest.h>

#include <openssl/rand.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace quillon::aux;

TEST(random, stays_within_bounds)
{
    for (std::uint32_t max : {1u, 2u, 3u, 7u, 69u, 255u, 1000u, 0x7fffffffu, 0x80000000u, 0xfffffffeu, 0xffffffffu})
    {
        std::set<std::uint32_t> seen;
        for (int i = 0; i < 5000; ++i)
        {
            std::uint32_t const v = random(max);
            ASSERT_LE(v, max);
            seen.insert(v);
        }
        // Small ranges are covered completely.
        if (max <= 69)
            EXPECT_EQ(seen.size(), max + 1) << max;
        else
            EXPECT_GT(seen.size(), 1u) << max;
    }
}

TEST(random, draws_taken)
{
    std::mt19937& engine = random_engine();
    std::mt19937 copy = engine;

    EXPECT_EQ(random(0), 0u);
    EXPECT_EQ(engine, copy) << "random(0) draws nothing";

    EXPECT_EQ(random(0xffffffffu), copy());
    EXPECT_EQ(engine, copy) << "random(0xffffffff) is one raw draw";

    char buffer[16];
    random_bytes(buffer);
    for (char c : buffer) EXPECT_EQ(static_cast<std::uint8_t>(c), copy() >> 24);
    EXPECT_EQ(engine, copy);
}

TEST(random, url_chars_cover_the_alphabet)
{
    std::string_view const alphabet = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_.!~*()";
    std::string text(20000, '\0');
    random_url_chars(text);
    std::set<char> const seen(text.begin(), text.end());
    EXPECT_EQ(seen, std::set<char>(alphabet.begin(), alphabet.end()));
}

TEST(random, threads_get_their_own_sequences)
{
    auto draw = [] {
        std::vector<std::uint32_t> v(8);
        for (auto& x : v) x = static_cast<std::uint32_t>(random_engine()());
        return v;
    };
    std::vector<std::uint32_t> a, b;
    std::thread ta([&] { a = draw(); });
    std::thread tb([&] { b = draw(); });
    ta.join();
    tb.join();
    EXPECT_NE(a, b);
    EXPECT_NE(&random_engine(), nullptr);
}

TEST(random, crypto_random_bytes_fills)
{
    std::string a(32, '\0'), b(32, '\0');
    crypto_random_bytes(a);
    crypto_random_bytes(b);
    EXPECT_NE(a, b);
    EXPECT_NE(a, std::string(32, '\0'));
    crypto_random_bytes({});
}

namespace {
int failing_bytes(unsigned char*, int) { return 0; }
} // namespace

// OpenSSL's RAND_METHOD hook is deprecated, but it is the way to make RAND_bytes fail.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
TEST(random, crypto_random_bytes_failure_is_error_200)
{
    RAND_METHOD failing{};
    failing.bytes = failing_bytes;
    RAND_METHOD const* const original = RAND_get_rand_method();
    ASSERT_EQ(RAND_set_rand_method(&failing), 1);

    char buffer[8];
    try
    {
        crypto_random_bytes(buffer);
        ADD_FAILURE() << "no exception";
    }
    catch (quillon::system_error const& e)
    {
        EXPECT_EQ(e.code(), quillon::error_code(200, quillon::quillon_category()));
        EXPECT_EQ(e.code().message(), "random number generator failed");
    }
    RAND_set_rand_method(original);
    crypto_random_bytes(buffer);
}
#pragma GCC diagnostic pop
