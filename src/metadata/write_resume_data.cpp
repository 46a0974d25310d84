// Writing add_torrent_params as a resume dictionary or as a .torrent file.
#include "quillon/write_resume_data.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>

#include "quillon/aux/merkle_tree.hpp"
#include "quillon/aux/resume_data_fields.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/torrent_info.hpp"
#include "quillon/version.hpp"

namespace quillon {

using aux::tcp_endpoint;
namespace {

// Higher tiers, and negative ones read as unsigned, all land in this one.
constexpr std::size_t max_tier = 1024;

// The first (bits + 7) / 8 bytes.
std::string_view bitfield_bytes(bitfield const& bits) noexcept
{
    // The view borrows from bits and must not outlive it.
    return {bits.data(), static_cast<std::size_t>(bits.num_bytes())};
}

template <typename Digest>
std::string_view digest_bytes(Digest const& hash) noexcept
{
    return {hash.data(), Digest::size()};
}

entry string_list(std::vector<std::string> const& strings)
{
    entry::list_type ret;
    ret.reserve(strings.size());
    for (auto const& s : strings) ret.emplace_back(std::string_view(s));
    return ret;
}

// One list of URLs per tier, empty lists standing for tiers nobody uses. A tracker past the end
// of `tiers` keeps the tier of the one before it.
entry tier_lists(std::vector<std::string> const& urls, std::vector<std::int32_t> const& tiers)
{
    // With URLs a, b, c and tiers 0, 2, the result is [[a], [], [b, c]]: b makes the list grow to
    // three, and c has no tier of its own and stays in 2.
    entry::list_type ret;
    std::size_t tier = 0;
    for (std::size_t i = 0; i < urls.size(); ++i)
    {
        // A tier of -1 reads as 4294967295 and is clamped to 1024. Without the clamp, one odd tier
        // would make the resize below ask for billions of lists.
        if (i < tiers.size()) tier = std::min<std::size_t>(static_cast<std::uint32_t>(tiers[i]), max_tier);
        if (ret.size() <= tier) ret.resize(tier + 1, entry(entry::list_t));
        ret[tier].list().emplace_back(std::string_view(urls[i]));
    }
    return ret;
}

// The IPv4 endpoints' compact bytes under v4_key, the IPv6 ones' under v6_key, in list order.
void write_endpoints(std::vector<tcp_endpoint> const& endpoints, std::string_view v4_key, std::string_view v6_key,
                     entry& ret)
{
    std::string v4;
    std::string v6;
    // The conditional picks the string to append to, so a single pass sorts both address families.
    for (auto const& ep : endpoints) (ep.address().is_v4() ? v4 : v6) += endpoint_to_bytes(ep);
    // Both keys are written even if one family has no endpoints; its string is then empty.
    ret[v4_key] = std::move(v4);
    ret[v6_key] = std::move(v6);
}

// A torrent_info without metadata would give an empty "info" value, which is no bencode at all.
bool has_metadata(add_torrent_params const& params) noexcept { return params.ti && params.ti->metadata_size() > 0; }

// "info" byte for byte, then the record's own comment, creation date and creator.
void write_metadata(add_torrent_params const& params, entry& ret)
{
    // The info-hash is taken over these exact bytes, so decoding and rebuilding the dictionary
    // could change the torrent's identity.
    if (has_metadata(params)) ret["info"] = entry(params.ti->metadata());
    if (!params.comment.empty()) ret["comment"] = std::string_view(params.comment);
    if (params.creation_date != 0) ret["creation date"] = params.creation_date;
    if (!params.created_by.empty()) ret["created by"] = std::string_view(params.created_by);
}

// The caller must pass an index within file_trees; the other two vectors may be shorter and are
// checked here.
entry file_tree_entry(add_torrent_params const& params, std::size_t index)
{
    entry ret;
    // Nodes are joined without separators, 32 bytes each, so three nodes make a string of 96
    // bytes.
    std::string& hashes = ret["hashes"].string();
    auto const& nodes = params.file_trees[index];
    hashes.reserve(nodes.size() * sha256_hash::size());
    for (auto const& node : nodes) hashes += digest_bytes(node);
    if (index < params.file_verified_leaves.size() && !params.file_verified_leaves[index].empty())
        ret["verified"] = bitfield_bytes(params.file_verified_leaves[index]);
    // Left out when there is no mask, in which case the hashes stand for a full tree rather than a
    // sparse one.
    if (index < params.file_tree_masks.size() && !params.file_tree_masks[index].empty())
        ret["mask"] = bitfield_bytes(params.file_tree_masks[index]);
    return ret;
}

// The metadata's file count, or the torrent's that filled the record without it; before the
// metadata, every index below what any metadata can list may name a file.
int files_end(add_torrent_params const& params) noexcept
{
    // The metadata's count wins over params.num_files whenever the metadata is there.
    if (has_metadata(params)) return params.ti->num_files();
    return params.num_files > 0 ? params.num_files : max_metadata_files;
}

// Indexed by file below files_end; files not renamed get an empty string. An index past the files
// is left out rather than padded to.
entry mapped_files(std::map<file_index_t, std::string> const& renamed, int files_end)
{
    // Renaming only file 2 of 5 gives ["", "", "x"]. Negative keys fall before first and keys from
    // files_end up fall after end, so neither is written.
    entry::list_type ret;
    auto const first = renamed.lower_bound(file_index_t(0));
    auto const end = renamed.lower_bound(file_index_t(files_end));
    if (first == end) return ret;
    // The map is ordered, so the entry before end has the highest index kept; the check above
    // makes sure there is one.
    ret.resize(static_cast<std::size_t>(static_cast<int>(std::prev(end)->first)) + 1, entry(entry::string_t));
    for (auto it = first; it != end; ++it)
        ret[static_cast<std::size_t>(static_cast<int>(it->first))] = std::string_view(it->second);
    return ret;
}

// Each file larger than a piece gets its piece-layer hashes under its root, taken from the
// record's trees.
void write_piece_layers(add_torrent_params const& params, write_torrent_flags_t flags, entry& ret)
{
    // The caller must have checked has_metadata first, since ti is dereferenced without a test.
    torrent_info const& ti = *params.ti;
    // Without any trees, a v2 torrent is an error unless the flag allows it, and a v1 torrent
    // simply gets no "piece layers" key.
    if (params.file_trees.empty())
    {
        if (ti.v2() && !(flags & write_flags::allow_missing_piece_layer))
            throw_error(errors::torrent_missing_piece_layer);
        return;
    }
    file_storage const& fs = ti.orig_files();
    // The flag does not help here: once there are trees, there has to be one slot for each file,
    // as they are looked up by file index.
    if (params.file_trees.size() != static_cast<std::size_t>(fs.num_files()))
        throw_error(errors::torrent_missing_piece_layer);

    static bitfield const no_bits;
    auto& layers = ret["piece layers"].dict();
    for (file_index_t file(0); file < fs.end_file(); ++file)
    {
        // For a file of one piece at most, the root in the metadata is already the piece's hash,
        // so there is nothing to add.
        if (fs.pad_file_at(file) || fs.file_size(file) <= fs.piece_length()) continue;
        auto const index = static_cast<std::size_t>(static_cast<int>(file));
        aux::merkle_tree tree(fs.file_num_blocks(file), fs.blocks_per_piece(), fs.root_ptr(file));
        bitfield const& verified =
            index < params.file_verified_leaves.size() ? params.file_verified_leaves[index] : no_bits;
        if (index < params.file_tree_masks.size() && !params.file_tree_masks[index].empty())
            tree.load_sparse_tree(params.file_trees[index], params.file_tree_masks[index], verified);
        else
            tree.load_tree(params.file_trees[index], verified);

        std::vector<sha256_hash> const layer = tree.piece_layer_hashes();
        // A file of 5 pieces needs exactly 5 hashes, 160 bytes. A shorter layer is an error here,
        // unlike in torrent_info::fill_piece_layers, which keeps whatever comes before the first
        // unknown hash.
        if (layer.size() != static_cast<std::size_t>(fs.file_num_pieces(file)))
            throw_error(errors::torrent_invalid_piece_layer);
        std::string hashes;
        hashes.reserve(layer.size() * sha256_hash::size());
        for (auto const& hash : layer) hashes += digest_bytes(hash);
        // The key is the raw 32-byte root, not hex. Files with the same root share one entry, as
        // their layers are the same.
        layers[std::string(digest_bytes(fs.root(file)))] = std::move(hashes);
    }
}

// Similar torrents and collections named outside the info dictionary, unless it has its own list.
void write_similar_and_collections(torrent_info const& ti, entry& ret)
{
    std::vector<sha1_hash> const similar = ti.similar_torrents();
    std::vector<std::string> const collections = ti.collections();
    // Leaves before the info dictionary is decoded, which is only needed to see which lists it
    // has.
    if (similar.empty() && collections.empty()) return;

    std::vector<char> const info_bytes = ti.metadata();
    error_code ec;
    bdecode_node const info = bdecode(info_bytes, ec, nullptr, 100, 2000000);
    // All or nothing for each key: if the info dictionary has the list, even the hashes held
    // outside it are not written.
    if (!similar.empty() && !info.dict_find("similar"))
    {
        auto& list = ret["similar"].list();
        for (auto const& hash : similar) list.emplace_back(digest_bytes(hash));
    }
    if (!collections.empty() && !info.dict_find("collections")) ret["collections"] = string_list(collections);
}

} // namespace

// Builds the dictionary from params alone and does not require metadata. Some keys are written
// whatever their value, others only when there is something to store.
entry write_resume_data(add_torrent_params const& params)
{
    entry ret;
    ret["file-format"] = aux::resume_file_format;
    ret["file-version"] = 2;
    ret["quillon-version"] = version_str;
    // Any mode other than allocate is stored as "sparse".
    ret["allocation"] = params.storage_mode == storage_mode_allocate ? "allocate" : "sparse";

    // The tables pair a key with a pointer to member, so a plain number field is added as a row
    // there and needs no code here.
    for (auto const& [key, member] : aux::resume_int64_members) ret[key] = params.*member;
    for (auto const& [key, member] : aux::resume_int32_members) ret[key] = params.*member;
    // A cleared flag is written as 0 rather than left out, so it can be told apart from one that
    // was not stored.
    for (auto const& [key, flag] : aux::resume_flags) ret[key] = (params.flags & flag) ? 1 : 0;

    ret["save_path"] = std::string_view(params.save_path);
    ret["part_file_dir"] = std::string_view(params.part_file_dir);
    ret["root_certificate"] = std::string_view(params.root_certificate);
    if (!params.name.empty()) ret["name"] = std::string_view(params.name);
    if (!params.url.empty()) ret["url"] = std::string_view(params.url);

    // Both hashes are written, also when the torrent uses just one of them.
    ret["info-hash"] = digest_bytes(params.info_hashes.v1);
    ret["info-hash2"] = digest_bytes(params.info_hashes.v2);
    write_metadata(params, ret);

    if (!params.file_trees.empty())
    {
        auto& trees = ret["trees"].list();
        trees.reserve(params.file_trees.size());
        // The position in "trees" is the file index, so a file without hashes still gets an item.
        for (std::size_t i = 0; i < params.file_trees.size(); ++i) trees.push_back(file_tree_entry(params, i));
    }

    if (!params.unfinished_pieces.empty())
    {
        auto& unfinished = ret["unfinished"].list();
        for (auto const& [piece, blocks] : params.unfinished_pieces)
        {
            entry& item = unfinished.emplace_back();
            item["piece"] = static_cast<std::int32_t>(piece);
            item["bitmask"] = bitfield_bytes(blocks);
        }
    }

    // Trackers and URL seeds are written even when empty, so a record can say that there are none.
    ret["trackers"] = tier_lists(params.trackers, params.tracker_tiers);
    ret["url-list"] = string_list(params.url_seeds);

    if (!params.have_pieces.empty()) ret["pieces"] = bitfield_bytes(params.have_pieces);
    // Tested by count, so a bitfield with no bit set is left out, whereas "pieces" is written even
    // if all its bits are zero.
    if (params.verified_pieces.count() > 0) ret["verified"] = bitfield_bytes(params.verified_pieces);
    // If every renamed index lies past the files, the key still appears, with an empty list.
    if (!params.renamed_files.empty()) ret["mapped_files"] = mapped_files(params.renamed_files, files_end(params));

    if (!params.peers.empty()) write_endpoints(params.peers, "peers", "peers6", ret);
    if (!params.banned_peers.empty()) write_endpoints(params.banned_peers, "banned_peers", "banned_peers6", ret);

    if (!params.file_priorities.empty())
    {
        auto& priorities = ret["file_priority"].list();
        priorities.reserve(params.file_priorities.size());
        for (auto const priority : params.file_priorities) priorities.emplace_back(static_cast<std::uint8_t>(priority));
    }
    if (!params.piece_priorities.empty())
    {
        // One raw byte per piece instead of a list of integers: 1000 pieces take 1000 bytes, where
        // bencoded items such as "i4e" would take at least three times that.
        std::string& priorities = ret["piece_priority"].string();
        priorities.reserve(params.piece_priorities.size());
        for (auto const priority : params.piece_priorities)
            priorities += static_cast<char>(static_cast<std::uint8_t>(priority));
    }
    return ret;
}

std::vector<char> write_resume_data_buf(add_torrent_params const& params)
{
    std::vector<char> ret;
    bencode(ret, write_resume_data(params));
    return ret;
}

// Throws if there is no metadata or if the piece layers cannot be written, so the caller does not
// get a partly built entry.
entry write_torrent_file(add_torrent_params const& params, write_torrent_flags_t const flags)
{
    // Has to come first: the piece layers and the similar torrents below both dereference
    // params.ti.
    if (!has_metadata(params)) throw_error(errors::torrent_missing_info);

    entry ret;
    write_metadata(params, ret);
    write_piece_layers(params, flags, ret);

    if (!(flags & write_flags::no_http_seeds))
    {
        if (!params.url_seeds.empty()) ret["url-list"] = string_list(params.url_seeds);
        if (!params.http_seeds.empty()) ret["httpseeds"] = string_list(params.http_seeds);
    }

    // Nodes are written only on request, while web seeds are written unless the flag forbids it.
    if (!params.dht_nodes.empty() && (flags & write_flags::include_dht_nodes))
    {
        // Each node becomes a two-item list, host and then port.
        auto& nodes = ret["nodes"].list();
        for (auto const& [host, port] : params.dht_nodes)
            nodes.emplace_back(entry::list_type{entry(std::string_view(host)), entry(port)});
    }

    write_similar_and_collections(*params.ti, ret);

    // A single tracker goes into "announce" and its tier is dropped; several go into
    // "announce-list" alone. Without trackers neither key is written.
    if (params.trackers.size() == 1)
        ret["announce"] = std::string_view(params.trackers.front());
    else if (params.trackers.size() > 1)
        ret["announce-list"] = tier_lists(params.trackers, params.tracker_tiers);
    return ret;
}

std::vector<char> write_torrent_file_buf(add_torrent_params const& params, write_torrent_flags_t const flags)
{
    std::vector<char> ret;
    // Anything thrown by write_torrent_file passes through to the caller.
    bencode(ret, write_torrent_file(params, flags));
    return ret;
}

} // namespace quillon
