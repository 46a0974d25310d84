// SHA-1 and SHA-256 of 16 KiB blocks, one hasher per block as the disk threads hash, against
// OpenSSL's one-shot EVP_Digest on the same blocks; "ratio" is our speed over the reference's.
#include "quillon/hasher.hpp"

#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <random>
#include <vector>

namespace {

constexpr std::size_t block_size = 16 * 1024;
// 64 blocks of 16 KiB make 1 MiB per pass. Both hashing loops need the data to be a whole number
// of blocks, or the last one would read past the end.
constexpr std::size_t block_count = 64;

std::vector<char> const& blocks()
{
    static std::vector<char> const data = [] {
        std::vector<char> d(block_size * block_count);
        std::mt19937 rng(42);
        for (char& c : d) c = static_cast<char>(rng());
        return d;
    }();
    return data;
}

template <typename Hasher>
void hash_blocks_ours(std::vector<char> const& data)
{
    for (std::size_t off = 0; off < data.size(); off += block_size)
    {
        // The hasher is built anew for each block, so its setup is part of the measured cost, as
        // the reference's setup is within EVP_Digest.
        Hasher h(std::span<char const>(data.data() + off, block_size));
        auto digest = h.final();
        benchmark::DoNotOptimize(digest);
    }
}

void hash_blocks_reference(std::vector<char> const& data, EVP_MD const* md)
{
    // EVP_MAX_MD_SIZE has room for either digest, 20 bytes for SHA-1 or 32 for SHA-256.
    unsigned char out[EVP_MAX_MD_SIZE];
    for (std::size_t off = 0; off < data.size(); off += block_size)
    {
        unsigned int len = 0;
        EVP_Digest(data.data() + off, block_size, out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
}

// Hasher cannot be deduced from the arguments, so callers name it and must pair it with the
// matching OpenSSL digest.
template <typename Hasher>
void compare(benchmark::State& state, EVP_MD const* (*builtin)())
{
    using namespace quillon::bench;
    std::vector<char> const& data = blocks();
    // Looked up once, before timing, along with the data, so the timed part holds only hashing.
    EVP_MD const* const md = builtin();
    compare_alternately(
        state, static_cast<double>(data.size()), {"ours_MB/s", "evp_digest_MB/s", 1e6},
        [&] { return time_of([&] { hash_blocks_ours<Hasher>(data); }); },
        [&] { return time_of([&] { hash_blocks_reference(data, md); }); });
}

void sha1_blocks(benchmark::State& state) { compare<quillon::hasher>(state, EVP_sha1); }
void sha256_blocks(benchmark::State& state) { compare<quillon::hasher256>(state, EVP_sha256); }

} // namespace

BENCHMARK(sha1_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(sha256_blocks)->Unit(benchmark::kMillisecond);
