// The session extension interface: hooks a plugin overrides to take part in the session's work.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/udp.hpp>

#include "quillon/client_data.hpp"
#include "quillon/flags.hpp"

namespace quillon {

class alert;
class bdecode_node;
class entry;
class peer_connection_handle;
class session_handle;
class torrent_handle;
struct add_torrent_params;
struct info_hash_t;
struct torrent_plugin;

using feature_flags_t = bitfield_flag<std::uint8_t, struct feature_flags_tag>;

// Every hook has a body that does nothing (or declines), so a plugin overrides only what it
// uses. The session asks `implemented_features` once, when the plugin is added, and calls the
// optional hooks only for the features named there.
class plugin
{
public:
    static constexpr feature_flags_t feature_optimistic_unchoke{0x02};
    static constexpr feature_flags_t feature_tick{0x04};
    static constexpr feature_flags_t feature_dht_request{0x08};
    static constexpr feature_flags_t feature_alert{0x10};
    static constexpr feature_flags_t feature_unknown_torrent{0x20};

    virtual ~plugin() = default;

    virtual feature_flags_t implemented_features() { return {}; }

    // A plugin for a torrent being added; null for none.
    virtual std::shared_ptr<torrent_plugin> new_torrent(torrent_handle const&, client_data_t) { return nullptr; }

    virtual void added(session_handle const&) {}
    virtual void abort() {}

    // True when the plugin has answered the incoming DHT query in `response`.
    virtual bool on_dht_request(std::string_view /* query */, boost::asio::ip::udp::endpoint const& /* source */,
                                bdecode_node const& /* message */, entry& /* response */)
    {
        return false;
    }

    // Called for every queued alert, on the posting thread, with the alert manager's mutex held.
    virtual void on_alert(alert const*) {}

    // True when the session should add the torrent the plugin described in the parameters.
    virtual bool on_unknown_torrent(info_hash_t const&, peer_connection_handle const&, add_torrent_params&)
    {
        return false;
    }

    virtual void on_tick() {}

    // Lower is unchoked first.
    virtual std::uint64_t get_unchoke_priority(peer_connection_handle const&)
    {
        return std::numeric_limits<std::uint64_t>::max();
    }

    virtual std::map<std::string, std::string> save_state() const { return {}; }
    virtual void save_state(entry&) const {}
    virtual void load_state(std::map<std::string, std::string> const&) {}
    virtual void load_state(bdecode_node const&) {}
};

} // namespace quillon
