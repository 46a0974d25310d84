// The session handle's torrent operations.
#include "quillon/impl/session_handle.hpp"

namespace quillon {

using aux::session_impl;

void session_handle::remove_torrent(torrent_handle const& h, remove_flags_t options)
{
    if (!h.is_valid()) throw_error(errors::invalid_torrent_handle);
    async_call(&session_impl::remove_torrent, h, options);
}

torrent_handle session_handle::find_torrent(sha1_hash const& info_hash) const
{
    return sync_call_ret(&session_impl::find_torrent_handle, info_hash_t(info_hash));
}

torrent_handle session_handle::find_torrent(sha256_hash const& info_hash) const
{
    return sync_call_ret(&session_impl::find_torrent_handle, info_hash_t(info_hash));
}

} // namespace quillon
