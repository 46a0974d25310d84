// Metainfo parsing speed: a v1 torrent of 1,000,000 pieces against OpenSSL SHA-1 over the same
// bytes, and a v2 torrent of 100,000 files against SHA-256; "ratio" is our MB/s over the reference's.
#include "quillon/bdecode.hpp"
#include "quillon/torrent_info.hpp"

#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <random>
#include <string>

namespace {

// Bencodes a string as its length, a colon and its bytes: "big.bin" becomes "7:big.bin". The
// length comes from size(), so binary data with zero bytes works as well.
std::string str(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

std::string random_bytes(std::size_t n, std::mt19937& rng)
{
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

std::string const& v1_torrent()
{
    static std::string const buffer = [] {
        constexpr std::int64_t pieces = 1000000;
        constexpr std::int64_t piece_length = 16384;
        std::mt19937 rng(1);
        // The length is 1,000,000 * 16384 = 16,384,000,000 bytes, a whole number of pieces, which
        // matches the 20,000,000 bytes of hashes. Bencoding wants dictionary keys sorted, so the
        // order of these parts matters. The last "ee" closes info and the outer dictionary.
        return "d8:announce" + str("http://tracker.example/announce") + "4:infod6:lengthi"
               + std::to_string(pieces * piece_length) + "e4:name" + str("big.bin") + "12:piece lengthi"
               + std::to_string(piece_length) + "e6:pieces" + str(random_bytes(pieces * 20, rng)) + "ee";
    }();
    return buffer;
}

std::string const& v2_torrent()
{
    static std::string const buffer = [] {
        constexpr int files = 100000;
        std::mt19937 rng(2);
        // Ten directories of 10,000 files; zero-padded names keep the keys in canonical order.
        std::string tree = "d";
        for (int d = 0; d < 10; ++d)
        {
            char directory[16];
            std::snprintf(directory, sizeof directory, "dir%02d", d);
            tree += str(directory) + "d";
            for (int f = 0; f < files / 10; ++f)
            {
                char name[24];
                std::snprintf(name, sizeof name, "file%05d.dat", f);
                std::string root = random_bytes(32, rng);
                // A fixed non-zero first byte rules out a root of all zeros.
                root[0] = 'r';
                // An empty key, "0:", marks a file in a v2 tree, and its value holds the
                // attributes. The final "ee" closes that value and the dictionary under the file's
                // name. Lengths run from 10000 to 19999, so files from f = 6385 on need two pieces
                // of 16384 bytes.
                tree += str(name) + "d0:d6:lengthi" + std::to_string(10000 + f) + "e11:pieces root" + str(root) + "ee";
            }
            tree += "e";
        }
        tree += "e";
        // The three closing letters end the piece length integer, info and the outer dictionary.
        return "d4:infod9:file tree" + tree + "12:meta versioni2e4:name" + str("many") + "12:piece lengthi16384ee"
               + "e";
    }();
    return buffer;
}

void parse(std::string const& buffer)
{
    quillon::error_code ec;
    quillon::bdecode_node const root = quillon::bdecode(buffer, ec, nullptr, 100, 3000000);
    // Only the info dictionary is interpreted; the announce key of the v1 buffer is decoded but
    // not used further.
    quillon::torrent_info const ti(root.dict_find_dict("info"), ec);
    // A failed parse ends the program, so no rate is reported for work that was cut short.
    if (ec || !ti.is_valid()) std::abort();
    benchmark::DoNotOptimize(ti.num_pieces());
}

// Hashes the whole buffer in one call, so both sides are rated over the same number of bytes.
void reference_digest(std::string const& buffer, EVP_MD const* md)
{
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(buffer.data(), buffer.size(), out, &length, md, nullptr);
    benchmark::DoNotOptimize(out);
}

void compare(benchmark::State& state, std::string const& buffer, EVP_MD const* md)
{
    using namespace quillon::bench;
    compare_alternately(
        state, static_cast<double>(buffer.size()), {"ours_MB/s", "reference_MB/s", 1e6},
        [&] { return time_of([&] { parse(buffer); }); },
        [&] { return time_of([&] { reference_digest(buffer, md); }); });
}

// Goal: ratio 0.7 or more.
void v1_million_pieces_vs_sha1(benchmark::State& state) { compare(state, v1_torrent(), EVP_sha1()); }
// Goal: ratio 0.25 or more.
void v2_hundred_thousand_files_vs_sha256(benchmark::State& state) { compare(state, v2_torrent(), EVP_sha256()); }

} // namespace

BENCHMARK(v1_million_pieces_vs_sha1)->Unit(benchmark::kMillisecond);
BENCHMARK(v2_hundred_thousand_files_vs_sha256)->Unit(benchmark::kMillisecond);
