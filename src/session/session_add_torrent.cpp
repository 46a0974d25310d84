// Adding a torrent from parameters: the checks, first failure first, then the torrent's start and
// its entry into the registry, with the alerts the host waits for.
#include <memory>
#include <system_error>

#include "quillon/aux/add_torrent_preparation.hpp"
#include "quillon/aux/auto_manager.hpp"
#include "quillon/aux/reserve_room.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/aux/torrent_deleter.hpp"
#include "quillon/extensions.hpp"
#include "quillon/torrent_alerts.hpp"
#include "quillon/torrent_info.hpp"

namespace quillon::aux {

namespace {

// The alert's copy of the parameters: only what the host may need to know the torrent again.
add_torrent_params alert_record(add_torrent_params const& p)
{
    // The info hashes are left out here, because they may only become known during the add;
    // add_torrent fills them in afterwards.
    add_torrent_params r;
    r.ti = p.ti;
    r.name = p.name;
    r.save_path = p.save_path;
    r.user_data = p.user_data;
    r.trackerid = p.trackerid;
    r.flags = p.flags;
    return r;
}

// Making the torrent failed with a system error: the error is the result's, and a torrent that
// was made is stopped, as nothing else will.
add_torrent_result refuse_made_torrent(std::shared_ptr<torrent> const& t, error_code const& e,
                                       info_hash_t const& hashes, error_code& ec)
{
    ec = e;
    if (t) t->abort();
    return {false, hashes, nullptr};
}

} // namespace

// Has three outcomes: true with a new torrent that is neither started nor registered, false with
// the torrent that already existed, or false with no torrent and ec set. Starting and registering
// a new one is the work of add_torrent. The parameters are moved from once a torrent is made.
add_torrent_result session_impl::add_torrent_impl(add_torrent_params& p, error_code& ec)
{
    auto const fail = [&](error_code const& e) {
        ec = e;
        return add_torrent_result{false, p.info_hashes, nullptr};
    };

    if (is_magnet_link(p.url))
    {
        parse_magnet_link(p.url, p, ec);
        if (ec) return fail(ec);
        // The link's contents are in p by now, so the url is emptied and not taken for a link
        // again.
        p.url.clear();
    }

    if (p.ti && !p.ti->is_valid()) return fail(errors::no_metadata);
    if (p.ti && p.ti->orig_files().num_files() == 0) return fail(errors::no_files_in_torrent);
    if (p.ti)
    {
        // Only hashes the caller supplied are compared. For a torrent with both kinds, giving just
        // the right v1 hash passes.
        info_hash_t const& given = p.ti->info_hashes();
        if ((p.info_hashes.has_v1() && p.info_hashes.v1 != given.v1)
            || (p.info_hashes.has_v2() && p.info_hashes.v2 != given.v2))
            return fail(errors::mismatching_info_hash);
    }

    // The nodes help the DHT whether or not this torrent is added.
    for (auto const& node : p.dht_nodes) add_dht_node_name(node);
    if (p.ti)
        for (auto const& node : p.ti->nodes()) add_dht_node_name(node);

    if (m_abort) return fail(errors::session_is_closing);

    if (p.ti)
    {
        // The metadata's hashes replace the caller's, which may be only one of two, so the
        // duplicate lookup below gets all of them.
        p.info_hashes = p.ti->info_hashes();
        p.info_hash = p.info_hashes.get_best();
    }
    if (!p.info_hashes.has_v1() && !p.info_hashes.has_v2())
    {
        // A caller that filled only the older info_hash field has it taken as a v1 hash; all zeros
        // means that none was given.
        if (p.info_hash.is_all_zeros()) return fail(errors::missing_info_hash_in_uri);
        p.info_hashes.v1 = p.info_hash;
    }

    if (auto existing = find_torrent(p.info_hashes).lock())
    {
        // Without the flag a duplicate is no error: ec is left alone and the caller gets the
        // existing torrent.
        if (p.flags & torrent_flags::duplicate_is_error) return fail(errors::duplicate_torrent);
        return {false, p.info_hashes, std::move(existing)};
    }

    // Joining a list later cannot then fail for memory.
    for (auto& list : m_torrent_lists) reserve_room(list, m_torrents.size() + 1);

    // Copied because p is moved into the torrent, while the hashes are still needed for each
    // result below.
    info_hash_t const hashes = p.info_hashes;
    std::shared_ptr<torrent> t;
    try
    {
        t = std::shared_ptr<torrent>(new torrent(*this, m_paused, std::move(p)), torrent_deleter());
        // Positions count from 0, so the current queue size is the place after the last: with 3
        // torrents queued the new one gets 3.
        t->set_queue_position(queue_position_t(static_cast<int>(m_download_queue.size())));
    }
    catch (system_error const& e)
    {
        return refuse_made_torrent(t, e.code(), hashes, ec);
    }
    catch (std::system_error const& e)
    {
        // Only the two system error types become an error code; other exceptions, such as a failed
        // allocation, pass through to the caller.
        return refuse_made_torrent(t, e.code(), hashes, ec);
    }
    return {true, hashes, std::move(t)};
}

// Must run on the network thread. Each path that returns posts an add_torrent_alert, with the
// error if there was one, so a host can wait for that alert alone.
torrent_handle session_impl::add_torrent(add_torrent_params&& params, error_code& ec)
{
    QUILLON_ASSERT_NETWORK_THREAD(*this);
    // The record and the factories are taken before add_torrent_impl, which may move the
    // parameters away.
    add_torrent_params record = alert_record(params);
    auto const factories = std::move(params.extension_factories);

    auto [is_new, hashes, t] = add_torrent_impl(params, ec);
    record.info_hashes = hashes;
    torrent_handle const h(t);

    if (!t)
    {
        m_alerts.emplace_alert<add_torrent_alert>(torrent_alert_origin(), std::move(record), ec);
        return h;
    }
    if (m_alerts.should_post<torrent_added_alert>()) m_alerts.emplace_alert<torrent_added_alert>(t->alert_origin());
    if (!is_new)
    {
        m_alerts.emplace_alert<add_torrent_alert>(t->alert_origin(), std::move(record), error_code());
        return h;
    }

    try
    {
        // The filter is in place before the torrent starts, so no start-up work runs without it.
        t->set_ip_filter(m_ip_filter);
        t->start();
        // A factory may return null to leave this torrent without an extension. The torrent enters
        // the registry only after all of them have run, so a plugin that throws does not leave it
        // half added there.
        for (auto const& factory : factories)
            if (auto ext = factory(h, record.user_data)) t->add_extension(std::move(ext));
        for (auto const& plugin : m_ses_extensions)
            if (auto ext = plugin->new_torrent(h, record.user_data)) t->add_extension(std::move(ext));
        // A plugin may have added the same torrent meanwhile: the first one stays.
        if (!m_torrents.insert(hashes, t))
        {
            t->abort();
            ec = errors::duplicate_torrent;
            m_alerts.emplace_alert<add_torrent_alert>(torrent_alert_origin(), std::move(record), ec);
            // An empty handle is returned, since h refers to the torrent that was just stopped.
            return torrent_handle();
        }
    }
    catch (...)
    {
        // Never registered: nothing else will stop it.
        t->abort();
        throw;
    }
    t->set_added(true);
    // Passes record as a copy instead of moving it, because its flags are read right after.
    m_alerts.emplace_alert<add_torrent_alert>(t->alert_origin(), record, error_code());

    if (record.flags & torrent_flags::auto_managed)
    {
        int const downloading = int(m_torrent_lists[torrent_downloading_auto_managed].size());
        int const seeding = int(m_torrent_lists[torrent_seeding_auto_managed].size());
        int const active_downloads = unlimited_if_negative(m_settings.get_int(settings_pack::active_downloads));
        int const active_seeds = unlimited_if_negative(m_settings.get_int(settings_pack::active_seeds));
        int const active_limit = unlimited_if_negative(m_settings.get_int(settings_pack::active_limit));
        // Auto-management is triggered only if there may be room for one more. With 3 of 3
        // downloads and 2 of 5 seeds active under a total limit of 10, it runs because seeds have
        // room; at 10 active in total it does not.
        if ((downloading < active_downloads || seeding < active_seeds) && downloading + seeding < active_limit)
            trigger_auto_manage();
    }
    return h;
}

void session_impl::async_add_torrent(std::unique_ptr<add_torrent_params> params)
{
    // The error can be dropped here because add_torrent also reports it in its alert.
    error_code ignored;
    add_torrent(std::move(*params), ignored);
}

// Torrents that are stopping can still be in the registry and are left out, so the result may be
// shorter than the space reserved.
std::vector<torrent_handle> session_impl::get_torrents() const
{
    std::vector<torrent_handle> handles;
    handles.reserve(m_torrents.size());
    for (auto const& t : m_torrents)
        if (!t->is_aborted()) handles.emplace_back(t);
    return handles;
}

} // namespace quillon::aux
