// A DHT node on a listen socket that is never opened: messages go in as bytes, with the time set
// by hand, and what it sends is kept as entries.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quillon/aux/counters.hpp"
#include "quillon/aux/listen_socket.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/kademlia/dht_storage.hpp"
#include "quillon/kademlia/msg.hpp"
#include "quillon/kademlia/node.hpp"
#include "quillon/settings_pack.hpp"

#include "dht/dht_test_support.hpp"
#include "dht/encode_entry.hpp"

namespace quillon::test {

inline std::shared_ptr<aux::listen_socket_t> unopened_listen_socket(char const* ip, int port = 6881)
{
    auto s = std::make_shared<aux::listen_socket_t>();
    s->local_endpoint = {boost::asio::ip::make_address(ip), std::uint16_t(port)};
    return s;
}

// Nodes sharing one store, observer, socket manager, clock and settings, as a tracker's nodes do.
struct node_harness
{
    node_harness()
    {
        // Tests place many nodes in one /24; a quiet table makes them count alike.
        settings.set_bool(settings_pack::dht_restrict_routing_ips, false);
        settings.set_bool(settings_pack::dht_restrict_search_ips, false);
    }

    // An external address, when given, is voted in before the node reads it.
    dht::node& add_node(char const* local_ip, dht::node_id const& id = dht::generate_random_id(),
                        address const& external = address())
    {
        sockets_held.push_back(unopened_listen_socket(local_ip));
        if (!external.is_unspecified()) vote_external(*sockets_held.back(), external);
        nodes.push_back(std::make_unique<dht::node>(
            aux::listen_socket_handle(sockets_held.back()), &sockets, settings, id, &log, counters,
            [this](dht::node_id const&, std::string const& family) -> dht::node* {
                for (auto& n : nodes)
                    if (family == n->protocol().family_name) return n.get();
                return nullptr;
            },
            *storage, clock.function()));
        return *nodes.back();
    }

    // A fresh voter that takes this address as the socket's external one.
    void vote_external(aux::listen_socket_t& s, address const& external)
    {
        s.external = aux::ip_voter(clock.now);
        address const voter = external.is_v4() ? address(boost::asio::ip::make_address("198.51.100.1"))
                                               : address(boost::asio::ip::make_address("2001:db8::1"));
        s.external.cast_vote(external, 1, voter, clock.now);
    }

    // Hands the bytes to every node as a datagram on the first node's socket; false when they do not
    // decode as a dictionary.
    bool receive(std::string bytes, boost::asio::ip::udp::endpoint const& from, std::size_t socket = 0)
    {
        buffers.push_back(std::make_unique<std::string>(std::move(bytes)));
        error_code ec;
        decoded = bdecode(std::span<char const>(*buffers.back()), ec, nullptr, 10, 500);
        if (ec || decoded.type() != bdecode_node::dict_t) return false;
        dht::msg const m(decoded, from);
        for (auto& n : nodes) n->incoming(aux::listen_socket_handle(sockets_held[socket]), m);
        return true;
    }

    // The messages sent since the last call.
    std::vector<recording_socket_manager::packet> take_sent()
    {
        std::vector<recording_socket_manager::packet> ret;
        ret.swap(sockets.sent);
        return ret;
    }

    settings_pack settings;
    recording_dht_observer log;
    recording_socket_manager sockets;
    manual_clock clock;
    aux::counters counters;
    std::unique_ptr<dht::dht_storage_interface> storage = dht::dht_default_storage_constructor(settings);
    std::vector<std::shared_ptr<aux::listen_socket_t>> sockets_held;
    std::vector<std::unique_ptr<std::string>> buffers;
    bdecode_node decoded;
    // Last, so that the nodes go before what they use.
    std::vector<std::unique_ptr<dht::node>> nodes;
};

} // namespace quillon::test
