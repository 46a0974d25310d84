// The torrent handle's reads answered on the caller's thread, the magnet link it gives, and its
// invalid-handle error.
#include "quillon/torrent_handle.hpp"

#include "quillon/aux/magnet_uri.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/magnet_uri.hpp"
#include "quillon/error_code.hpp"

namespace quillon {

info_hash_t torrent_handle::info_hashes() const
{
    auto const t = m_torrent.lock();
    return t ? t->info_hashes() : info_hash_t();
}

std::string make_magnet_uri(torrent_handle const& handle)
{
    if (!handle.is_valid()) return {};
    // The handle does not yet report the torrent's name, trackers or URL seeds, so the link
    // carries its info-hashes only; "&dn=", "&tr=" and "&ws=" follow once it does.
    return aux::magnet_uri_for_hashes(handle.info_hashes());
}

void torrent_handle::throw_invalid_handle() { throw_error(errors::invalid_torrent_handle); }

} // namespace quillon
