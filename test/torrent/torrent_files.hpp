// Hand-made v1, v2 and hybrid .torrent files of zero-filled files in 16 KiB pieces, hashed with
// OpenSSL directly, and the torrent objects the tests make from them.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quillon/add_torrent_params.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/torrent_info.hpp"
#include "support/metadata_fixtures.hpp"
#include "support/torrent_params.hpp"

namespace quillon::test {

inline constexpr int piece_length = 16384;

struct file_spec
{
    std::string path;
    std::int64_t size;
};

inline std::string zero_hash() { return std::string(32, '\0'); }

// The v2 leaves of a zero-filled file: one SHA-256 per 16 KiB block, the last block short.
inline std::vector<std::string> block_hashes(std::int64_t size)
{
    std::vector<std::string> leaves;
    for (std::int64_t offset = 0; offset < size; offset += piece_length)
        leaves.push_back(
            openssl_sha256(std::string(std::size_t(std::min<std::int64_t>(piece_length, size - offset)), '\0')));
    return leaves;
}

// The root over the leaves, padded with zero hashes to a power of two.
inline std::string merkle_root(std::vector<std::string> nodes)
{
    std::size_t width = 1;
    while (width < nodes.size()) width *= 2;
    nodes.resize(width, zero_hash());
    while (nodes.size() > 1)
    {
        std::vector<std::string> up;
        for (std::size_t i = 0; i < nodes.size(); i += 2) up.push_back(openssl_sha256(nodes[i] + nodes[i + 1]));
        nodes = std::move(up);
    }
    return nodes.front();
}

// The v1 piece hashes of the files laid end to end.
inline std::string v1_pieces(std::int64_t total)
{
    std::string pieces;
    for (std::int64_t offset = 0; offset < total; offset += piece_length)
        pieces += openssl_sha1(std::string(std::size_t(std::min<std::int64_t>(piece_length, total - offset)), '\0'));
    return pieces;
}

// A single-file or multi-file v1 torrent named "T"; `extra` goes beside "info" (trackers, URL seeds).
inline std::string v1_torrent_file(std::vector<file_spec> const& files, fields extra = {})
{
    fields info{{"name", str("T")}, {"piece length", num(piece_length)}};
    std::int64_t total = 0;
    if (files.size() == 1)
    {
        info["length"] = num(files[0].size);
        total = files[0].size;
    }
    else
    {
        std::vector<std::string> entries;
        for (auto const& f : files)
        {
            entries.push_back(dict({{"length", num(f.size)}, {"path", list({str(f.path)})}}));
            total += f.size;
        }
        info["files"] = list(entries);
    }
    info["pieces"] = str(v1_pieces(total));
    extra["info"] = dict(info);
    return dict(extra);
}

// A single-file v2 torrent (hybrid: with the v1 keys too); `layer` replaces the file's piece layer.
inline std::string v2_torrent_file(std::int64_t size, bool hybrid, std::string const* layer = nullptr)
{
    std::vector<std::string> const leaves = block_hashes(size);
    std::string const root = merkle_root(leaves);
    fields info{{"name", str("T")},
                {"piece length", num(piece_length)},
                {"meta version", num(2)},
                {"file tree", dict({{"T", v2_file(size, root)}})}};
    if (hybrid)
    {
        info["length"] = num(size);
        info["pieces"] = str(v1_pieces(size));
    }
    fields torrent{{"info", dict(info)}};
    if (size > piece_length)
    {
        std::string joined;
        for (auto const& l : leaves) joined += l;
        torrent["piece layers"] = dict({{root, str(layer ? *layer : joined)}});
    }
    return dict(torrent);
}

inline std::shared_ptr<torrent_info> load_torrent(std::string const& file)
{
    return std::make_shared<torrent_info>(std::span<char const>(file.data(), file.size()));
}

// Parameters of a torrent with this metadata, neither paused nor auto-managed.
inline add_torrent_params params_for(std::shared_ptr<torrent_info> ti)
{
    add_torrent_params p = magnet_params(ti->info_hashes());
    p.ti = std::move(ti);
    return p;
}

// One 40,000-byte file in three pieces, with its metadata.
inline add_torrent_params one_file_params() { return params_for(load_torrent(v1_torrent_file({{"a", 40000}}))); }

// The metadata of the torrent "T" with its two files remapped under another root folder,
// "elsewhere", as a host does before adding it.
inline std::shared_ptr<torrent_info> remapped_to_another_root()
{
    auto ti = load_torrent(v1_torrent_file({{"a", 40000}, {"b", 30000}}));
    file_storage elsewhere;
    elsewhere.add_file("elsewhere/a", 40000);
    elsewhere.add_file("elsewhere/b", 30000);
    ti->remap_files(elsewhere);
    return ti;
}

} // namespace quillon::test
