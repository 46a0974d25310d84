// Everything a session starts from, and the saved session state it is written to and read from.
#pragma once

#include "quillon/entry.hpp"
#include "quillon/ip_filter.hpp"
#include "quillon/kademlia/dht_settings.hpp"
#include "quillon/kademlia/dht_state.hpp"
#include "quillon/kademlia/dht_storage.hpp"
#include "quillon/session_types.hpp"
#include "quillon/settings_pack.hpp"

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace quillon {

class bdecode_node;
class disk_interface;
class plugin;

namespace aux {
class counters;
}

// Makes the session's disk subsystem; the settings and counters outlive it.
using disk_io_constructor_type = std::function<std::unique_ptr<disk_interface>(
    boost::asio::io_context& ios, settings_interface const& settings, aux::counters& counters)>;

// The session plugins every session gets unless told otherwise: wrappers around the I2P peer
// exchange, peer exchange, metadata exchange and smart-ban factories, in that order. Empty when
// `empty` is set. Defined with the extensions it lists.
std::vector<std::shared_ptr<plugin>> default_plugins(bool empty = false);

// Defined in the session area: the defaults and the saved state reach the DHT and the extensions.
struct session_params
{
    // An empty pack, the default plugins and the default of every other field.
    session_params();
    session_params(settings_pack&& sp);
    session_params(settings_pack const& sp);
    session_params(settings_pack&& sp, std::vector<std::shared_ptr<plugin>> exts);
    session_params(settings_pack const& sp, std::vector<std::shared_ptr<plugin>> exts);

    // Copies share the plugins. A move copies the IP filter, whose moved-from form holds no
    // ranges, so that the source stays usable.
    session_params(session_params const&);
    session_params(session_params&& other);
    session_params& operator=(session_params const&);
    session_params& operator=(session_params&& other);
    ~session_params();

    settings_pack settings;
    session_flags_t flags{};
    std::vector<std::shared_ptr<plugin>> extensions;
    dht::dht_state dht_state;
    dht::dht_storage_constructor_type dht_storage_constructor = dht::dht_default_storage_constructor;
    // Empty: the session uses its default disk subsystem.
    disk_io_constructor_type disk_io_constructor;
    // Plugin name to the state it saved.
    std::map<std::string, std::string> ext_state;
    quillon::ip_filter ip_filter;
    // Carried into `settings` when the session starts, for the fields that differ from their
    // defaults and that `settings` does not hold.
    dht::dht_settings dht_settings;
};

// The sections the flags select: "dht", "dht state", "settings", "extensions", "ip_filter4" and
// "ip_filter6". Settings go out in clear text, proxy_password included: the saved state is the
// host's to protect, and a restarted session needs the password to reach its proxy.
entry write_session_params(session_params const& params, save_state_flags_t flags = save_state_flags_t::all());
std::vector<char> write_session_params_buf(session_params const& params,
                                           save_state_flags_t flags = save_state_flags_t::all());

// Reads the sections the flags select; whatever is missing or malformed keeps its default.
// `extensions` always holds the default plugins.
session_params read_session_params(bdecode_node const& e, save_state_flags_t flags = save_state_flags_t::all());
// Throws system_error when the buffer does not decode or nests deeper than 100 levels.
session_params read_session_params(std::span<char const> buf, save_state_flags_t flags = save_state_flags_t::all());

} // namespace quillon
