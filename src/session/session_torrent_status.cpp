// Torrent status for the host: the batched state updates and the status queries over all torrents.
#include <utility>

#include "quillon/aux/own_torrent.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_status.hpp"

namespace quillon::aux {

void session_impl::post_torrent_updates(status_flags_t flags)
{
    auto& updated = m_torrent_lists[torrent_state_updates];
    std::vector<torrent_status> statuses;
    statuses.reserve(updated.size());
    for (torrent* t : updated)
    {
        t->status(&statuses.emplace_back(), flags);
        t->left_list(torrent_state_updates);
    }
    updated.clear();
    // The host asked for it: posted whatever the alert mask.
    m_alerts.emplace_alert<state_update_alert>(std::move(statuses));
}

void session_impl::get_torrent_status(std::vector<torrent_status>* ret,
                                      std::function<bool(torrent_status const&)> const& pred,
                                      status_flags_t flags) const
{
    for (auto const& t : m_torrents)
    {
        if (t->is_aborted()) continue;
        torrent_status st;
        t->status(&st, flags);
        if (pred(st)) ret->push_back(std::move(st));
    }
}

void session_impl::refresh_torrent_status(std::vector<torrent_status>* ret, status_flags_t flags) const
{
    for (torrent_status& st : *ret)
    {
        // A record whose torrent is gone, or is another session's, keeps what it last said.
        if (std::shared_ptr<torrent> const t = own_torrent(*this, st.handle)) t->status(&st, flags);
    }
}

} // namespace quillon::aux
