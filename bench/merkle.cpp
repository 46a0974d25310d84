// merkle_compute_root over 2^20 leaves against the same number of raw 64-byte SHA-256 digests made
// with one reused OpenSSL context; "ratio" is our node rate over the reference's digest rate.
#include "quillon/aux/merkle.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <chrono>
#include <random>
#include <vector>

namespace {

constexpr std::size_t leaf_count = std::size_t{1} << 20;

std::vector<quillon::sha256_hash> const& leaves()
{
    static std::vector<quillon::sha256_hash> const data = [] {
        std::vector<quillon::sha256_hash> d(leaf_count);
        std::mt19937 rng(42);
        for (auto& h : d)
            for (auto& byte : h) byte = static_cast<std::uint8_t>(rng());
        return d;
    }();
    return data;
}

// A tree of L leaves has L - 1 interior nodes: that many digests of two adjacent leaves.
void digests_reference(std::vector<quillon::sha256_hash> const& data, EVP_MD_CTX* context, EVP_MD const* md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    for (std::size_t i = 0; i + 1 < data.size(); ++i)
    {
        EVP_DigestInit_ex(context, md, nullptr);
        EVP_DigestUpdate(context, data[i & ~std::size_t{1}].data(), 64);
        EVP_DigestFinal_ex(context, out, nullptr);
        benchmark::DoNotOptimize(out);
    }
}

void merkle_root_2_20_leaves(benchmark::State& state)
{
    using clock = std::chrono::steady_clock;
    auto const& data = leaves();
    // Fetched once: the built-in EVP_sha256() would be looked up again on every init.
    EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* const context = EVP_MD_CTX_new();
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
                auto root = quillon::aux::merkle_compute_root(data, quillon::sha256_hash{});
                benchmark::DoNotOptimize(root);
                ours += clock::now() - start;
            }
            else
            {
                digests_reference(data, context, md);
                reference += clock::now() - start;
            }
        }
        ours_first = !ours_first;
    }
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
    double const digests = static_cast<double>(leaf_count - 1) * static_cast<double>(state.iterations());
    double const ours_s = std::chrono::duration<double>(ours).count();
    double const reference_s = std::chrono::duration<double>(reference).count();
    state.counters["ours_nodes/s"] = digests / ours_s;
    state.counters["evp_digests/s"] = digests / reference_s;
    state.counters["ratio"] = reference_s / ours_s;
}

} // namespace

BENCHMARK(merkle_root_2_20_leaves)->Unit(benchmark::kMillisecond);
