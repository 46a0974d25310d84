// Deleting a torrent's files, the directories they leave empty, and its part file.
#include "quillon/aux/file_system.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/aux/storage_file_ops.hpp"
#include "quillon/file_storage.hpp"

#include <set>

namespace quillon::aux {

namespace {

using errc = boost::system::errc::errc_t;

} // namespace

// A path that is already gone counts as deleted, so a torrent whose files were only partly written
// gives no error for the rest.
void delete_one_file(std::string_view path, error_code& ec)
{
    remove(path, ec);
    if (ec == errc::no_such_file_or_directory) ec.clear();
}

void delete_storage_files(filenames const& files, std::string_view save_path, std::string_view part_file_path,
                          remove_flags_t options, storage_error& se)
{
    se = storage_error();
    // The first failure is the one reported, except that the part file's replaces it.
    auto const record = [&](error_code const& ec, file_index_t index) {
        if (!ec || se.ec) return;
        se = storage_error(ec, index, operation_t::file_remove);
    };

    if ((options & remove_flags::delete_files) != remove_flags_t{})
    {
        std::set<std::string> directories;
        for (auto const index : files.files().file_range())
        {
            error_code ec;
            auto const path = files.file_path(index, save_path, ec);
            if (ec)
            {
                // Without a path there is nothing to remove, but the other files still get their
                // turn.
                record(ec, index);
                continue;
            }
            // Only files under save_path offer their directories; those around an absolute path
            // are left alone.
            if (!files.absolute_path(index))
            {
                for (auto dir = files.relative_path(index); has_parent_path(dir);)
                {
                    dir = parent_path(dir);
                    while (!dir.empty() && dir.back() == '/') dir.pop_back();
                    // A directory that is in the set already brought its parents with it, so the
                    // climb can stop: after a/b/x, the file a/b/y adds nothing.
                    if (!directories.insert(combine_path(save_path, dir)).second) break;
                }
            }
            delete_one_file(path, ec);
            record(ec, index);
        }
        // Deepest first: a directory sorts before everything below it.
        for (auto it = directories.rbegin(); it != directories.rend(); ++it)
        {
            error_code ec;
            delete_one_file(*it, ec);
            // A directory belongs to no single file, hence the index -1.
            record(ec, file_index_t(-1));
        }
    }

    // Deleting the files takes the part file along, while delete_partfile alone removes nothing
    // else.
    if ((options & (remove_flags::delete_files | remove_flags::delete_partfile)) != remove_flags_t{})
    {
        error_code ec;
        remove(part_file_path, ec);
        if (ec && ec != errc::no_such_file_or_directory)
            se = storage_error(ec, file_index_t(-1), operation_t::file_remove);
    }
}

} // namespace quillon::aux
