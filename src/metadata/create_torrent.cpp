// The torrent creator's layout: piece size, canonical order and pad files, and the hash setters.
#include "quillon/create_torrent.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <utility>

#include "quillon/aux/path.hpp"
#include "quillon/aux/block_size.hpp"
#include "quillon/error_code.hpp"

namespace quillon {
namespace {

// Lays out the files of a new torrent and collects the hashes for them. The main constructor sums
// the sizes, settles the piece size, sorts and pads the files where v2 or a canonical flag asks
// for it, and counts the pieces, in that order, since the later steps use the results of the
// earlier ones. The file_storage constructor goes through it and writes the final layout back to
// its argument. The hash setters then fill tables sized by that layout, and files() turns it into
// a file_storage on demand.
constexpr int max_piece_size = 128 * 1024 * 1024;

// The automatic piece size: each row's limit is about four times the one before, the piece size
// doubles.
int automatic_piece_size(std::int64_t total_size)
{
    // For 5,000,000 bytes the first limit is passed, the size doubles once and the second limit
    // holds: two blocks. A total beyond the last limit gets 1024 blocks.
    static constexpr std::int64_t limits[] = {2'684'355,       10'737'418,     42'949'673,     171'798'692,
                                              687'194'767,     2'748'779'069,  10'995'116'278, 43'980'465'111,
                                              175'921'860'444, 703'687'441'777};
    int size = default_block_size;
    for (std::int64_t limit : limits)
    {
        if (total_size <= limit) return size;
        size *= 2;
    }
    return size;
}

// A size of 0 asks for the automatic one. With v2 hashes, a size below one block is raised to a
// block and must be a power of two. A v1-only torrent also takes multiples of a block, so three
// blocks pass there but throw with v2, and allow_odd_piece_size lifts the v1 check altogether.
int checked_piece_size(int piece_size, std::int64_t total_size, create_flags_t flags)
{
    // A negative size has no meaning in any mode.
    if (piece_size < 0) throw_error(errors::invalid_piece_size);
    if (piece_size == 0) piece_size = automatic_piece_size(total_size);
    if (!(flags & create_flags::v1_only))
    {
        piece_size = std::max(piece_size, default_block_size);
        if (!std::has_single_bit(static_cast<unsigned>(piece_size))) throw_error(errors::invalid_piece_size);
    }
    else if (!(flags & create_flags::allow_odd_piece_size) && piece_size % default_block_size != 0
             && !std::has_single_bit(static_cast<unsigned>(piece_size)))
    {
        throw_error(errors::invalid_piece_size);
    }
    if (piece_size > max_piece_size) throw_error(errors::invalid_piece_size);
    return piece_size;
}

// Orders paths element by element, so "A.txt" sorts after everything inside directory "A", as
// each level of the v2 file tree does.
bool path_elements_less(std::string const& lhs, std::string const& rhs)
{
    // '/' ranks below every other byte, even a zero byte, which the + 1 moves to 1. The unsigned
    // cast keeps bytes from 0x80 up after ASCII where char is signed.
    auto const key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return std::lexicographical_compare(lhs.begin(), lhs.end(), rhs.begin(), rhs.end(),
                                        [&](char a, char b) { return key(a) < key(b); });
}

// Adds size to a running total of file sizes; a total past the largest 64-bit number is too large
// a torrent.
void add_size(std::int64_t& total, std::int64_t size)
{
    // Compared by subtraction, as the sum could overflow before it is checked. This needs a total
    // of at least 0.
    if (size > std::numeric_limits<std::int64_t>::max() - total)
        throw boost::system::system_error(make_error_code(boost::system::errc::file_too_large));
    total += size;
}

// Pads of equal size get the same path, so a path does not identify one pad entry.
create_file_entry pad_entry(std::string_view root, std::int64_t size)
{
    std::string path(root);
    path += "/.pad/";
    path += std::to_string(size);
    return {std::move(path), size, file_storage::flag_pad_file, 0, {}};
}

// The files sorted and padded; total becomes the size they add up to.
std::vector<create_file_entry> canonical_layout(std::vector<create_file_entry> files, int piece_length,
                                                bool tail_padding, std::int64_t& total)
{
    std::sort(files.begin(), files.end(), [](create_file_entry const& a, create_file_entry const& b) {
        return path_elements_less(a.filename, b.filename);
    });
    // Read after the sort and before the loop moves the entries out; the list must not be empty.
    std::string const root(aux::split_path_first(files.front().filename).first);
    bool const pad_after = tail_padding && files.size() > 1;

    std::vector<create_file_entry> out;
    out.reserve(files.size() * 2);
    std::int64_t offset = 0;
    // With pieces of 32768 and files of 40000 and 10000 bytes, pads of 25536 and 22768 follow them
    // and the total is 98304. Without tail padding the second pad is left out and the total is
    // 75536.
    auto const pad_to_boundary = [&] {
        if (std::int64_t const rest = offset % piece_length; rest != 0)
        {
            add_size(offset, piece_length - rest);
            out.push_back(pad_entry(root, piece_length - rest));
        }
    };
    for (create_file_entry& file : files)
    {
        // Pads from an earlier layout are dropped, since the new order and piece length call for
        // their own.
        if (file.flags & file_storage::flag_pad_file) continue;
        bool const non_empty = file.size > 0;
        // An empty file has no bytes to align, so it never causes a pad.
        if (non_empty && !tail_padding) pad_to_boundary();
        add_size(offset, file.size);
        out.push_back(std::move(file));
        if (non_empty && pad_after) pad_to_boundary();
    }
    total = offset;
    return out;
}

std::vector<create_file_entry> entries_of(file_storage const& fs)
{
    std::vector<create_file_entry> files;
    files.reserve(static_cast<std::size_t>(fs.num_files()));
    for (file_index_t const i : fs.file_range())
    {
        // A symlink is entered with size 0 and its target, so it takes no space in the pieces.
        bool const link = bool(fs.file_flags(i) & file_storage::flag_symlink);
        files.emplace_back(fs.file_path(i), link ? 0 : fs.file_size(i), fs.file_flags(i), fs.mtime(i),
                           link ? fs.stored_symlink_target(i) : std::string());
    }
    return files;
}

file_storage layout_of(std::vector<create_file_entry> const& files, int piece_length, int num_pieces)
{
    file_storage fs;
    fs.set_piece_length(piece_length);
    // Only paths, sizes and flags go in; mtimes and link targets stay in the caller's list.
    for (create_file_entry const& file : files) fs.add_file(file.filename, file.size, file.flags);
    fs.set_num_pieces(num_pieces);
    return fs;
}

} // namespace

create_torrent::create_torrent(std::vector<create_file_entry> files, int piece_size, create_flags_t flags)
    : m_files(std::move(files))
{
    for (create_file_entry const& file : m_files)
    {
        // Rejected before the sum, because a negative size would pass add_size and shrink the
        // total.
        if (file.size < 0) throw boost::system::system_error(make_error_code(boost::system::errc::file_too_large));
        add_size(m_total_size, file.size);
    }
    m_creation_date =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    // One file inside a directory still counts as multi-file, so the directory gives the torrent
    // its name.
    m_multi_file = m_files.size() > 1 || (m_files.size() == 1 && aux::has_parent_path(m_files.front().filename));
    m_modification_time = bool(flags & create_flags::modification_time);
    m_symlinks = bool(flags & create_flags::symlinks);
    m_v2_only = bool(flags & create_flags::v2_only);
    m_v1_only = bool(flags & create_flags::v1_only);

    // Has to come before the calls of front() here and in canonical_layout, which need at least
    // one file.
    if (m_files.empty()) throw_error(errors::no_files_in_torrent);
    if (m_total_size == 0) throw_error(errors::torrent_invalid_length);

    m_name =
        m_multi_file ? std::string(aux::split_path_first(m_files.front().filename).first) : m_files.front().filename;
    m_piece_length = checked_piece_size(piece_size, m_total_size, flags);

    bool const no_tail_padding = bool(flags & create_flags::canonical_files_no_tail_padding);
    // Only a v1-only torrent may keep the caller's order. The call also adds the pads to
    // m_total_size, so the pieces are counted after it.
    if (!m_v1_only || (flags & create_flags::canonical_files) || no_tail_padding)
        m_files = canonical_layout(std::move(m_files), m_piece_length, !no_tail_padding, m_total_size);
    // Counted without adding to the total, which may be close to the largest number; a count past
    // a piece index cut to 32 bits would leave the torrent without pieces or hashes.
    std::int64_t const pieces = m_total_size / m_piece_length + (m_total_size % m_piece_length != 0 ? 1 : 0);
    if (pieces > std::numeric_limits<int>::max()) throw_error(errors::too_many_pieces_in_torrent);
    m_num_pieces = static_cast<int>(pieces);
}

create_torrent::create_torrent(file_storage& fs, int piece_size, create_flags_t flags)
    : create_torrent(entries_of(fs), piece_size, flags)
{
    // The caller's storage now lists the files in final order, so its indexes are the ones the
    // hash setters expect.
    fs = layout_of(m_files, m_piece_length, m_num_pieces);
}

void create_torrent::add_tracker(std::string_view url, int tier)
{
    if (url.empty()) return;
    // A URL added twice keeps the tier it was first given.
    if (std::any_of(m_trackers.begin(), m_trackers.end(), [&](auto const& t) { return t.first == url; })) return;
    m_trackers.emplace_back(url, tier);
    // generate() starts a new tier wherever the number changes between neighbours, so equal tiers
    // must stand together. The stable sort keeps the order of adding within a tier.
    std::stable_sort(m_trackers.begin(), m_trackers.end(),
                     [](auto const& a, auto const& b) { return a.second < b.second; });
}

void create_torrent::set_hash(piece_index_t piece, sha1_hash const& hash)
{
    if (m_v2_only) throw_error(errors::invalid_hash_entry);
    int const index = static_cast<int>(piece);
    if (index < 0 || index >= m_num_pieces) throw std::out_of_range("invalid piece index");
    // The table is made at the first hash; entries not yet set are all zeros, which
    // v1_hashes_complete() takes as missing.
    if (m_piece_hashes.empty()) m_piece_hashes.resize(static_cast<std::size_t>(m_num_pieces));
    m_piece_hashes[static_cast<std::size_t>(index)] = hash;
}

void create_torrent::set_file_hash(file_index_t file, sha1_hash const& hash)
{
    int const index = static_cast<int>(file);
    if (index < 0 || index >= static_cast<int>(m_files.size())) throw std::out_of_range("file index out of range");
    if (m_file_sha1s.empty()) m_file_sha1s.resize(m_files.size());
    m_file_sha1s[static_cast<std::size_t>(index)] = hash;
}

void create_torrent::set_v2_piece_hash(file_index_t file, piece_index_t piece_in_file, sha256_hash const& hash)
{
    if (m_v1_only) throw_error(errors::invalid_hash_entry);
    int const index = static_cast<int>(file);
    if (index < 0 || index >= static_cast<int>(m_files.size())) throw std::out_of_range("file index out of range");
    std::int64_t const size = m_files[static_cast<std::size_t>(index)].size;
    // Rounded up: 40000 bytes in pieces of 32768 give (40000 + 32767) / 32768 = 2. An empty file
    // has 0 pieces, so any position throws.
    std::int64_t const file_pieces = (size + m_piece_length - 1) / m_piece_length;
    int const position = static_cast<int>(piece_in_file);
    if (position < 0 || position >= file_pieces) throw std::out_of_range("invalid piece index");
    if (m_file_piece_layers.empty()) m_file_piece_layers.resize(m_files.size());
    auto& layer = m_file_piece_layers[static_cast<std::size_t>(index)];
    if (layer.empty()) layer.resize(static_cast<std::size_t>(file_pieces));
    layer[static_cast<std::size_t>(position)] = hash;
}

// The other creator must have the same layout, as no sizes are compared here. Per-file SHA-1
// hashes are not taken over.
void create_torrent::take_piece_hashes(create_torrent&& hashed) noexcept
{
    m_piece_hashes = std::move(hashed.m_piece_hashes);
    m_file_piece_layers = std::move(hashed.m_file_piece_layers);
}

int create_torrent::piece_size(piece_index_t piece) const
{
    int const index = static_cast<int>(piece);
    if (index < m_num_pieces - 1) return m_piece_length;
    // The last piece holds the rest: 100000 bytes in pieces of 32768 make 4 pieces, the last of
    // 100000 - 98304 = 1696.
    return static_cast<int>(m_total_size - std::int64_t(m_piece_length) * (m_num_pieces - 1));
}

file_storage const& create_torrent::files() const
{
    // Built at the first call and then kept, so a later change to m_files would not show in it.
    if (!m_layout) m_layout = layout_of(m_files, m_piece_length, m_num_pieces);
    return *m_layout;
}

} // namespace quillon
