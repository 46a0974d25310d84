// The torrent creator: a new torrent's files in their final order, its hashes and its metadata,
// turned into a .torrent file by generate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/create_file_entry.hpp"
#include "quillon/entry.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/sha1_hash.hpp"

namespace boost::asio {
class io_context;
}

namespace quillon {

class torrent_info;
class disk_interface;
class settings_interface;
class settings_pack;
namespace aux {
class counters;
}

class create_torrent
{
public:
    // piece_size 0 chooses one from the total size. Throws system_error on a refused list or piece
    // size (a canonical layout sorts the list and adds pad files).
    create_torrent(std::vector<create_file_entry> files, int piece_size = 0, create_flags_t flags = {});
    // Replaces fs with the creator's final layout.
    explicit create_torrent(file_storage& fs, int piece_size = 0, create_flags_t flags = {});
    // Keeps ti's info section byte for byte, so the generated file has ti's info-hashes.
    explicit create_torrent(torrent_info const& ti);

    // Throws system_error when neither the v1 nor the v2 hashes are complete, or when paths
    // collide in the v2 file tree.
    entry generate() const;
    std::vector<char> generate_buf() const;

    // An empty URL, or one already present at any tier, is ignored; the list stays sorted by tier.
    void add_tracker(std::string_view url, int tier = 0);
    void add_url_seed(std::string_view url) { m_web_seeds.emplace_back(url); }
    // Kept for older hosts; the creator keeps no HTTP seeds.
    void add_http_seed(std::string_view) {}
    void add_node(std::pair<std::string, int> node) { m_dht_nodes.push_back(std::move(node)); }
    void add_collection(std::string_view name) { m_collections.emplace_back(name); }
    void add_similar_torrent(sha1_hash const& info_hash) { m_similar.push_back(info_hash); }
    void set_comment(char const* text) { m_comment = text ? text : ""; }
    void set_creator(char const* text) { m_created_by = text ? text : ""; }
    void set_creation_date(std::int64_t seconds) { m_creation_date = seconds; }
    void set_root_cert(std::string_view pem) { m_root_cert = pem; }
    void set_priv(bool value) { m_private = value; }
    bool priv() const { return m_private; }

    // Indices out of range throw std::out_of_range and change nothing; a v2-only creator refuses
    // v1 hashes (and a v1-only one v2 hashes) with a system_error.
    void set_hash(piece_index_t piece, sha1_hash const& hash);
    void set_file_hash(file_index_t file, sha1_hash const& hash);
    void set_v2_piece_hash(file_index_t file, piece_index_t piece_in_file, sha256_hash const& hash);
    // The v1 and v2 piece hashes of hashed, a copy of this creator that set_piece_hashes filled,
    // replace this one's.
    void take_piece_hashes(create_torrent&& hashed) noexcept;

    int piece_length() const { return m_piece_length; }
    int num_pieces() const { return m_num_pieces; }
    std::int64_t total_size() const { return m_total_size; }
    int piece_size(piece_index_t piece) const;
    std::string const& name() const { return m_name; }
    std::vector<create_file_entry> const& file_list() const { return m_files; }
    bool is_v1_only() const { return m_v1_only; }
    bool is_v2_only() const { return m_v2_only; }

    // Built on the first call; later calls return the same object.
    file_storage const& files() const;

private:
    bool v1_hashes_complete() const;
    bool v2_hashes_complete() const;
    sha256_hash pieces_root(std::size_t file) const;
    entry info_dictionary(bool v1, bool v2) const;
    entry v2_file_tree() const;

    std::vector<create_file_entry> m_files;
    std::int64_t m_total_size = 0;
    int m_piece_length = 0;
    int m_num_pieces = 0;
    std::string m_name;
    // Preformatted when made from a torrent_info.
    entry m_info_section;
    std::vector<std::pair<std::string, int>> m_trackers;
    std::vector<std::string> m_web_seeds;
    std::vector<sha1_hash> m_piece_hashes;
    std::vector<sha1_hash> m_file_sha1s;
    std::vector<std::vector<sha256_hash>> m_file_piece_layers;
    mutable std::optional<file_storage> m_layout;
    std::vector<sha1_hash> m_similar;
    std::vector<std::string> m_collections;
    std::vector<std::pair<std::string, int>> m_dht_nodes;
    std::int64_t m_creation_date = 0;
    std::string m_comment;
    std::string m_created_by;
    std::string m_root_cert;
    bool m_multi_file = false;
    bool m_private = false;
    bool m_modification_time = false;
    bool m_symlinks = false;
    bool m_v2_only = false;
    bool m_v1_only = false;
};

// Makes the disk back end that reads the files back; the settings and counters outlive it.
using create_torrent_disk_io = std::function<std::unique_ptr<disk_interface>(
    boost::asio::io_context& ios, settings_interface const& settings, aux::counters& counters)>;

// Reads the files below path (the directory holding the torrent's root) through a private disk
// back end and stores every piece's v1 hash and every file's v2 piece hashes in t. progress is
// told 0, 1, 2 ... as pieces complete. A failed read stops new reads and leaves t partly hashed
// with the job's error in ec; the reads already in flight are still stored and told to progress.
// An exception from progress stops new reads and is rethrown once the reads in flight are done;
// progress is not called again. progress runs between the private loop's handlers; in a child
// forked inside it, the call returns once it has, with progress's exception or
// operation_aborted, leaving the back end and its loop as they are. Defined in
// src/disk/set_piece_hashes.cpp, as it needs the disk layer.
void set_piece_hashes(create_torrent& t, std::string const& path, settings_pack const& settings,
                      create_torrent_disk_io const& disk_io_constructor,
                      std::function<void(piece_index_t)> const& progress, error_code& ec);
// Default settings and the default back end.
void set_piece_hashes(create_torrent& t, std::string const& path, std::function<void(piece_index_t)> const& progress,
                      error_code& ec);

} // namespace quillon
