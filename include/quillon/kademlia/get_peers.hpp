// Lookups for the peers of an info-hash: plain, and obfuscated (far nodes see only a prefix of
// the info-hash, then the closest answer the real question).
#pragma once

#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "quillon/kademlia/find_data.hpp"

namespace quillon {

class bdecode_node;

namespace dht {

class get_peers : public find_data
{
public:
    get_peers(node& dht_node, node_id const& target, peers_callback dcallback, nodes_callback ncallback, bool noseed);

    char const* name() const override;
    void got_peers(std::vector<boost::asio::ip::tcp::endpoint> const& peers);

protected:
    observer_ptr new_observer(boost::asio::ip::udp::endpoint const& ep, node_id const& id) override;
    bool invoke(observer_ptr o) override;

    peers_callback m_data_callback;
    bool m_noseed;
};

class obfuscated_get_peers : public get_peers
{
public:
    obfuscated_get_peers(node& dht_node, node_id const& target, peers_callback dcallback, nodes_callback ncallback,
                         bool noseed);

    char const* name() const override;
    // Hands the callbacks and the best nodes to a plain get_peers.
    void done() override;

protected:
    observer_ptr new_observer(boost::asio::ip::udp::endpoint const& ep, node_id const& id) override;
    bool invoke(observer_ptr o) override;
};

// Reads the peers of a reply, then its token, nodes and id.
class get_peers_observer : public find_data_observer
{
public:
    using find_data_observer::find_data_observer;
    void reply(msg const& m) override;
};

// Reads only the nodes and the id: the obfuscated phase wants no values.
class obfuscated_get_peers_observer : public traversal_observer
{
public:
    using traversal_observer::traversal_observer;
    void reply(msg const& m) override;
};

// Peers in a "values" list: 6- and 18-byte strings; shorter ones are skipped, the first element that
// is not a string ends the list.
std::vector<boost::asio::ip::tcp::endpoint> read_peer_list(bdecode_node const& values);

} // namespace dht
} // namespace quillon
