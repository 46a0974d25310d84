// The bodies of storage_files, instantiated once per part-file kind.
#pragma once

#include "quillon/aux/file_system.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/aux/storage_checks.hpp"
#include "quillon/aux/storage_file_ops.hpp"
#include "quillon/aux/storage_files.hpp"
#include "quillon/file_storage.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace quillon::aux {

// Keeps what a torrent's storage needs to find its data: the save path, renamed files, priorities
// and a part file for data not kept in the files themselves. m_part_file stays null until
// need_partfile builds it, so methods test it or call need_partfile first. read_without_file
// serves padding and part-file data, and returns nothing when the caller has to go to the real
// file. update_file_priorities decides through m_use_partfile which files live in the part file.
template <typename PartFile>
storage_files<PartFile>::storage_files(storage_params const& params, std::string save_path)
    : m_files(params.files),
      m_renamed(params.renamed_files),
      m_file_priority(params.priorities),
      m_save_path(std::move(save_path)),
      m_part_file_dir(params.part_file_dir),
      m_part_file_name(part_file_name(params.info_hash))
{}

template <typename PartFile>
storage_files<PartFile>::~storage_files()
{
    flush_part_file();
}

// Does nothing when no part file exists, as after delete_files. The error is dropped because the
// destructor, which calls this, has nobody to report it to.
template <typename PartFile>
void storage_files<PartFile>::flush_part_file() noexcept
{
    if (!m_part_file) return;
    error_code ignored;
    m_part_file->flush_metadata(ignored);
}

template <typename PartFile>
std::string storage_files<PartFile>::part_file_directory(std::string const& save_path) const
{
    return m_part_file_dir.empty() ? save_path : combine_path(save_path, m_part_file_dir);
}

// A second call keeps the existing object. The directory comes from m_save_path at this moment, so
// a later change of path must reach the object through move_partfile, as move_storage does.
template <typename PartFile>
void storage_files<PartFile>::need_partfile()
{
    if (m_part_file) return;
    m_part_file = std::make_unique<PartFile>(part_file_directory(m_save_path), m_part_file_name, m_files.num_pieces(),
                                             m_files.piece_length());
}

template <typename PartFile>
std::optional<int> storage_files<PartFile>::read_without_file(std::span<char> slice, file_index_t file,
                                                              std::int64_t file_offset, storage_error& err)
{
    if (m_files.pad_file_at(file))
    {
        std::memset(slice.data(), 0, slice.size());
        return static_cast<int>(slice.size());
    }
    // An empty result is no error and leaves err untouched; it tells the caller to read the file
    // itself.
    if (!use_partfile(file)) return std::nullopt;
    auto const r = m_files.map_file(file, file_offset, 0);
    // With no part file nothing was stored for this file, so the read fails with -1 and
    // no_such_file_or_directory rather than creating an empty part file.
    int const ret = m_part_file ? m_part_file->read(slice, r.piece, r.start, err.ec) : -1;
    if (!m_part_file) err.ec = make_error_code(boost::system::errc::no_such_file_or_directory);
    if (err.ec) err.operation = operation_t::partfile_read;
    return ret;
}

template <typename PartFile>
template <typename Buffers>
int storage_files<PartFile>::write_part_file(Buffers const& buffers, file_index_t file, std::int64_t file_offset,
                                             storage_error& err)
{
    need_partfile();
    auto const r = m_files.map_file(file, file_offset, 0);
    int written = 0;
    // A single contiguous span takes write, a sequence of buffers takes writev. if constexpr keeps
    // the unused branch from being compiled for a Buffers type it does not fit.
    if constexpr (std::is_convertible_v<Buffers const&, std::span<char const>>)
        written = m_part_file->write(buffers, r.piece, r.start, err.ec);
    else
        written = m_part_file->writev(buffers, r.piece, r.start, err.ec);
    if (err.ec) err.operation = operation_t::partfile_write;
    return written;
}

template <typename PartFile>
bool storage_files<PartFile>::verify_resume_data(add_torrent_params const& rd, std::vector<std::string> const& links,
                                                 storage_error& se)
{
    // The aux:: prefix is needed: without it the name finds this member, which hides the free
    // function.
    return aux::verify_resume_data(rd, links, names(), m_file_priority, m_stat_cache, m_save_path, se);
}

