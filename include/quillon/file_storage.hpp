// The files of a torrent with its piece geometry, mapping between the piece view and the file view.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quillon/error_code.hpp"
#include "quillon/flags.hpp"
#include "quillon/index_range.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/sha1_hash.hpp"
#include "quillon/strong_typedef.hpp"

namespace quillon {

struct file_flags_tag;
using file_flags_t = bitfield_flag<std::uint8_t, file_flags_tag>;

// A self-contained description of one file; path is relative to the save path.
struct file_entry
{
    std::string path;
    std::string symlink_path;
    std::int64_t offset = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;
    sha1_hash filehash;
    bool pad_file = false;
    bool hidden_attribute = false;
    bool executable_attribute = false;
    bool symlink_attribute = false;
};

// A byte range inside one file.
struct file_slice
{
    file_index_t file_index{0};
    std::int64_t offset = 0;
    std::int64_t size = 0;

    constexpr bool operator==(file_slice const&) const noexcept = default;
};

namespace aux {

// One file packed into two 64-bit words, a name, a root pointer and a directory index. The name is
// either borrowed (name_length bytes of memory the caller keeps alive, such as the metainfo buffer)
// or an owned NUL-terminated copy (name_length is owned_name).
struct stored_file_entry
{
    static constexpr std::uint64_t not_a_symlink = 0x7fff;
    static constexpr std::uint64_t owned_name = 0xfff;
    // directory_index values that name no element of the directory list.
    static constexpr std::int32_t absolute_path = 0x3ffffffe;
    static constexpr std::int32_t no_directory = 0x3fffffff;

    stored_file_entry() noexcept = default;
    stored_file_entry(stored_file_entry const& other);
    stored_file_entry(stored_file_entry&& other) noexcept;
    stored_file_entry& operator=(stored_file_entry const& other);
    stored_file_entry& operator=(stored_file_entry&& other) noexcept;
    ~stored_file_entry();

    // An empty view leaves no name; a name too long to borrow is copied.
    void set_name(std::string_view text, bool borrow);
    std::string_view name_view() const noexcept;

    std::uint64_t offset : 48 = 0;
    std::uint64_t symlink_index : 15 = not_a_symlink;
    // The directory does not begin with the torrent's name and is used whole.
    std::uint64_t path_outside_root : 1 = 0;

    std::uint64_t size : 48 = 0;
    std::uint64_t name_length : 12 = 0;
    std::uint64_t pad_file : 1 = 0;
    std::uint64_t hidden_attribute : 1 = 0;
    std::uint64_t executable_attribute : 1 = 0;
    std::uint64_t symlink_attribute : 1 = 0;

    char const* name = nullptr;
    // 32 bytes of SHA-256 Merkle root inside the caller's buffer, or null.
    char const* root = nullptr;
    std::int32_t directory_index = no_directory;

private:
    void free_name() noexcept;
};

} // namespace aux

class file_storage
{
public:
    static constexpr file_flags_t flag_pad_file{1};
    static constexpr file_flags_t flag_hidden{2};
    static constexpr file_flags_t flag_executable{4};
    static constexpr file_flags_t flag_symlink{8};

    // Offsets and the total size fit 48 bits; one file is smaller by a piece so that padding fits.
    static constexpr std::int64_t max_total_size = 0xffffffffffff;
    static constexpr std::int64_t max_file_size = 0xfffffffc000;
    // A name (or a path's last element) this long or longer is refused.
    static constexpr std::size_t max_name_length = 4096;

    file_storage() = default;

    void swap(file_storage& other) noexcept;
    void reserve(int num_files);
    // The buffer borrowed names, SHA-1 hashes and roots point into: this list and every copy of it
    // share it, so that no copy outlives what it reads.
    void hold_buffer(std::shared_ptr<char const[]> buffer) noexcept { m_borrowed_buffer = std::move(buffer); }

