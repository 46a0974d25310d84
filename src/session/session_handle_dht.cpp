// The handle's DHT node and item operations, and torrent plugins added through the session.
#include "quillon/impl/session_handle.hpp"

#include "quillon/aux/session_plugin_wrapper.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/bencode.hpp"
#include "quillon/hasher.hpp"
#include "quillon/kademlia/dht_state.hpp"

namespace quillon {

using aux::session_impl;

namespace {

// What a lookup or store does while no DHT node runs: nothing, posted in order with the other
// calls so that an expired handle still throws.
void without_dht(session_impl&) {}

} // namespace

void session_handle::add_dht_node(std::pair<std::string, int> const& node)
{
    async_call(&session_impl::add_dht_node_name, node);
}

void session_handle::add_dht_router(std::pair<std::string, int> const& node)
{
    async_call(&session_impl::add_dht_router, node);
}

void session_handle::dht_get_item(sha1_hash const&) { async_call(&without_dht); }

void session_handle::dht_get_item(std::array<char, 32>, std::string) { async_call(&without_dht); }

sha1_hash session_handle::dht_put_item(entry data)
{
    std::vector<char> buffer;
    bencode(buffer, data);
    async_call(&without_dht);
    return hasher(buffer).final();
}

void session_handle::dht_put_item(std::array<char, 32>, dht_put_callback, std::string) { async_call(&without_dht); }

void session_handle::dht_get_peers(sha1_hash const&) { async_call(&without_dht); }

void session_handle::dht_announce(sha1_hash const&, int, dht::announce_flags_t) { async_call(&without_dht); }

void session_handle::dht_live_nodes(sha1_hash const&) { async_call(&without_dht); }

void session_handle::dht_sample_infohashes(aux::udp_endpoint const&, sha1_hash const&) { async_call(&without_dht); }

entry session_handle::dht_state() const
{
    return sync_call_ret([](session_impl const& s) { return dht::save_dht_state(s.saved_dht_state()); });
}

void session_handle::start_dht(entry const& startup_state)
{
    std::vector<char> buffer;
    bencode(buffer, startup_state);
    error_code ec;
    bdecode_node const node = bdecode(buffer, ec);
    // Malformed state reads as empty, as in a loaded session state.
    sync_call([&node](session_impl& s) { s.set_dht_state(dht::read_dht_state(node)); });
    start_dht();
}

void session_handle::add_extension(torrent_extension_factory ext)
{
    async_call([ext = std::move(ext)](session_impl& s) {
        s.add_ses_extension(std::make_shared<aux::session_plugin_wrapper>(ext));
    });
}

} // namespace quillon
