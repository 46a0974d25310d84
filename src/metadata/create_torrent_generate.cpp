// The creator's metainfo: the .torrent dictionary and its bencoded form.
#include <map>

#include "quillon/aux/merkle.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/bencode.hpp"
#include "quillon/create_torrent.hpp"
#include "quillon/aux/block_size.hpp"
#include "quillon/error_code.hpp"

namespace quillon {
namespace {

// Turns the creator's layout and hashes into a .torrent dictionary. generate() first asks which
// hash sets are complete, then builds the info dictionary for v1, v2 or both, and adds trackers,
// nodes, piece layers and web seeds around it. The v2 file tree and the piece layers both take a
// file's root from pieces_root(), so the keys of the layers match the roots in the tree.
// generate_buf() bencodes that same dictionary.
std::vector<std::string_view> path_elements(std::string_view path)
{
    std::vector<std::string_view> elements;
    while (!path.empty())
    {
        std::size_t const end = path.find('/');
        std::string_view const element = path.substr(0, end);
        if (!element.empty()) elements.push_back(element);
        if (end == std::string_view::npos) break;
        path.remove_prefix(end + 1);
    }
    return elements;
}

entry path_list(std::vector<std::string_view> const& elements, std::size_t first)
{
    entry list(entry::list_t);
    // In a multi-file torrent first is 1, which leaves out the root directory: it is already
    // stored as the torrent's name.
    for (std::size_t i = first; i < elements.size(); ++i) list.list().emplace_back(elements[i]);
    return list;
}

// The symlink letter depends on the creator's symlinks setting; the other flags are written
// regardless of it.
std::string attribute_string(file_flags_t flags, bool symlinks)
{
    std::string attr;
    if (flags & file_storage::flag_pad_file) attr += 'p';
    if (flags & file_storage::flag_hidden) attr += 'h';
    if (flags & file_storage::flag_executable) attr += 'x';
    if ((flags & file_storage::flag_symlink) && symlinks) attr += 'l';
    return attr;
}

// Also true for a symlink that is not kept as one; attr is then written as an empty string if no
// other flag is set.
bool has_attributes(file_flags_t flags)
{
    return bool(flags
                & (file_storage::flag_pad_file | file_storage::flag_hidden | file_storage::flag_executable
                   | file_storage::flag_symlink));
}

entry symlink_path(std::string const& target)
{
    return path_list(path_elements(aux::lexically_relative("", target)), 0);
}

std::string concatenated(auto const& hashes)
{
    std::string out;
    // front() may be read only when there is a hash. Three SHA-1 hashes reserve 3 * 20 = 60 bytes.
    out.reserve(hashes.size() * (hashes.empty() ? 0 : hashes.front().size()));
    for (auto const& hash : hashes) out.append(hash.data(), hash.size());
    return out;
}

} // namespace

// An all-zero hash counts as one that was never set, since that is what the setter fills the table
// with.
bool create_torrent::v1_hashes_complete() const
{
    return m_piece_hashes.size() == static_cast<std::size_t>(m_num_pieces)
           && std::none_of(m_piece_hashes.begin(), m_piece_hashes.end(),
                           [](sha1_hash const& h) { return h.is_all_zeros(); });
}

bool create_torrent::v2_hashes_complete() const
{
    // The table stays empty until the first v2 hash is set, so a creator with only v1 hashes ends
    // here.
    if (m_file_piece_layers.size() != m_files.size()) return false;
    for (std::size_t i = 0; i < m_files.size(); ++i)
    {
        auto const& layer = m_file_piece_layers[i];
        if (m_files[i].flags & file_storage::flag_pad_file)
        {
            // Pads are not part of the v2 tree, so a hash set for one makes the whole set
            // incomplete.
            if (!layer.empty()) return false;
            continue;
        }
        // An empty file has 0 pieces and passes with an empty layer.
        std::int64_t const pieces = (m_files[i].size + m_piece_length - 1) / m_piece_length;
        if (layer.size() != static_cast<std::size_t>(pieces)) return false;
        if (std::any_of(layer.begin(), layer.end(), [](sha256_hash const& h) { return h.is_all_zeros(); }))
            return false;
    }
    return true;
}

// The layer's hashes are the nodes at piece level. Places missing on the right are filled with the
// root of a piece-sized subtree of zero leaves: with pieces of four blocks, a layer of three
// hashes gets one root over four zero leaves as its fourth. Needs a layer table, so
// v2_hashes_complete() has to hold first.
sha256_hash create_torrent::pieces_root(std::size_t file) const
{
    auto const& layer = m_file_piece_layers[file];
    return aux::merkle_compute_root(layer, aux::merkle_zero_subtree_hash(m_piece_length / default_block_size, 1));
}

entry create_torrent::v2_file_tree() const
{
    entry tree(entry::dictionary_t);
    for (std::size_t i = 0; i < m_files.size(); ++i)
    {
        create_file_entry const& file = m_files[i];
        if (file.flags & file_storage::flag_pad_file) continue;
        auto const elements = path_elements(file.filename);
        entry* level = &tree;
        // Starts below the root directory in a multi-file torrent, as the name key already holds
        // it.
        for (std::size_t e = m_multi_file ? 1 : 0; e < elements.size(); ++e)
        {
            // A file's own dictionary holds the empty key: nothing may run through or repeat it.
            if (level->dict().count("")) throw_error(errors::torrent_inconsistent_files);
            level = &(*level)[elements[e]];
        }
        // Catches a path with nothing below the root, a file listed twice, and a file whose name
        // is already a directory.
        if (level == &tree || !level->dict().empty()) throw_error(errors::torrent_inconsistent_files);

        bool const kept_link = m_symlinks && (file.flags & file_storage::flag_symlink);
        // The file's properties sit under the empty key, which tells a file from a directory in
        // the tree.
        entry& leaf = (*level)[""];
        leaf = entry(entry::dictionary_t);
        if (has_attributes(file.flags)) leaf["attr"] = attribute_string(file.flags, m_symlinks);
        // A kept link has a target in place of content, so it gets neither a length nor a root. A
        // link that is not kept is written like an ordinary file.
        if (!kept_link) leaf["length"] = file.size;
        if (m_modification_time && file.mtime != 0) leaf["mtime"] = file.mtime;
        if (!kept_link && file.size > 0)
        {
            sha256_hash const root = pieces_root(i);
            leaf["pieces root"] = std::string_view(root.data(), root.size());
        }
        if (kept_link) leaf["symlink path"] = symlink_path(file.symlink);
    }
    return tree;
}

// With both v1 and v2 set, the same files are described twice, once as a tree and once as a list
// or a single length. Keys are added in sorted order, as bencoding lays down for dictionaries. The
// file list must not be empty.
entry create_torrent::info_dictionary(bool v1, bool v2) const
{
    entry info(entry::dictionary_t);
    create_file_entry const& only = m_files.front();
    bool const single = !m_multi_file;
    auto const write_symlink = [&](entry& dict, create_file_entry const& file) {
        if (m_symlinks && (file.flags & file_storage::flag_symlink)) dict["symlink path"] = symlink_path(file.symlink);
    };

    if (v1 && single && has_attributes(only.flags)) info["attr"] = attribute_string(only.flags, m_symlinks);
    if (!m_collections.empty())
    {
        entry& list = info["collections"] = entry(entry::list_t);
        for (std::string const& name : m_collections) list.list().emplace_back(name);
    }
    if (v2) info["file tree"] = v2_file_tree();
    if (v1 && !single)
    {
        entry& list = info["files"] = entry(entry::list_t);
        // Pads are listed here, unlike in the v2 tree, because v1 pieces run over all files end to
        // end and the pad bytes count.
        for (std::size_t i = 0; i < m_files.size(); ++i)
        {
            create_file_entry const& file = m_files[i];
            entry& dict = list.list().emplace_back(entry::dictionary_t);
            if (has_attributes(file.flags)) dict["attr"] = attribute_string(file.flags, m_symlinks);
            dict["length"] = file.size;
            if (m_modification_time && file.mtime != 0) dict["mtime"] = file.mtime;
            dict["path"] = path_list(path_elements(file.filename), 1);
            // The table exists once one file has a SHA-1, so files without one are told apart by
            // their zero hash.
            if (!m_file_sha1s.empty() && !m_file_sha1s[i].is_all_zeros())
                dict["sha1"] = std::string_view(m_file_sha1s[i].data(), m_file_sha1s[i].size());
            write_symlink(dict, file);
        }
    }
    if (v1 && single) info["length"] = only.size;
    if (v2) info["meta version"] = 2;
    if (v1 && single && m_modification_time && only.mtime != 0) info["mtime"] = only.mtime;
    info["name"] = m_name;
    info["piece length"] = m_piece_length;
    if (v1) info["pieces"] = concatenated(m_piece_hashes);
    if (m_private) info["private"] = 1;
    if (v1 && single && !m_file_sha1s.empty())
        info["sha1"] = std::string_view(m_file_sha1s.front().data(), m_file_sha1s.front().size());
    if (!m_similar.empty())
    {
        entry& list = info["similar"] = entry(entry::list_t);
        for (sha1_hash const& hash : m_similar) list.list().emplace_back(std::string_view(hash.data(), hash.size()));
    }
    if (!m_root_cert.empty()) info["ssl-cert"] = m_root_cert;
    if (v1 && single) write_symlink(info, only);
    return info;
}

entry create_torrent::generate() const
{
    // Guards info_dictionary(), which reads the first file.
    if (m_files.empty() || m_total_size == 0) throw_error(errors::torrent_missing_file_tree);
    bool const v2 = v2_hashes_complete();
    bool const v1 = v1_hashes_complete();
    // One complete set is enough. If the other is only partly filled, it is left out and the
    // torrent has a single version.
    if (!v1 && !v2) throw_error(errors::invalid_hash_entry);

    entry torrent(entry::dictionary_t);
    if (!m_trackers.empty()) torrent["announce"] = m_trackers.front().first;
    if (m_trackers.size() > 1)
    {
        entry& tiers = torrent["announce-list"] = entry(entry::list_t);
        for (std::size_t i = 0; i < m_trackers.size(); ++i)
        {
            // Relies on add_tracker() keeping tiers sorted: a and b in tier 0 with c in tier 2
            // give [[a, b], [c]], so gaps between tier numbers are lost.
            if (i == 0 || m_trackers[i].second != m_trackers[i - 1].second) tiers.list().emplace_back(entry::list_t);
            tiers.list().back().list().emplace_back(m_trackers[i].first);
        }
    }
    if (!m_comment.empty()) torrent["comment"] = m_comment;
    if (!m_created_by.empty()) torrent["created by"] = m_created_by;
    if (m_creation_date != 0) torrent["creation date"] = m_creation_date;
    // Raw bytes from an existing torrent go out unchanged. Building the dictionary anew could drop
    // keys this creator does not know and so change the info-hash.
    if (m_info_section.type() == entry::preformatted_t)
        torrent["info"] = m_info_section;
    else
        torrent["info"] = info_dictionary(v1, v2);
    if (!m_dht_nodes.empty())
    {
        entry& nodes = torrent["nodes"] = entry(entry::list_t);
        for (auto const& [host, port] : m_dht_nodes)
        {
            entry& node = nodes.list().emplace_back(entry::list_t);
            node.list().emplace_back(host);
            node.list().emplace_back(port);
        }
    }
    if (v2)
    {
        std::map<std::string, std::string> layers;
        for (std::size_t i = 0; i < m_files.size(); ++i)
        {
            if ((m_files[i].flags & file_storage::flag_pad_file) || m_files[i].size == 0) continue;
            // With one piece, the root in the file tree already is that piece's hash, so no layer
            // is needed.
            if (m_file_piece_layers[i].size() <= 1) continue;
            sha256_hash const root = pieces_root(i);
            // Files with equal content share a root, and try_emplace keeps a single layer for
            // them.
            layers.try_emplace(std::string(root.data(), root.size()), concatenated(m_file_piece_layers[i]));
        }
        entry& dict = torrent["piece layers"] = entry(entry::dictionary_t);
        for (auto& [root, hashes] : layers) dict[root] = std::move(hashes);
    }
    // One web seed is written as a plain string, several as a list.
    if (m_web_seeds.size() == 1)
        torrent["url-list"] = m_web_seeds.front();
    else if (!m_web_seeds.empty())
    {
        entry& list = torrent["url-list"] = entry(entry::list_t);
        for (std::string const& url : m_web_seeds) list.list().emplace_back(url);
    }
    return torrent;
}

std::vector<char> create_torrent::generate_buf() const
{
    // One writer for both forms, so the bytes always equal the bencoded dictionary.
    std::vector<char> out;
    bencode(out, generate());
    return out;
}

} // namespace quillon
