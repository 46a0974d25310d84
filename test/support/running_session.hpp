// Driving a running session from a test: settings applied now, alerts popped, torrents registered.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/impl/session_handle.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/session.hpp"
#include "support/alert_helpers.hpp"
#include "support/session_fixtures.hpp"
#include "support/torrent_params.hpp"

namespace quillon::test {

// Applies the pack on the network thread and returns once its actions have run.
inline void apply_now(session& s, settings_pack const& p)
{
    s.sync_call([&p](aux::session_impl& impl) { impl.apply_settings_pack(p); });
}

inline std::vector<alert*> pop(session& s)
{
    std::vector<alert*> alerts;
    s.pop_alerts(&alerts);
    return alerts;
}

// Returns once everything queued on the network thread before it has run.
inline void flush(session& s)
{
    s.sync_call([](aux::session_impl&) {});
}

// Drops what the session posted so far, its start-up included, so that a test sees only what
// follows.
inline void drain(session& s)
{
    flush(s);
    pop(s);
}

// A quiet session shared by the whole test program, for tests that need torrents to exist.
inline session& shared_session()
{
    static session s(quiet_params());
    return s;
}

// Its implementation, for torrents built outside the network thread while it idles.
inline aux::session_impl& shared_session_impl()
{
    static aux::session_impl& impl = *shared_session().sync_call_ret([](aux::session_impl& i) { return &i; });
    return impl;
}

// A registered torrent that records what the session asks of it.
struct recording_torrent final : aux::torrent
{
    recording_torrent(aux::session_interface& ses, int peers, info_hash_t hashes)
        : aux::torrent(ses, false, magnet_params(hashes)), peers(peers), ih(hashes)
    {}

    // The registry's tests change it as arriving metadata would.
    info_hash_t info_hashes() const override { return ih; }
    void set_session_paused(bool p) override { session_paused.push_back(p); }
    void update_want_peers() override { ++want_peers_updates; }
    void update_auto_sequential() override { ++auto_sequential_updates; }
    void on_inactivity_tick(error_code const&) override { ++inactivity_ticks; }
    int num_peers() const override { return peers; }
    void set_ip_filter(std::shared_ptr<ip_filter const> f) override { ip_filters.push_back(std::move(f)); }
    int disconnect_peers(int n, error_code const& ec) override
    {
        disconnected += n;
        disconnect_error = ec;
        return n;
    }

    int peers;
    info_hash_t ih;
    std::vector<bool> session_paused;
    std::vector<std::shared_ptr<ip_filter const>> ip_filters;
    int want_peers_updates = 0;
    int auto_sequential_updates = 0;
    int inactivity_ticks = 0;
    int disconnected = 0;
    error_code disconnect_error;
};

// Makes a recording torrent with that many peers and registers it with the session.
inline std::shared_ptr<recording_torrent> add_recording_torrent(session& s, int peers = 0, info_hash_t ih = {})
{
    std::shared_ptr<recording_torrent> t;
    s.sync_call([&](aux::session_impl& impl) {
        t = std::make_shared<recording_torrent>(impl, peers, ih);
        impl.insert_torrent(ih, t);
    });
    return t;
}

// Drops a test's holds of torrents (shared pointers, or containers of them) on the network thread:
// a torrent the session let go is freed by its last hold, which only that thread may drop.
template <typename... Holds>
void release_on_network_thread(session& s, Holds&... holds)
{
    s.sync_call([&](aux::session_impl&) { ((holds = Holds{}), ...); });
}

} // namespace quillon::test
