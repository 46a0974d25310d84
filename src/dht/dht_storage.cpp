// The default in-memory DHT store: peers per info-hash, immutable and mutable items, and the
// info-hash samples, each bounded by a DHT setting.
#include "quillon/aux/dht_default_storage.hpp"

#include "quillon/aux/big_endian.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/entry.hpp"
#include "quillon/settings_pack.hpp"

#include <algorithm>
#include <chrono>
#include <string>

namespace quillon::dht {

namespace {

using std::chrono::seconds;

// A peer is dropped when it has not announced for this long.
constexpr seconds announce_interval(2700);
// Items live at least this long after their last put, whatever the setting asks.
constexpr seconds min_item_lifetime(7200);
// The longest interval and the most samples sample_infohashes may answer with.
constexpr int max_sample_interval = 21600;
constexpr int max_infohashes_sample_count = 20;
constexpr std::size_t max_torrent_name_size = 100;

// Endpoints order by address and then by port, so the entries of one address sit side by side.
// Both peer lists are kept in this order, which the binary searches in get_peers and announce_peer
// depend on.
bool endpoint_less(boost::asio::ip::tcp::endpoint const& a, boost::asio::ip::tcp::endpoint const& b) { return a < b; }

// The value of a stored item, decoded with the engine's usual limits.
void write_stored_value(std::vector<char> const& value, entry& reply)
{
    // On a decoding error the reply simply gets no "v"; the callers still report the item as
    // found.
    error_code ec;
    bdecode_node const node = bdecode(value, ec, nullptr, 100, 2000000);
    if (!ec) reply["v"] = entry(node);
}

int sample_interval(settings_interface const& settings)
{
    // A negative setting becomes 0, which makes refresh_sample draw anew on every call.
    return std::clamp(settings.get_int(settings_pack::dht_sample_infohashes_interval), 0, max_sample_interval);
}

// 4 or 16 address bytes, then the port, big-endian.
std::string compact_endpoint(boost::asio::ip::tcp::endpoint const& ep)
{
    // Room for the longest form, 16 address bytes and 2 port bytes; an IPv4 endpoint fills 6. out
    // ends up past the last byte written, which gives the length.
    char buffer[18];
    char* out = buffer;
    write_address(ep.address(), out);
    aux::write_u16(out, ep.port());
    return std::string(buffer, out);
}

} // namespace

dht_default_storage::dht_default_storage(settings_interface const& settings, clock_function now)
    : m_settings(settings), m_now(std::move(now))
{}

std::size_t dht_default_storage::num_torrents() const { return m_map.size(); }

std::size_t dht_default_storage::num_peers() const
{
    std::size_t n = 0;
    for (auto const& [info_hash, t] : m_map) n += t.peers4.size() + t.peers6.size();
    return n;
}

// Replaces the whole list. make_room measures distances from these ids, so they have to follow the
// ids of the running nodes.
void dht_default_storage::update_node_ids(std::vector<node_id> const& ids) { m_node_ids = ids; }

bool dht_default_storage::get_peers(sha1_hash const& info_hash, bool noseed, bool scrape, address const& requester,
                                    entry& reply) const
{
    auto const i = m_map.find(info_hash);
    // The result tells whether the store is too full for an announce from requester: for an
    // unknown info-hash, true once the number of torrents has reached dht_max_torrents. A negative
    // limit counts as 0, since cast to an unsigned size it would become huge.
    std::size_t const max_torrents = std::size_t(std::max(0, m_settings.get_int(settings_pack::dht_max_torrents)));
    if (i == m_map.end()) return m_map.size() >= max_torrents;

    torrent_entry const& t = i->second;
    std::vector<peer_entry> const& peers = requester.is_v6() ? t.peers6 : t.peers4;
    if (!t.name.empty()) reply["n"] = t.name;

    if (scrape)
    {
        // A scrape covers the whole list of the requester's family; neither noseed nor the reply
        // limit applies. Only the address is hashed, so two peers behind one address mark the same
        // bits.
        aux::bloom_filter<256> seeds;
        aux::bloom_filter<256> downloaders;
        for (peer_entry const& p : peers) (p.seed ? seeds : downloaders).set(hash_address(p.addr.address()));
        reply["BFpe"] = std::string_view(downloaders.bytes().data(), downloaders.bytes().size());
        reply["BFsd"] = std::string_view(seeds.bytes().data(), seeds.bytes().size());
    }
    else
    {
        int max_reply = m_settings.get_int(settings_pack::dht_max_peers_reply);
        // An IPv6 peer costs three times the bytes of an IPv4 one.
        if (requester.is_v6() && !peers.empty()) max_reply /= 4;
        auto const excluded = [noseed](peer_entry const& p) { return noseed && p.seed; };
        int candidates =
            int(std::count_if(peers.begin(), peers.end(), [&](peer_entry const& p) { return !excluded(p); }));
        // A negative limit becomes 0, which skips the pass and leaves the values list empty.
        int to_pick = std::max(0, std::min(candidates, max_reply));
        // One pass in stored order; each candidate is taken with the odds that leave to_pick picks.
        entry::list_type& values = reply["values"].list();
        for (auto p = peers.begin(); p != peers.end() && to_pick > 0; ++p)
        {
            if (excluded(*p)) continue;
            int const r = int(aux::random(std::uint32_t(candidates)));
            --candidates;
            if (r > to_pick) continue;
            values.emplace_back(compact_endpoint(p->addr));
            --to_pick;
        }
    }

    if (peers.size() < std::size_t(std::max(0, m_settings.get_int(settings_pack::dht_max_peers)))) return false;
    // A full list still takes an announce from an address it holds.
    auto const same = std::lower_bound(peers.begin(), peers.end(), boost::asio::ip::tcp::endpoint(requester, 0),
                                       [](peer_entry const& p, auto const& ep) { return endpoint_less(p.addr, ep); });
    // The search key has port 0, which sorts before the address's other ports, so it lands on that
    // address's first entry if there is one: with ports 6881 and 7000 stored, on 6881. Landing on
    // another address or at the end means the requester is not held.
    return same == peers.end() || same->addr.address() != requester;
}

void dht_default_storage::announce_peer(sha1_hash const& info_hash, boost::asio::ip::tcp::endpoint const& endpoint,
                                        std::string_view name, bool seed)
{
    auto i = m_map.find(info_hash);
    if (i == m_map.end())
    {
        // The limit stops new torrents only; one already in the map goes on to its peer list.
        if (m_map.size() >= std::size_t(std::max(0, m_settings.get_int(settings_pack::dht_max_torrents)))) return;
        i = m_map.emplace(info_hash, torrent_entry()).first;
        ++m_counters.torrents;
    }
    torrent_entry& t = i->second;
    // The first name given stays; later announces cannot change it.
    if (!name.empty() && t.name.empty()) t.name = name.substr(0, max_torrent_name_size);

    std::vector<peer_entry>& peers = endpoint.address().is_v6() ? t.peers6 : t.peers4;
    auto const at = std::lower_bound(peers.begin(), peers.end(), endpoint,
                                     [](peer_entry const& p, auto const& ep) { return endpoint_less(p.addr, ep); });
    // A known endpoint gets a new time and seed flag before the size check, so peers in a full
    // list can still renew themselves and are not aged out by tick. The match needs the port as
    // well as the address.
    if (at != peers.end() && at->addr == endpoint)
    {
        *at = {m_now(), endpoint, seed};
        return;
    }
    // A full list evicts no one.
    if (peers.size() >= std::size_t(std::max(0, m_settings.get_int(settings_pack::dht_max_peers)))) return;
    // at is still the lower bound found above, so inserting there keeps the list sorted.
    peers.insert(at, {m_now(), endpoint, seed});
    ++m_counters.peers;
}

bool dht_default_storage::get_immutable_item(sha1_hash const& target, entry& reply) const
{
    auto const i = m_immutable_table.find(target);
    if (i == m_immutable_table.end()) return false;
    write_stored_value(i->second.value, reply);
    return true;
}

// Erases the least important item when the table is at its limit: the one whose few announcers
// and distance from every local node make it the least useful to keep; the first in key order
// among equals.
template <typename Item>
void dht_default_storage::make_room(std::map<node_id, Item>& table, std::int32_t& count)
{
    // The empty test guarantees a row to erase below. With a limit of 0, a put into an empty table
    // is still stored, and the next new target replaces it. Each table is held to the limit by
    // itself.
    if (table.empty() || table.size() < std::size_t(std::max(0, m_settings.get_int(settings_pack::dht_max_dht_items))))
        return;
    // Through the integer division, five announcers weigh as much as one step of distance. An item
    // with 12 announcers at distance 150 scores 2 - 150 = -148, one with 3 at distance 140 scores
    // 0 - 140 = -140, so the first would go.
    auto const score = [this](auto const& row) {
        return row.second.num_announcers / 5 - min_distance_exp(row.first, m_node_ids);
    };
    auto least = table.begin();
    int least_score = score(*least);
    for (auto i = std::next(table.begin()); i != table.end(); ++i)
    {
        int const s = score(*i);
        if (s < least_score)
        {
            least = i;
            least_score = s;
        }
    }
    table.erase(least);
    --count;
}

void dht_default_storage::touch(immutable_item& item, address const& source)
{
    item.last_seen = m_now();
    sha1_hash const h = hash_address(source);
    // A source already in ips has renewed last_seen above but is not counted twice, so repeated
    // puts from one address do not raise the score in make_room.
    if (item.ips.find(h)) return;
    item.ips.set(h);
    ++item.num_announcers;
}

void dht_default_storage::put_immutable_item(sha1_hash const& target, std::span<char const> value,
                                             address const& source)
{
    auto i = m_immutable_table.find(target);
    if (i == m_immutable_table.end())
    {
        // Room is made before the insertion; otherwise the new item, with no announcers yet, could
        // itself be the one evicted.
        make_room(m_immutable_table, m_counters.immutable_data);
        i = m_immutable_table.emplace(target, immutable_item()).first;
        i->second.value.assign(value.begin(), value.end());
        ++m_counters.immutable_data;
    }
    // For a known target only the time and the announcer count can change; the value passed in is
    // not compared or stored.
    touch(i->second, source);
}

bool dht_default_storage::get_mutable_item_seq(sha1_hash const& target, sequence_number& seq) const
{
    auto const i = m_mutable_table.find(target);
    if (i == m_mutable_table.end()) return false;
    seq = i->second.seq;
    return true;
}

bool dht_default_storage::get_mutable_item(sha1_hash const& target, sequence_number seq, bool force_fill,
                                           entry& reply) const
{
    auto const i = m_mutable_table.find(target);
    if (i == m_mutable_table.end()) return false;
    mutable_item const& f = i->second;
    // The sequence number is sent in any case, the rest only when needed. With 7 stored, a
    // requester holding 5 gets everything and one holding 7 gets just the number, as does one
    // passing -1, unless force_fill is set.
    reply["seq"] = f.seq;
    if (force_fill || (seq >= 0 && seq < f.seq))
    {
        write_stored_value(f.value, reply);
        reply["sig"] = std::string_view(f.sig.data(), f.sig.size());
        reply["k"] = std::string_view(f.key.data(), f.key.size());
    }
    return true;
}

void dht_default_storage::put_mutable_item(sha1_hash const& target, std::span<char const> value, signature const& sig,
                                           sequence_number seq, public_key const& key, std::span<char const> salt,
                                           address const& source)
{
    auto i = m_mutable_table.find(target);
    if (i == m_mutable_table.end())
    {
        make_room(m_mutable_table, m_counters.mutable_data);
        i = m_mutable_table.emplace(target, mutable_item()).first;
        mutable_item& f = i->second;
        f.value.assign(value.begin(), value.end());
        f.sig = sig;
        f.seq = seq;
        f.key = key;
        f.salt.assign(salt.begin(), salt.end());
        ++m_counters.mutable_data;
    }
    else if (i->second.seq < seq)
    {
        // Only a newer version replaces the value; key and salt belong to the target.
        mutable_item& f = i->second;
        f.value.assign(value.begin(), value.end());
        f.seq = seq;
        f.sig = sig;
    }
    // Reached by a put with an old or equal seq as well: it leaves the value alone but renews the
    // item's lifetime and may add an announcer.
    touch(i->second, source);
}

int dht_default_storage::get_infohashes_sample(entry& reply)
{
    reply["interval"] = sample_interval(m_settings);
    reply["num"] = std::int64_t(m_map.size());
    refresh_sample();
    std::string& samples = reply["samples"].string();
    samples.clear();
    for (sha1_hash const& h : m_infohashes_sample.samples)
        samples.append(reinterpret_cast<char const*>(h.data()), h.size());
    return int(m_infohashes_sample.samples.size());
}

void dht_default_storage::refresh_sample()
{
    int const interval = sample_interval(m_settings);
    std::size_t const max_count = std::size_t(
        std::clamp(m_settings.get_int(settings_pack::dht_max_infohashes_sample_count), 0, max_infohashes_sample_count));
    time_point const now = m_now();
    infohashes_sample& s = m_infohashes_sample;
    // The sample is kept only while it is both fresh and full. With a limit of 20 and 8 torrents
    // the size test fails, so each call draws again and a small store can show new torrents at
    // once.
    if (interval > 0 && now < s.created + seconds(interval) && s.samples.size() >= max_count) return;

    s.samples.clear();
    std::size_t to_pick = std::min(m_map.size(), max_count);
    std::size_t left = m_map.size();
    for (auto i = m_map.begin(); i != m_map.end() && to_pick > 0; ++i)
    {
        std::size_t const r = aux::random(std::uint32_t(left));
        --left;
        if (r > to_pick) continue;
        s.samples.push_back(i->first);
        --to_pick;
    }
    s.created = now;
}

void dht_default_storage::tick()
{
    time_point const now = m_now();
    auto const purge = [&](std::vector<peer_entry>& peers) {
        // remove_if keeps the order of the peers that stay, which the binary searches need. A peer
        // whose age is exactly announce_interval stays.
        auto const end = std::remove_if(peers.begin(), peers.end(),
                                        [&](peer_entry const& p) { return p.added + announce_interval < now; });
        m_counters.peers -= std::int32_t(peers.end() - end);
        peers.erase(end, peers.end());
        // Give memory back once the list holds a quarter of what it could.
        if (!peers.empty() && peers.capacity() / peers.size() > 3) peers.shrink_to_fit();
    };
    for (auto i = m_map.begin(); i != m_map.end();)
    {
        purge(i->second.peers4);
        purge(i->second.peers6);
        if (i->second.peers4.empty() && i->second.peers6.empty())
        {
            // erase returns the next row, so i advances here or in the else branch, and not in the
            // loop header.
            i = m_map.erase(i);
            --m_counters.torrents;
        }
        else
            ++i;
    }

    int const lifetime_setting = m_settings.get_int(settings_pack::dht_item_lifetime);
    // A setting of 0 switches expiry off for both tables; items then leave only through make_room.
    if (lifetime_setting == 0) return;
    // A setting of 3600 is raised to 7200, one of 86400 stands.
    auto const lifetime = std::max(seconds(lifetime_setting), min_item_lifetime);
    auto const expire = [&](auto& table, std::int32_t& count) {
        count -=
            std::int32_t(std::erase_if(table, [&](auto const& row) { return now >= row.second.last_seen + lifetime; }));
    };
    expire(m_immutable_table, m_counters.immutable_data);
    expire(m_mutable_table, m_counters.mutable_data);
}

dht_storage_counters dht_default_storage::counters() const { return m_counters; }

std::unique_ptr<dht_storage_interface> dht_default_storage_constructor(settings_interface const& settings)
{
    // The clock is left to the constructor's default argument.
    return std::make_unique<dht_default_storage>(settings);
}

} // namespace quillon::dht
