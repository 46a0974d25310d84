// Reading the outer dictionary of a .torrent file: the info section, piece layers, trackers,
// web seeds, DHT nodes and the descriptive keys.
#include "quillon/aux/parse_torrent_file.hpp"

#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quillon/add_torrent_params.hpp"
#include "quillon/aux/merkle_tree.hpp"
#include "quillon/aux/sanitize.hpp"
#include "quillon/aux/string_util.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/escape_string.hpp"
#include "quillon/magnet_uri.hpp"
#include "quillon/parse_url.hpp"

namespace quillon::aux {
namespace {

// Takes the "piece layers" entries of the files larger than a piece into the parameters'
// per-file trees. Every layer must belong to such a file, once, and hash to its root.
bool load_piece_layers(bdecode_node const& layers, file_storage const& fs, add_torrent_params& params, error_code& ec)
{
    std::map<sha256_hash, file_index_t> files_by_root;
    for (file_index_t const file : fs.file_range())
    {
        // A root shared by two files stays with the lower index.
        if (fs.file_size(file) > fs.piece_length()) files_by_root.try_emplace(fs.root(file), file);
    }

    auto const num_files = static_cast<std::size_t>(fs.num_files());
    params.file_trees.resize(num_files);
    params.file_tree_masks.resize(num_files);
    params.file_verified_leaves.resize(num_files);

    auto const invalid = [&ec] {
        ec = errors::make_error_code(errors::torrent_invalid_piece_layer);
        return false;
    };
    int const hash_size = int(sha256_hash::size());
    for (int i = 0; i < layers.dict_size(); ++i)
    {
        auto const [key, value] = layers.dict_at(i);
        if (key.size() != sha256_hash::size() || value.type() != bdecode_node::string_t) return invalid();
        // Unknown roots and a second layer for one file are refused alike.
        auto const found = files_by_root.find(sha256_hash(key.data()));
        if (found == files_by_root.end()) return invalid();
        file_index_t const file = found->second;
        if (value.string_length() != fs.file_num_pieces(file) * hash_size) return invalid();

        merkle_tree tree(fs.file_num_blocks(file), fs.blocks_per_piece(), fs.root_ptr(file));
        if (!tree.set_piece_layer(value.string_value())) return invalid();

        auto const index = static_cast<std::size_t>(static_cast<int>(file));
        auto [nodes, mask] = tree.build_sparse_vector();
        params.file_trees[index] = std::move(nodes);
        params.file_tree_masks[index] = std::move(mask);
        params.file_verified_leaves[index] = tree.verified_leafs();
        files_by_root.erase(found);
    }
    return true;
}

// A tracker that passes the URL check, with the I2P flag when it lives there.
void add_tracker_url(std::string_view text, int tier, add_torrent_params& params)
{
    std::string_view const url = trim_left(text);
    if (!validate_tracker_url(url)) return;
    if (is_i2p_url(url)) params.flags |= torrent_flags::i2p;
    params.trackers.emplace_back(url);
    params.tracker_tiers.push_back(tier);
}

void read_trackers(bdecode_node const& root, add_torrent_params& params)
{
    if (bdecode_node const tiers = root.dict_find_list("announce-list"))
    {
        params.trackers.reserve(std::size_t(tiers.list_size()));
        params.tracker_tiers.reserve(std::size_t(tiers.list_size()));
        // A tier is the index of its list, whether or not the lists before it held anything.
        for (int tier = 0; tier < tiers.list_size(); ++tier)
        {
            bdecode_node const urls = tiers.list_at(tier);
            if (urls.type() != bdecode_node::list_t) continue;
            for (int i = 0; i < urls.list_size(); ++i) add_tracker_url(urls.list_string_value_at(i), tier, params);
        }
    }
    if (params.trackers.empty()) add_tracker_url(root.dict_find_string_value("announce"), 0, params);
}

void read_nodes(bdecode_node const& root, add_torrent_params& params)
{
    bdecode_node const nodes = root.dict_find_list("nodes");
    if (!nodes) return;
    for (int i = 0; i < nodes.list_size(); ++i)
    {
        bdecode_node const node = nodes.list_at(i);
        if (node.type() != bdecode_node::list_t || node.list_size() < 2
            || node.list_at(0).type() != bdecode_node::string_t || node.list_at(1).type() != bdecode_node::int_t)
            continue;
        params.dht_nodes.emplace_back(node.list_at(0).string_value(),
                                      static_cast<std::int32_t>(node.list_at(1).int_value()));
    }
}

void read_web_seeds(bdecode_node const& root, torrent_info const& ti, add_torrent_params& params)
{
    std::vector<std::string_view> urls;
    bdecode_node const url_list = root.dict_find("url-list");
    if (url_list.type() == bdecode_node::string_t && url_list.string_length() > 0)
    {
        urls.push_back(url_list.string_value());
    }
    else if (url_list.type() == bdecode_node::list_t)
    {
        // A set, so that a hostile list of millions of seeds costs no quadratic time.
        std::unordered_set<std::string_view> seen;
        for (int i = 0; i < url_list.list_size(); ++i)
        {
            std::string_view const url = url_list.list_string_value_at(i);
            if (!url.empty() && seen.insert(url).second) urls.push_back(url);
        }
    }

    // A multi-file torrent's web seed names a directory that holds the torrent's own directory.
    bool const multi_file = ti.files().num_files() > 1;
    for (std::string_view const url : urls)
    {
        std::string seed = escape_url_path_if_needed(url);
        if (multi_file && !seed.ends_with('/')) seed += '/';
        params.url_seeds.push_back(std::move(seed));
    }
}

// The ".utf-8" form when it is not empty, with invalid UTF-8 repaired.
std::string read_text(bdecode_node const& root, std::string_view utf8_key, std::string_view key)
{
    std::string_view text = root.dict_find_string_value(utf8_key);
    if (text.empty()) text = root.dict_find_string_value(key);
    std::string repaired(text);
    verify_encoding(repaired);
    return repaired;
}

} // namespace

std::shared_ptr<torrent_info> parse_torrent_file(bdecode_node const& root, error_code& ec, decode_limits const& limits,
                                                 add_torrent_params& params)
{
    if (root.type() != bdecode_node::dict_t)
    {
        ec = errors::make_error_code(errors::torrent_is_no_dict);
        return nullptr;
    }

    bdecode_node const info = root.dict_find_dict("info");
    if (!info)
    {
        bdecode_node const magnet = root.dict_find_string("magnet-uri");
        if (magnet)
            parse_magnet_uri(magnet.string_value(), params, ec);
        else
            ec = errors::make_error_code(errors::torrent_missing_info);
        return nullptr;
    }

    auto ti = std::make_shared<torrent_info>(info, ec, limits);
    if (ec) return nullptr;

    bdecode_node const layers = root.dict_find_dict("piece layers");
    if (ti->v2() && layers && !load_piece_layers(layers, ti->orig_files(), params, ec)) return nullptr;

    if (bdecode_node const similar = root.dict_find_list("similar"))
    {
        for (int i = 0; i < similar.list_size(); ++i)
        {
            bdecode_node const hash = similar.list_at(i);
            if (hash.type() == bdecode_node::string_t && hash.string_length() == int(sha1_hash::size()))
                ti->m_owned_similar_torrents.emplace_back(hash.string_ptr());
        }
    }

    if (bdecode_node const collections = root.dict_find_list("collections"))
    {
        for (int i = 0; i < collections.list_size(); ++i)
        {
            bdecode_node const name = collections.list_at(i);
            if (name.type() == bdecode_node::string_t) ti->m_owned_collections.emplace_back(name.string_value());
        }
    }

    read_trackers(root, params);
    read_nodes(root, params);

    std::int64_t const creation_date = root.dict_find_int_value("creation date", -1);
    if (creation_date >= 0) params.creation_date = creation_date;

    read_web_seeds(root, *ti, params);
    params.comment = read_text(root, "comment.utf-8", "comment");
    params.created_by = read_text(root, "created by.utf-8", "created by");

    params.info_hashes = ti->info_hashes();
    ti->set_creation_date(params.creation_date);
    return ti;
}

} // namespace quillon::aux
