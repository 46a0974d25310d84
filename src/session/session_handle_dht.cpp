// The handle's DHT node and item operations, and torrent plugins added through the session.
#include "quillon/impl/session_handle.hpp"

#include "quillon/aux/session_plugin_wrapper.hpp"
#include "quillon/bencode.hpp"
#include "quillon/hasher.hpp"
#include "quillon/kademlia/dht_state.hpp"

namespace quillon {

using aux::session_impl;

// Forwards DHT operations and plugin registration from the public handle to session_impl. The
// operations go out through async_call and bring no outcome back to the caller; only dht_state
// waits, because it returns a value. An immutable item is addressed by the hash of its content, so
// its put can return the address at once, while a mutable item is addressed by key and salt and
// its put takes a callback.
void session_handle::add_dht_node(std::pair<std::string, int> const& node)
{
    async_call(&session_impl::add_dht_node_name, node);
}

void session_handle::add_dht_router(std::pair<std::string, int> const& node)
{
    async_call(&session_impl::add_dht_router, node);
}

void session_handle::dht_get_item(sha1_hash const& target)
{
    async_call(&session_impl::dht_get_immutable_item, target);
}

void session_handle::dht_get_item(std::array<char, 32> key, std::string salt)
{
    async_call(&session_impl::dht_get_mutable_item, key, std::move(salt));
}

sha1_hash session_handle::dht_put_item(entry data)
{
    std::vector<char> buffer;
    bencode(buffer, data);
    // The target is the SHA-1 of the bencoded item, worked out here so that it can be returned
    // without waiting for the session. It must be taken before data is moved into the call below.
    sha1_hash const target = hasher(buffer).final();
    async_call(&session_impl::dht_put_immutable_item, std::move(data), target);
    return target;
}

void session_handle::dht_put_item(std::array<char, 32> key, dht_put_callback cb, std::string salt)
{
    async_call(&session_impl::dht_put_mutable_item, key, std::move(cb), std::move(salt));
}

void session_handle::dht_get_peers(sha1_hash const& info_hash) { async_call(&session_impl::dht_get_peers, info_hash); }

void session_handle::dht_announce(sha1_hash const& info_hash, int port, dht::announce_flags_t flags)
{
    // The cast names one signature of dht_announce, since the address of an overloaded member is
    // ambiguous when passed to a template.
    async_call(
        static_cast<void (session_impl::*)(sha1_hash const&, int, dht::announce_flags_t)>(&session_impl::dht_announce),
        info_hash, port, flags);
}

void session_handle::dht_live_nodes(sha1_hash const& nid) { async_call(&session_impl::dht_live_nodes, nid); }

void session_handle::dht_sample_infohashes(aux::udp_endpoint const& ep, sha1_hash const& target)
{
    async_call(&session_impl::dht_sample_infohashes, ep, target);
}

entry session_handle::dht_state() const
{
    // Without a DHT there is no state to write: an undefined entry.
    return sync_call_ret(
        [](session_impl const& s) { return s.has_dht() ? dht::save_dht_state(s.dht_state()) : entry(); });
}

void session_handle::start_dht(entry const& startup_state)
{
    async_call(static_cast<void (session_impl::*)(entry const&)>(&session_impl::start_dht), startup_state);
}

void session_handle::add_extension(torrent_extension_factory ext)
{
    // The factory is moved into the closure and wrapped as a session plugin only when the call
    // runs, because add_ses_extension takes a plugin and not a torrent factory.
    async_call([ext = std::move(ext)](session_impl& s) {
        s.add_ses_extension(std::make_shared<aux::session_plugin_wrapper>(ext));
    });
}

} // namespace quillon