template <typename PartFile>
std::pair<disk_status_t, std::string> storage_files<PartFile>::move_storage(std::string const& new_path,
                                                                            move_flags_t flags, storage_error& se)
{
    auto const mover = [&](std::string const& new_save_path, error_code& ec) {
        if (!m_part_file) return;
        std::string directory = new_save_path;
        if (!m_part_file_dir.empty())
        {
            directory = combine_path(new_save_path, m_part_file_dir);
            // The subdirectory has to exist under the new path before the part file can move into
            // it.
            create_directories(directory, ec);
            if (ec) return;
        }
        m_part_file->move_partfile(directory, ec);
    };
    std::string const old_path = m_save_path;
    auto result = move_storage_files(names(), old_path, new_path, mover, flags, se);
    // Taken over whatever the status says, so m_save_path follows the path that move_storage_files
    // reports. The stat cache described files under the old path and is emptied with it.
    m_save_path = result.second;
    m_stat_cache.clear();
    return result;
}

template <typename PartFile>
void storage_files<PartFile>::delete_files(remove_flags_t options, storage_error& se)
{
    // The object goes before its file is deleted, which also leaves the destructor nothing to
    // flush. The path below is therefore rebuilt from the stored names.
    m_part_file.reset();
    auto const part_path = combine_path(part_file_directory(m_save_path), m_part_file_name);
    delete_storage_files(names(), m_save_path, part_path, options, se);
}

template <typename PartFile>
void storage_files<PartFile>::rename_file(file_index_t index, std::string const& new_name, storage_error& se)
{
    rename_storage_file(m_files, m_renamed, index, new_name, m_save_path, se);
}

template <typename PartFile>
template <typename LeavePartFile>
void storage_files<PartFile>::update_file_priorities(std::vector<download_priority_t>& priorities, storage_error& se,
                                                     LeavePartFile&& leave_part_file)
{
    // Grows but never shrinks: with 5 stored and 3 given, only the first 3 can change. New slots
    // get default_priority so that each file has an old value to compare with.
    if (m_file_priority.size() < priorities.size()) m_file_priority.resize(priorities.size(), default_priority);
    auto const num_files = std::min(priorities.size(), static_cast<std::size_t>(m_files.num_files()));
    for (std::size_t i = 0; i < num_files; ++i)
    {
        file_index_t const file(static_cast<int>(i));
        if (m_files.pad_file_at(file)) continue;
        auto const old_priority = m_file_priority[i];
        auto const new_priority = priorities[i];
        m_file_priority[i] = new_priority;
        // Restores this file only; files handled earlier in the loop keep their new priority. The
        // caller's vector is overwritten with the priorities really in force.
        auto const undo = [&] {
            m_file_priority[i] = old_priority;
            priorities = m_file_priority;
        };
        if (old_priority == dont_download && new_priority != dont_download)
        {
            // A file past the end of m_use_partfile counts as using the part file.
            bool const export_pieces = m_part_file && (i >= m_use_partfile.size() || m_use_partfile[i]);
            if (!leave_part_file(file, export_pieces, se))
            {
                undo();
                return;
            }
        }
        else if (old_priority != dont_download && new_priority == dont_download)
        {
            error_code ec;
            auto const path = names().file_path(file, m_save_path, ec);
            bool const on_disk = !ec && exists(path, ec);
            if (ec)
            {
                se.ec = ec;
                se.file(file);
                se.operation = operation_t::file_stat;
                undo();
                return;
            }
            // A file already on disk goes on being used there; only one that does not exist yet is
            // sent to the part file.
            set_use_partfile(m_use_partfile, file, !on_disk);
        }
        // The step for this file succeeded, so a code left in se by leave_part_file must not look
        // like a failure of the whole call.
        se.ec.clear();
        if (new_priority == dont_download && use_partfile(file)) need_partfile();
    }
    if (!m_part_file) return;
    m_part_file->flush_metadata(se.ec);
    if (!se.ec) return;
    se.file(part_file_index);
    se.operation = operation_t::partfile_write;
}

} // namespace quillon::aux
