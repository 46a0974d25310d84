// Whole .torrent files written by hand (v1 single and multi-file, v2, hybrid with piece layers),
// with the hashes they must load with computed here by OpenSSL.
#pragma once

#include "support/metadata_fixtures.hpp"
#include "reference_merkle.hpp"

#include <string>
#include <vector>

namespace quillon::test {

constexpr int fixture_piece_length = 32768;

// A file of five 16 KiB blocks: three 32 KiB pieces, the tree padded to eight leaves.
struct large_file
{
    static constexpr std::int64_t size = 5 * 16384;
    std::string root;
    // Its three piece hashes, the layer's nodes 3 to 5 of the fifteen.
    std::string layer;

    explicit large_file(std::uint32_t seed)
    {
        std::vector<sha256_hash> const nodes = reference_tree(block_hashes(5, seed));
        root = bytes_of(nodes[0]);
        for (int i = 3; i < 6; ++i) layer += bytes_of(nodes[std::size_t(i)]);
    }
};

// A .torrent whose "info" is `info` and whose other keys are `outer`.
inline std::string torrent_file(std::string const& info, fields outer = {})
{
    outer["info"] = info;
    return dict(outer);
}

inline std::string v1_single_info()
{
    return dict({{"length", num(40000)},
                 {"name", str("single.bin")},
                 {"piece length", num(fixture_piece_length)},
                 {"pieces", str(std::string(40, 's'))}});
}

inline std::string v1_multi_info()
{
    std::vector<std::string> const files = {
        dict({{"length", num(30000)}, {"path", list({str("docs"), str("a.txt")})}}),
        dict({{"length", num(5000)}, {"path", list({str("b.txt")})}}),
    };
    return dict({{"files", list(files)},
                 {"name", str("Multi")},
                 {"piece length", num(fixture_piece_length)},
                 {"pieces", str(std::string(40, 'm'))}});
}

// One file "a.txt" of 100 bytes in one piece.
inline std::string const v1_info = dict({{"length", num(100)},
                                         {"name", str("a.txt")},
                                         {"piece length", num(16384)},
                                         {"pieces", str(std::string(20, 'h'))}});

// "big" (three pieces) beside "small" (one block).
struct v2_fixture
{
    large_file big{7};
    std::string small_root = openssl_sha256("small");

    std::string info() const
    {
        std::string const tree =
            dict({{"big", v2_file(large_file::size, big.root)}, {"small", v2_file(100, small_root)}});
        return dict({{"file tree", tree},
                     {"meta version", num(2)},
                     {"name", str("V2")},
                     {"piece length", num(fixture_piece_length)}});
    }
    std::string torrent() const { return torrent_file(info(), {{"piece layers", dict({{big.root, str(big.layer)}})}}); }
};

// "a" (three pieces), a v1 pad to the piece boundary, then "b": 98,404 bytes, four v1 pieces.
struct hybrid_fixture
{
    large_file a{11};
    std::string b_root = openssl_sha256("b");

    std::string info() const
    {
        std::vector<std::string> const files = {
            dict({{"length", num(large_file::size)}, {"path", list({str("a")})}}),
            dict({{"attr", str("p")}, {"length", num(16384)}, {"path", list({str(".pad"), str("16384")})}}),
            dict({{"length", num(100)}, {"path", list({str("b")})}}),
        };
        std::string const tree = dict({{"a", v2_file(large_file::size, a.root)}, {"b", v2_file(100, b_root)}});
        return dict({{"file tree", tree},
                     {"files", list(files)},
                     {"meta version", num(2)},
                     {"name", str("Hybrid")},
                     {"piece length", num(fixture_piece_length)},
                     {"pieces", str(std::string(80, 'p'))}});
    }
    std::string torrent(std::string const& layer) const
    {
        return torrent_file(info(), {{"piece layers", dict({{a.root, str(layer)}})}});
    }
    std::string torrent() const { return torrent(a.layer); }
};

} // namespace quillon::test
