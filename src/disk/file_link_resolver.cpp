// Matching files across torrents by Merkle root or by size and piece hashes.
#include "quillon/aux/file_link_resolver.hpp"

#include "quillon/aux/filenames.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/renamed_files.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon::aux {

namespace {

// Only such files can be compared piece by piece.
bool comparable(file_storage const& fs, file_index_t index)
{
    // The piece length is tested before it serves as a divisor. A file starting inside a piece
    // shares that piece's hash with the file before it.
    return !fs.pad_file_at(index) && fs.piece_length() > 0 && fs.file_offset(index) % fs.piece_length() == 0;
}

} // namespace

// Indexes this torrent's comparable files by size for v1 and by Merkle root for v2; a hybrid
// torrent fills both maps. Each file also gets a slot in m_links, where an empty string means that
// no link has been found.
file_link_resolver::file_link_resolver(std::shared_ptr<torrent_info const> ti) : m_torrent_file(std::move(ti))
{
    auto const& fs = m_torrent_file->files();
    for (auto const index : fs.file_range())
    {
        if (!comparable(fs, index)) continue;
        if (m_torrent_file->v1()) m_size_map.emplace(fs.file_size(index), index);
        if (m_torrent_file->v2()) m_root_map.emplace(fs.root(index), index);
    }
    m_links.resize(static_cast<std::size_t>(fs.num_files()));
}

// May be called once per candidate torrent; links already found are kept. Roots are tried before
// piece hashes, so a v2 match wins for hybrid torrents.
void file_link_resolver::match(std::shared_ptr<torrent_info const> const& other, renamed_files const& other_renames,
                               std::string_view other_save_path)
{
    if (!other) return;
    if (m_torrent_file->v2() && other->v2()) match_v2(*other, other_renames, other_save_path);
    if (m_torrent_file->v1() && other->v1()) match_v1(*other, other_renames, other_save_path);
}

void file_link_resolver::match_v2(torrent_info const& other, renamed_files const& renames, std::string_view save_path)
{
    auto const& ofs = other.files();
    filenames const other_files(ofs, renames);
    for (auto const index : ofs.file_range())
    {
        if (ofs.pad_file_at(index)) continue;
        auto const found = m_root_map.find(ofs.root(index));
        if (found == m_root_map.end()) continue;
        auto& link = m_links[static_cast<std::size_t>(static_cast<int>(found->second))];
        // The v1 pass of an earlier call may have filled this slot while the root stayed in the
        // map.
        if (!link.empty()) continue;
        error_code ec;
        auto path = other_files.file_path(index, save_path, ec);
        if (ec) continue;
        link = std::move(path);
        m_root_map.erase(found);
    }
}

// Looks for files of equal size whose pieces carry the same hashes, and links each matched file of
// ours to the other torrent's path.
void file_link_resolver::match_v1(torrent_info const& other, renamed_files const& renames, std::string_view save_path)
{
    auto const& fs = m_torrent_file->files();
    auto const& ofs = other.files();
    // With different piece lengths the hashes cover different ranges and cannot be compared.
    if (fs.piece_length() != ofs.piece_length()) return;
    std::int64_t const piece_length = fs.piece_length();
    filenames const other_files(ofs, renames);
    for (auto const index : ofs.file_range())
    {
        if (!comparable(ofs, index)) continue;
        auto const size = ofs.file_size(index);
        // Rounds up, so 40000 bytes in pieces of 16384 compare 3 hashes. The last piece may also
        // hold bytes of the following file, and then those must agree too.
        int const num_pieces = static_cast<int>((size + piece_length - 1) / piece_length);
        int const other_first = static_cast<int>(ofs.file_offset(index) / piece_length);
        auto [candidate, end] = m_size_map.equal_range(size);
        for (; candidate != end; ++candidate)
        {
            auto& link = m_links[static_cast<std::size_t>(static_cast<int>(candidate->second))];
            // A v2 match fills the link but leaves the size map alone, so a taken file can still
            // turn up here.
            if (!link.empty()) continue;
            int const first = static_cast<int>(fs.file_offset(candidate->second) / piece_length);
            bool same = true;
            for (int k = 0; k < num_pieces && same; ++k)
            {
                piece_index_t const ours(first + k);
                piece_index_t const theirs(other_first + k);
                same = ours < piece_index_t(fs.num_pieces()) && theirs < piece_index_t(ofs.num_pieces())
                       && m_torrent_file->hash_for_piece(ours) == other.hash_for_piece(theirs);
            }
            if (!same) continue;
            error_code ec;
            auto path = other_files.file_path(index, save_path, ec);
            // The path depends only on the other torrent's file, so trying further candidates
            // would not help.
            if (ec) break;
            link = std::move(path);
            // Erasing invalidates the iterator, so the loop must end here; one file of the other
            // torrent serves at most one of ours per pass.
            m_size_map.erase(candidate);
            break;
        }
    }
}

} // namespace quillon::aux
