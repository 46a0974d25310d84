// The file list of a torrent: adding files, their paths and the maps between pieces and files.
#include "quillon/file_storage.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "quillon/aux/merkle.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/aux/path_hash.hpp"
#include "quillon/aux/string_util.hpp"
#include "quillon/aux/block_size.hpp"

namespace quillon {

namespace {

using aux::stored_file_entry;

// 64 bits wide, so that sizes rounded up to whole blocks cannot overflow.
constexpr std::int64_t wide_block_size = default_block_size;
// Cuts a computed offset to 48 bits, the width of the stored offsets it is compared with.
constexpr std::uint64_t offset_mask = 0xffffffffffff;

constexpr std::string_view separator = "/";
// Bytes in each block of pad file names.
constexpr std::size_t pad_name_block = 4096;

// The signed results of these two let callers subtract offsets and sizes without unsigned
// wrap-around.
std::int64_t size_of(stored_file_entry const& file) noexcept { return static_cast<std::int64_t>(file.size); }
std::int64_t offset_of(stored_file_entry const& file) noexcept { return static_cast<std::int64_t>(file.offset); }

// The first file starting after offset.
auto first_file_after(std::vector<stored_file_entry> const& files, std::int64_t offset) noexcept
{
    // The binary search needs files in offset order, which holds because each new file starts at
    // the current total. Empty files share an offset with the file after them, and the result lies
    // past all files at that offset.
    return std::upper_bound(files.begin(), files.end(), offset,
                            [](std::int64_t o, stored_file_entry const& file) { return o < offset_of(file); });
}

error_code make_engine_error(errors::error_code_enum e) { return errors::make_error_code(e); }

} // namespace

// The qualified std::swap exchanges the two by moves and does not call back into this member.
void file_storage::swap(file_storage& other) noexcept { std::swap(*this, other); }

// The count must not be negative, as the cast would make it huge. Pads added for v2 files take
// places of their own, so the list may still grow beyond it.
void file_storage::reserve(int num_files) { m_files.reserve(static_cast<std::size_t>(num_files)); }

// Throws where add_file_impl() reports an error. If only the padding did not fit, the file has
// been added all the same.
void file_storage::add_file(std::string_view path, std::int64_t size, file_flags_t flags, std::int64_t mtime,
                            std::string_view symlink_path, char const* root)
{
    error_code ec;
    add_file_impl(ec, {}, path, size, flags, nullptr, mtime, symlink_path, root);
    if (ec) throw system_error(ec);
}

void file_storage::add_file(file_entry const& entry, char const* filehash)
{
    file_flags_t flags{};
    if (entry.pad_file) flags |= flag_pad_file;
    if (entry.hidden_attribute) flags |= flag_hidden;
    if (entry.executable_attribute) flags |= flag_executable;
    if (entry.symlink_attribute) flags |= flag_symlink;
    error_code ec;
    add_file_impl(ec, {}, entry.path, entry.size, flags, filehash, entry.mtime, entry.symlink_path, nullptr);
    if (ec) throw system_error(ec);
}

// Shared by both add_file overloads. The checks on size, name length and piece length come before
// the first change to the storage. The pointers filehash and root are stored as they are, so their
// bytes must outlive this storage and its copies. A v2 file is followed by a pad up to the next
// piece boundary.
void file_storage::add_file_impl(error_code& ec, std::string_view filename, std::string_view path, std::int64_t size,
                                 file_flags_t flags, char const* filehash, std::int64_t mtime,
                                 std::string_view symlink_path, char const* root)
{
    ec.clear();
    if (size > max_file_size)
    {
        ec = make_error_code(boost::system::errc::file_too_large);
        return;
    }
    // A negative size would wrap the 48-bit fields and shrink the total.
    if (size < 0 || max_total_size - m_total_size < size)
    {
        ec = make_engine_error(errors::torrent_invalid_length);
        return;
    }
    std::string_view const leaf = filename.empty() ? aux::split_path_last(path).second : filename;
    if (leaf.size() >= max_name_length)
    {
        ec = make_error_code(boost::system::errc::filename_too_long);
        return;
    }
    // v2 padding divides by the piece length.
    if ((root != nullptr || m_v2) && m_piece_length <= 0)
    {
        ec = make_engine_error(errors::invalid_piece_size);
        return;
    }

    // A path without a directory names the torrent itself; otherwise the first file's top
    // directory does. This has to be settled before assign_directory(), which compares paths with
    // m_name.
    if (!aux::has_parent_path(path))
        m_name = path;
    else if (m_files.empty())
        m_name = aux::split_path_first(path).first;

    // Empty files and symlinks have no Merkle tree, so they never decide whether the torrent is v2.
    if (symlink_path.empty() && size > 0)
    {
        bool const file_v2 = root != nullptr;
        // True while the list holds nothing but symlinks or empty files, so this is the first file
        // with content and it decides the version. Files with content that come later must agree
        // with it.
        if (m_files.size() == m_symlink_targets.size() || m_total_size == 0)
        {
            m_v2 = file_v2;
        }
        else if (m_v2 != file_v2)
        {
            ec = make_engine_error(m_v2 ? errors::torrent_missing_pieces_root : errors::torrent_inconsistent_files);
            return;
        }
    }

    auto& file = m_files.emplace_back();
    // The leaf of the path becomes the name only when the caller gave no separate filename.
    assign_directory(file, path, filename.empty());
    if (!filename.empty()) file.set_name(filename, true);

    file.offset = static_cast<std::uint64_t>(m_total_size);
    file.size = static_cast<std::uint64_t>(size);
    file.pad_file = bool(flags & flag_pad_file);
    file.hidden_attribute = bool(flags & flag_hidden);
    file.executable_attribute = bool(flags & flag_executable);
    file.symlink_attribute = bool(flags & flag_symlink);
    file.root = root;

    if (filehash != nullptr)
    {
        // The table grows only when a file has a hash: if the third file is the first with one,
        // the two before it get null. Files past its end have none, which hash() allows for. The
        // mtimes below work the same way, with 0 for none.
        m_file_hashes.resize(m_files.size(), nullptr);
        m_file_hashes.back() = filehash;
    }
    if (mtime != 0)
    {
        m_mtimes.resize(m_files.size(), 0);
        m_mtimes.back() = mtime;
    }

    // The index has to stay below the not_a_symlink marker. Without a target, or with the table
    // full, the symlink flag is cleared, so a set flag always comes with a usable index.
    if (!symlink_path.empty() && m_symlink_targets.size() < stored_file_entry::not_a_symlink - 1)
    {
        file.symlink_index = m_symlink_targets.size();
        m_symlink_targets.emplace_back(symlink_path);
    }
    else
    {
        file.symlink_attribute = false;
    }

    m_total_size += size;
    // Pads count towards the total but not towards the size on disk.
    if (!file.pad_file) m_size_on_disk += size;

    if (m_v2 && m_total_size % m_piece_length != 0)
    {
        // With pieces of 32768, a file of 40000 bytes leaves 40000 % 32768 = 7232, so a pad of
        // 25536 brings the total to 65536 and the next file starts on a piece.
        std::int64_t const pad = m_piece_length - m_total_size % m_piece_length;
        // The file stays; only its padding does not fit.
        if (m_total_size > max_total_size - pad)
        {
            ec = make_engine_error(errors::torrent_invalid_length);
            return;
        }
        // Has to be the last step: adding the pad may move the elements of m_files and leave the
        // file reference dangling.
        add_pad_file(pad);
    }
}

void file_storage::add_pad_file(std::int64_t size)
{
    // The directory is looked up once and its index reused for every later pad.
    if (m_pad_directory == -1) m_pad_directory = directory_index_of(".pad");
    auto& pad = m_files.emplace_back();
    pad.offset = static_cast<std::uint64_t>(m_total_size);
    pad.size = static_cast<std::uint64_t>(size);
    pad.directory_index = m_pad_directory;
    // The digits are copied into the pad name blocks before the temporary they come from ends.
    pad.set_name(store_pad_name(aux::to_string(size).data()), true);
    pad.pad_file = true;
    m_total_size += size;
}

// Packs names into fixed blocks that never move, so the views handed out stay valid while a block
// lives. Copies of the storage share these blocks, and each copy has its own fill count; appending
// to a shared block would let two copies write the same bytes, so a use count above 1 starts a new
// block. A name must fit in one block.
std::string_view file_storage::store_pad_name(std::string_view name)
{
    bool const room =
        !m_pad_names.empty() && m_pad_names.back().use_count() == 1 && pad_name_block - m_pad_names_used >= name.size();
    if (!room)
    {
        m_pad_names.push_back(std::make_shared<char[]>(pad_name_block));
        m_pad_names_used = 0;
    }
    char* const stored = m_pad_names.back().get() + m_pad_names_used;
    std::copy(name.begin(), name.end(), stored);
    m_pad_names_used += name.size();
    return {stored, name.size()};
}

// Splits a path into a directory index and a name. With the torrent named T, "T/a/b.txt" is stored
// as directory "a" and name "b.txt", while "U/a/b.txt" keeps the whole "U/a" and is marked as
// outside the root. An absolute path is kept whole as the name.
void file_storage::assign_directory(stored_file_entry& file, std::string_view path, bool set_name)
{
    if (aux::is_complete(path))
    {
        file.set_name(path, false);
        file.directory_index = stored_file_entry::absolute_path;
        return;
    }
    auto [directory, leaf] = aux::split_path_last(path);
    // A bare name differs from a file directly in the root: "T/b.txt" gets the empty directory and
    // so still has m_name in its path, a bare "b.txt" does not.
    if (directory.empty())
    {
        if (set_name) file.set_name(leaf, false);
        file.directory_index = stored_file_entry::no_directory;
        return;
    }
    auto const [first, rest] = aux::split_path_first(directory);
    if (first != m_name)
    {
        file.path_outside_root = true;
    }
    else
    {
        file.path_outside_root = false;
        directory = rest;
        while (!directory.empty() && directory.front() == '/') directory.remove_prefix(1);
    }
    file.directory_index = directory_index_of(directory);
    if (set_name) file.set_name(leaf, false);
}

std::int32_t file_storage::directory_index_of(std::string_view directory)
{
    // Files come grouped by directory, so the most recent one is the likely match; the hash index
    // keeps a torrent of many directories from searching the whole list for each new one.
    if (!m_directories.empty() && m_directories.back() == directory)
        return static_cast<std::int32_t>(m_directories.size() - 1);
    auto const hash = std::hash<std::string_view>{}(directory);
    // Different directories may share a hash, so the text is compared as well.
    for (auto [i, last] = m_directory_index.equal_range(hash); i != last; ++i)
        if (m_directories[static_cast<std::size_t>(i->second)] == directory) return i->second;
    // Directories are only appended, so indexes already held by files keep their meaning.
    auto const index = static_cast<std::int32_t>(m_directories.size());
    m_directories.emplace_back(directory);
    m_directory_index.emplace(hash, index);
    return index;
}

// Builds full path strings on each call; a caller that needs one property is better served by its
// own getter.
file_entry file_storage::at(file_index_t index) const
{
    auto const& file = entry(index);
    file_entry result;
    result.path = file_path(index);
    result.symlink_path = symlink(index);
    result.offset = offset_of(file);
    result.size = size_of(file);
    result.mtime = mtime(index);
    result.filehash = hash(index);
    result.pad_file = file.pad_file;
    result.hidden_attribute = file.hidden_attribute;
    result.executable_attribute = file.executable_attribute;
    result.symlink_attribute = file.symlink_attribute;
    return result;
}

file_flags_t file_storage::file_flags(file_index_t index) const noexcept
{
    auto const& file = entry(index);
    file_flags_t flags{};
    if (file.pad_file) flags |= flag_pad_file;
    if (file.hidden_attribute) flags |= flag_hidden;
    if (file.executable_attribute) flags |= flag_executable;
    if (file.symlink_attribute) flags |= flag_symlink;
    return flags;
}

std::string file_storage::file_path(file_index_t index, std::string_view save_path) const
{
    auto const& file = entry(index);
    // An absolute path ignores save_path.
    if (file.directory_index == stored_file_entry::absolute_path) return std::string(file.name_view());
    std::string path(save_path);
    if (file.directory_index != stored_file_entry::no_directory)
    {
        // Puts back the torrent name that assign_directory() took off: save path "/d", name T,
        // directory "a" and "b.txt" give "/d/T/a/b.txt".
        if (!file.path_outside_root) aux::append_path(path, m_name);
        aux::append_path(path, m_directories[static_cast<std::size_t>(file.directory_index)]);
    }
    aux::append_path(path, file.name_view());
    return path;
}

// Like file_path() but without the torrent's name. A file outside the root keeps its full
// directory.
std::string file_storage::path_below_root(file_index_t index) const
{
    auto const& file = entry(index);
    if (file.directory_index == stored_file_entry::absolute_path
        || file.directory_index == stored_file_entry::no_directory)
        return std::string(file.name_view());
    return aux::combine_path(m_directories[static_cast<std::size_t>(file.directory_index)], file.name_view());
}

// Stored targets are relative to the torrent's root, so the name is put in front. A file that is
// no symlink gives an empty string.
std::string file_storage::symlink(file_index_t index) const
{
    auto const& file = entry(index);
    if (file.symlink_index == stored_file_entry::not_a_symlink) return {};
    return aux::combine_path(m_name, m_symlink_targets[file.symlink_index]);
}

// Only for files with flag_symlink set: other files hold the marker, which is no index into the
// targets.
std::string const& file_storage::stored_symlink_target(file_index_t index) const
{
    return m_symlink_targets[entry(index).symlink_index];
}

sha1_hash file_storage::hash(file_index_t index) const noexcept
{
    auto const i = static_cast<std::size_t>(static_cast<int>(index));
    // The table may be shorter than the file list, and a null inside it also means that the file
    // has no hash.
    if (i >= m_file_hashes.size() || m_file_hashes[i] == nullptr) return {};
    return sha1_hash(m_file_hashes[i]);
}

sha256_hash file_storage::root(file_index_t index) const noexcept
{
    auto const* root = entry(index).root;
    return root == nullptr ? sha256_hash() : sha256_hash(root);
}

std::int64_t file_storage::mtime(file_index_t index) const noexcept
{
    auto const i = static_cast<std::size_t>(static_cast<int>(index));
    return i < m_mtimes.size() ? m_mtimes[i] : 0;
}

// Searches all files one by one and gives the first match, or -1 for none. Files without a root
// compare as a default hash.
file_index_t file_storage::file_index_for_root(sha256_hash const& root_hash) const noexcept
{
    for (auto const i : file_range())
        if (root(i) == root_hash) return i;
    return file_index_t(-1);
}

// Takes the last file that starts at or before offset. With sizes 10, 0 and 5 the offsets are 0,
// 10 and 10, so offset 10 gives file 2 and not the empty file 1. An offset past the end gives the
// last file.
file_index_t file_storage::file_index_at_offset(std::int64_t offset) const noexcept
{
    auto const after = first_file_after(m_files, offset);
    if (after == m_files.begin()) return file_index_t(0);
    return file_index_t(static_cast<int>(after - m_files.begin() - 1));
}

file_index_t file_storage::file_index_at_piece(piece_index_t piece) const noexcept
{
    // Widened before the product, which can exceed 32 bits.
    return file_index_at_offset(std::int64_t{static_cast<int>(piece)} * m_piece_length);
}

file_index_t file_storage::last_file_index_at_piece(piece_index_t piece) const noexcept
{
    // Looks up the piece's last byte, hence the - 1: one byte further may belong to the next file.
    return file_index_at_offset(std::int64_t{static_cast<int>(piece)} * m_piece_length + piece_size(piece) - 1);
}

piece_index_t file_storage::piece_index_at_file(file_index_t index) const noexcept
{
    return piece_index_t(static_cast<int>(file_offset(index) / m_piece_length));
}

int file_storage::piece_size(piece_index_t piece) const noexcept
{
    // Depends on m_num_pieces being set. With 70000 bytes in pieces of 32768, pieces 0 and 1 are
    // full and piece 2 has 70000 - 65536 = 4464.
    if (static_cast<int>(piece) != m_num_pieces - 1) return m_piece_length;
    return static_cast<int>(m_total_size - std::int64_t{m_piece_length} * (m_num_pieces - 1));
}

// Counts the bytes up to the next file's start, since a v2 piece holds data of one file only. With
// pieces of 32768 and a file of 40000 bytes followed by its pad, piece 1 starts at 32768 and ends
// at 40000: 7232 bytes.
int file_storage::piece_size_v2(piece_index_t piece) const noexcept
{
    auto const start = static_cast<std::int64_t>(
        static_cast<std::uint64_t>(std::int64_t{static_cast<int>(piece)} * m_piece_length) & offset_mask);
    auto const next = first_file_after(m_files, start);
    if (next == m_files.end()) return piece_size(piece);
    return static_cast<int>(std::min<std::int64_t>(m_piece_length, offset_of(*next) - start));
}

int file_storage::blocks_in_piece_v2(piece_index_t piece) const noexcept
{
    // Rounded up, as a block that is only partly filled still counts as one.
    return static_cast<int>((piece_size_v2(piece) + wide_block_size - 1) / wide_block_size);
}

int file_storage::blocks_per_piece() const noexcept
{
    return static_cast<int>((m_piece_length + wide_block_size - 1) / wide_block_size);
}

int file_storage::file_num_blocks(file_index_t index) const noexcept
{
    return static_cast<int>((file_size(index) + wide_block_size - 1) / wide_block_size);
}

int file_storage::file_num_pieces(file_index_t index) const noexcept
{
    auto const size = file_size(index);
    // Returns before the division, so an empty file gives 0 even if no piece length is set.
    if (size == 0) return 0;
    return static_cast<int>((size + m_piece_length - 1) / m_piece_length);
}

// The tree is stored as an array with the root at 0, so its leaves start at their number less one:
// 5 blocks are rounded up to 8 leaves, and the first is node 7.
int file_storage::file_first_block_node(file_index_t index) const noexcept
{
    return aux::merkle_num_leafs(file_num_blocks(index)) - 1;
}

std::vector<file_slice> file_storage::map_block(piece_index_t piece, std::int64_t offset, std::int64_t size) const
{
    std::vector<file_slice> slices;
    // Worked out without wrapping: a block starting before the torrent or past its end, however
    // far, covers no file.
    std::int64_t start = 0;
    if (m_files.empty() || size <= 0
        || __builtin_add_overflow(std::int64_t{static_cast<int>(piece)} * m_piece_length, offset, &start) || start < 0
        || start >= m_total_size)
        return slices;
    size = std::min(size, m_total_size - start);

    // Stepping back is possible because the first file starts at 0 and start is not negative.
    auto file = first_file_after(m_files, start) - 1;
    std::int64_t in_file = start - offset_of(*file);
    // For files of 10, 0 and 20 bytes, a block of 5 at offset 8 gives 2 bytes of file 0 from 8,
    // then 3 bytes of file 2 from 0. At the end of a file in_file equals its size, so the
    // subtraction below leaves 0 for the next, and empty files add no slice.
    for (; size > 0 && file != m_files.end(); ++file)
    {
        auto const file_bytes = size_of(*file);
        if (in_file < file_bytes)
        {
            auto const n = std::min(size, file_bytes - in_file);
            slices.push_back({file_index_t(static_cast<int>(file - m_files.begin())), in_file, n});
            size -= n;
            in_file += n;
        }
        in_file -= file_bytes;
    }
    return slices;
}

peer_request file_storage::map_file(file_index_t index, std::int64_t offset, int size) const noexcept
{
    // The answer for a bad index or offset: one past the last piece, with length 0.
    peer_request const nowhere{piece_index_t(m_num_pieces), 0, 0};
    if (index < file_index_t(0) || static_cast<int>(index) >= num_files()) return nowhere;
    std::int64_t start = 0;
    if (__builtin_add_overflow(file_offset(index), offset, &start) || start < 0 || start >= m_total_size)
        return nowhere;
    // Cut at the end of the torrent, not at the end of the file or piece, so the range may run on
    // into what follows.
    std::int64_t const length = std::min<std::int64_t>(size, m_total_size - start);
    // With pieces of 32768, a file at 40000 and an offset of 100 give 40100: piece 1, start 7332.
    return {piece_index_t(static_cast<int>(start / m_piece_length)), static_cast<int>(start % m_piece_length),
            static_cast<int>(length)};
}

// Hashes the parts of the path one after another with '/' between them, without building the
// string. The steps follow file_path(), so a change to how paths are joined there has to be made
// here as well.
std::uint32_t file_storage::file_path_hash(file_index_t index, std::string_view save_path) const noexcept
{
    auto const& file = entry(index);
    std::uint32_t crc = aux::path_hash_start;
    auto const feed_element = [&crc](std::string_view element) {
        if (element.empty()) return;
        crc = aux::path_hash_update(crc, element);
        crc = aux::path_hash_update(crc, separator);
    };
    // An absolute path stands alone, so save_path stays out of the hash.
    if (file.directory_index == stored_file_entry::absolute_path)
        return aux::path_hash_finish(aux::path_hash_update(crc, file.name_view()));

    feed_element(save_path);
    if (file.directory_index != stored_file_entry::no_directory)
    {
        if (!file.path_outside_root)
        {
            // The torrent's name and its separator go in even when the name is empty.
            crc = aux::path_hash_update(crc, m_name);
            crc = aux::path_hash_update(crc, separator);
        }
        feed_element(m_directories[static_cast<std::size_t>(file.directory_index)]);
    }
    return aux::path_hash_finish(aux::path_hash_update(crc, file.name_view()));
}

// Adds a hash for each directory level and not just the deepest: with the torrent named T, "a/b"
// adds "T/a" and "T/a/b". No save path goes in, so the hashes are of paths relative to it.
void file_storage::collect_path_hashes(std::unordered_set<std::uint32_t>& table) const
{
    std::uint32_t root = aux::path_hash_start;
    if (!m_name.empty())
    {
        root = aux::path_hash_update(root, m_name);
        root = aux::path_hash_update(root, separator);
    }
    for (std::string_view directory : m_directories)
    {
        if (directory.empty()) continue;
        // Each directory starts again from the hash of the root prefix, which is worked out once
        // above.
        std::uint32_t crc = root;
        for (;;)
        {
            auto const k = directory.find('/');
            crc = aux::path_hash_update(crc, directory.substr(0, k));
            // Finishes the hash for this level only; crc itself runs on with the separator and the
            // next element.
            table.insert(aux::path_hash_finish(crc));
            if (k == std::string_view::npos) break;
            crc = aux::path_hash_update(crc, separator);
            directory.remove_prefix(k + 1);
        }
    }
}

// Changes only where the file is stored: its offset and size, the torrent's name and the pieces
// stay as they were.
void file_storage::rename_file(file_index_t index, std::string_view new_path)
{
    assign_directory(entry(index), new_path, true);
}

void file_storage::drop_trailing_pad_file()
{
    // Searches from the back past empty files, which may stand after the pad. If the last file
    // with content is not a pad, nothing changes.
    auto const last =
        std::find_if(m_files.rbegin(), m_files.rend(), [](stored_file_entry const& file) { return file.size != 0; });
    if (last == m_files.rend() || !last->pad_file) return;
    // Turns the reverse iterator into an index: for a file, its pad and an empty file, rend() -
    // last is 2, so the pad is at 1.
    auto const index = static_cast<std::size_t>(m_files.rend() - last - 1);
    // The size has to be read before the erase, which ends the iterator, and the new total is what
    // the loop below uses.
    m_total_size -= size_of(*last);
    m_files.erase(m_files.begin() + static_cast<std::ptrdiff_t>(index));
    // Only empty files can follow the pad, so they all start at the new end. Offsets stay in order
    // for the binary search.
    for (auto i = index; i < m_files.size(); ++i) m_files[i].offset = static_cast<std::uint64_t>(m_total_size);
    // Keep the per-index tables lined up with the files.
    if (index < m_file_hashes.size()) m_file_hashes.erase(m_file_hashes.begin() + static_cast<std::ptrdiff_t>(index));
    if (index < m_mtimes.size()) m_mtimes.erase(m_mtimes.begin() + static_cast<std::ptrdiff_t>(index));
}

// Rounded up to whole pieces; the piece length must not be 0.
int piece_count_of(file_storage const& fs) noexcept
{
    return static_cast<int>((fs.total_size() + fs.piece_length() - 1) / fs.piece_length());
}

// Compares what matters for data on disk. Pads and empty files need not match in name or kind,
// only in position, while a wrong pad size shows in the offsets of the files after it or in the
// total.
bool same_file_layout(file_storage const& a, file_storage const& b)
{
    if (a.num_files() != b.num_files() || a.total_size() != b.total_size() || a.piece_length() != b.piece_length())
        return false;
    auto const is_real = [](file_storage const& fs, file_index_t i) {
        return !fs.pad_file_at(i) && fs.file_size(i) != 0;
    };
    for (auto const i : a.file_range())
    {
        bool const real = is_real(a, i);
        if (real != is_real(b, i)) return false;
        if (!real) continue;
        if (a.pad_file_at(i) != b.pad_file_at(i) || a.file_size(i) != b.file_size(i)
            || a.file_offset(i) != b.file_offset(i) || a.file_path(i) != b.file_path(i))
            return false;
        if ((a.file_flags(i) & file_storage::flag_symlink) && a.symlink(i) != b.symlink(i)) return false;
    }
    return true;
}

} // namespace quillon
