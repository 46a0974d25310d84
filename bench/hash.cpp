// SHA-1 and SHA-256 of 16 KiB blocks, one hasher per block as the disk threads hash, against
// OpenSSL's one-shot EVP_Digest on the same blocks; "ratio" is our speed over the reference's.
#include "quillon/hasher.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

constexpr std::size_t block_size = 16 * 1024;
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
        Hasher h(std::span<char const>(data.data() + off, block_size));
        auto digest = h.final();
        benchmark::DoNotOptimize(digest);
    }
}

void hash_blocks_reference(std::vector<char> const& data, EVP_MD const* md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    for (std::size_t off = 0; off < data.size(); off += block_size)
    {
        unsigned int len = 0;
        EVP_Digest(data.data() + off, block_size, out, &len, md, nullptr);
        benchmark::DoNotOptimize(out);
    }
}

template <typename Hasher>
void compare(benchmark::State& state, EVP_MD const* (*builtin)())
{
    using clock = std::chrono::steady_clock;
    std::vector<char> const& data = blocks();
    EVP_MD const* const md = builtin();
    clock::duration ours{}, reference{};
    bool ours_first = true;
    for (auto _ : state)
    {
        // Alternate the order so that neither side always runs on a warm cache.
        for (int side = 0; side < 2; ++side)
        {
            auto const start = clock::now();
            if ((side == 0) == ours_first)
            {
                hash_blocks_ours<Hasher>(data);
                ours += clock::now() - start;
            }
            else
            {
                hash_blocks_reference(data, md);
                reference += clock::now() - start;
            }
        }
        ours_first = !ours_first;
    }
    double const bytes = static_cast<double>(data.size()) * static_cast<double>(state.iterations());
    double const ours_s = std::chrono::duration<double>(ours).count();
    double const reference_s = std::chrono::duration<double>(reference).count();
    state.counters["ours_MB/s"] = bytes / ours_s / 1e6;
    state.counters["evp_digest_MB/s"] = bytes / reference_s / 1e6;
    state.counters["ratio"] = reference_s / ours_s;
}

void sha1_blocks(benchmark::State& state) { compare<quillon::hasher>(state, EVP_sha1); }
void sha256_blocks(benchmark::State& state) { compare<quillon::hasher256>(state, EVP_sha256); }

} // namespace

BENCHMARK(sha1_blocks)->Unit(benchmark::kMillisecond);
BENCHMARK(sha256_blocks)->Unit(benchmark::kMillisecond);
