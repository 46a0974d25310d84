// The parsed metadata of one torrent: its files, piece hashes, info-hashes, trackers and web seeds.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillon/announce_entry.hpp"
#include "quillon/error_code.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/info_hash.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"

namespace quillon {

class bdecode_node;
class torrent_info;
struct add_torrent_params;

// Bounds on the work a hostile .torrent or resume file can cause.
struct decode_limits
{
    // Bytes of a .torrent file read from disk.
    std::int32_t max_buffer_size = 10000000;
    std::int32_t max_pieces = 0x200000;
    std::int32_t max_decode_depth = 100;
    std::int32_t max_decode_tokens = 3000000;
    // Numbered alternatives that may themselves collide while duplicate file names are resolved.
    std::int32_t max_duplicate_filenames = 500;
    // Nesting of v2 directories and elements of a v1 path or a symlink path.
    std::int32_t max_path_depth = 100;
};

// More files than the metadata of a torrent read within the default limits can list, as every file
// takes several decoded items: the bound of file indices met before the metadata is known.
inline constexpr int max_metadata_files = decode_limits{}.max_decode_tokens;

namespace aux {
std::shared_ptr<torrent_info> parse_torrent_file(bdecode_node const& root, error_code& ec, decode_limits const& limits,
                                                 add_torrent_params& params);
}

class torrent_info
{
public:
    // Never throws: on failure ec is set and the object has no metadata.
    torrent_info(bdecode_node const& info, error_code& ec, decode_limits const& limits = {});
    // Only the hashes, until the metadata arrives.
    explicit torrent_info(info_hash_t const& info_hashes);
    // A whole .torrent, in memory or read from a file (a string is always a file name). Throw
    // system_error with the first error met. A file that stands for a magnet link gives only
    // its info-hashes.
    explicit torrent_info(std::span<char const> buffer, decode_limits const& limits = {});
    explicit torrent_info(std::string const& filename, decode_limits const& limits = {});

    // A deep copy that shares the immutable info section.
    torrent_info(torrent_info const& other);
    torrent_info(torrent_info&& other) noexcept;
    torrent_info& operator=(torrent_info&& other) noexcept;
    torrent_info& operator=(torrent_info const&) = delete;
    ~torrent_info();

    // Validates an info dictionary and installs its files, piece hashes and flags. On failure
    // ec holds the reason and the object keeps no file layout.
    bool parse_info_section(bdecode_node const& info, error_code& ec, decode_limits const& limits);

    // The layout in use: renames and remaps applied.
    file_storage const& files() const noexcept { return m_renamed_files ? *m_renamed_files : m_files; }
    // The layout exactly as the metadata describes it.
    file_storage const& orig_files() const noexcept { return m_files; }
    file_storage const& layout() const noexcept { return m_files; }
    // The renamed or remapped layout, null before the first rename or remap. A holder keeps the
    // list it got alive when a later remap replaces it.
    std::shared_ptr<file_storage const> shared_renamed_files() const noexcept { return m_renamed_files; }

    std::string const& name() const noexcept { return files().name(); }
    int num_files() const noexcept { return files().num_files(); }
    file_entry file_at(file_index_t index) const { return files().at(index); }
    std::vector<file_slice> map_block(piece_index_t piece, std::int64_t offset, std::int64_t size) const
    {
        return files().map_block(piece, offset, size);
    }
    peer_request map_file(file_index_t file, std::int64_t offset, int size) const noexcept
    {
        return files().map_file(file, offset, size);
    }

    std::int64_t total_size() const noexcept { return m_files.total_size(); }
    std::int64_t size_on_disk() const noexcept { return m_files.size_on_disk(); }
    int piece_length() const noexcept { return m_files.piece_length(); }
    int num_pieces() const noexcept { return m_files.num_pieces(); }
    int piece_size(piece_index_t piece) const noexcept { return m_files.piece_size(piece); }
    bool is_valid() const noexcept { return m_files.is_valid(); }

    info_hash_t const& info_hashes() const noexcept { return m_info_hash; }
    // The one 20-byte identity: the truncated v2 hash when there is one, else the v1 hash.
    sha1_hash info_hash() const noexcept { return m_info_hash.get_best(); }
    bool v1() const noexcept { return m_info_hash.has_v1(); }
    bool v2() const noexcept { return m_info_hash.has_v2(); }

    bool priv() const noexcept { return (m_flags & private_torrent) != 0; }
    bool is_i2p() const noexcept { return (m_flags & i2p) != 0; }
    // Every file larger than nothing had its "piece layers" entry loaded.
    bool has_piece_layers() const noexcept { return (m_flags & piece_layers_loaded) != 0; }
    // Empty unless this is an SSL torrent.
    std::string_view ssl_cert() const noexcept;

