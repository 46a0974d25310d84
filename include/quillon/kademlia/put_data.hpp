// Storing an item on the nodes a get lookup found, each with the write token it handed out.
#pragma once

#include <string>

#include "quillon/kademlia/item.hpp"
#include "quillon/kademlia/node.hpp"
#include "quillon/kademlia/traversal_algorithm.hpp"
#include "quillon/kademlia/traversal_observer.hpp"

namespace quillon::dht {

class put_data : public traversal_algorithm
{
public:
    put_data(node& dht_node, put_mutable_callback callback);

    char const* name() const override;
    void start() override;
    void done() override;

    void set_data(item const& data) { m_data = data; }
    void set_targets(nodes_with_tokens const& targets);

protected:
    bool invoke(observer_ptr o) override;

    put_mutable_callback m_put_callback;
    item m_data;
    bool m_put_done = false;
};

// Every answer to a put counts as a stored copy.
class put_data_observer : public traversal_observer
{
public:
    put_data_observer(std::shared_ptr<traversal_algorithm> algorithm, boost::asio::ip::udp::endpoint const& ep,
                      node_id const& id, std::string token);
    void reply(msg const&) override { done(); }

    std::string const& token() const noexcept { return m_token; }

private:
    std::string m_token;
};

} // namespace quillon::dht
