// The start-up checks of a torrent's files against the metadata and the resume data.
#include "quillon/aux/storage_checks.hpp"

#include "quillon/add_torrent_params.hpp"
#include "quillon/aux/file_system.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/file_storage.hpp"

#include <algorithm>

namespace quillon::aux {

namespace {

using errc = boost::system::errc::errc_t;

// Compares a torrent's files on disk with what the metadata and resume data promise, asking the
// stat cache for sizes. The checks stop at the first hard error and leave it in the storage_error
// with the file's index. Pad files and files not to be downloaded are mostly passed over.
// verify_resume_data may also create hard links first, which makes it drop those files' cached
// sizes.
bool wanted(std::vector<download_priority_t> const& priorities, file_index_t index)
{
    auto const i = static_cast<std::size_t>(static_cast<int>(index));
    // A file beyond the end of the list counts as wanted, so an empty list wants every file.
    return i >= priorities.size() || priorities[i] != dont_download;
}

error_code mismatching_file_size() { return errors::make_error_code(errors::mismatching_file_size); }

// Links file index to target, making its directory once when that is missing. An existing file
// there is taken as the link.
bool make_link(std::string const& target, std::string const& path, file_index_t index, storage_error& se)
{
    error_code ec;
    hard_link(target, path, ec);
    // The directory is made only after the first attempt reports something missing; the second
    // attempt's result is final.
    if (ec == errc::no_such_file_or_directory)
    {
        create_directories(parent_path(path), ec);
        if (ec)
        {
            se = storage_error(ec, index, operation_t::mkdir);
            return false;
        }
        hard_link(target, path, ec);
    }
    if (ec && ec != errc::file_exists)
    {
        se = storage_error(ec, index, operation_t::file_hard_link);
        return false;
    }
    return true;
}

} // namespace

// Returns the size, or -1 with se set. A missing file is reported as a size mismatch, so that
// callers see it as resume data that does not fit the disk.
std::int64_t checked_file_size(stat_cache& cache, file_index_t index, filenames const& files,
                               std::string_view save_path, storage_error& se)
{
    error_code ec;
    auto const size = cache.get_filesize(index, files, save_path, ec);
    if (size >= 0 && !ec) return size;
    se = storage_error(ec == errc::no_such_file_or_directory ? mismatching_file_size() : ec, index,
                       operation_t::file_stat);
    return -1;
}

// True at the first file with at least one byte; missing and empty files do not count. False with
// se set means the search was cut short by another error.
bool has_any_file(filenames const& files, std::string_view save_path, stat_cache& cache, storage_error& se)
{
    for (auto const index : files.files().file_range())
    {
        error_code ec;
        auto const size = cache.get_filesize(index, files, save_path, ec);
        if (!ec && size > 0) return true;
        if (!ec || ec == errc::no_such_file_or_directory) continue;
        se = storage_error(ec, index, operation_t::file_stat);
        // Dropping the cached results makes a later attempt ask the disk again instead of
        // repeating this error.
        cache.clear();
        return false;
    }
    return false;
}

// Creates the wanted files that have zero length and are missing, and reports those larger than
// the metadata says. Missing files with content are left alone here.
void initialize_storage(filenames const& files, std::string_view save_path, stat_cache& cache,
                        std::vector<download_priority_t> const& priorities, create_file_callback const& create_file,
                        oversized_file_callback const& oversized_file, storage_error& se)
{
    auto const& fs = files.files();
    for (auto const index : fs.file_range())
    {
        if (fs.pad_file_at(index) || !wanted(priorities, index)) continue;
        error_code ec;
        auto const size = cache.get_filesize(index, files, save_path, ec);
        bool const missing = ec == errc::no_such_file_or_directory;
        if (ec && !missing)
        {
            se = storage_error(ec, index, operation_t::file_stat);
            return;
        }
        if (!ec && size > fs.file_size(index)) oversized_file(index, size);
        bool const symlink = (fs.file_flags(index) & file_storage::flag_symlink) != file_flags_t{};
        // The cache reports symlinks as missing, so without the symlink test a zero-length one
        // would be created as a plain file.
        if (fs.file_size(index) == 0 && !symlink && missing)
        {
            create_file(index, se);
            if (se) return;
        }
    }
}

// True means the resume data can be relied on. False with se clear means that links were added and
// the files need checking; otherwise se says what did not fit.
bool verify_resume_data(add_torrent_params const& rd, std::vector<std::string> const& links, filenames const& files,
                        std::vector<download_priority_t> const& priorities, stat_cache& cache,
                        std::string_view save_path, storage_error& se)
{
    auto const& fs = files.files();
    bool added_links = false;
    for (std::size_t i = 0; i < links.size() && static_cast<int>(i) < fs.num_files(); ++i)
    {
        if (links[i].empty()) continue;
        file_index_t const index(static_cast<int>(i));
        error_code ec;
        auto const path = files.file_path(index, save_path, ec);
        if (ec)
        {
            se = storage_error(ec, index, operation_t::file_hard_link);
            return false;
        }
        if (!make_link(links[i], path, index, se)) return false;
        // The size may have been cached as missing before the link existed.
        cache.set_dirty(index);
        added_links = true;
    }

    bool const seed_mode = (rd.flags & torrent_flags::seed_mode) != torrent_flags_t{};
    // Without the seed_mode flag, a torrent still counts as a seed when its piece bits cover all
    // the pieces and are all set.
    bool const seed = seed_mode || (rd.have_pieces.size() >= fs.num_pieces() && rd.have_pieces.all_set());
    if (seed)
    {
        for (auto const index : fs.file_range())
        {
            if (fs.pad_file_at(index)) continue;
            // Seed mode claims every file, so there even unwanted ones must be present in full.
            if (!seed_mode && !wanted(priorities, index)) continue;
            auto const size = checked_file_size(cache, index, files, save_path, se);
            if (size < 0) return false;
            // Only a short file is a mismatch; a longer one passes.
            if (size < fs.file_size(index))
            {
                se = storage_error(mismatching_file_size(), index, operation_t::check_resume);
                return false;
            }
        }
        return true;
    }
    // Linked files must be hashed before their pieces count.
    if (added_links) return false;

    std::int64_t const piece_length = fs.piece_length();
    int const known_pieces = rd.have_pieces.size();
    for (auto const index : fs.file_range())
    {
        auto const file_size = fs.file_size(index);
        if (fs.pad_file_at(index) || !wanted(priorities, index) || file_size <= 0 || piece_length <= 0) continue;
        // The pieces the file touches: with pieces of 16384 bytes, offset 20000 and size 30000,
        // first is 1 and last is 49999 / 16384 = 3. If the resume data knows only 3 pieces, last
        // is cut to 2.
        auto const first = static_cast<int>(fs.file_offset(index) / piece_length);
        auto const last = static_cast<int>(
            std::min<std::int64_t>((fs.file_offset(index) + file_size - 1) / piece_length, known_pieces - 1));
        bool have_any = false;
        for (int p = first; p <= last && !have_any; ++p) have_any = rd.have_pieces.get_bit(piece_index_t(p));
        // Having one of the file's pieces requires the file to exist, but its size is not
        // compared, since a partial download may be short.
        if (have_any && checked_file_size(cache, index, files, save_path, se) < 0) return false;
    }
    return true;
}

} // namespace quillon::aux