    void set_piece_length(int length) noexcept { m_piece_length = length; }
    int piece_length() const noexcept { return m_piece_length; }
    void set_num_pieces(int n) noexcept { m_num_pieces = n; }
    int num_pieces() const noexcept { return m_num_pieces; }
    void set_name(std::string name) { m_name = std::move(name); }
    std::string const& name() const noexcept { return m_name; }
    std::int64_t total_size() const noexcept { return m_total_size; }
    // The bytes of the non-pad files.
    std::int64_t size_on_disk() const noexcept { return m_size_on_disk; }
    bool v2() const noexcept { return m_v2; }
    bool is_valid() const noexcept { return m_piece_length > 0; }

    // Throw system_error with the code of add_file_impl. The name is split from the path.
    void add_file(std::string_view path, std::int64_t size, file_flags_t flags = {}, std::int64_t mtime = 0,
                  std::string_view symlink_path = {}, char const* root = nullptr);
    void add_file(file_entry const& entry, char const* filehash = nullptr);

    // A non-empty filename is borrowed (the caller keeps it alive, or hands it to hold_buffer); an
    // empty one is taken from path. filehash points to 20 bytes and root to 32 bytes kept alive the
    // same way; null means none. On failure ec is set and no file is added.
    void add_file_impl(error_code& ec, std::string_view filename, std::string_view path, std::int64_t size,
                       file_flags_t flags, char const* filehash, std::int64_t mtime, std::string_view symlink_path,
                       char const* root);
    void add_file_impl(error_code& ec, std::string_view filename, std::string_view path, std::int64_t size,
                       file_flags_t flags, std::int64_t mtime, std::string_view symlink_path, char const* root)
    {
        add_file_impl(ec, filename, path, size, flags, nullptr, mtime, symlink_path, root);
    }

    // Indices are not range-checked unless said otherwise.
    int num_files() const noexcept { return static_cast<int>(m_files.size()); }
    file_index_t end_file() const noexcept { return file_index_t(num_files()); }
    index_range<file_index_t> file_range() const noexcept { return {file_index_t(0), end_file()}; }
    index_range<piece_index_t> piece_range() const noexcept { return {piece_index_t(0), piece_index_t(m_num_pieces)}; }

    file_entry at(file_index_t index) const;
    std::int64_t file_size(file_index_t index) const noexcept { return entry(index).size; }
    std::int64_t file_offset(file_index_t index) const noexcept { return entry(index).offset; }
    file_flags_t file_flags(file_index_t index) const noexcept;
    bool pad_file_at(file_index_t index) const noexcept { return entry(index).pad_file; }
    bool file_absolute_path(file_index_t index) const noexcept
    {
        return entry(index).directory_index == aux::stored_file_entry::absolute_path;
    }
    std::string_view file_name(file_index_t index) const noexcept { return entry(index).name_view(); }

    std::string file_path(file_index_t index, std::string_view save_path = {}) const;
    // The path without save path and without the torrent's name.
    std::string path_below_root(file_index_t index) const;
    // The torrent's name joined with the stored target; empty for a file that is no symlink.
    std::string symlink(file_index_t index) const;
    std::string const& stored_symlink_target(file_index_t index) const;

    // All zero when the file has none.
    sha1_hash hash(file_index_t index) const noexcept;
    sha256_hash root(file_index_t index) const noexcept;
    char const* root_ptr(file_index_t index) const noexcept { return entry(index).root; }
    std::int64_t mtime(file_index_t index) const noexcept;

    // -1 when no file has that root; files without one count as all zero.
    file_index_t file_index_for_root(sha256_hash const& root) const noexcept;
    // The last file starting at or before offset, so a non-empty file wins over the empty files
    // that share its offset.
    file_index_t file_index_at_offset(std::int64_t offset) const noexcept;
    file_index_t file_index_at_piece(piece_index_t piece) const noexcept;
    file_index_t last_file_index_at_piece(piece_index_t piece) const noexcept;
    piece_index_t piece_index_at_file(file_index_t index) const noexcept;

