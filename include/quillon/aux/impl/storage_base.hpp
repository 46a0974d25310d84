// The bodies of storage_base, instantiated once per storage kind in that kind's source file.
#pragma once

#include "quillon/add_torrent_params.hpp"
#include "quillon/aux/file_system.hpp"
#include "quillon/aux/impl/storage_files.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/aux/slice_loop.hpp"
#include "quillon/aux/storage_base.hpp"
#include "quillon/aux/storage_checks.hpp"
#include "quillon/aux/storage_file_ops.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/settings_pack.hpp"

#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <cstring>
#include <exception>

namespace quillon::aux {

namespace storage_detail {

// Gathered writes copy the caller's list of buffers; this many stay on the stack.
constexpr std::size_t stack_buffers = 256;
using buffer_list = boost::container::small_vector<std::span<char const>, stack_buffers>;

// The part of the buffers, back to back, that covers [start, start + length).
void sub_list(std::span<std::span<char const> const> buffers, int start, int length, buffer_list& out);
// What pad files hash as.
void hash_zeros(hasher& ph, int length);
void hash_zeros(hasher256& ph, int length);

} // namespace storage_detail

// The pool must outlive the storage, whose destructor calls into it. m_allocate holds only what
// was asked for: initialize clears it on a remote drive.
template <typename Derived, typename Pool>
storage_base<Derived, Pool>::storage_base(storage_params const& params, Pool& pool)
    : storage_files(params, complete_path(params.path)),
      m_pool(pool),
      m_allocate(params.mode == storage_mode_allocate),
      m_v1_hashes(params.v1_hashes),
      m_v2_hashes(params.v2_hashes)
{}

template <typename Derived, typename Pool>
storage_base<Derived, Pool>::~storage_base()
{
    // Pool entries are keyed by m_index. Left behind, they would be found by a later storage that
    // is given the same index.
    m_pool.release(m_index);
}

// Turns the settings and the file's flags into an open mode and gets the handle from the pool. On
// a storage_error it fills se and returns an empty pointer, which callers test for. The returned
// reference keeps the file open even if the pool evicts its entry meanwhile.
template <typename Derived, typename Pool>
auto storage_base<Derived, Pool>::open_file(settings_interface const& settings, file_index_t file, open_mode_t mode,
                                            storage_error& se) -> std::shared_ptr<file_type>
{
    int const index = static_cast<int>(file);
    bool first_write = false;
    if (has(mode, open_mode::write) && !has(mode, open_mode::preallocate))
    {
        // The first write open of a file also asks for preallocation. Its bit is set only once the
        // open has succeeded, so after a failure the next write open asks again.
        std::lock_guard lock(m_mutex);
        if (m_created.size() != m_files.num_files()) m_created.resize(m_files.num_files());
        if (!m_created.get_bit(index))
        {
            mode |= open_mode::preallocate;
            first_write = true;
        }
    }
    auto const flags = m_files.file_flags(file);
    if (flags & file_storage::flag_executable) mode |= open_mode::executable;
    if (flags & file_storage::flag_hidden) mode |= open_mode::hidden;
    if (settings.get_bool(settings_pack::enable_set_file_valid_data)) mode |= open_mode::allow_set_file_valid_data;
    auto const i = static_cast<std::size_t>(index);
    // Sparse unless full allocation is on and the file is wanted. A file past the end of
    // m_file_priority counts as wanted.
    if (!m_allocate || (i < m_file_priority.size() && m_file_priority[i] == dont_download)) mode |= open_mode::sparse;
    if (settings.get_bool(settings_pack::no_atime_storage)) mode |= open_mode::no_atime;
    int const write_mode = settings.get_int(settings_pack::disk_io_write_mode);
    if (write_mode == settings_pack::disable_os_cache || write_mode == settings_pack::write_through)
        mode |= open_mode::no_cache;
    mode |= derived().extra_open_mode(settings, file);

    std::shared_ptr<file_type> handle;
    try
    {
        handle = m_pool.open_file(m_index, m_save_path, file, names(), mode, derived().open_unmap_lock(file));
    }
    catch (storage_error const& e)
    {
        se = e;
        se.file(file);
        return {};
    }
    if (first_write)
    {
        std::lock_guard lock(m_mutex);
        m_created.set_bit(index);
    }
    return handle;
}

template <typename Derived, typename Pool>
int storage_base<Derived, Pool>::read(settings_interface const& settings, std::span<char> buffer, piece_index_t piece,
                                      int offset, open_mode_t mode, disk_job_flags_t flags, storage_error& se)
{
    // A range may cross file boundaries, and done tells how far into the buffer a slice begins.
    // Reading 16384 bytes with 10000 left in the first file gives a slice with done 0 and length
    // 10000, then one with done 10000 and length 6384 if the next file is long enough.
    return for_each_slice(
        m_files, piece, offset, static_cast<int>(buffer.size()), se,
        [&](file_index_t file, std::int64_t file_offset, int done, int length, storage_error& err) -> int {
            auto const slice = buffer.subspan(static_cast<std::size_t>(done), static_cast<std::size_t>(length));
            // A value means that the slice was dealt with without opening the file, and it is the
            // slice's result.
            if (auto const n = read_without_file(slice, file, file_offset, err)) return *n;
            auto const handle = open_file(settings, file, mode, err);
            if (!handle) return -1;
            return derived().read_slice(*handle, file_offset, slice, flags, err);
        });
}

template <typename Derived, typename Pool>
int storage_base<Derived, Pool>::write(settings_interface const& settings,
                                       std::span<std::span<char const> const> buffers, piece_index_t piece, int offset,
                                       open_mode_t mode, disk_job_flags_t flags, storage_error& se)
{
    int length = 0;
    for (auto const& b : buffers) length += static_cast<int>(b.size());
    // Kept outside the lambda so that its memory serves all slices of the call.
    storage_detail::buffer_list slice;
    int const ret = for_each_slice(
        m_files, piece, offset, length, se,
        [&](file_index_t file, std::int64_t file_offset, int done, int slice_length, storage_error& err) -> int {
            // Bytes that fall in a pad file are dropped but counted as written, so that the loop
            // moves past them.
            if (m_files.pad_file_at(file)) return slice_length;
            storage_detail::sub_list(buffers, done, slice_length, slice);
            if (use_partfile(file)) return write_part_file(slice, file, file_offset, err);
            // Marked before the open and the write, so that a size cached earlier is not relied on
            // even if one of them fails halfway.
            m_stat_cache.set_dirty(file);
            auto const handle = open_file(settings, file, mode | open_mode::write, err);
            if (!handle) return -1;
            return derived().write_slice(settings, *handle, file_offset, slice, flags, err);
        });
    // An error outweighs a partial count: the caller gets -1 even if earlier slices were written.
    return se ? -1 : ret;
}

// Feeds the range to ph slice by slice. After an error ph may have taken in only part of the data,
// so its digest must not be used.
template <typename Derived, typename Pool>
int storage_base<Derived, Pool>::hash(settings_interface const& settings, hasher& ph, int length, piece_index_t piece,
                                      int offset, open_mode_t mode, disk_job_flags_t flags, storage_error& se)
{
    return for_each_slice(
        m_files, piece, offset, length, se,
        [&](file_index_t file, std::int64_t file_offset, int, int slice_length, storage_error& err) -> int {
            if (m_files.pad_file_at(file))
            {
                storage_detail::hash_zeros(ph, slice_length);
                return slice_length;
            }
            if (use_partfile(file))
            {
                // The part file is addressed by piece and by offset within the piece, so the file
                // offset is mapped back to those. If there is no part file, the data is reported
                // as missing.
                auto const r = m_files.map_file(file, file_offset, 0);
                int const ret = m_part_file ? m_part_file->hash(ph, slice_length, r.piece, r.start, err.ec) : -1;
                if (!m_part_file) err.ec = make_error_code(boost::system::errc::no_such_file_or_directory);
                if (err.ec) err.operation = operation_t::partfile_read;
                return ret;
            }
            auto const handle = open_file(settings, file, mode, err);
            if (!handle) return -1;
            return derived().hash_slice(*handle, ph, file_offset, slice_length, flags, err);
        });
}

// The whole range must lie in one file: only the file holding its first byte is looked up, and
// nothing is split at file boundaries as it is in hash.
template <typename Derived, typename Pool>
int storage_base<Derived, Pool>::hash2(settings_interface const& settings, hasher256& ph, int length,
                                       piece_index_t piece, int offset, open_mode_t mode, disk_job_flags_t flags,
                                       storage_error& se)
{
    // Widened before multiplying: piece 70000 of 32768 bytes starts at 2293760000, more than a
    // 32-bit int holds. Piece 3 with offset 16384 gives 114688, which is offset 16384 in a file
    // that starts at 98304.
    std::int64_t const torrent_offset =
        static_cast<std::int64_t>(static_cast<int>(piece)) * m_files.piece_length() + offset;
    file_index_t const file = m_files.file_index_at_offset(torrent_offset);
    std::int64_t const file_offset = torrent_offset - m_files.file_offset(file);
    if (m_files.pad_file_at(file))
    {
        storage_detail::hash_zeros(ph, length);
        return length;
    }
    if (use_partfile(file))
    {
        auto const r = m_files.map_file(file, file_offset, 0);
        if (!m_part_file)
            se.ec = make_error_code(boost::system::errc::no_such_file_or_directory);
        else
            m_part_file->hash(ph, length, r.piece, r.start, se.ec);
        if (!se.ec) return length;
        se.operation = operation_t::partfile_read;
        se.file(file);
        return -1;
    }
    auto const handle = open_file(settings, file, mode, se);
    if (!handle) return -1;
    int const ret = derived().hash2_block(*handle, ph, file_offset, length, flags, se);
    if (se) se.file(file);
    return se ? -1 : ret;
}

// The order of steps matters. The drive is classed before the first open because m_allocate goes
// into the open mode, m_created is cleared before the opens that set its bits, and the unwanted
// files are settled before initialize_storage gets to open files for writing.
template <typename Derived, typename Pool>
disk_status_t storage_base<Derived, Pool>::initialize(settings_interface const& settings, storage_error& se)
{
    m_stat_cache.reserve(m_files.num_files());
    auto const drive = classify_drive(m_save_path);
    if (drive == drive_kind::remote) m_allocate = false;
    derived().on_initialize(settings, drive);
    {
        std::lock_guard lock(m_mutex);
        m_created = bitfield(m_files.num_files(), false);
    }
    disk_status_t status{};
    auto const fn = names();
    for (file_index_t file : m_files.file_range())
    {
        auto const i = static_cast<std::size_t>(static_cast<int>(file));
        // The priority list may be shorter than the file list. Files past its end count as wanted,
        // so the loop can stop.
        if (i >= m_file_priority.size()) break;
        if (m_file_priority[i] != dont_download || m_files.pad_file_at(file)) continue;
        error_code ec;
        std::int64_t const size = m_stat_cache.get_filesize(file, fn, m_save_path, ec);
        // An unwanted file that is missing or empty on disk keeps its data in the part file. One
        // that already has data goes on being used directly, as the part file would not hold that
        // data.
        if (ec || size <= 0)
        {
            if (i < m_use_partfile.size()) m_use_partfile[i] = true;
            need_partfile();
        }
        else
        {
            set_use_partfile(m_use_partfile, file, false);
            if (m_files.file_size(file) < size) status |= disk_status::oversized_file;
        }
    }
    initialize_storage(
        fn, m_save_path, m_stat_cache, m_file_priority,
        [&](file_index_t file, storage_error& err) { open_file(settings, file, open_mode::write, err); },
        [&](file_index_t, std::int64_t) { status |= disk_status::oversized_file; }, se);
    // The opens above leave handles in the pool. They are dropped here, and later jobs open what
    // they need.
    m_pool.release(m_index);
    return status;
}

// A false result has two meanings, told apart by se: nothing was found, or looking failed. The
// call needs its aux:: because this member hides the free function of the same name.
template <typename Derived, typename Pool>
bool storage_base<Derived, Pool>::has_any_file(storage_error& se)
{
    m_stat_cache.reserve(m_files.num_files());
    if (aux::has_any_file(names(), m_save_path, m_stat_cache, se)) return true;
    if (se) return false;
    file_status st;
    error_code ec;
    // Data of unwanted files may exist in the part file alone, so that counts as a file too. Its
    // absence is an answer and not an error.
    stat_file(combine_path(part_file_directory(m_save_path), m_part_file_name), st, ec);
    if (!ec) return true;
    if (ec == boost::system::errc::no_such_file_or_directory) return false;
    se = storage_error(ec, part_file_index, operation_t::file_stat);
    return false;
}

template <typename Derived, typename Pool>
std::pair<disk_status_t, std::string> storage_base<Derived, Pool>::move_storage(std::string const& new_path,
                                                                                move_flags_t flags, storage_error& se)
{
    // The pooled handles belong to files at the old path, and some systems refuse to move a file
    // that is open.
    m_pool.release(m_index);
    return storage_files::move_storage(new_path, flags, se);
}

// The part file is flushed before the handles go. With the stat cache cleared, sizes are looked up
// on disk again when next needed.
template <typename Derived, typename Pool>
void storage_base<Derived, Pool>::release_files(storage_error&)
{
    flush_part_file();
    m_pool.release(m_index);
    m_stat_cache.clear();
}

template <typename Derived, typename Pool>
void storage_base<Derived, Pool>::delete_files(remove_flags_t options, storage_error& se)
{
    // An open handle can block deletion on Windows, and elsewhere it keeps the disk space in use
    // until it is closed.
    m_pool.release(m_index);
    storage_files::delete_files(options, se);
}

template <typename Derived, typename Pool>
void storage_base<Derived, Pool>::rename_file(file_index_t index, std::string const& new_name, storage_error& se)
{
    // Only this file's handle is dropped; the storage's other files stay open.
    m_pool.release(m_index, index);
    storage_files::rename_file(index, new_name, se);
}

template <typename Derived, typename Pool>
void storage_base<Derived, Pool>::set_file_priority(settings_interface const& settings,
                                                    std::vector<download_priority_t>& priorities, storage_error& se)
{
    update_file_priorities(priorities, se, [&](file_index_t file, bool export_pieces, storage_error& err) {
        // The file is opened for writing even when nothing is to be exported. The handle is held
        // to the end of the lambda, so the pool cannot close the file during the export.
        auto const handle = open_file(settings, file, open_mode::write, err);
        if (!handle) return false;
        if (!export_pieces) return true;
        try
        {
            m_part_file->export_file(
                [&](std::int64_t file_offset, std::span<char> data) {
                    // No error is returned here. A write that fails with an exception leaves
                    // export_file and is turned into err.ec below.
                    derived().write_exported(*handle, file_offset, data);
                },
                m_files.file_offset(file), m_files.file_size(file), err.ec);
        }
        catch (boost::system::system_error const& e)
        {
            // This type is caught ahead of its base std::exception, whose handler would lose the
            // code and report a plain io_error.
            err.ec = e.code();
        }
        catch (std::exception const&)
        {
            err.ec = make_error_code(boost::system::errc::io_error);
        }
        if (!err.ec) return true;
        err.file(file);
        err.operation = operation_t::partfile_write;
        return false;
    });
}

// Flushes the part file as release_files does, but leaves the pooled handles and the stat cache
// alone.
template <typename Derived, typename Pool>
bool storage_base<Derived, Pool>::tick()
{
    flush_part_file();
    return false;
}

template <typename Derived, typename Pool>
void storage_base<Derived, Pool>::clear_piece(piece_index_t piece)
{
    // Block hashes kept from earlier data must not be taken for those of data written to the piece
    // later.
    m_block_hashes.clear_piece(piece);
}

} // namespace quillon::aux
