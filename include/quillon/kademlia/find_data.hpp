// A lookup that also collects the write tokens of the nodes that answer, and at the end reports
// the K closest of them with their tokens.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "quillon/kademlia/node.hpp"
#include "quillon/kademlia/traversal_algorithm.hpp"
#include "quillon/kademlia/traversal_observer.hpp"

namespace quillon::dht {

class find_data : public traversal_algorithm
{
public:
    find_data(node& dht_node, node_id const& target, nodes_callback ncallback);

    char const* name() const override;
    void start() override;
    void done() override;

    void got_write_token(node_id const& n, std::string_view write_token);

protected:
    observer_ptr new_observer(boost::asio::ip::udp::endpoint const& ep, node_id const& id) override;

    nodes_callback m_nodes_callback;
    std::map<node_id, std::string> m_write_tokens;
    // Set when the result is reported; the base's flag follows once the lookup is torn down.
    bool m_data_done = false;
};

// Takes the write token of a reply, then its nodes and id.
class find_data_observer : public traversal_observer
{
public:
    using traversal_observer::traversal_observer;
    void reply(msg const& m) override;
};

} // namespace quillon::dht
