// merkle_compute_root over 2^20 leaves against the same number of raw 64-byte SHA-256 digests made
// with one reused OpenSSL context; "ratio" is our node rate over the reference's digest rate.
#include "quillon/aux/merkle.hpp"

#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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
    using namespace quillon::bench;
    auto const& data = leaves();
    // Fetched once: the built-in EVP_sha256() would be looked up again on every init.
    EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MD_CTX* const context = EVP_MD_CTX_new();
    compare_alternately(
        state, static_cast<double>(leaf_count - 1), {"ours_nodes/s", "evp_digests/s"},
        [&] {
            return time_of([&] {
                auto root = quillon::aux::merkle_compute_root(data, quillon::sha256_hash{});
                benchmark::DoNotOptimize(root);
            });
        },
        [&] { return time_of([&] { digests_reference(data, context, md); }); });
    EVP_MD_CTX_free(context);
    EVP_MD_free(md);
}

} // namespace

BENCHMARK(merkle_root_2_20_leaves)->Unit(benchmark::kMillisecond);
