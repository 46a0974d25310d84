// The torrent's turns in the session's DHT and local-discovery announce passes, and the peers the
// DHT finds for it.
#include <chrono>
#include <initializer_list>
#include <string>

#include "quillon/address.hpp"
#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/session_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/settings_pack.hpp"
#include "quillon/tracker_alerts.hpp"

namespace quillon::aux {

namespace {

// Both versions' 20-byte hashes, v1 first, each when the torrent has it.
template <typename F>
void for_each_announced_hash(info_hash_t const& ih, F f)
{
    for (auto const v : {protocol_version::V1, protocol_version::V2})
        if (ih.has(v)) f(v, ih.get(v));
}

} // namespace

// Starts one lookup per info-hash when may holds and no working tracker makes it needless; the
// replies come to on_dht_announce_reply().
void torrent::dht_announce()
{
    if (!m_ses.has_dht())
    {
        debug_log("DHT: no dht initialized");
        return;
    }
    // Without metadata the private flag is unknown and there are no files to check, so neither
    // test stops the announce, and a torrent still lacking metadata can find peers.
    bool const private_torrent = valid_metadata() && m_torrent_file->priv();
    bool const i2p_only = m_i2p && !settings().get_bool(settings_pack::allow_i2p_mixed);
    bool const unchecked = valid_metadata() && !m_files_checked;
    // m_paused is the torrent's own pause; a session pause acts through m_announce_to_dht, which
    // do_pause() clears.
    bool const may = m_enable_dht && m_ses.has_listen_sockets() && !i2p_only && !unchecked && m_announce_to_dht
                     && !m_paused && !private_torrent;
    tracker_list const& trackers = m_announcer.trackers();
    // One working tracker is enough to skip the DHT when it is set as a fallback; an empty tracker
    // list is not.
    bool const trackers_suffice =
        may && !trackers.empty() && settings().get_bool(settings_pack::use_dht_as_fallback) && trackers.any_working();
    if (!may || trackers_suffice)
    {
        if (!should_log()) return;
        struct reason
        {
            bool applies;
            char const* line;
        };
        // Each reason that applies is logged, not just the first.
        for (reason const& r :
             {reason{i2p_only, "DHT: i2p torrent (and mixed peers not allowed)"},
              reason{!m_ses.has_listen_sockets(), "DHT: no listen sockets"},
              reason{unchecked, "DHT: files not checked, skipping DHT announce"},
              reason{!m_announce_to_dht, "DHT: queueing disabled DHT announce"},
              reason{m_paused, "DHT: torrent paused, no DHT announce"},
              reason{!m_enable_dht, "DHT: torrent has DHT disabled flag"},
              reason{private_torrent, "DHT: private torrent, no DHT announce"},
              reason{trackers_suffice, "DHT: only using DHT as fallback and there are working trackers"}})
            if (r.applies) debug_log("%s", r.line);
        return;
    }

    debug_log("START DHT announce");
    // Both hashes of a hybrid torrent share this start time, so each reply's duration counts from
    // here.
    m_dht_start_time = clock_type::now();
    int const port = settings().get_int(settings_pack::announce_port);
    dht::announce_flags_t flags;
    if (is_seed()) flags |= dht::announce::seed;
    // An SSL torrent does not get implied_port, even with announce_port 0 and incoming uTP on.
    if (m_ssl_torrent)
        flags |= dht::announce::ssl_torrent;
    else if (port == 0 && settings().get_bool(settings_pack::enable_incoming_utp))
        flags |= dht::announce::implied_port;
    // A pending lookup must not keep the torrent alive: a reply after its destruction finds the
    // weak pointer empty and is dropped. v is captured so that peers found under the v2 hash get
    // the v2 hint.
    std::weak_ptr<torrent> const self = weak_from_this();
    for_each_announced_hash(info_hashes(), [&](protocol_version v, sha1_hash const& hash) {
        m_ses.dht_announce(hash, port, flags, [self, v](std::vector<tcp_endpoint> const& peers) {
            if (auto t = self.lock()) t->on_dht_announce_reply(v, peers);
        });
    });
}

void torrent::on_dht_announce_reply(protocol_version v, std::vector<tcp_endpoint> const& peers)
{
    try
    {
        auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - m_dht_start_time);
        debug_log("END DHT announce (%d ms) (%d peers)", int(took.count()), int(peers.size()));
        if (m_abort || peers.empty()) return;
        if (alerts().should_post<dht_reply_alert>())
            alerts().emplace_alert<dht_reply_alert>(alert_origin(), int(peers.size()));
        // Checked again because the answer comes later: metadata that arrived meanwhile may have
        // marked the torrent private. The alert above has already counted the peers, whether or
        // not they are added.
        if (m_i2p && !settings().get_bool(settings_pack::allow_i2p_mixed)) return;
        if (valid_metadata() && m_torrent_file->priv()) return;

        peer_hints_t const hints = v == protocol_version::V2 ? peer_hints::v2 : peer_hints_t{};
        // add_peer() may refuse some or all of them; if no peer list exists even after this, the
        // log line below shows -1 candidates.
        for (auto const& ep : peers) add_peer(ep, peer_info::dht, hints);
        if (should_log())
        {
            std::string addresses;
            for (auto const& ep : peers) (addresses += print_address(ep.address())) += ' ';
            debug_log("DHT add_peer() [ %s] connect-candidates: %d", addresses.c_str(),
                      m_peer_list ? m_peer_list->num_connect_candidates() : -1);
        }
        connect_boost_candidates();
        update_want_peers();
    }
    catch (...)
    {
        handle_exception();
    }
}

// Unlike the DHT path this asks is_paused(), so a session pause stops it directly. A hybrid
// torrent is announced twice, once per hash, and an SSL torrent with the SSL listen port.
void torrent::lsd_announce()
{
    if (m_abort || !m_enable_lsd || (valid_metadata() && !m_files_checked) || !m_announce_to_lsd) return;
    if (valid_metadata() && m_torrent_file->priv()) return;
    if (m_i2p && !settings().get_bool(settings_pack::allow_i2p_mixed)) return;
    if (is_paused() || !m_ses.has_lsd()) return;
    int const port = m_ssl_torrent ? m_ses.ssl_listen_port() : m_ses.listen_port();
    for_each_announced_hash(info_hashes(),
                            [&](protocol_version, sha1_hash const& hash) { m_ses.announce_lsd(hash, port); });
}

} // namespace quillon::aux
