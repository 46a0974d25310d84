// The lookup that collects write tokens and ends by reporting the closest nodes that gave one.
#include "quillon/kademlia/find_data.hpp"

#include "quillon/bdecode.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/hex.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/msg.hpp"
#include "quillon/kademlia/observer.hpp"

namespace quillon::dht {

namespace {

using boost::asio::ip::udp;

} // namespace

// The target goes to the traversal. The callback is kept until done(), and may be empty, in which
// case nothing is reported.
find_data::find_data(node& dht_node, node_id const& target, nodes_callback ncallback)
    : traversal_algorithm(dht_node, target), m_nodes_callback(std::move(ncallback))
{}

char const* find_data::name() const { return "find_data"; }

observer_ptr find_data::new_observer(udp::endpoint const& ep, node_id const& id)
{
    // Derived lookups override this to attach their own observer type, whose reply() then handles
    // the answers.
    return m_node.rpc().allocate_observer<find_data_observer>(shared_from_this(), ep, id);
}

void find_data::start()
{
    if (m_results.empty())
    {
        std::vector<node_entry> nodes;
        m_node.table().find_node(target(), nodes, routing_table::include_failed);
        for (node_entry const& n : nodes) add_entry(n.id, n.endpoint, observer::flag_initial);
    }
    traversal_algorithm::start();
}

// Tokens are kept by node id, and a later token from the same id replaces the earlier one.
void find_data::got_write_token(node_id const& n, std::string_view write_token)
{
    if (should_log())
        m_node.observer()->log(dht_logger::traversal, "[%u] adding write token '%s' under id '%s'", id(),
                               to_hex(write_token).c_str(), to_hex({n.data(), node_id::size()}).c_str());
    // Makes an owned copy, because the view points into the received message while the token is
    // needed until done().
    m_write_tokens[n] = std::string(write_token);
}

void find_data::done()
{
    // Set before anything is reported, so that get_item::invoke() and get_peers::invoke() refuse
    // further requests from here on.
    m_data_done = true;
    bool const logging = should_log();
    if (logging) m_node.observer()->log(dht_logger::traversal, "[%u] %s DONE", id(), name());

    nodes_with_tokens results;
    // Counts down for accepted nodes alone. With a bucket size of 8, three dead nodes and one
    // without a token do not use up places, and the walk goes on to later results.
    int remaining = m_node.table().bucket_size();
    for (auto it = m_results.begin(); it != m_results.end() && remaining > 0; ++it)
    {
        observer const& o = **it;
        if (!(o.flags & observer::flag_alive))
        {
            if (logging)
                m_node.observer()->log(dht_logger::traversal, "[%u] not alive: %s", id(),
                                       print_endpoint(o.target_ep()).c_str());
            continue;
        }
        auto const token = m_write_tokens.find(o.id());
        if (token == m_write_tokens.end())
        {
            if (logging)
                m_node.observer()->log(dht_logger::traversal, "[%u] no write token: %s", id(),
                                       print_endpoint(o.target_ep()).c_str());
            continue;
        }
        results.emplace_back(node_entry(m_node.clock()(), o.id(), o.target_ep()), token->second);
        if (logging)
            m_node.observer()->log(dht_logger::traversal, "[%u] %s", id(), print_endpoint(o.target_ep()).c_str());
        --remaining;
    }

    // Called even when results is empty, so the caller learns that the lookup ended without a
    // usable node.
    if (m_nodes_callback) m_nodes_callback(results);
    traversal_algorithm::done();
}

void find_data_observer::reply(msg const& m)
{
    // The cast holds because find_data::new_observer() and its overrides attach these observers to
    // a find_data or a class derived from it.
    auto* const lookup = static_cast<find_data*>(algorithm());
    bdecode_node const r = checked_response(m);
    if (!r) return;
    bdecode_node const id = r.dict_find_string("id");
    bdecode_node const token = r.dict_find_string("token");
    // The token is stored before the base reply and done() run, so that it is already there if the
    // lookup finishes with this answer. A reply without a token still counts as an answer.
    if (token) lookup->got_write_token(node_id(id.string_ptr()), token.string_value());

    traversal_observer::reply(m);
    done();
}

} // namespace quillon::dht
