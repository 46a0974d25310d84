// Saving and loading a session's state: settings, legacy DHT settings, DHT state, plugins and IP filter.
#include "quillon/aux/session_impl.hpp"

#include <variant>

#include "quillon/aux/dht_settings_fields.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/extensions.hpp"

namespace quillon::aux {

namespace {

// A key of a legacy "proxy" or "encryption" dictionary and the setting it is stored into.
// Booleans are integers, not 0 meaning true.
struct legacy_key
{
    std::string_view key;
    // The type bits in this number decide how the value is looked up and stored.
    int setting;
};

constexpr legacy_key legacy_proxy_keys[] = {
    {"port", settings_pack::proxy_port},
    {"type", settings_pack::proxy_type},
    {"proxy_hostnames", settings_pack::proxy_hostnames},
    {"proxy_peer_connections", settings_pack::proxy_peer_connections},
    {"hostname", settings_pack::proxy_hostname},
    {"password", settings_pack::proxy_password},
    {"username", settings_pack::proxy_username},
};

constexpr legacy_key legacy_encryption_keys[] = {
    {"prefer_rc4", settings_pack::prefer_rc4},
    {"out_enc_policy", settings_pack::out_enc_policy},
    {"in_enc_policy", settings_pack::in_enc_policy},
    {"allowed_enc_level", settings_pack::allowed_enc_level},
};

// Stores the keys present with the setting's kind, in table order, under one lock and without
// update actions.
void load_legacy_keys(session_settings& settings, bdecode_node const& dict, std::span<legacy_key const> keys)
{
    // Holding the lock over the whole loop keeps other threads from reading a mix of old and new
    // values, such as a new host with the old port.
    settings.run_locked([&](session_settings_single_thread& s) {
        for (legacy_key const& k : keys)
        {
            // A key not found as the expected kind gives an empty node, and its setting keeps the
            // value it had.
            switch (k.setting & settings_pack::type_mask)
            {
            case settings_pack::string_type_base:
                if (bdecode_node const v = dict.dict_find_string(k.key))
                    s.set_str(k.setting, std::string(v.string_value()));
                break;
            case settings_pack::int_type_base:
                if (bdecode_node const v = dict.dict_find_int(k.key)) s.set_int(k.setting, int(v.int_value()));
                break;
            default:
                if (bdecode_node const v = dict.dict_find_int(k.key)) s.set_bool(k.setting, v.int_value() != 0);
                break;
            }
        }
    });
}

} // namespace

void session_impl::save_state(entry& e, save_state_flags_t flags) const
{
    // Makes the entry a dictionary even when no flag is set, so the plugins below have one to
    // write into.
    e.dict();
    // Settings at their defaults are left out, so a missing key stands for the default.
    if (flags & save_state_flags::save_settings)
        save_settings_to_dict(non_default_settings(m_settings), e["settings"].dict());
    if (flags & save_state_flags::save_dht_settings) e["dht"] = dht::save_dht_settings(get_dht_settings());
    if ((flags & save_state_flags::save_dht_state) && has_dht()) e["dht state"] = dht::save_dht_state(dht_state());
    // Plugins run whatever the flags are and get the whole entry after the session's own keys are
    // in, so they can also see or replace those.
    for (auto const& ext : m_ses_extensions) ext->save_state(e);
}

void session_impl::load_state(bdecode_node const& e, save_state_flags_t flags)
{
    if (e.type() != bdecode_node::dict_t) return;
    // The restarts are only noted while loading and carried out near the end, so that they work
    // with the final settings.
    bool restart_dht = false;
    bool reapply_proxy = false;

    if (flags & save_state_flags::save_dht_state)
    {
        if (bdecode_node const state = e.dict_find_dict("dht state"))
        {
            set_dht_state(dht::read_dht_state(state));
            restart_dht = true;
        }
    }

    if (flags & save_state_flags::save_proxy)
    {
        if (bdecode_node const proxy = e.dict_find_dict("proxy"))
        {
            load_legacy_keys(m_settings, proxy, legacy_proxy_keys);
            reapply_proxy = true;
        }
    }

    // Unlike the proxy dictionary this one depends on no flag: it is loaded whenever it is
    // present.
    if (bdecode_node const encryption = e.dict_find_dict("encryption"))
    {
        load_legacy_keys(m_settings, encryption, legacy_encryption_keys);
        // The values went in without update actions, so the settings are put in order here by
        // hand.
        sanitize_settings();
    }

    // Either flag loads the settings dictionary, because the DHT settings are kept among the
    // session's settings; the separate "dht" dictionary is their legacy form.
    if (flags & (save_state_flags::save_settings | save_state_flags::save_dht_settings))
    {
        if (bdecode_node const settings = e.dict_find_dict("settings"))
        {
            settings_pack pack = load_pack_from_dict(settings);
            // A saved state never replaces who this client says it is.
            pack.clear(settings_pack::user_agent);
            pack.clear(settings_pack::peer_fingerprint);
            apply_settings_pack(pack);
            // The settings' own actions have restarted what they changed. The proxy stays due: the
            // legacy dictionary stored its values without actions, so settings that leave them as
            // they are would leave the UDP sockets without the proxy.
            restart_dht = false;
        }
        // Applied after the settings dictionary, so where both carry a value the legacy one wins.
        if (flags & save_state_flags::save_dht_settings)
        {
            if (bdecode_node const dht = e.dict_find_dict("dht"))
            {
                settings_pack pack;
                load_legacy_dht_settings(pack, dht);
                apply_settings_pack(pack);
            }
        }
    }

    // Still due only if a DHT state was loaded and no settings dictionary was applied after it.
    if (restart_dht) start_dht();
    if (reapply_proxy) update_proxy();

    // Plugins load last, when the session's own state is in place, and get the whole node whatever
    // the flags are.
    for (auto const& ext : m_ses_extensions) ext->load_state(e);
}

// The typed counterpart of save_state. Here the plugins' part depends on a flag of its own, and
// the IP filter is included.
session_params session_impl::session_state(save_state_flags_t flags) const
{
    session_params ret;
    if (flags & save_state_flags::save_settings) ret.settings = non_default_settings(m_settings);
    if (flags & save_state_flags::save_dht_settings) ret.dht_settings = get_dht_settings();
    if ((flags & save_state_flags::save_dht_state) && has_dht()) ret.dht_state = dht_state();
    if (flags & save_state_flags::save_extension_state)
    {
        // Plugins share one map, so a key used by two of them keeps the value of the later one.
        for (auto const& ext : m_ses_extensions)
            for (auto& [key, value] : ext->save_state()) ret.ext_state[key] = std::move(value);
    }
    // Without a filter the result keeps its default; otherwise it gets a copy, which later changes
    // to the session's filter do not touch.
    if ((flags & save_state_flags::save_ip_filter) && m_ip_filter) ret.ip_filter = *m_ip_filter;
    return ret;
}

dht::dht_settings session_impl::get_dht_settings() const
{
    dht::dht_settings s;
    for (dht_settings_field const& f : dht_settings_fields)
    {
        // Each table row pairs a setting with a pointer to a bool or an int member. The visit
        // compiles the lambda once per kind, and the constexpr test picks the matching getter, so
        // a new field of either kind needs just a row.
        std::visit(
            [&](auto member) {
                if constexpr (std::is_same_v<decltype(member), bool dht::dht_settings::*>)
                    s.*member = m_settings.get_bool(f.setting);
                else
                    s.*member = m_settings.get_int(f.setting);
            },
            f.member);
    }
    return s;
}

void session_impl::set_dht_settings(dht::dht_settings const& s)
{
    // Walks the same table as get_dht_settings, so the fields read there are the ones written
    // here.
    for (dht_settings_field const& f : dht_settings_fields)
    {
        std::visit(
            [&](auto member) {
                if constexpr (std::is_same_v<decltype(member), bool dht::dht_settings::*>)
                    m_settings.set_bool(f.setting, s.*member);
                else
                    m_settings.set_int(f.setting, s.*member);
            },
            f.member);
    }
    // Needed because the loop writes the settings directly instead of through apply_settings_pack,
    // whose actions would pass a changed limit on.
    update_dht_upload_rate_limit();
}

} // namespace quillon::aux
