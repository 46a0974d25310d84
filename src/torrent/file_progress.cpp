// Filling the per-file table of passed bytes from the piece picker.
#include "quillon/aux/file_progress.hpp"

#include "quillon/aux/piece_picker.hpp"

namespace quillon::aux {

void file_progress::init(piece_picker const& picker, file_storage const& files)
{
    if (!m_bytes.empty()) return;
    m_bytes.assign(std::size_t(files.num_files()), 0);
    std::int64_t const total = files.total_size();
    int const piece_length = files.piece_length();
    file_index_t file{0};
    for (piece_index_t p{0}; p < piece_index_t(files.num_pieces()); ++p)
    {
        std::int64_t const start = std::int64_t(static_cast<int>(p)) * piece_length;
        while (file < files.end_file() && start - files.file_offset(file) >= files.file_size(file)) ++file;
        if (!picker.is_had(p)) continue;
        std::int64_t remaining = std::min<std::int64_t>(total - start, piece_length);
        std::int64_t in_file = start - files.file_offset(file);
        for (file_index_t f = file; remaining > 0 && f < files.end_file(); ++f)
        {
            std::int64_t const n = std::min(files.file_size(f) - in_file, remaining);
            credit(files, f, n);
            remaining -= n;
            in_file = 0;
        }
    }
}

bool file_progress::credit(file_storage const& files, file_index_t file, std::int64_t n)
{
    auto& count = m_bytes[std::size_t(static_cast<int>(file))];
    count += n;
    if (files.pad_file_at(file)) return false;
    m_total_on_disk += n;
    return count >= files.file_size(file) && count - n < files.file_size(file);
}

void file_progress::clear()
{
    m_total_on_disk = 0;
    m_bytes = {};
}

} // namespace quillon::aux
