// The session extension interface: hooks a plugin overrides to take part in the session's work.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <span>

#include <boost/asio/ip/udp.hpp>

#include "quillon/aux/endpoint_fwd.hpp"
#include "quillon/bitfield.hpp"
#include "quillon/client_data.hpp"
#include "quillon/error_code.hpp"
#include "quillon/flags.hpp"
#include "quillon/peer_info.hpp"
#include "quillon/peer_request.hpp"
#include "quillon/strong_typedef.hpp"
#include "quillon/torrent_status.hpp"

namespace quillon {

class alert;
class bdecode_node;
class entry;
class peer_connection_interface;
class session_handle;
class torrent_handle;
struct add_torrent_params;
struct info_hash_t;
struct torrent_plugin;
struct peer_plugin;

namespace aux {
class peer_connection;
}

// A weak reference to one connection, as plugins receive it.
class peer_connection_handle
{
public:
    peer_connection_handle() = default;
    explicit peer_connection_handle(std::weak_ptr<peer_connection_interface> connection)
        : m_connection(std::move(connection))
    {}

    // 0 BitTorrent, 1 web seed; -1 once the connection is gone.
    int type() const;
    bool expired() const noexcept { return m_connection.expired(); }
    // The connection object itself; null once it is gone.
    std::shared_ptr<aux::peer_connection> native_handle() const;

private:
    std::weak_ptr<peer_connection_interface> m_connection;
};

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

// One torrent's extension. Hooks run on the network thread.
struct torrent_plugin
{
    virtual ~torrent_plugin() = default;

    // A plugin for a connection of the torrent; null for none.
    virtual std::shared_ptr<peer_plugin> new_connection(peer_connection_handle const&) { return nullptr; }

    virtual void on_piece_pass(piece_index_t) {}
    virtual void on_piece_failed(piece_index_t) {}
    // Once a second, before the torrent's own second tick.
    virtual void tick() {}
    // True when the plugin paused (resumed) the torrent itself: the torrent does nothing more.
    virtual bool on_pause() { return false; }
    virtual bool on_resume() { return false; }
    virtual void on_files_checked() {}
    virtual void on_state(torrent_status::state_t) {}
    // `result`: 2 a new peer-list entry, 4 refused, 0 an existing entry refreshed.
    virtual void on_add_peer(aux::tcp_endpoint const&, peer_source_flags_t, std::uint8_t /* result */) {}
};

// One connection's extension. The on_ hooks for incoming messages return true when the plugin has
// handled the message, and the connection then skips its own handling.
struct peer_plugin
{
    virtual ~peer_plugin() = default;

    virtual std::string_view type() const { return {}; }
    // Adds the plugin's keys to the extension handshake being written.
    virtual void add_handshake(entry&) {}
    virtual void on_disconnect(error_code const&) {}
    virtual void on_connected() {}
    // The peer's 8 reserved bytes; false removes the plugin from the connection.
    virtual bool on_handshake(std::span<char const>) { return true; }
    // The peer's extension handshake; false removes the plugin from the connection.
    virtual bool on_extension_handshake(bdecode_node const&) { return true; }

    virtual bool on_choke() { return false; }
    virtual bool on_unchoke() { return false; }
    virtual bool on_interested() { return false; }
    virtual bool on_not_interested() { return false; }
    virtual bool on_have(piece_index_t) { return false; }
    virtual bool on_dont_have(piece_index_t) { return false; }
    virtual bool on_bitfield(typed_bitfield<piece_index_t> const&) { return false; }
    virtual bool on_have_all() { return false; }
    virtual bool on_have_none() { return false; }
    virtual bool on_allowed_fast(piece_index_t) { return false; }
    virtual bool on_request(peer_request const&) { return false; }
    virtual bool on_piece(peer_request const&, std::span<char const>) { return false; }
    virtual bool on_cancel(peer_request const&) { return false; }
    virtual bool on_reject(peer_request const&) { return false; }
    virtual bool on_suggest(piece_index_t) { return false; }

    virtual void sent_have_all() {}
    virtual void sent_have_none() {}
    virtual void sent_reject_request(peer_request const&) {}
    virtual void sent_allow_fast(piece_index_t) {}
    virtual void sent_suggest(piece_index_t) {}
    virtual void sent_cancel(peer_request const&) {}
    virtual void sent_request(peer_request const&) {}
    virtual void sent_choke() {}
    virtual void sent_unchoke() {}
    virtual void sent_interested() {}
    virtual void sent_not_interested() {}
    virtual void sent_have(piece_index_t) {}
    virtual void sent_piece(peer_request const&) {}
    virtual void sent_payload(int /* bytes */) {}

    // Every plugin must agree before the connection closes for an error.
    virtual bool can_disconnect(error_code const&) { return true; }
    // An extended message: its length after the two header bytes, its id and the body so far.
    // True when it is this plugin's.
    virtual bool on_extended(int /* length */, int /* msg */, std::span<char const> /* body */) { return false; }
    // A message id the wire protocol does not know.
    virtual bool on_unknown_message(int /* length */, int /* msg */, std::span<char const> /* body */) { return false; }
    virtual void on_piece_pass(piece_index_t) {}
    virtual void on_piece_failed(piece_index_t) {}
    virtual void tick() {}
    // True when the plugin has sent the request itself.
    virtual bool write_request(peer_request const&) { return false; }
};

} // namespace quillon