    // All zero for an index out of range and for a torrent without v1 piece hashes.
    sha1_hash hash_for_piece(piece_index_t piece) const noexcept;
    // The v2 piece-layer hashes of a file larger than a piece, the root of a smaller one;
    // empty for a pad file and when no layers are loaded.
    std::span<char const> piece_layer(file_index_t file) const noexcept;
    // Drops the loaded piece layers once the torrent's own Merkle trees hold them.
    void free_piece_layers();

    // Those of the info section first, then those named outside it.
    std::vector<sha1_hash> similar_torrents() const;
    std::vector<std::string> collections() const;

    std::vector<announce_entry> const& trackers() const noexcept { return m_urls; }
    // Ignores a URL already listed and one that is no http, https, udp, ws or wss tracker; keeps
    // the list ordered by tier.
    void add_tracker(std::string const& url, int tier = 0, tracker_source source = source_client);
    std::vector<web_seed_entry> const& web_seeds() const noexcept { return m_web_seeds; }
    std::vector<std::pair<std::string, int>> const& nodes() const noexcept { return m_nodes; }

    // No test for duplicates or validity.
    void add_url_seed(std::string const& url, std::string const& auth = {},
                      web_seed_entry::headers_t const& extra_headers = {});
    void set_web_seeds(std::vector<web_seed_entry> seeds);
    void add_node(std::pair<std::string, int> const& node);

    // Renames a file in files(); orig_files() keeps the name the metadata gives.
    void rename_file(file_index_t index, std::string const& new_name);
    // Takes another file list for the same data. Ignored when its total size differs or when
    // either layout is v2, whose files are tied to their hash trees.
    void remap_files(file_storage const& layout);

    std::string const& comment() const noexcept { return m_comment; }
    std::string const& creator() const noexcept { return m_created_by; }
    std::int64_t creation_date() const noexcept { return m_creation_date; }
    void set_comment(std::string text) { m_comment = std::move(text); }
    void set_creator(std::string text) { m_created_by = std::move(text); }
    void set_creation_date(std::int64_t seconds) noexcept { m_creation_date = seconds; }

    // Copies of the info section's bytes.
    std::vector<char> metadata() const;
    std::vector<char> info_section() const { return metadata(); }
    int metadata_size() const noexcept { return m_info_section_size; }
    // The info section's bytes in place, valid while this object (or a copy) lives.
    std::span<char const> info_section_bytes() const noexcept
    {
        return {m_info_section.get(), std::size_t(m_info_section_size)};
    }

    // A hash tree of an abandoned format, kept for old callers; the engine never reads it.
    std::vector<sha1_hash> const& merkle_tree() const noexcept { return m_merkle_tree; }
    bool is_merkle_torrent() const noexcept { return !m_merkle_tree.empty(); }
    void set_merkle_tree(std::vector<sha1_hash> tree) { m_merkle_tree = std::move(tree); }

private:
    friend std::shared_ptr<torrent_info> aux::parse_torrent_file(bdecode_node const&, error_code&, decode_limits const&,
                                                                 add_torrent_params&);

    // Becomes the torrent_info the loader parsed, with the outer keys it read.
    void take_loaded(add_torrent_params&& params);
    // The piece layers from the loaded per-file trees of a v2 torrent.
    void fill_piece_layers(add_torrent_params const& params);

    // Bits of m_flags.
    static constexpr std::uint8_t private_torrent = 2;
    static constexpr std::uint8_t i2p = 4;
    static constexpr std::uint8_t ssl_torrent = 8;
    static constexpr std::uint8_t piece_layers_loaded = 16;

    char const* section_at(std::uint32_t position) const noexcept { return m_info_section.get() + position; }

    file_storage m_files;
    // Made by the first rename or remap; null until then.
    std::shared_ptr<file_storage> m_renamed_files;
    std::vector<announce_entry> m_urls;
    std::vector<web_seed_entry> m_web_seeds;
    std::vector<std::pair<std::string, int>> m_nodes;
    // Where the 20-byte similar-torrent hashes stand in the info section.
    std::vector<std::uint32_t> m_similar_torrents;
    std::vector<sha1_hash> m_owned_similar_torrents;
    // (position, length) of each collection name in the info section.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> m_collections;
    std::vector<std::string> m_owned_collections;
    std::vector<sha1_hash> m_merkle_tree;
    // By file index: 32-byte hashes, concatenated.
    std::vector<std::string> m_piece_layers;
    // Immutable once made; copies of this object share it, and every position refers into it.
    std::shared_ptr<char[]> m_info_section;
    std::string m_comment;
    std::string m_created_by;
    std::int64_t m_creation_date = 0;
    info_hash_t m_info_hash;
    std::uint32_t m_piece_hashes = 0;
    std::int32_t m_info_section_size = 0;
    std::uint32_t m_ssl_cert_position = 0;
    std::uint32_t m_ssl_cert_length = 0;
    std::uint8_t m_flags = 0;
};

} // namespace quillon
