// Caching what stat says about a torrent's files.
#include "quillon/aux/stat_cache.hpp"

#include "quillon/aux/file_system.hpp"
#include "quillon/file_storage.hpp"

#include <algorithm>

namespace quillon::aux {

// Remembers for each file its size or the error that stat gave, so that repeated checks skip the
// disk. One mutex guards both the slots and the list of distinct errors they refer to. A slot is
// filled on first lookup and kept until set_dirty or clear.
void stat_cache::reserve(int num_files)
{
    std::lock_guard lock(m_mutex);
    m_stat_cache.resize(static_cast<std::size_t>(num_files), not_in_cache);
}

std::int64_t stat_cache::get_filesize(file_index_t index, filenames const& files, std::string_view save_path,
                                      error_code& ec)
{
    // Symlinks are reported as missing without a stat or a cache slot.
    if ((files.files().file_flags(index) & file_storage::flag_symlink) != file_flags_t{})
    {
        ec = make_error_code(boost::system::errc::no_such_file_or_directory);
        return -1;
    }
    auto const i = static_cast<std::size_t>(static_cast<int>(index));
    std::lock_guard lock(m_mutex);
    if (m_stat_cache.size() <= i) m_stat_cache.resize(i + 1, not_in_cache);
    auto& cached = m_stat_cache[i];
    // Values at or below file_error encode a position in m_errors: the second distinct error is
    // stored as file_error - 1, and subtracting gives back 1.
    if (cached <= file_error)
    {
        ec = m_errors[static_cast<std::size_t>(file_error - cached)];
        return file_error;
    }
    if (cached != not_in_cache) return cached;

    auto const path = files.file_path(index, save_path, ec);
    file_status status;
    if (!ec) stat_file(path, status, ec);
    if (ec)
    {
        auto const known = std::find(m_errors.begin(), m_errors.end(), ec);
        auto const k = known - m_errors.begin();
        if (known == m_errors.end()) m_errors.push_back(ec);
        cached = file_error - k;
        return file_error;
    }
    cached = status.file_size;
    return cached;
}

void stat_cache::set_dirty(file_index_t index)
{
    auto const i = static_cast<std::size_t>(static_cast<int>(index));
    std::lock_guard lock(m_mutex);
    // The error list stays as it is, since other slots may refer to its entries by position.
    if (i < m_stat_cache.size()) m_stat_cache[i] = not_in_cache;
}

void stat_cache::clear()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::int64_t>().swap(m_stat_cache);
    std::vector<error_code>().swap(m_errors);
}

} // namespace quillon::aux
