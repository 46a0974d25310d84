// Links to identical files of other torrents, found by Merkle root or by size and piece hashes.
#include "quillon/aux/file_link_resolver.hpp"

#include "support/metadata_fixtures.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/torrent_info.hpp"

#include <gtest/gtest.h>

namespace aux = quillon::aux;
using namespace quillon::test;

namespace {

constexpr std::int64_t piece = 16384;

struct v1_file
{
    std::string name;
    std::int64_t size;
};

// A v1 torrent named `name` whose pieces hash to the given 20-character texts.
std::shared_ptr<quillon::torrent_info const> v1_torrent(std::string const& name, std::vector<v1_file> const& files,
                                                        std::vector<std::string> const& piece_hashes,
                                                        std::int64_t piece_length = piece)
{
    std::vector<std::string> entries;
    for (auto const& f : files) entries.push_back(dict({{"length", num(f.size)}, {"path", list({str(f.name)})}}));
    std::string pieces;
    for (auto const& h : piece_hashes) pieces += (h + std::string(20, '.')).substr(0, 20);
    quillon::error_code ec;
    auto ti = parse(dict({{"files", list(entries)},
                          {"name", str(name)},
                          {"piece length", num(piece_length)},
                          {"pieces", str(pieces)}}),
                    ec);
    EXPECT_FALSE(ec) << ec.message();
    return ti;
}

// A v2 torrent of small files, each with the given root; with v1 hashes too when hybrid.
std::shared_ptr<quillon::torrent_info const> v2_torrent(std::string const& name,
                                                        std::vector<std::pair<std::string, std::string>> const& roots)
{
    fields tree;
    for (auto const& [file, root] : roots) tree[file] = v2_file(100, openssl_sha256(root));
    quillon::error_code ec;
    auto ti = parse(
        dict({{"file tree", dict(tree)}, {"meta version", num(2)}, {"name", str(name)}, {"piece length", num(piece)}}),
        ec);
    EXPECT_FALSE(ec) << ec.message();
    return ti;
}

// A hybrid torrent of two 100-byte files, a pad between them, with the given roots and v1 pieces.
std::shared_ptr<quillon::torrent_info const> hybrid_torrent(std::string const& name, std::string const& root_a,
                                                            std::string const& root_b, std::string const& pieces)
{
    std::string const tree =
        dict({{"a", v2_file(100, openssl_sha256(root_a))}, {"b", v2_file(100, openssl_sha256(root_b))}});
    std::vector<std::string> const files = {
        dict({{"length", num(100)}, {"path", list({str("a")})}}),
        dict({{"attr", str("p")}, {"length", num(piece - 100)}, {"path", list({str(".pad"), str("16284")})}}),
        dict({{"length", num(100)}, {"path", list({str("b")})}}),
    };
    quillon::error_code ec;
    auto ti = parse(dict({{"file tree", tree},
                          {"files", list(files)},
                          {"meta version", num(2)},
                          {"name", str(name)},
                          {"piece length", num(piece)},
                          {"pieces", str(pieces)}}),
                    ec);
    EXPECT_FALSE(ec) << ec.message();
    return ti;
}

std::vector<std::string> links_after(std::shared_ptr<quillon::torrent_info const> const& ours,
                                     std::vector<std::shared_ptr<quillon::torrent_info const>> const& others)
{
    aux::file_link_resolver r(ours);
    quillon::renamed_files const none;
    for (auto const& o : others) r.match(o, none, "/other");
    return r.links();
}

} // namespace

TEST(file_link_resolver, v1_by_size_and_piece_hashes)
{
    auto const ours = v1_torrent("T", {{"x", 2 * piece}}, {"A", "B"});
    // The same content one piece into the other torrent.
    auto const other = v1_torrent("O", {{"pre", piece}, {"y", 2 * piece}}, {"Z", "A", "B"});
    EXPECT_EQ(links_after(ours, {other}), std::vector<std::string>{"/other/O/y"});

    auto const differing = v1_torrent("O", {{"y", 2 * piece}}, {"A", "C"});
    EXPECT_EQ(links_after(ours, {differing}), std::vector<std::string>{""});
    auto const other_length = v1_torrent("O", {{"y", 2 * piece}}, {"A"}, 2 * piece);
    EXPECT_EQ(links_after(ours, {other_length}), std::vector<std::string>{""});
}

TEST(file_link_resolver, a_file_in_mid_piece_is_never_linked)
{
    auto const ours = v1_torrent("T", {{"pre", 10}, {"x", piece}}, {"A", "B"});
    auto const other = v1_torrent("O", {{"pre", 10}, {"x", piece}}, {"A", "B"});
    EXPECT_EQ(links_after(ours, {other}), (std::vector<std::string>{"/other/O/pre", ""}));
}

TEST(file_link_resolver, first_agreeing_candidate_of_a_size_wins)
{
    auto const ours = v1_torrent("T", {{"c1", piece}, {"c2", piece}}, {"C1", "C2"});
    auto const second = v1_torrent("O", {{"o", piece}}, {"C2"});
    auto const first = v1_torrent("P", {{"p", piece}}, {"C1"});
    EXPECT_EQ(links_after(ours, {second}), (std::vector<std::string>{"", "/other/O/o"}));
    EXPECT_EQ(links_after(ours, {second, first}), (std::vector<std::string>{"/other/P/p", "/other/O/o"}));
}

TEST(file_link_resolver, v2_by_root_one_by_one)
{
    auto const ours = v2_torrent("T", {{"a", "R"}, {"b", "R"}, {"c", "S"}});
    auto const other = v2_torrent("O", {{"p", "R"}, {"q", "R"}, {"r", "X"}});
    // Pad files fill each small file's piece: our files are 0, 2 and 4.
    EXPECT_EQ(links_after(ours, {other}), (std::vector<std::string>{"/other/O/p", "", "/other/O/q", "", "", ""}));
    // A v1 torrent has no roots to compare.
    auto const v1 = v1_torrent("V", {{"c", 100}}, {"A"});
    EXPECT_EQ(links_after(ours, {v1}), std::vector<std::string>(6));
}

TEST(file_link_resolver, hybrid_roots_first_then_pieces_for_the_rest)
{
    std::string const a(20, 'A'), b(20, 'B');
    auto const ours = hybrid_torrent("H", "R1", "R2", a + b);
    // Their a has our a's root; both their files have our a's piece hash, but our a is taken
    // already and our b's pieces differ.
    auto const other = hybrid_torrent("O", "R1", "R3", a + a);
    auto const links = links_after(ours, {other});
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links[0], "/other/O/a");
    EXPECT_EQ(links[2], "");
    // By pieces alone, their b matches our b.
    auto const v1_only = v1_torrent("V", {{"pre", piece}, {"b", 100}}, {"Z", b});
    EXPECT_EQ(links_after(ours, {v1_only})[2], "/other/V/b");
}
