// Paths of a torrent's files under a save path, honouring renames.
#include "quillon/aux/filenames.hpp"

#include "quillon/aux/path.hpp"
#include "quillon/file_storage.hpp"
#include "quillon/renamed_files.hpp"

namespace quillon::aux {

// Resolves a file's path by asking the renames first and then joining the result to the save path.
// An absolute name replaces the save path altogether.
std::string filenames::relative_path(file_index_t index) const { return m_renamed.file_path(m_files, index); }

bool filenames::absolute_path(file_index_t index) const { return m_renamed.file_absolute_path(m_files, index); }

std::string filenames::file_path(file_index_t index, std::string_view save_path, error_code& ec) const
{
    auto relative = relative_path(index);
    if (absolute_path(index))
    {
        // Cleared because no join runs here to reset an error left from an earlier call.
        ec.clear();
        return relative;
    }
    return combine_path_checked(save_path, relative, ec);
}

std::int64_t filenames::file_size(file_index_t index) const noexcept { return m_files.file_size(index); }

} // namespace quillon::aux
