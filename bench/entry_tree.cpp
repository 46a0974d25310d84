// Writing, copying and destroying the entry of a real-shaped .torrent (1,000 files of three-part
// paths), against decoding its bencoded text; "ratio" is our rate over the decoder's, in bytes of text.
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/entry.hpp"

#include "ratio_timer.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

using quillon::entry;

entry const& torrent()
{
    static entry const tree = [] {
        entry e;
        e["announce"] = "http://tracker.example.org:6969/announce";
        e["creation date"] = 1700000000;
        entry& info = e["info"];
        entry::list_type& files = info["files"].list();
        for (int i = 0; i < 1000; ++i)
        {
            // This reference is used only until the next emplace_back, so it does not matter if
            // growing the list moves earlier entries.
            entry& file = files.emplace_back();
            file["length"] = 100000 + i * 37;
            // File 20, for example, gets the path dir-3/sub/file-20.dat, as 20 % 17 is 3; the
            // files spread over 17 directories.
            file["path"] = entry::list_type{entry("dir-" + std::to_string(i % 17)), entry("sub"),
                                            entry("file-" + std::to_string(i) + ".dat")};
        }
        info["name"] = "benchmark";
        info["piece length"] = 16384;
        // Room for 1,000 SHA-1 hashes of 20 bytes, written as one string of 20,000 bytes.
        info["pieces"] = std::string(20 * 1000, 'x');
        return e;
    }();
    return tree;
}

std::string const& torrent_text()
{
    static std::string const text = [] {
        std::string out;
        quillon::bencode(out, torrent());
        return out;
    }();
    return text;
}

// Times any callable against decoding. The amount is the size of the text on both sides, even for
// a copy that produces no text.
template <class Ours>
void compare_with_decoding(benchmark::State& state, Ours ours)
{
    using namespace quillon::bench;
    // Building the text also builds the tree, so neither falls into a timed run.
    std::string const& text = torrent_text();
    compare_alternately(
        state, static_cast<double>(text.size()), {"ours_MB/s", "bdecode_MB/s", 1e6}, [&] { return time_of(ours); },
        [&] {
            return time_of([&] {
                // The node is destroyed inside the timed lambda, so releasing it counts as part of
                // decoding.
                quillon::bdecode_node const node = quillon::bdecode(std::span<char const>(text));
                benchmark::DoNotOptimize(node);
            });
        });
}

void bencode_entry(benchmark::State& state)
{
    compare_with_decoding(state, [] {
        std::string out;
        quillon::bencode(out, torrent());
        benchmark::DoNotOptimize(out);
    });
}

void copy_and_destroy_entry(benchmark::State& state)
{
    compare_with_decoding(state, [] {
        // The copy dies at the end of the lambda, which puts its destruction inside the measured
        // time.
        entry copy(torrent());
        benchmark::DoNotOptimize(copy);
    });
}

BENCHMARK(bencode_entry);
BENCHMARK(copy_and_destroy_entry);

} // namespace
