// Moving a torrent's files to a new save path, and putting them back when a step fails.
#include "quillon/aux/copy_file.hpp"
#include "quillon/aux/file_system.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/aux/storage_file_ops.hpp"
#include "quillon/file_storage.hpp"

#include <set>
#include <vector>

namespace quillon::aux {

namespace {

using errc = boost::system::errc::errc_t;

// What the move did with each file, to clean up after success or undo after failure.
enum class moved_as : std::uint8_t
{
    untouched,
    renamed,
    copied,
};

// True when path lies strictly below base, both compared in normal form.
bool strictly_below(std::string_view path, std::string_view base)
{
    // With a separator appended, a trailing "." is resolved and a prefix match is one of elements.
    auto const p = normalize_path(std::string(path) + "/");
    auto const b = normalize_path(std::string(base) + "/");
    return p.size() > b.size() && p.compare(0, b.size(), b) == 0;
}

// Removes the directories the files left empty under save_path, deepest first along each chain.
void remove_emptied_directories(filenames const& files, std::string_view save_path)
{
    std::set<std::string> directories;
    for (auto const index : files.files().file_range())
    {
        if (files.absolute_path(index)) continue;
        auto const relative = files.relative_path(index);
        if (has_parent_path(relative)) directories.insert(parent_path(relative));
    }
    for (auto const& directory : directories)
    {
        error_code ec;
        std::string path = combine_path_checked(save_path, directory, ec);
        // A directory that still holds anything refuses removal and ends its chain.
        while (!ec && strictly_below(path, save_path))
        {
            remove(path, ec);
            path = parent_path(path);
            while (path.size() > 1 && path.back() == '/') path.pop_back();
        }
    }
}

} // namespace

void move_file(std::string_view from, std::string_view to, storage_error& se)
{
    file_status status;
    stat_file(from, status, se.ec);
    if (se.ec)
    {
        se.operation = operation_t::file_stat;
        return;
    }
    if (has_parent_path(to))
    {
        create_directories(parent_path(to), se.ec);
        if (se.ec)
        {
            se.operation = operation_t::mkdir;
            return;
        }
    }
    rename(from, to, se.ec);
    if (se.ec) se.operation = operation_t::file_rename;
}

std::pair<disk_status_t, std::string> move_storage_files(filenames const& files, std::string_view save_path,
                                                         std::string_view new_path,
                                                         part_file_mover const& move_partfile, move_flags_t flags,
                                                         storage_error& se)
{
    se = storage_error();
    std::string const old_save_path(save_path);
    std::string const new_save_path = complete_path(new_path);
    auto const& fs = files.files();

    file_status status;
    if (flags == move_flags_t::fail_if_exist)
    {
        error_code ec;
        stat_file(new_save_path, status, ec);
        if (ec != errc::no_such_file_or_directory)
        {
            for (auto const index : fs.file_range())
            {
                if (files.absolute_path(index)) continue;
                auto const target = files.file_path(index, new_save_path, ec);
                if (!ec) stat_file(target, status, ec);
                if (ec == errc::no_such_file_or_directory) continue;
                // An existing file is reported without an error code.
                se = storage_error(ec, index, operation_t::file_stat);
                return {disk_status::file_exist, old_save_path};
            }
        }
    }

    stat_file(new_save_path, status, se.ec);
    if (se.ec == errc::no_such_file_or_directory)
    {
        create_directories(new_save_path, se.ec);
        if (se.ec)
        {
            se.operation = operation_t::mkdir;
            return {disk_status::fatal_disk_error, old_save_path};
        }
    }
    else if (se.ec)
    {
        se.operation = operation_t::file_stat;
        return {disk_status::fatal_disk_error, old_save_path};
    }

    if (flags == move_flags_t::reset_save_path) return {disk_status::need_full_check, new_save_path};
    if (flags == move_flags_t::reset_save_path_unchecked) return {disk_status_t{}, new_save_path};

    disk_status_t result{};
    std::vector<moved_as> moved(static_cast<std::size_t>(fs.num_files()), moved_as::untouched);
    std::vector<std::pair<std::string, std::string>> paths(moved.size());
    file_index_t failed = fs.end_file();
    for (auto const index : fs.file_range())
    {
        if (files.absolute_path(index)) continue;
        auto& [old_file, new_file] = paths[static_cast<std::size_t>(static_cast<int>(index))];
        old_file = files.file_path(index, old_save_path, se.ec);
        if (!se.ec) new_file = files.file_path(index, new_save_path, se.ec);
        if (se.ec) se.operation = operation_t::file_rename;
        bool const keep = !se.ec && flags == move_flags_t::dont_replace && exists(new_file, se.ec);
        if (se.ec && se.operation == operation_t::unknown) se.operation = operation_t::file_stat;
        if (keep)
        {
            result |= disk_status::need_full_check;
            continue;
        }
        if (!se.ec)
        {
            move_file(old_file, new_file, se);
            auto& state = moved[static_cast<std::size_t>(static_cast<int>(index))];
            if (!se.ec)
                state = moved_as::renamed;
            else if (se.ec == errc::no_such_file_or_directory)
                se = storage_error();
            else if (se.ec != errc::invalid_argument && se.ec != errc::permission_denied)
            {
                copy_file(old_file, new_file, se);
                if (!se.ec) state = moved_as::copied;
            }
        }
        if (se.ec)
        {
            se.file(index);
            failed = index;
            break;
        }
    }

    if (!se.ec && move_partfile)
    {
        error_code ec;
        move_partfile(new_save_path, ec);
        if (ec) se = storage_error(ec, file_index_t(-6), operation_t::partfile_move);
    }

    if (se.ec)
    {
        // Put back what was renamed, newest first; copies left their originals in place. Files a
        // move never touched (kept with dont_replace, never created) stay where they are.
        for (auto index = failed; index > file_index_t(0);)
        {
            --index;
            auto const i = static_cast<std::size_t>(static_cast<int>(index));
            if (moved[i] != moved_as::renamed) continue;
            storage_error ignored;
            move_file(paths[i].second, paths[i].first, ignored);
        }
        return {disk_status::fatal_disk_error, old_save_path};
    }

    for (std::size_t i = 0; i < moved.size(); ++i)
    {
        if (moved[i] != moved_as::copied) continue;
        error_code ignored;
        remove(paths[i].first, ignored);
    }
    remove_emptied_directories(files, old_save_path);
    return {result, new_save_path};
}

} // namespace quillon::aux
