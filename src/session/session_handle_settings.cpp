// The session handle's settings, state, alert, statistics and legacy operations.
#include "quillon/impl/session_handle.hpp"
#include "quillon/aux/generate_peer_id.hpp"
#include "quillon/aux/saturating.hpp"
#include "quillon/aux/single_setting.hpp"

#include "quillon/endpoint.hpp"

#include <cstdint>

namespace quillon {

namespace {

using aux::session_impl;

// Translates the handle's settings, state and older single-purpose calls into work for
// session_impl. Rate limits, proxies, encryption policy and service switches become entries of a
// settings_pack, and these all leave through the rvalue apply_settings, which does not report a
// result. Getters fetch live values with sync_call_ret, and some read a different place from the
// one their setter writes: the rate limits come back from the peer classes. The several proxy
// setters and getters share one set of proxy settings.
constexpr int upload_channel = 0;
// Both constants index peer_class::channel in class_limit, so they must match the order of that
// array.
constexpr int download_channel = 1;

// A class's channel limit; 0 when the class is gone.
int class_limit(session_impl const& s, peer_class_t c, int channel)
{
    // The lookup can give null for a class that no longer exists, so the pointer is tested before
    // its channel is read.
    aux::peer_class const* pc = s.peer_classes().at(c);
    return pc != nullptr ? pc->channel[channel].throttle() : 0;
}

// The settings set_proxy and set_peer_proxy write: not the tracker and CONNECT flags.
settings_pack proxy_pack(aux::proxy_settings const& s)
{
    settings_pack p;
    p.set_str(settings_pack::proxy_hostname, s.hostname);
    p.set_str(settings_pack::proxy_username, s.username);
    p.set_str(settings_pack::proxy_password, s.password);
    p.set_int(settings_pack::proxy_type, s.type);
    p.set_int(settings_pack::proxy_port, s.port);
    p.set_bool(settings_pack::proxy_hostnames, s.proxy_hostnames);
    p.set_bool(settings_pack::proxy_peer_connections, s.proxy_peer_connections);
    return p;
}

} // namespace

// Copies the caller's pack and passes the temporary to the rvalue overload, which does the work.
void session_handle::apply_settings(settings_pack const& pack) { apply_settings(settings_pack(pack)); }

void session_handle::apply_settings(settings_pack&& pack)
{
    // The pack travels behind a shared_ptr, which is also what apply_settings_pack takes, so
    // passing it along copies a pointer and not the settings.
    auto shared = std::make_shared<settings_pack>(std::move(pack));
    async_call([](session_impl& s, std::shared_ptr<settings_pack> p) { s.apply_settings_pack(std::move(p)); },
               std::move(shared));
}

settings_pack session_handle::get_settings() const { return sync_call_ret(&session_impl::get_settings); }

session_params session_handle::session_state(save_state_flags_t flags) const
{
    return sync_call_ret(&session_impl::session_state, flags);
}

void session_handle::save_state(entry& e, save_state_flags_t flags) const
{
    // The entry is captured by reference and filled in place, which is valid only because the call
    // is synchronous; with async_call the reference could outlive the caller's entry.
    sync_call([&e](session_impl& s, save_state_flags_t f) { s.save_state(e, f); }, flags);
}

void session_handle::load_state(bdecode_node const& e, save_state_flags_t flags)
{
    // The node is captured by reference, so this call too must finish before the function returns.
    sync_call([&e](session_impl& s, save_state_flags_t f) { s.load_state(e, f); }, flags);
}

dht::dht_settings session_handle::get_dht_settings() const { return sync_call_ret(&session_impl::get_dht_settings); }

void session_handle::set_dht_settings(dht::dht_settings const& settings)
{
    async_call([](session_impl& s, dht::dht_settings const& d) { s.set_dht_settings(d); }, settings);
}

// Runs directly on the session object and not through sync_call, so the wait of up to max_wait is
// spent in the calling thread.
alert* session_handle::wait_for_alert(time_duration max_wait) { return lock_impl_here()->wait_for_alert(max_wait); }

void session_handle::post_session_stats() { async_call(&session_impl::post_session_stats); }

void session_handle::post_dht_stats() { async_call(&session_impl::post_dht_stats); }

session_status session_handle::status() const { return sync_call_ret(&session_impl::status); }

void session_handle::set_alert_mask(alert_category_t mask)
{
    // Settings hold signed ints, so the 32 mask bits are stored as an int and turned back by
    // mask_setting in the session. A mask of 0xffffffff is stored as -1 and read back as
    // 0xffffffff.
    apply_settings(aux::single_setting(settings_pack::alert_mask, static_cast<int>(static_cast<std::uint32_t>(mask))));
}

int session_handle::set_alert_queue_size_limit(int limit)
{
    return sync_call_ret(&session_impl::set_alert_queue_size_limit, limit);
}

bool session_handle::is_dht_running() const
{
    return sync_call_ret([](session_impl const& s) { return s.has_dht(); });
}

sha1_hash session_handle::id() const
{
    // The id is generated from the current settings at each call and not read from a stored value.
    return sync_call_ret([](session_impl const& s) { return aux::generate_peer_id(s.settings()); });
}

void session_handle::listen_on(std::pair<int, int> const& port_range, error_code& ec, char const* net_interface,
                               listen_on_flags_t flags)
{
    // A null or empty interface means every IPv4 address.
    char const* const text = net_interface != nullptr && *net_interface != '\0' ? net_interface : "0.0.0.0";
    address const addr = boost::asio::ip::make_address(text, ec);
    // Both early returns come before any setting is written, so a failed call leaves the listening
    // setup as it was.
    if (ec) return;
    // A first port no socket can have would leave the session listening nowhere.
    if (port_range.first < 0 || port_range.first > 65535)
    {
        ec = errors::make_error_code(errors::invalid_port);
        return;
    }
    // The retry count is the range's width; a last port far below the first gives the least.
    std::int64_t const width = std::int64_t{port_range.second} - port_range.first;

    settings_pack p;
    p.set_str(settings_pack::listen_interfaces, print_endpoint(addr, port_range.first));
    // Ports 6881 to 6889 give a width of 8. The subtraction is done in 64 bits because it can
    // leave the range of int: a first port of 65535 and a last of -2147483648 give -2147549183,
    // which is stored as -2147483648.
    p.set_int(settings_pack::max_retry_port_bind, aux::saturate_cast<int>(width));
    // The flag is negative and the setting positive, so passing listen_no_system_port stores
    // false.
    p.set_bool(settings_pack::listen_system_port_fallback, !(flags & listen_no_system_port));
    apply_settings(std::move(p));
}

void session_handle::set_upload_rate_limit(int bytes_per_second)
{
    apply_settings(aux::single_setting(settings_pack::upload_rate_limit, bytes_per_second));
}

int session_handle::upload_rate_limit() const
{
    // Reads the throttle in force on the global peer class, not the upload_rate_limit setting that
    // the setter writes.
    return sync_call_ret([](session_impl const& s) { return class_limit(s, s.global_peer_class(), upload_channel); });
}

void session_handle::set_download_rate_limit(int bytes_per_second)
{
    apply_settings(aux::single_setting(settings_pack::download_rate_limit, bytes_per_second));
}

int session_handle::download_rate_limit() const
{
    return sync_call_ret([](session_impl const& s) { return class_limit(s, s.global_peer_class(), download_channel); });
}

void session_handle::set_local_upload_rate_limit(int bytes_per_second)
{
    apply_settings(aux::single_setting(settings_pack::local_upload_rate_limit, bytes_per_second));
}

int session_handle::local_upload_rate_limit() const
{
    // Same reading as for the global limit, but from the class that start_session creates for
    // local peers.
    return sync_call_ret([](session_impl const& s) { return class_limit(s, s.local_peer_class(), upload_channel); });
}

void session_handle::set_local_download_rate_limit(int bytes_per_second)
{
    apply_settings(aux::single_setting(settings_pack::local_download_rate_limit, bytes_per_second));
}

int session_handle::local_download_rate_limit() const
{
    return sync_call_ret([](session_impl const& s) { return class_limit(s, s.local_peer_class(), download_channel); });
}

void session_handle::set_max_uploads(int limit)
{
    apply_settings(aux::single_setting(settings_pack::unchoke_slots_limit, limit));
}

void session_handle::set_max_connections(int limit)
{
    apply_settings(aux::single_setting(settings_pack::connections_limit, limit));
}

int session_handle::max_connections() const
{
    // This is the live setting, which start_session lowers to at most max(5, (8 * 10000 - 160) /
    // 10) = 7984. A session started with 10000 therefore reads back 7984 until the setting is
    // written again.
    return sync_call_ret([](session_impl const& s) { return s.settings().get_int(settings_pack::connections_limit); });
}

int session_handle::num_connections() const
{
    return sync_call_ret([](session_impl const& s) { return s.num_connections(); });
}

void session_handle::set_pe_settings(pe_settings const& settings)
{
    settings_pack p;
    p.set_bool(settings_pack::prefer_rc4, settings.prefer_rc4);
    p.set_int(settings_pack::out_enc_policy, settings.out_enc_policy);
    p.set_int(settings_pack::in_enc_policy, settings.in_enc_policy);
    p.set_int(settings_pack::allowed_enc_level, settings.allowed_enc_level);
    // The four values go in one pack, so they are handed over together and not one by one.
    apply_settings(std::move(p));
}

pe_settings session_handle::get_pe_settings() const
{
    return sync_call_ret([](session_impl const& s) {
        aux::session_settings const& live = s.settings();
        pe_settings r;
        // The setting is an int and is narrowed to 8 bits here; 256 would come back as 0.
        r.out_enc_policy = std::uint8_t(live.get_int(settings_pack::out_enc_policy));
        r.in_enc_policy = std::uint8_t(live.get_int(settings_pack::in_enc_policy));
        r.allowed_enc_level = std::uint8_t(live.get_int(settings_pack::allowed_enc_level));
        r.prefer_rc4 = live.get_bool(settings_pack::prefer_rc4);
        return r;
    });
}

void session_handle::set_proxy(aux::proxy_settings const& s) { apply_settings(proxy_pack(s)); }

// Writes the very same settings as set_proxy, so the later of the two calls wins.
void session_handle::set_peer_proxy(aux::proxy_settings const& s) { apply_settings(proxy_pack(s)); }

aux::proxy_settings session_handle::proxy() const
{
    return sync_call_ret([](session_impl const& s) { return s.proxy(); });
}

// There is one proxy for all kinds of traffic, so this and the two getters below return the same
// value.
aux::proxy_settings session_handle::peer_proxy() const { return proxy(); }

aux::proxy_settings session_handle::dht_proxy() const { return proxy(); }

aux::proxy_settings session_handle::web_seed_proxy() const { return proxy(); }

void session_handle::set_tracker_proxy(aux::proxy_settings const& s)
{
    // Only the type matters: anything but none routes trackers through the shared proxy. The host,
    // port and credentials in s are not stored, so they have to be set with set_proxy.
    apply_settings(aux::single_setting(settings_pack::proxy_tracker_connections, s.type != settings_pack::none));
}

aux::proxy_settings session_handle::tracker_proxy() const
{
    return sync_call_ret([](session_impl const& s) {
        // With the flag off trackers do not use the shared proxy, so a default-constructed one is
        // reported in its place.
        if (!s.settings().get_bool(settings_pack::proxy_tracker_connections)) return aux::proxy_settings();
        return s.proxy();
    });
}

void session_handle::set_i2p_proxy(aux::proxy_settings const& s)
{
    settings_pack p;
    // Only the host name and port are kept. session_i2p takes an empty host name to mean that
    // there is no bridge.
    p.set_str(settings_pack::i2p_hostname, s.hostname);
    p.set_int(settings_pack::i2p_port, s.port);
    apply_settings(std::move(p));
}

aux::proxy_settings session_handle::i2p_proxy() const
{
    return sync_call_ret([](session_impl const& s) {
        aux::proxy_settings r;
        r.hostname = s.settings().get_str(settings_pack::i2p_hostname);
        // The other fields of the result keep their defaults, since only the host name and port
        // are stored for I2P.
        r.port = std::uint16_t(s.settings().get_int(settings_pack::i2p_port));
        return r;
    });
}

void session_handle::set_peer_id(sha1_hash const& id)
{
    settings_pack p;
    // The length is passed explicitly because a hash may contain zero bytes, at which a C-string
    // constructor would stop.
    p.set_str(settings_pack::peer_fingerprint, std::string(reinterpret_cast<char const*>(id.begin()), id.size()));
    apply_settings(std::move(p));
}

void session_handle::start_upnp() { apply_settings(aux::single_setting(settings_pack::enable_upnp, true)); }
void session_handle::stop_upnp() { apply_settings(aux::single_setting(settings_pack::enable_upnp, false)); }
void session_handle::start_natpmp() { apply_settings(aux::single_setting(settings_pack::enable_natpmp, true)); }
void session_handle::stop_natpmp() { apply_settings(aux::single_setting(settings_pack::enable_natpmp, false)); }
void session_handle::start_lsd() { apply_settings(aux::single_setting(settings_pack::enable_lsd, true)); }
void session_handle::stop_lsd() { apply_settings(aux::single_setting(settings_pack::enable_lsd, false)); }
// This overload only turns the setting on; the one taking an entry calls session_impl::start_dht
// with the saved state.
void session_handle::start_dht() { apply_settings(aux::single_setting(settings_pack::enable_dht, true)); }
void session_handle::stop_dht() { apply_settings(aux::single_setting(settings_pack::enable_dht, false)); }

} // namespace quillon
