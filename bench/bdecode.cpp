// Decoding a real-shaped .torrent and a DHT get_peers reply, against a plain byte scan of the same
// buffer; "ratio" is our speed over the scan's.
#include "quillon/bdecode.hpp"

#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>

namespace {

// Bencodes a byte string: the length in decimal, a colon, then the bytes as they are, so
// str("path") gives "4:path". The length alone marks the end, so s may hold zeros, colons or any
// other byte.
std::string str(std::string_view s) { return std::to_string(s.size()) + ":" + std::string(s); }

std::string integer(std::int64_t v) { return "i" + std::to_string(v) + "e"; }

// Returns n bytes, each the low eight bits of one draw. The caller owns the generator, so
// successive calls carry on its sequence.
std::string random_bytes(std::mt19937& rng, std::size_t n)
{
    std::string out(n, '\0');
    for (char& c : out) c = static_cast<char>(rng());
    return out;
}

// 1,000 files with three-element paths and 10,000 SHA-1 piece hashes.
std::string const& torrent()
{
    // Built on the first call and kept, which happens before any timing starts. The fixed seed
    // gives the same bytes on each run.
    static std::string const data = [] {
        std::mt19937 rng(1);
        std::string files = "l";
        for (int i = 0; i < 1000; ++i)
        {
            // One entry of the file list, its keys in the sorted order bencoding asks for. For i =
            // 20 the length is 100740 and the path is dir-3, sub, file-20.dat; the closing "ee"
            // ends the path list and then the dictionary.
            files += "d" + str("length") + integer(100000 + i * 37) + str("path") + "l"
                     + str("dir-" + std::to_string(i % 17)) + str("sub") + str("file-" + std::to_string(i) + ".dat")
                     + "ee";
        }
        files += "e";
        // The announce list has two tiers of one URL each: "ll" opens the list and its first tier,
        // "el" moves to the second, "ee" closes both. The last "ee" ends info and the root, after
        // 200,000 bytes of piece hashes.
        return "d" + str("announce") + str("http://tracker.example.org:6969/announce") + str("announce-list") + "ll"
               + str("http://tracker.example.org:6969/announce") + "el" + str("udp://tracker.example.net:1337/announce")
               + "ee" + str("comment") + str("benchmark torrent") + str("created by") + str("quillon/2.1.2.0")
               + str("creation date") + integer(1700000000) + str("info") + "d" + str("files") + files + str("name")
               + str("benchmark") + str("piece length") + integer(16384) + str("pieces")
               + str(random_bytes(rng, 20 * 10000)) + "ee";
    }();
    return data;
}

// A get_peers response carrying a token, eight compact nodes and fifty compact peers.
std::string const& get_peers_reply()
{
    static std::string const data = [] {
        std::mt19937 rng(2);
        std::string values = "l";
        for (int i = 0; i < 50; ++i) values += str(random_bytes(rng, 6));
        values += "e";
        // Each nested "e" must pair with its opener: the one after values ends the inner r
        // dictionary, the last one ends the root. The nodes string is 26 * 8 = 208 bytes long.
        return "d" + str("r") + "d" + str("id") + str(random_bytes(rng, 20)) + str("nodes")
               + str(random_bytes(rng, 26 * 8)) + str("token") + str(random_bytes(rng, 8)) + str("values") + values
               + "e" + str("t") + str("aa") + str("v") + str("QZ21") + str("y") + str("r") + "e";
    }();
    return data;
}

void decode_ours(std::string const& buffer, int depth_limit, int token_limit)
{
    quillon::error_code ec;
    quillon::bdecode_node node =
        quillon::bdecode(std::span<char const>(buffer.data(), buffer.size()), ec, nullptr, depth_limit, token_limit);
    // A rejected buffer stops the run, since an early error return would otherwise be timed as a
    // very fast decode.
    if (ec) std::abort();
    benchmark::DoNotOptimize(node);
}

// Counting colons makes the scan look at every byte, the insides of strings included, and gives a
// result that has to be computed.
void scan_reference(std::string const& buffer)
{
    auto colons = std::count(buffer.begin(), buffer.end(), ':');
    benchmark::DoNotOptimize(colons);
}

void compare(benchmark::State& state, std::string const& buffer, int depth_limit, int token_limit)
{
    using namespace quillon::bench;
    state.counters["bytes"] = static_cast<double>(buffer.size());
    compare_alternately(
        state, static_cast<double>(buffer.size()), {"ours_MB/s", "scan_MB/s", 1e6},
        [&] { return time_of([&] { decode_ours(buffer, depth_limit, token_limit); }); },
        [&] { return time_of([&] { scan_reference(buffer); }); });
}

// The limits leave ample room: the torrent nests five containers deep (root, info, files, file,
// path), the reply below only three (root, r, values).
void bdecode_torrent(benchmark::State& state) { compare(state, torrent(), 100, 3000000); }
void bdecode_get_peers_reply(benchmark::State& state) { compare(state, get_peers_reply(), 10, 500); }

BENCHMARK(bdecode_torrent);
BENCHMARK(bdecode_get_peers_reply);

} // namespace
