// The torrent handle's reads answered on the caller's thread.
#include "quillon/torrent_handle.hpp"

#include "quillon/aux/torrent.hpp"

namespace quillon {

info_hash_t torrent_handle::info_hashes() const
{
    auto const t = m_torrent.lock();
    return t ? t->info_hashes() : info_hash_t();
}

} // namespace quillon
