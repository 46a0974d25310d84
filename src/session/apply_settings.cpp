// Applying settings packs to a running session: validation, repairs and every update action, and
// the proxy settings read from them.
#include "quillon/aux/session_impl.hpp"

#include <algorithm>
#include <limits>

#include "quillon/aux/interface_lists.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/torrent.hpp"
#include "quillon/peer_connection_interface.hpp"
#include "quillon/session_error_alerts.hpp"
#include "quillon/torrent_handle.hpp"

namespace quillon::aux {

namespace {

constexpr int max_int = std::numeric_limits<int>::max();

// A third of the largest integer: the DHT's rate limiter multiplies by three.
constexpr int max_dht_upload_rate = max_int / 3;

// A rate-limit setting as a bandwidth channel takes it: 0 or less is unlimited.
int channel_limit(int setting)
{
    // Results run from 0 to one below the largest integer: -5 and 0 both give 0, and 1000 stays
    // 1000.
    if (setting <= 0) return 0;
    // The largest integer is passed on as one less, so a channel is never given that exact value
    // as its limit.
    if (setting == max_int) return max_int - 1;
    return setting;
}

// A setting id with its accepted values; in_range counts both bounds as valid.
struct setting_range
{
    int id;
    int lowest;
    int highest;
};

// Checked in this order; values outside are logged and kept.
constexpr setting_range validated_settings[] = {
    {settings_pack::out_enc_policy, 0, 2},
    {settings_pack::in_enc_policy, 0, 2},
    {settings_pack::allowed_enc_level, 1, 3},
    {settings_pack::mixed_mode_algorithm, 0, 1},
    {settings_pack::proxy_type, 0, 5},
    {settings_pack::disk_io_read_mode, 0, 3},
    {settings_pack::disk_io_write_mode, 0, 3},
    {settings_pack::choking_algorithm, 0, 3},
    {settings_pack::seed_choking_algorithm, 0, 2},
    {settings_pack::suggest_mode, 0, 1},
    {settings_pack::disk_write_mode, 0, 2},
};

// A setting that is not left out of range: sanitize_settings replaces a value outside the range
// with the replacement, which need not be the nearest bound.
struct setting_repair
{
    setting_range range;
    int replacement;
};

// These settings also appear in validated_settings, so a bad value is logged before it is
// replaced. For example, an allowed_enc_level of 0 is logged and becomes pe_both, while a
// choking_algorithm of 7 is logged and stays 7. A range changed here has to be changed there as
// well.
constexpr setting_repair repaired_settings[] = {
    {{settings_pack::allowed_enc_level, 1, 3}, settings_pack::pe_both},
    {{settings_pack::out_enc_policy, 0, 2}, settings_pack::pe_disabled},
    {{settings_pack::in_enc_policy, 0, 2}, settings_pack::pe_disabled},
    {{settings_pack::seed_choking_algorithm, 0, 2}, settings_pack::round_robin},
};

bool in_range(setting_range const& r, int value) { return value >= r.lowest && value <= r.highest; }

} // namespace

// Returns how many peers each torrent should drop, in the order of peers, so that the total comes
// down to limit. Each torrent may keep up to a common share, and small torrents lose none. With
// peers {10, 1, 4}, a limit of 9 and 15 connections, the base is 3; the torrent with 1 peer leaves
// 2 spare, the two larger ones split them, and the share becomes 4. The result is {6, 0, 0}, which
// leaves 4, 1 and 4.
std::vector<int> connections_to_close(std::vector<int> const& peers, int limit, int num_connections)
{
    std::vector<int> close(peers.size(), 0);
    int const num_torrents = int(peers.size());
    if (num_torrents == 0 || limit >= num_connections) return close;

    // Torrents below the share leave their unused part as spare, which the larger ones split;
    // a few rounds let the share settle.
    int base = limit / num_torrents;
    // The remainder of the division starts the spare, so rounding down does not lose any places.
    int spare = limit % num_torrents;
    int floor = 0;
    int share = base;
    for (int round = 0; round < 4; ++round)
    {
        int count = 0;
        for (int const p : peers)
        {
            // Torrents at or below the previous base have already handed in their unused part;
            // counting them again would give out the same places twice.
            if (p <= floor) continue;
            if (p > base)
                ++count;
            else if (p < base)
                spare += base - p;
        }
        // Prevents a division by zero when no torrent is above the base.
        count = std::max(count, 1);
        share = base + spare / count;
        if (spare == 0) break;
        // What cannot be split evenly stays as spare, always fewer places than there are torrents
        // to take them; the loop further down hands these out one by one.
        spare %= count;
        floor = base;
        base = share;
    }

    // The excess is counted from num_connections, not from the sum of peers, so it also caps what
    // the loop takes away in total.
    int excess = num_connections - limit;
    for (int i = 0; i < num_torrents && excess > 0; ++i)
    {
        if (peers[i] <= share) continue;
        // While spare places are left, a torrent above the share keeps one peer more. With peers
        // {10, 2, 6}, a limit of 9 and 18 connections, the share is 3 with 1 spare: the first
        // torrent drops 6 and keeps 4, the last drops 3 and keeps 3. The result can be 0 for a
        // torrent just one above the share.
        int const n = std::min(peers[i] - share - (spare > 0 ? 1 : 0), excess);
        close[i] = n;
        if (spare > 0) --spare;
        excess -= n;
    }
    return close;
}

void session_impl::apply_settings_pack(std::shared_ptr<settings_pack> pack) { apply_settings_pack(*pack); }

// Works in a fixed order: note what will change, store the pack, log and repair bad values, tell
// the disk subsystem, and only then touch sockets and torrents. The later steps read m_settings,
// so they must come after the repairs.
void session_impl::apply_settings_pack(settings_pack const& pack)
{
    // True only if the pack holds the setting and its value differs from the current one. Sending
    // the same listen_interfaces again therefore does not reopen any sockets.
    auto changes = [&](int id) {
        if (!pack.has_val(id)) return false;
        // The type bits of the id pick the getter; an id that is neither string nor integer is
        // read as a bool.
        switch (id & settings_pack::type_mask)
        {
        case settings_pack::string_type_base: return pack.get_str(id) != m_settings.get_str(id);
        case settings_pack::int_type_base: return pack.get_int(id) != m_settings.get_int(id);
        default: return pack.get_bool(id) != m_settings.get_bool(id);
        }
    };

    // These comparisons must be made before apply_pack, which overwrites the old values; after it
    // every setting in the pack would look unchanged.
    bool const ssl_listen_changes = changes(settings_pack::ssl_listen);
    bool const reopen_listen_port = changes(settings_pack::listen_interfaces) || changes(settings_pack::proxy_type)
                                    || changes(settings_pack::proxy_peer_connections) || ssl_listen_changes;
    bool const update_want_peers = changes(settings_pack::seeding_outgoing_connections)
                                   || changes(settings_pack::enable_outgoing_tcp)
                                   || changes(settings_pack::enable_outgoing_utp);

    session_log("applying settings pack, reopen_listen_port=%s", reopen_listen_port ? "true" : "false");

    apply_pack(pack, m_settings, this);
    // Logging comes before the repairs, since afterwards the rejected value would be gone from
    // m_settings.
    validate_settings();
    sanitize_settings();
    m_disk_thread->settings_updated();

    if (reopen_listen_port)
    {
        // The sockets follow the parsed list, which ssl_listen's rewrite of the setting leaves as it was.
        if (ssl_listen_changes) update_listen_interfaces();
        reopen_listen_sockets(true);
    }
    else
        update_listen_interfaces();

    // The torrents are asked only now, when the new values are in place.
    if (update_want_peers)
        for (auto const& t : m_torrents) t->update_want_peers();
}

// Only reports: it changes no setting, and the repairs are left to sanitize_settings.
void session_impl::validate_settings()
{
    for (setting_range const& r : validated_settings)
    {
        int const value = m_settings.get_int(r.id);
        if (!in_range(r, value)) session_log("invalid %s setting: %d", name_for_setting(r.id), value);
    }
}

// Writes replacements straight into the stored settings, without going through apply_settings_pack
// again.
void session_impl::sanitize_settings()
{
    m_settings.run_locked([](session_settings_single_thread& s) {
        for (setting_repair const& r : repaired_settings)
            if (!in_range(r.range, s.get_int(r.range.id))) s.set_int(r.range.id, r.replacement);
    });
}

// The returned pack holds a value for every setting, including those still at their default. Ids
// of each type run without gaps from the type's base, so the base plus an index reaches them all.
settings_pack session_impl::get_settings() const
{
    settings_pack ret;
    for (int i = 0; i < settings_pack::num_string_settings; ++i)
        ret.set_str(settings_pack::string_type_base + i, m_settings.get_str(settings_pack::string_type_base + i));
    for (int i = 0; i < settings_pack::num_int_settings; ++i)
        ret.set_int(settings_pack::int_type_base + i, m_settings.get_int(settings_pack::int_type_base + i));
    for (int i = 0; i < settings_pack::num_bool_settings; ++i)
        ret.set_bool(settings_pack::bool_type_base + i, m_settings.get_bool(settings_pack::bool_type_base + i));
    return ret;
}

// Stores the limit as well as handing it to the alert queue, so get_settings reports the same
// number the queue was given.
int session_impl::set_alert_queue_size_limit(int limit)
{
    m_settings.set_int(settings_pack::alert_queue_size, limit);
    return m_alerts.set_alert_queue_size_limit(limit);
}

// The update actions, in the order the settings tables first name them.

void session_impl::update_user_agent()
{
    std::string agent = m_settings.get_str(settings_pack::user_agent);
    // The agent goes into HTTP request headers, where a line feed would end the header.
    if (std::ranges::find(agent, '\n') == agent.end()) return;
    // Each line feed becomes one space, so the length stays the same. The setting is written back
    // only if there was something to replace.
    std::ranges::replace(agent, '\n', ' ');
    m_settings.set_str(settings_pack::user_agent, std::move(agent));
}

void session_impl::update_connection_speed()
{
    // Only negative values are replaced; 0 is kept as it is.
    if (m_settings.get_int(settings_pack::connection_speed) < 0)
        m_settings.set_int(settings_pack::connection_speed, 200);
}

namespace {

// Stores 0 for a negative rate limit, then hands the limit to the class's channel, if the class
// still exists.
void update_class_limit(session_settings& settings, peer_class_pool& classes, peer_class_t c, int setting, int channel)
{
    int limit = settings.get_int(setting);
    if (limit < 0)
    {
        limit = 0;
        settings.set_int(setting, 0);
    }
    // The stored setting and the channel's limit can differ: the setting keeps the largest
    // integer, while channel_limit passes on one less.
    if (peer_class* pc = classes.at(c)) pc->channel[channel].set_limit(channel_limit(limit));
}

// Indexes into peer_class::channel; both must match the order of that array.
constexpr int upload_channel = 0;
constexpr int download_channel = 1;

} // namespace

void session_impl::update_upload_rate_limit()
{
    update_class_limit(m_settings, m_classes, m_global_class, settings_pack::upload_rate_limit, upload_channel);
}

void session_impl::update_download_rate_limit()
{
    update_class_limit(m_settings, m_classes, m_global_class, settings_pack::download_rate_limit, download_channel);
}

void session_impl::update_local_upload_rate_limit()
{
    update_class_limit(m_settings, m_classes, m_local_peer_class, settings_pack::local_upload_rate_limit,
                       upload_channel);
}

void session_impl::update_local_download_rate_limit()
{
    update_class_limit(m_settings, m_classes, m_local_peer_class, settings_pack::local_download_rate_limit,
                       download_channel);
}

void session_impl::update_dht_upload_rate_limit()
{
    // The cap is 715827882, and three times that is 2147483646, which still fits an int.
    if (m_settings.get_int(settings_pack::dht_upload_rate_limit) > max_dht_upload_rate)
        m_settings.set_int(settings_pack::dht_upload_rate_limit, max_dht_upload_rate);
}

// A negative limit means unlimited and is counted as the largest integer in the statistics. The
// setting itself is left as given.
void session_impl::update_unchoke_slots_limit()
{
    int const limit = m_settings.get_int(settings_pack::unchoke_slots_limit);
    int const slots = limit >= 0 ? limit : max_int;
    m_stats_counters.set_value(counters::num_unchoke_slots, slots);

    // Warns when optimistic slots would take up half of all slots or more. With 8 slots, 4
    // optimistic ones raise the alert and 3 do not.
    if (m_settings.get_int(settings_pack::num_optimistic_unchoke_slots) >= slots / 2
        && m_alerts.should_post<performance_alert>())
        m_alerts.emplace_alert<performance_alert>(torrent_alert_origin(),
                                                  performance_alert::too_many_optimistic_unchoke_slots);

    // The other choking algorithms get only the counter and the warning above; neither the timer
    // nor any peer is touched for them.
    if (m_settings.get_int(settings_pack::choking_algorithm) != settings_pack::fixed_slots_choker) return;
    // With fixed slots the next tick recomputes the unchoke set; unlimited slots unchoke every
    // eligible connection at once.
    if (limit >= 0 && limit < max_int)
    {
        // Zero makes the countdown run out, so the new limit does not wait for the rest of the
        // current interval.
        m_unchoke_time_scaler = 0;
        return;
    }
    for (auto const& c : m_connections)
    {
        // Passes over connections that are closing, not yet established or already unchoked, and
        // those that do not use up slots at all.
        if (c->is_disconnecting() || c->is_connecting() || !c->is_choked() || c->in_handshake()
            || c->ignore_unchoke_slots())
            continue;
        // The connection holds its torrent weakly, so one without a living torrent is skipped.
        if (auto const t = c->associated_torrent().lock()) t->unchoke_peer(*c);
    }
}

// Stores a usable limit and then, if more connections are open than it allows, has the torrents
// drop the difference. A limit of 0 or less is replaced by the number of files the process may
// open.
void session_impl::update_connections_limit()
{
    int limit = m_settings.get_int(settings_pack::connections_limit);
    if (limit <= 0)
    {
        limit = max_open_files();
        m_settings.set_int(settings_pack::connections_limit, limit);
    }

    int const connections = num_connections();
    if (limit >= connections || m_torrents.empty()) return;

    std::vector<int> peers;
    peers.reserve(m_torrents.size());
    // Filled in registry order, because close[i] is later matched with the torrent at the same
    // index.
    for (auto const& t : m_torrents) peers.push_back(t->num_peers());
    std::vector<int> const close = connections_to_close(peers, limit, connections);
    error_code const why = errors::make_error_code(errors::too_many_connections);
    for (std::size_t i = 0; i < m_torrents.size(); ++i)
        if (close[i] > 0) m_torrents.torrents()[i]->disconnect_peers(close[i], why);
}

void session_impl::update_alert_queue_size()
{
    m_alerts.set_alert_queue_size_limit(m_settings.get_int(settings_pack::alert_queue_size));
}

void session_impl::update_disk_threads()
{
    // The disk subsystem reads both itself when told the settings changed.
    if (m_settings.get_int(settings_pack::aio_threads) < 0) m_settings.set_int(settings_pack::aio_threads, 0);
    if (m_settings.get_int(settings_pack::hashing_threads) < 0) m_settings.set_int(settings_pack::hashing_threads, 0);
}

// Rewrites the listen_interfaces setting so that its TLS items mirror the plain ones, or so that
// it has none when ssl_listen is 0. Two plain items a and b become a, b, TLS a, TLS b, and each
// copy keeps the port of its original.
void session_impl::update_ssl_listen()
{
    // At start an ssl_listen of 0 has no TLS copies to take back: the TLS items a host lists itself
    // keep their place, as they do in a list given later and in settings saved from this session.
    if (!m_started_settings && m_settings.get_int(settings_pack::ssl_listen) == 0) return;
    std::vector<std::string> invalid;
    std::vector<listen_interface_entry> entries =
        parse_listen_interfaces(m_settings.get_str(settings_pack::listen_interfaces), invalid);
    // Dropping the old TLS items first keeps a repeated run from adding a second set of copies.
    std::erase_if(entries, [](listen_interface_entry const& e) { return e.ssl; });

    if (m_settings.get_int(settings_pack::ssl_listen) != 0)
    {
        // The count is taken before the loop, which appends to the same vector; reading the size
        // each time would make it copy its own copies without end. Indexes stay valid when
        // push_back moves the elements, unlike iterators.
        std::size_t const plain = entries.size();
        for (std::size_t i = 0; i < plain; ++i)
        {
            listen_interface_entry secure = entries[i];
            secure.ssl = true;
            entries.push_back(std::move(secure));
        }
    }
    m_settings.set_str(settings_pack::listen_interfaces, print_listen_interfaces(entries));
}

void session_impl::update_alert_mask()
{
    // The conversion keeps the bit pattern, so a setting of -1 turns on all 32 category bits.
    auto const mask = static_cast<std::uint32_t>(m_settings.get_int(settings_pack::alert_mask));
    m_alerts.set_alert_mask(alert_category_t(mask));
}

void session_impl::update_resolver_cache_timeout()
{
    m_host_resolver.set_cache_timeout(m_settings.get_int(settings_pack::resolver_cache_timeout));
}

void session_impl::update_ignore_limits_on_local_network()
{
    // The filter is rebuilt from an empty one, so ranges entered for the previous value do not
    // linger.
    m_peer_class_filter = quillon::ip_filter();
    init_peer_class_filter(m_settings.get_bool(settings_pack::ignore_limits_on_local_network));
}

void session_impl::update_rate_limit_utp()
{
    if (m_global_class >= 32) return;
    for (auto const st : {peer_class_type_filter::utp_socket, peer_class_type_filter::ssl_utp_socket})
    {
        // Allowed, not added: uTP connections keep the global class only where their address
        // gives it to them.
        if (m_settings.get_bool(settings_pack::rate_limit_utp))
            m_peer_class_type_filter.allow(st, m_global_class);
        else
            m_peer_class_type_filter.disallow(st, m_global_class);
    }
}

void session_impl::update_dont_count_slow_torrents()
{
    // A default error_code means success, so each torrent handles this like an ordinary tick and
    // takes up the changed setting without waiting for its timer.
    for (auto const& t : m_torrents) t->on_inactivity_tick(error_code());
}

void session_impl::update_auto_sequential()
{
    for (auto const& t : m_torrents) t->update_auto_sequential();
}

void session_impl::update_validate_https_trackers()
{
    // Keeps the context's verification callback.
    m_ssl_ctx->set_verify_mode(m_settings.get_bool(settings_pack::validate_https_trackers)
                                   ? boost::asio::ssl::verify_peer | boost::asio::ssl::verify_fail_if_no_peer_cert
                                         | boost::asio::ssl::verify_client_once
                                   : boost::asio::ssl::verify_none);
}

void session_impl::update_proxy()
{
    // Listen sockets without a UDP part have no proxy to update here.
    for (auto const& ls : m_listen_sockets)
        if (ls->udp) set_udp_proxy(*ls);
}

void session_impl::update_max_failcount()
{
    for (auto const& t : m_torrents) t->update_max_failcount();
}

void session_impl::update_report_web_seed_downloads()
{
    bool const report = m_settings.get_bool(settings_pack::report_web_seed_downloads);
    for (auto const& c : m_connections) c->report_web_seed_downloads(report);
}

void session_impl::update_no_connect_privileged_ports()
{
    // Turning the rule off lets new peers in; the ones it dropped stay gone.
    if (!m_settings.get_bool(settings_pack::no_connect_privileged_ports)) return;
    for (auto const& t : m_torrents) t->port_filter_updated();
}

// The DHT's, local discovery's and I2P's actions hand over to the objects that hold their state.
void session_impl::update_dht() { m_session_dht.update_dht(); }

void session_impl::update_dht_bootstrap_nodes() { m_session_dht.update_dht_bootstrap_nodes(); }

void session_impl::update_dht_announce_interval() { m_session_dht.update_dht_announce_interval(); }

void session_impl::update_lsd() { m_session_lsd.update_lsd(); }

void session_impl::update_i2p_bridge() { m_session_i2p.update_i2p_bridge(); }

// Built afresh from the current settings on each call; a result kept by the caller does not follow
// later changes.
proxy_settings session_impl::proxy() const { return proxy_settings(m_settings); }

} // namespace quillon::aux
