// The session handle's torrent operations.
#include <boost/system/system_error.hpp>

#include "quillon/aux/add_torrent_preparation.hpp"
#include "quillon/aux/path.hpp"
#include "quillon/bencode.hpp"
#include "quillon/impl/session_handle.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon {

using aux::session_impl;

// Prepares torrents in the calling thread, then hands them to session_impl, and forwards torrent
// queries, updates and removal. The other add_torrent overloads end up in this one, which waits
// for the handle and reports failure through ec. async_add_torrent does its own preparation and
// returns without a handle.
torrent_handle session_handle::add_torrent(add_torrent_params&& params, error_code& ec)
{
    aux::prepare_add_torrent_params(params);
    aux::merge_deprecated_resume_data(params);
    // Drops any error left from an earlier call, so that a set ec afterwards belongs to this add.
    ec.clear();
    // Both references stay valid because the call is synchronous; params is moved from once the
    // lambda runs.
    return sync_call_ret([&params, &ec](session_impl& s) { return s.add_torrent(std::move(params), ec); });
}

torrent_handle session_handle::add_torrent(add_torrent_params const& params, error_code& ec)
{
    return add_torrent(add_torrent_params(params), ec);
}

torrent_handle session_handle::add_torrent(add_torrent_params&& params)
{
    error_code ec;
    torrent_handle h = add_torrent(std::move(params), ec);
    // The error-code overload does the work, and its failure becomes an exception here.
    if (ec) throw boost::system::system_error(ec);
    return h;
}

torrent_handle session_handle::add_torrent(add_torrent_params const& params)
{
    return add_torrent(add_torrent_params(params));
}

void session_handle::async_add_torrent(add_torrent_params&& params)
{
    aux::prepare_add_torrent_params(params);
    // The call may run after this function has returned, so the parameters are moved to the heap
    // and ownership goes with the call.
    auto owned = std::make_unique<add_torrent_params>(std::move(params));
    owned->save_path = aux::complete_path(owned->save_path);
    // After the completion: a save path the older resume data gives is taken as it is.
    aux::merge_deprecated_resume_data(*owned);
    async_call(&session_impl::async_add_torrent, std::move(owned));
}

void session_handle::async_add_torrent(add_torrent_params const& params)
{
    async_add_torrent(add_torrent_params(params));
}

torrent_handle session_handle::add_torrent(torrent_info const& ti, std::string const& save_path,
                                           entry const& resume_data, storage_mode_t storage_mode, bool paused)
{
    add_torrent_params p;
    p.ti = std::make_shared<torrent_info>(ti);
    p.save_path = save_path;
    // An undefined entry means no resume data; encoding is skipped and the buffer stays empty.
    if (resume_data.type() != entry::undefined_t) bencode(p.resume_data, resume_data);
    p.storage_mode = storage_mode;
    // The flag is set or cleared explicitly, so the paused argument wins over whatever the default
    // flags hold.
    if (paused)
        p.flags |= torrent_flags::paused;
    else
        p.flags &= ~torrent_flags::paused;
    return add_torrent(std::move(p));
}

std::vector<torrent_handle> session_handle::get_torrents() const { return sync_call_ret(&session_impl::get_torrents); }

std::vector<torrent_status> session_handle::get_torrent_status(std::function<bool(torrent_status const&)> const& pred,
                                                               status_flags_t flags) const
{
    std::vector<torrent_status> ret;
    // The session fills the local vector through its address, so the call must complete before ret
    // is returned.
    sync_call(&session_impl::get_torrent_status, &ret, pred, flags);
    return ret;
}

void session_handle::refresh_torrent_status(std::vector<torrent_status>* ret, status_flags_t flags) const
{
    sync_call(&session_impl::refresh_torrent_status, ret, flags);
}

void session_handle::post_torrent_updates(status_flags_t flags)
{
    async_call(&session_impl::post_torrent_updates, flags);
}

void session_handle::remove_torrent(torrent_handle const& h, remove_flags_t options)
{
    // An invalid handle is refused in the caller's thread, where the exception can still reach the
    // caller; the queued call has no way to report it.
    if (!h.is_valid()) throw_error(errors::invalid_torrent_handle);
    async_call(&session_impl::remove_torrent, h, options);
}

torrent_handle session_handle::find_torrent(sha1_hash const& info_hash) const
{
    // Both hash lengths are wrapped in info_hash_t, so the two overloads share one lookup.
    return sync_call_ret(&session_impl::find_torrent_handle, info_hash_t(info_hash));
}

torrent_handle session_handle::find_torrent(sha256_hash const& info_hash) const
{
    return sync_call_ret(&session_impl::find_torrent_handle, info_hash_t(info_hash));
}

} // namespace quillon
