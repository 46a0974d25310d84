// The per-thread pseudo-random generator, uniform integers, and OpenSSL's random bytes.
#include "quillon/aux/random.hpp"

#include <algorithm>
#include <climits>
#include <string_view>

#include <openssl/rand.h>

#include "quillon/error_code.hpp"

namespace quillon::aux {

std::mt19937& random_engine()
{
    thread_local std::mt19937 engine = [] {
        std::random_device device;
        // Braced initialisers run in order, so the draws are taken in this order.
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937(seed);
    }();
    return engine;
}

std::uint32_t random(std::uint32_t max)
{
    if (max == 0) return 0;
    std::mt19937& engine = random_engine();
    if (max == 0xffffffffu) return static_cast<std::uint32_t>(engine());

    // Lemire's multiply-and-reject: unbiased, and rarely more than one draw.
    std::uint32_t const range = max + 1;
    std::uint64_t m = std::uint64_t{static_cast<std::uint32_t>(engine())} * range;
    if (static_cast<std::uint32_t>(m) < range)
    {
        std::uint32_t const threshold = (0u - range) % range;
        while (static_cast<std::uint32_t>(m) < threshold)
            m = std::uint64_t{static_cast<std::uint32_t>(engine())} * range;
    }
    return static_cast<std::uint32_t>(m >> 32);
}

void random_bytes(std::span<char> buffer)
{
    std::mt19937& engine = random_engine();
    for (char& c : buffer) c = static_cast<char>(static_cast<std::uint32_t>(engine()) >> 24);
}

void random_url_chars(std::span<char> dest)
{
    static constexpr std::string_view alphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-_.!~*()";
    static_assert(alphabet.size() == 70);
    for (char& c : dest) c = alphabet[random(alphabet.size() - 1)];
}

void crypto_random_bytes(std::span<char> buffer)
{
    // RAND_bytes takes an int length.
    while (!buffer.empty())
    {
        std::size_t const n = std::min<std::size_t>(buffer.size(), INT_MAX);
        if (RAND_bytes(reinterpret_cast<unsigned char*>(buffer.data()), static_cast<int>(n)) != 1)
            throw_error(errors::no_entropy);
        buffer = buffer.subspan(n);
    }
}

} // namespace quillon::aux
