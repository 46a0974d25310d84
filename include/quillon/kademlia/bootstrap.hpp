// The lookup that fills a routing table: get_peers for ids near our own, then a ping to every
// candidate left unasked.
#pragma once

#include "quillon/kademlia/get_peers.hpp"

namespace quillon::dht {

class bootstrap : public get_peers
{
public:
    bootstrap(node& dht_node, node_id const& target, nodes_callback ncallback);

    char const* name() const override;
    void done() override;

protected:
    bool invoke(observer_ptr o) override;
};

} // namespace quillon::dht
