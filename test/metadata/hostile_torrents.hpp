// v1 .torrent files shaped to make loading costly, each with a plain twin of the same size: file
// names sharing one path hash, links to a prefix many directories share, and chains of links.
#pragma once

#include "support/metadata_fixtures.hpp"

#include "quillon/aux/path_hash.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quillon::test {

// A file entry of a v1 multi-file torrent: a regular file of one byte, or a link.
struct v1_entry
{
    std::string path;
    std::string link_target; // empty: a regular file
};

inline std::string split_path(std::string_view path)
{
    std::string out = "l";
    for (std::size_t start = 0;;)
    {
        auto const slash = path.find('/', start);
        out += str(path.substr(start, slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out + "e";
}

// A whole .torrent named "t" holding the entries in order.
inline std::string v1_torrent(std::vector<v1_entry> const& entries)
{
    std::string files = "l";
    std::int64_t total = 0;
    for (auto const& e : entries)
    {
        if (e.link_target.empty())
        {
            files += dict({{"length", num(1)}, {"path", split_path(e.path)}});
            ++total;
        }
        else
        {
            files += dict({{"attr", str("l")},
                           {"length", num(0)},
                           {"path", split_path(e.path)},
                           {"symlink path", split_path(e.link_target)}});
        }
    }
    files += "e";
    std::int64_t const piece_length = 1 << 20;
    std::int64_t const pieces = (total + piece_length - 1) / piece_length;
    std::string const info = dict({{"files", files},
                                   {"name", str("t")},
                                   {"piece length", num(piece_length)},
                                   {"pieces", str(std::string(std::size_t(pieces) * 20, 'h'))}});
    return dict({{"info", info}});
}

// `count` distinct names of 64 letters 'a' and 'b' whose paths below "t/" all have the same
// path hash (with plain = true: names of the same form with no such care). The hash of
// equal-length texts is affine in their bits, so names are the base text plus sums of
// letter flips whose hash differences cancel out.
inline std::vector<std::string> colliding_names(int count, bool plain = false)
{
    constexpr int positions = 64;
    std::string const base(positions, 'a');
    auto const hash_of = [](std::string const& name) { return aux::path_hash("t/" + name); };
    std::uint32_t const base_hash = hash_of(base);

    // Columns: the hash difference of flipping one letter. Gaussian elimination finds flip
    // sets whose differences sum to zero: one per column that is not a pivot.
    std::array<std::uint32_t, positions> column{};
    for (int k = 0; k < positions; ++k)
    {
        std::string flipped = base;
        flipped[std::size_t(k)] = 'b';
        column[std::size_t(k)] = hash_of(flipped) ^ base_hash;
    }
    // Each reduced row: a column value and the set of positions it sums.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> pivots;
    std::vector<std::uint64_t> kernel;
    for (int k = 0; k < positions; ++k)
    {
        std::uint32_t value = column[std::size_t(k)];
        std::uint64_t set = std::uint64_t{1} << k;
        for (auto const& [pivot_value, pivot_set] : pivots)
        {
            if ((value ^ pivot_value) < value)
            {
                value ^= pivot_value;
                set ^= pivot_set;
            }
        }
        if (value == 0)
            kernel.push_back(set);
        else
        {
            // Kept by leading bit, highest first, so that one pass reduces by each.
            pivots.emplace_back(value, set);
            std::sort(pivots.begin(), pivots.end(), [](auto const& a, auto const& b) { return a.first > b.first; });
        }
    }

    std::vector<std::string> names;
    for (std::uint64_t n = 1; int(names.size()) < count; ++n)
    {
        std::uint64_t flips = plain ? n * 0x9e3779b97f4a7c15ull : 0;
        if (!plain)
            for (std::size_t bit = 0; bit < kernel.size(); ++bit)
                if (n >> bit & 1) flips ^= kernel[bit];
        std::string name = base;
        for (int k = 0; k < positions; ++k)
            if (flips >> k & 1) name[std::size_t(k)] = 'b';
        names.push_back(std::move(name));
    }
    return names;
}

// `count` files whose names share one path hash, or plain names of the same form.
inline std::string colliding_names_torrent(int count, bool plain)
{
    std::vector<v1_entry> entries;
    for (auto& name : colliding_names(count, plain)) entries.push_back({std::move(name), {}});
    return v1_torrent(entries);
}

// count / 2 directories "p<i>" with a file each, and count / 2 links to "p", a prefix of them
// all that is no directory (plain: links to the files).
inline std::string shared_prefix_links_torrent(int count, bool plain)
{
    std::vector<v1_entry> entries;
    for (int i = 0; i < count / 2; ++i) entries.push_back({"p" + std::to_string(i) + "/f", {}});
    for (int i = 0; i < count / 2; ++i)
        entries.push_back({"l" + std::to_string(i), plain ? "p" + std::to_string(i) + "/f" : "p"});
    return v1_torrent(entries);
}

// A file "d/x", count / 2 links "c<k>" each to the next and the last to "d", and count / 2 links
// "u<k>" to "c<k>/x", each leading through the rest of the chain (plain: straight to "d/x",
// beside files of their own).
inline std::string link_chain_torrent(int count, bool plain)
{
    int const n = count / 2;
    std::vector<v1_entry> entries = {{"d/x", {}}};
    for (int k = 0; k < n; ++k)
    {
        if (plain)
            entries.push_back({"c" + std::to_string(k), {}});
        else
            entries.push_back({"c" + std::to_string(k), k + 1 < n ? "c" + std::to_string(k + 1) : "d"});
    }
    for (int k = 0; k < n; ++k)
        entries.push_back({"u" + std::to_string(k), plain ? "d/x" : "c" + std::to_string(k) + "/x"});
    return v1_torrent(entries);
}

} // namespace quillon::test
