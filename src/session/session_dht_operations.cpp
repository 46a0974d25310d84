// The host's DHT operations on the network thread: items, peer lookups, live nodes, samples and
// the DHT's state; each result comes back as an alert.
#include "quillon/aux/session_dht.hpp"

#include "quillon/aux/alert_manager.hpp"
#include "quillon/aux/session_interface.hpp"
#include "quillon/dht_alerts.hpp"
#include "quillon/kademlia/dht_tracker.hpp"
#include "quillon/kademlia/item.hpp"

namespace quillon::aux {

using boost::asio::ip::udp;

// Like the other lookups here, this returns at once and the DHT answers through a callback. The
// callback holds only a weak reference to the session, so a pending lookup does not keep the
// session alive, and an answer that arrives after its end is dropped.
void session_dht::dht_get_immutable_item(sha1_hash const& target)
{
    // Without a DHT the request ends quietly: no alert tells the host that nothing was looked up.
    if (!m_dht) return;
    // The hash is captured by value because the parameter is a reference that need not outlast
    // this call.
    m_dht->get_immutable_item(target, [weak_ses = m_host.weak_session(), target](dht::item const& i) {
        if (auto const ses = weak_ses.lock()) ses->alerts().emplace_alert<dht_immutable_item_alert>(target, i.value());
    });
}

void session_dht::dht_get_mutable_item(dht::public_key const& key, std::string const& salt)
{
    if (!m_dht) return;
    m_dht->get_mutable_item(
        key,
        [weak_ses = m_host.weak_session()](dht::item const& i, bool authoritative) {
            // The key and salt in the alert are read from the item, so neither has to be captured.
            if (auto const ses = weak_ses.lock())
                ses->alerts().emplace_alert<dht_mutable_item_alert>(i.pk(), i.sig(), i.seq(), i.salt(), i.value(),
                                                                    authoritative);
        },
        salt);
}

void session_dht::dht_put_immutable_item(entry const& data, sha1_hash const& target)
{
    if (!m_dht) return;
    m_dht->put_immutable_item(data, [weak_ses = m_host.weak_session(), target](int num_stored) {
        auto const ses = weak_ses.lock();
        // The put and peer replies ask should_post before they build their alert, whereas the item
        // replies above post directly.
        if (ses && ses->alerts().should_post<dht_put_alert>())
            ses->alerts().emplace_alert<dht_put_alert>(target, num_stored);
    });
}

void session_dht::dht_put_mutable_item(dht::public_key const& key, session_handle::dht_put_callback cb,
                                       std::string const& salt)
{
    // Without a DHT the host's callable is dropped uncalled.
    if (!m_dht) return;
    // Two callbacks are passed: the first lets the host's callable change the item, the second
    // reports how many nodes stored it. The first captures no session, so it does not depend on
    // the session still being there.
    m_dht->put_mutable_item(
        key,
        [cb = std::move(cb)](dht::item& i) {
            // The callable is given local copies, and the item changes only in the assign below.
            // If the callable throws, the item keeps its old content.
            entry value = i.value();
            dht::signature sig = i.sig();
            dht::sequence_number seq = i.seq();
            std::string salt = i.salt();
            cb(value, sig, seq, salt);
            // The public key is taken from the item itself, so the callable has no say over it.
            // The value is moved because this is its last use.
            i.assign(std::move(value), salt, seq, i.pk(), sig);
        },
        [weak_ses = m_host.weak_session()](dht::item const& i, int num_stored) {
            auto const ses = weak_ses.lock();
            if (ses && ses->alerts().should_post<dht_put_alert>())
                ses->alerts().emplace_alert<dht_put_alert>(i.pk(), i.sig(), i.salt(), i.seq(), num_stored);
        },
        salt);
}

void session_dht::dht_get_peers(sha1_hash const& info_hash)
{
    if (!m_dht) return;
    m_dht->get_peers(info_hash, [weak_ses = m_host.weak_session(), info_hash](std::vector<tcp_endpoint> const& peers) {
        auto const ses = weak_ses.lock();
        if (ses && ses->alerts().should_post<dht_get_peers_reply_alert>())
            ses->alerts().emplace_alert<dht_get_peers_reply_alert>(info_hash, peers);
    });
}

// The peers found on the way are posted as the same alert type that dht_get_peers uses, so a host
// that calls both has only the hash to tell the replies apart. The overload that takes a callable
// hands the peers to that callable instead.
void session_dht::dht_announce(sha1_hash const& info_hash, int port, dht::announce_flags_t flags)
{
    if (!m_dht) return;
    m_dht->announce(info_hash, port, flags,
                    [weak_ses = m_host.weak_session(), info_hash](std::vector<tcp_endpoint> const& peers) {
                        auto const ses = weak_ses.lock();
                        if (ses && ses->alerts().should_post<dht_get_peers_reply_alert>())
                            ses->alerts().emplace_alert<dht_get_peers_reply_alert>(info_hash, peers);
                    });
}

void session_dht::dht_live_nodes(sha1_hash const& nid)
{
    if (!m_dht) return;
    // The tracker answers this one directly, so there is no callback and no weak reference. The
    // alert is posted even when the list is empty.
    std::vector<dht_node> const nodes = m_dht->live_nodes(nid);
    m_ses.alerts().emplace_alert<dht_live_nodes_alert>(nid, nodes);
}

void session_dht::dht_sample_infohashes(udp::endpoint const& ep, sha1_hash const& target)
{
    if (!m_dht) return;
    // The endpoint is captured because the callback is not given it; the target is used for the
    // request only and does not appear in the alert.
    m_dht->sample_infohashes(
        ep, target,
        [weak_ses = m_host.weak_session(), ep](dht::node_id const& nid, time_duration interval, int num,
                                               std::vector<sha1_hash> samples, std::vector<dht_node> nodes) {
            if (auto const ses = weak_ses.lock())
                ses->alerts().emplace_alert<dht_sample_infohashes_alert>(nid, ep, interval, num, samples, nodes);
        });
}

} // namespace quillon::aux
