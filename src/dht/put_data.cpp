// The second half of a put: one "put" per node that handed out a write token; no routers, no
// iteration, and no compare-and-swap.
#include "quillon/kademlia/put_data.hpp"

#include "quillon/aux/counters.hpp"
#include "quillon/entry.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/observer.hpp"

namespace quillon::dht {

// Stores one item on nodes chosen beforehand and hands the outcome to a callback. set_targets()
// turns the nodes into observers that carry their write tokens, so it has to run before start(),
// and m_data must be filled before invoke() builds a message from it. done() ends the put and
// makes later invoke() calls return false.
put_data::put_data(node& dht_node, put_mutable_callback callback)
    : traversal_algorithm(dht_node, node_id()), m_put_callback(std::move(callback))
{}

char const* put_data::name() const { return "put_data"; }

put_data_observer::put_data_observer(std::shared_ptr<traversal_algorithm> algorithm,
                                     boost::asio::ip::udp::endpoint const& ep, node_id const& id, std::string token)
    : traversal_observer(std::move(algorithm), ep, id), m_token(std::move(token))
{}

void put_data::set_targets(nodes_with_tokens const& targets)
{
    for (auto const& [n, token] : targets)
    {
        auto o = m_node.rpc().allocate_observer<put_data_observer>(shared_from_this(), n.endpoint, n.id, token);
        // Without an observer the remaining targets are skipped; those already in m_results stay.
        if (!o) return;
        m_results.push_back(std::move(o));
    }
}

void put_data::start()
{
    register_lookup();
    // A true result ends the put at once, so the callback can run before start() returns.
    if (add_requests()) done();
}

bool put_data::invoke(observer_ptr o)
{
    if (m_put_done) return false;

    entry e;
    e["q"] = "put";
    entry& a = e["a"];
    a["v"] = m_data.value();
    a["token"] = static_cast<put_data_observer*>(o.get())->token();
    if (m_data.is_mutable())
    {
        a["k"] = std::string_view(m_data.pk().data(), m_data.pk().size());
        a["seq"] = m_data.seq();
        a["sig"] = std::string_view(m_data.sig().data(), m_data.sig().size());
        if (!m_data.salt().empty()) a["salt"] = m_data.salt();
    }
    m_node.stats_counters().inc_stats_counter(aux::counters::dht_put_out, 1);
    return m_node.rpc().invoke(e, o->target_ep(), o);
}

void put_data::done()
{
    // Set before the callback runs, so a request tried from inside it is already refused by
    // invoke().
    m_put_done = true;
    if (should_log())
        m_node.observer()->log(dht_logger::traversal, "[%u] %s DONE, response %d, timeout %d", id(), name(),
                               num_responses(), num_timeouts());
    if (m_put_callback) m_put_callback(m_data, num_responses());
    traversal_algorithm::done();
}

} // namespace quillon::dht
