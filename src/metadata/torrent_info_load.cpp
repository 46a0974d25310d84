// torrent_info built from a whole .torrent, in memory or on disk, through the loaders.
#include "quillon/torrent_info.hpp"

#include <algorithm>

#include "quillon/aux/merkle_tree.hpp"
#include "quillon/load_torrent.hpp"

namespace quillon {

torrent_info::torrent_info(std::span<char const> buffer, decode_limits const& limits)
{
    take_loaded(load_torrent_buffer(buffer, limits));
}

torrent_info::torrent_info(std::string const& filename, decode_limits const& limits)
{
    take_loaded(load_torrent_file(filename, limits));
}

// Consumes params: the torrent_info inside is moved from, and so are the comment, creator,
// trackers and URL seeds.
void torrent_info::take_loaded(add_torrent_params&& params)
{
    // A magnet link stands in for the metadata: only its hashes are known.
    if (!params.ti)
    {
        m_info_hash = params.info_hashes;
        return;
    }

    *this = std::move(*params.ti);
    // These fields have to follow the move assignment above, which replaces every member and would
    // wipe out anything set earlier.
    m_comment = std::move(params.comment);
    m_created_by = std::move(params.created_by);
    m_creation_date = params.creation_date;

    // Already in tier order.
    m_urls.reserve(params.trackers.size());
    for (std::size_t i = 0; i < params.trackers.size(); ++i)
    {
        announce_entry& entry = m_urls.emplace_back(std::move(params.trackers[i]));
        // A tracker without a matching tier keeps the one announce_entry starts with.
        if (i < params.tracker_tiers.size()) entry.tier = static_cast<std::uint8_t>(params.tracker_tiers[i]);
    }
    if (params.flags & torrent_flags::i2p) m_flags |= i2p;
    // Depends on the metadata moved in above: both v2() and the file layout come from it.
    if (v2()) fill_piece_layers(params);

    // Appended, so web seeds and nodes that came with the moved torrent_info stay in front.
    for (std::string& url : params.url_seeds) m_web_seeds.emplace_back(std::move(url));
    m_nodes.insert(m_nodes.end(), params.dht_nodes.begin(), params.dht_nodes.end());
}

// Appends one string per file, so m_piece_layers must start out empty for its indices to match the
// file indices piece_layer looks up.
void torrent_info::fill_piece_layers(add_torrent_params const& params)
{
    bitfield const none;
    m_piece_layers.reserve(std::size_t(m_files.num_files()));
    for (file_index_t const file : m_files.file_range())
    {
        auto const index = static_cast<std::size_t>(static_cast<int>(file));
        if (m_files.pad_file_at(file) || m_files.file_size(file) <= m_files.piece_length())
        {
            // The empty string holds the file's place. If file 0 is small and file 1 large, the
            // layer of file 1 must still land at index 1.
            m_piece_layers.emplace_back();
            continue;
        }
        // Without a tree for this file the list ends early, and piece_layer answers with an empty
        // span for the files past its end.
        if (index >= params.file_trees.size()) break;

        aux::merkle_tree tree(m_files.file_num_blocks(file), m_files.blocks_per_piece(), m_files.root_ptr(file));
        // Both branches are named const objects, so the reference binds without copying a
        // bitfield.
        bitfield const& verified =
            index < params.file_verified_leaves.size() ? params.file_verified_leaves[index] : none;
        if (index < params.file_tree_masks.size() && params.file_tree_masks[index].size() > 0)
            tree.load_sparse_tree(params.file_trees[index], params.file_tree_masks[index], verified);
        else
            tree.load_tree(params.file_trees[index], verified);

        // Up to the first unknown hash; a tree that did not load gives an empty layer.
        std::vector<sha256_hash> const hashes = tree.piece_layer_hashes();
        // With four hashes of which the third is all zeros, two are kept and the layer is 64 bytes
        // long.
        auto const known = std::ranges::find_if(hashes, [](sha256_hash const& h) { return h.is_all_zeros(); });
        std::string& layer = m_piece_layers.emplace_back();
        layer.reserve(std::size_t(known - hashes.begin()) * sha256_hash::size());
        for (auto h = hashes.begin(); h != known; ++h) layer.append(h->data(), sha256_hash::size());
    }
    m_flags |= piece_layers_loaded;
}

} // namespace quillon
