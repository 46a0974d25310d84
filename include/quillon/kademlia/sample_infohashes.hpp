// One BEP 51 request and the reading of its answer: the info-hashes a node samples from its store.
#pragma once

#include "quillon/kademlia/node.hpp"
#include "quillon/kademlia/traversal_algorithm.hpp"
#include "quillon/kademlia/traversal_observer.hpp"

namespace quillon::dht {

class sample_infohashes : public traversal_algorithm
{
public:
    sample_infohashes(node& dht_node, node_id const& target, sample_infohashes_callback callback);

    char const* name() const override;

    void got_samples(node_id const& nid, time_duration interval, int num, std::vector<sha1_hash> samples,
                     std::vector<std::pair<sha1_hash, boost::asio::ip::udp::endpoint>> nodes);

private:
    sample_infohashes_callback m_data_callback;
};

class sample_infohashes_observer : public traversal_observer
{
public:
    using traversal_observer::traversal_observer;
    void reply(msg const& m) override;
};

} // namespace quillon::dht
