// The add-torrent parameters' special members, out of line so that torrent_info may stay incomplete.
#include "quillon/add_torrent_params.hpp"

#include "quillon/torrent_info.hpp"

namespace quillon {

add_torrent_params::add_torrent_params() = default;
add_torrent_params::add_torrent_params(add_torrent_params const&) = default;
add_torrent_params::add_torrent_params(add_torrent_params&&) noexcept = default;
add_torrent_params& add_torrent_params::operator=(add_torrent_params const&) = default;
add_torrent_params& add_torrent_params::operator=(add_torrent_params&&) noexcept = default;
add_torrent_params::~add_torrent_params() = default;

bool contains_resume_data(add_torrent_params const& params) noexcept
{
    return !params.have_pieces.empty() || (params.flags & torrent_flags::seed_mode);
}

} // namespace quillon
