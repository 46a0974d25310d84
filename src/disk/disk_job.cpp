// Delivering a finished job to its handler.
#include "quillon/aux/disk_job.hpp"

#include <utility>

namespace quillon::aux {

void disk_job::call_callback()
{
    disk_status_t const status{ret};
    std::visit(
        [&](auto& a) {
            using action_type = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<action_type, job::read> || std::is_same_v<action_type, job::partial_read>)
                a.handler(std::move(a.buf), error);
            else if constexpr (std::is_same_v<action_type,
                                              job::write> || std::is_same_v<action_type, job::delete_files>)
                a.handler(error);
            else if constexpr (std::is_same_v<action_type, job::hash>)
                a.handler(a.piece, a.piece_hash, error);
            else if constexpr (std::is_same_v<action_type, job::hash2>)
                a.handler(a.piece, a.piece_hash2, error);
            else if constexpr (std::is_same_v<action_type, job::move_storage>)
                a.handler(status, std::move(a.path), error);
            else if constexpr (std::is_same_v<action_type,
                                              job::release_files> || std::is_same_v<action_type, job::stop_torrent>)
                a.handler();
            else if constexpr (std::is_same_v<action_type, job::check_fastresume>)
                a.handler(status, error);
            else if constexpr (std::is_same_v<action_type, job::rename_file>)
                a.handler(std::move(a.name), a.file_index, error);
            else if constexpr (std::is_same_v<action_type, job::file_priority>)
                a.handler(error, std::move(a.prio));
            else if constexpr (std::is_same_v<action_type, job::clear_piece>)
                a.handler(a.piece);
        },
        action);
}

} // namespace quillon::aux
