// Torrents over random content, with their .torrent files written by hand and hashed with OpenSSL
// directly: v1 with pad files, v2 and hybrid; the content can be written out as the source files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "quillon/torrent_info.hpp"
#include "support/metadata_fixtures.hpp"

namespace quillon::test {

struct payload_file
{
    std::string path;
    std::int64_t size;
    bool pad = false;
};

struct payload_torrent
{
    std::vector<payload_file> files;
    int piece_length = 0;
    // The files laid end to end, pad files as zeros.
    std::string content;
    std::shared_ptr<torrent_info> ti;

    int num_pieces() const { return int((std::int64_t(content.size()) + piece_length - 1) / piece_length); }

    // The bytes of one piece (the last one shorter).
    std::span<char const> piece(int i) const
    {
        std::size_t const start = std::size_t(i) * std::size_t(piece_length);
        return {content.data() + start, std::min(content.size() - start, std::size_t(piece_length))};
    }

    // The SHA-256 of each 16 KiB block of one piece, as a v2 hash job computes them.
    std::vector<sha256_hash> piece_block_hashes(int i) const
    {
        std::vector<sha256_hash> out;
        auto const bytes = piece(i);
        for (std::size_t offset = 0; offset < bytes.size(); offset += 16384)
        {
            std::string const digest =
                openssl_sha256({bytes.data() + offset, std::min<std::size_t>(16384, bytes.size() - offset)});
            out.emplace_back(digest.data());
        }
        return out;
    }

    // The file's path under the save path: "T/<path>" for several files, "T" for one.
    std::string path_in(std::string const& save_path, std::size_t file) const
    {
        return files.size() == 1 ? save_path + "/T" : save_path + "/T/" + files[file].path;
    }

    // The file's bytes as the content holds them.
    std::string file_content(std::size_t file) const
    {
        std::int64_t offset = 0;
        for (std::size_t i = 0; i < file; ++i) offset += files[i].size;
        return content.substr(std::size_t(offset), std::size_t(files[file].size));
    }

    // Writes every file other than a pad file below the save path.
    void write_files(std::string const& save_path) const
    {
        for (std::size_t i = 0; i < files.size(); ++i)
        {
            if (files[i].pad) continue;
            std::filesystem::path const path = path_in(save_path, i);
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << file_content(i);
        }
    }
};

inline std::string random_bytes(std::int64_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string out(std::size_t(size), '\0');
    for (auto& c : out) c = char(gen());
    return out;
}

inline std::shared_ptr<torrent_info> load_payload(std::string const& file)
{
    return std::make_shared<torrent_info>(std::span<char const>(file.data(), file.size()));
}

// A v1 torrent named "T" over the files; pad files carry the attribute "p" and zeros.
inline payload_torrent make_v1_torrent(std::vector<payload_file> files, int piece_length, unsigned seed = 1)
{
    payload_torrent t{files, piece_length, {}, {}};
    for (std::size_t i = 0; i < files.size(); ++i)
        t.content += files[i].pad ? std::string(std::size_t(files[i].size), '\0')
                                  : random_bytes(files[i].size, seed + unsigned(i));
    std::string pieces;
    for (int p = 0; p < t.num_pieces(); ++p)
    {
        auto const bytes = t.piece(p);
        pieces += openssl_sha1({bytes.data(), bytes.size()});
    }
    fields info{{"name", str("T")}, {"piece length", num(piece_length)}, {"pieces", str(pieces)}};
    if (files.size() == 1)
        info["length"] = num(files[0].size);
    else
    {
        std::vector<std::string> entries;
        for (auto const& f : files)
        {
            fields e{{"length", num(f.size)}, {"path", list({str(f.path)})}};
            if (f.pad) e["attr"] = str("p");
            entries.push_back(dict(e));
        }
        info["files"] = list(entries);
    }
    t.ti = load_payload(dict({{"info", dict(info)}}));
    return t;
}

// The root over leaves padded with zero hashes to `width` (a power of two).
inline std::string payload_merkle_root(std::vector<std::string> nodes, std::size_t width)
{
    nodes.resize(width, std::string(32, '\0'));
    while (nodes.size() > 1)
    {
        std::vector<std::string> up;
        for (std::size_t i = 0; i < nodes.size(); i += 2) up.push_back(openssl_sha256(nodes[i] + nodes[i + 1]));
        nodes = std::move(up);
    }
    return nodes.front();
}

// A single-file v2 torrent named "T" (hybrid: with the v1 keys too) over random content.
// Without `piece_layers` the metadata holds only the root, as a torrent that must ask peers for its layer.
inline payload_torrent make_v2_torrent(std::int64_t size, int piece_length, bool hybrid, unsigned seed = 1,
                                       bool piece_layers = true)
{
    payload_torrent t{{{"T", size}}, piece_length, random_bytes(size, seed), {}};
    constexpr std::int64_t block = 16384;
    std::vector<std::string> leaves;
    for (std::int64_t offset = 0; offset < size; offset += block)
        leaves.push_back(
            openssl_sha256(t.content.substr(std::size_t(offset), std::size_t(std::min(block, size - offset)))));
    std::size_t width = 1;
    while (width < leaves.size()) width *= 2;
    std::string const root = payload_merkle_root(leaves, width);
    fields info{{"name", str("T")},
                {"piece length", num(piece_length)},
                {"meta version", num(2)},
                {"file tree", dict({{"T", v2_file(size, root)}})}};
    if (hybrid)
    {
        std::string pieces;
        for (int p = 0; p < t.num_pieces(); ++p)
        {
            auto const bytes = t.piece(p);
            pieces += openssl_sha1({bytes.data(), bytes.size()});
        }
        info["length"] = num(size);
        info["pieces"] = str(pieces);
    }
    fields torrent{{"info", dict(info)}};
    if (size > piece_length && piece_layers)
    {
        std::size_t const per_piece = std::size_t(piece_length / block);
        std::string layer;
        for (std::size_t i = 0; i < leaves.size(); i += per_piece)
        {
            std::vector<std::string> const part(leaves.begin() + std::ptrdiff_t(i),
                                                leaves.begin()
                                                    + std::ptrdiff_t(std::min(leaves.size(), i + per_piece)));
            layer += payload_merkle_root(part, per_piece);
        }
        torrent["piece layers"] = dict({{root, str(layer)}});
    }
    t.ti = load_payload(dict(torrent));
    return t;
}

} // namespace quillon::test
