// Bootstrapping: each request asks for a fresh id near our own, so that the answers fill the
// buckets around us; the seeds are told it is a bootstrap.
#include "quillon/kademlia/bootstrap.hpp"

#include "quillon/aux/counters.hpp"
#include "quillon/aux/secret_id.hpp"
#include "quillon/entry.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/observer.hpp"

namespace quillon::dht {

bootstrap::bootstrap(node& dht_node, node_id const& target, nodes_callback ncallback)
    : get_peers(dht_node, target, nullptr, std::move(ncallback), false)
{}

char const* bootstrap::name() const { return "bootstrap"; }

bool bootstrap::invoke(observer_ptr o)
{
    node_id target = m_node.nid();
    aux::make_id_secret(target);

    entry e;
    e["q"] = "get_peers";
    entry& a = e["a"];
    a["info_hash"] = std::string_view(target.data(), node_id::size());
    if (o->flags & observer::flag_initial) a["bs"] = 1;
    m_node.stats_counters().inc_stats_counter(aux::counters::dht_get_peers_out, 1);
    return m_node.rpc().invoke(e, o->target_ep(), o);
}

void bootstrap::done()
{
    if (should_log())
        m_node.observer()->log(dht_logger::traversal, "[%u] bootstrap done, pinging remaining nodes", id());
    for (observer_ptr const& o : m_results)
        if (!(o->flags & observer::flag_queried)) m_node.add_node(o->target_ep());
    find_data::done();
}

} // namespace quillon::dht
