// Renaming one of a torrent's files on disk and in its renames.
#include "quillon/aux/copy_file.hpp"
#include "quillon/aux/file_system.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/aux/storage_file_ops.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/renamed_files.hpp"

namespace quillon::aux {

namespace {

using errc = boost::system::errc::errc_t;

} // namespace

// Moves one file on disk to its new name and then records that name in the renames. A file that is
// not on disk only has its name recorded. An index out of range returns with se cleared and
// nothing changed. Any step that fails returns before the recording, so the renames keep the old
// name.
void rename_storage_file(file_storage const& fs, renamed_files& renamed, file_index_t index, std::string_view new_name,
                         std::string_view save_path, storage_error& se)
{
    se = storage_error();
    if (index < file_index_t(0) || index >= fs.end_file()) return;
    filenames const files(fs, renamed);
    auto const fail = [&](operation_t op) {
        se.operation = op;
        se.file(index);
    };

    auto const old_path = files.file_path(index, save_path, se.ec);
    if (se.ec) return fail(operation_t::file_rename);
    file_status status;
    stat_file(old_path, status, se.ec);
    if (se.ec == errc::no_such_file_or_directory || se.ec == errc::filename_too_long)
    {
        // Not on disk yet: only the name changes.
        se.ec.clear();
        renamed.rename_file(fs, index, new_name);
        return;
    }
    if (se.ec) return fail(operation_t::file_stat);

    // A relative name comes from outside; it must stay below the save path.
    auto const new_path =
        is_complete(new_name) ? std::string(new_name) : combine_path_checked(save_path, new_name, se.ec);
    if (se.ec) return fail(operation_t::file_rename);
    // A rename can silently replace an existing target on POSIX systems, so an occupied name is
    // refused first.
    bool const taken = exists(new_path, se.ec);
    if (se.ec) return fail(operation_t::file_stat);
    if (taken)
    {
        se.ec = make_error_code(errc::file_exists);
        return fail(operation_t::file_rename);
    }
    if (has_parent_path(new_path))
    {
        create_directories(parent_path(new_path), se.ec);
        if (se.ec) return fail(operation_t::mkdir);
    }
    rename(old_path, new_path, se.ec);
    // The old file can vanish between the stat and the rename; it then counts as not on disk, and
    // only the name changes.
    if (se.ec == errc::no_such_file_or_directory)
        se.ec.clear();
    else if (se.ec == errc::invalid_argument || se.ec == errc::permission_denied)
        return fail(operation_t::file_rename);
    else if (se.ec)
    {
        // Other errors, such as a target on another file system, fall back to copying. The old
        // file is removed only after the copy succeeded, and a failed removal does not undo the
        // rename.
        copy_file(old_path, new_path, se);
        if (se.ec) return fail(se.operation);
        error_code ignored;
        remove(old_path, ignored);
    }
    renamed.rename_file(fs, index, new_name);
}

} // namespace quillon::aux