    int piece_size(piece_index_t piece) const noexcept;
    // The size of the piece when pieces end at file boundaries, as in a v2 layout.
    int piece_size_v2(piece_index_t piece) const noexcept;
    int blocks_in_piece_v2(piece_index_t piece) const noexcept;
    int blocks_per_piece() const noexcept;
    int file_num_blocks(file_index_t index) const noexcept;
    int file_num_pieces(file_index_t index) const noexcept;
    // The node index of the first leaf of the file's Merkle tree.
    int file_first_block_node(file_index_t index) const noexcept;

    // The file ranges covering size bytes from offset inside piece, cut at the end of the torrent;
    // none for a block outside the torrent. Empty files give no slice; pad files do.
    std::vector<file_slice> map_block(piece_index_t piece, std::int64_t offset, std::int64_t size) const;
    // {num_pieces, 0, 0} for an index outside the files or an offset outside the torrent.
    peer_request map_file(file_index_t index, std::int64_t offset, int size) const noexcept;

    // CRC-32C of the file's full path, ASCII letters folded, without building the path.
    std::uint32_t file_path_hash(file_index_t index, std::string_view save_path) const noexcept;
    // Adds the path hash of every directory and parent directory of the torrent.
    void collect_path_hashes(std::unordered_set<std::uint32_t>& table) const;

    // The distinct directories of the files, below the torrent's name unless outside it.
    std::vector<std::string> const& directories() const noexcept { return m_directories; }

    // Re-splits the file's path from new_path; the name becomes an owned copy.
    void rename_file(file_index_t index, std::string_view new_path);
    // Removes the pad file that ends the torrent, if the last non-empty file is one.
    void drop_trailing_pad_file();
    // Points every symlink inside the torrent: a target that is absolute or leads to nothing in
    // the torrent becomes the link's own path.
    void resolve_symlink_targets();

private:
    aux::stored_file_entry const& entry(file_index_t index) const noexcept
    {
        return m_files[static_cast<std::size_t>(static_cast<int>(index))];
    }
    aux::stored_file_entry& entry(file_index_t index) noexcept
    {
        return m_files[static_cast<std::size_t>(static_cast<int>(index))];
    }

    void assign_directory(aux::stored_file_entry& file, std::string_view path, bool set_name);
    std::int32_t directory_index_of(std::string_view directory);
    void add_pad_file(std::int64_t size);
    // A lasting copy of a pad file's name, for its entry to borrow.
    std::string_view store_pad_name(std::string_view name);

    int m_piece_length = 0;
    int m_num_pieces = 0;
    bool m_v2 = false;
    std::vector<aux::stored_file_entry> m_files;
    // Borrowed 20-byte SHA-1 hashes by file index; shorter than m_files where the tail has none.
    std::vector<char const*> m_file_hashes;
    std::vector<std::string> m_symlink_targets;
    // By file index; shorter than m_files where the tail has none.
    std::vector<std::int64_t> m_mtimes;
    std::vector<std::string> m_directories;
    // The positions in m_directories by the hash of the string.
    std::unordered_multimap<std::size_t, std::int32_t> m_directory_index;
    // Where ".pad" is in m_directories, -1 until the first pad file: v2 files alternate with pads.
    std::int32_t m_pad_directory = -1;
    // Pad file names, packed into blocks so that a v2 torrent's many pads cost no allocation each.
    // Copies share the blocks; the last one only grows while no other copy holds it.
    std::vector<std::shared_ptr<char[]>> m_pad_names;
    std::size_t m_pad_names_used = 0;
    std::shared_ptr<char const[]> m_borrowed_buffer;
    std::string m_name;
    std::int64_t m_total_size = 0;
    std::int64_t m_size_on_disk = 0;
};

// The number of pieces the files fill: total size over piece length, rounded up.
int piece_count_of(file_storage const& fs) noexcept;

// Whether a and b describe the same real files (neither pad nor empty) at the same offsets.
bool same_file_layout(file_storage const& a, file_storage const& b);

} // namespace quillon
