// The lookup of a BEP 44 item: an immutable one ends at the first value whose hash is the target;
// a mutable one reports every newer signed value and the best one at the end.
#pragma once

#include <string>

#include "quillon/kademlia/find_data.hpp"
#include "quillon/kademlia/item.hpp"

namespace quillon::dht {

class get_item : public find_data
{
public:
    // An immutable item.
    get_item(node& dht_node, node_id const& target, mutable_item_callback dcallback, nodes_callback ncallback);
    // A mutable item of this key and salt.
    get_item(node& dht_node, public_key const& pk, std::span<char const> salt, mutable_item_callback dcallback,
             nodes_callback ncallback);

    char const* name() const override;
    void done() override;

    void got_data(bdecode_node const& v, public_key const& pk, sequence_number seq, signature const& sig);

protected:
    observer_ptr new_observer(boost::asio::ip::udp::endpoint const& ep, node_id const& id) override;
    bool invoke(observer_ptr o) override;

    mutable_item_callback m_data_callback;
    item m_data;
    bool m_immutable;
};

// Reads "k", "sig", "seq" and "v", then the token, nodes and id.
class get_item_observer : public find_data_observer
{
public:
    using find_data_observer::find_data_observer;
    void reply(msg const& m) override;
};

} // namespace quillon::dht
