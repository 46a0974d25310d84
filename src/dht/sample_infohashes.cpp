// The answer to a sample_infohashes request, checked key by key before it is reported.
#include "quillon/kademlia/sample_infohashes.hpp"

#include <limits>

#include "quillon/bdecode.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/msg.hpp"
#include "quillon/kademlia/observer.hpp"

namespace quillon::dht {

namespace {

// Six hours: the longest interval a node may ask us to wait.
constexpr std::int64_t max_interval_seconds = 21600;

} // namespace

sample_infohashes::sample_infohashes(node& dht_node, node_id const& target, sample_infohashes_callback callback)
    : traversal_algorithm(dht_node, target), m_data_callback(std::move(callback))
{}

char const* sample_infohashes::name() const { return "sample_infohashes"; }

// Reports one valid answer and ends the lookup. With no callback left it does nothing, so a later
// answer is not reported.
void sample_infohashes::got_samples(node_id const& nid, time_duration interval, int num, std::vector<sha1_hash> samples,
                                    std::vector<std::pair<sha1_hash, boost::asio::ip::udp::endpoint>> nodes)
{
    if (!m_data_callback) return;
    // Cleared before the call, so that a callback leading back here finds nothing to run. The
    // explicit null is needed because a moved-from function may still hold a value.
    auto callback = std::move(m_data_callback);
    m_data_callback = nullptr;
    callback(nid, interval, num, std::move(samples), std::move(nodes));
    traversal_algorithm::done();
}

void sample_infohashes_observer::reply(msg const& m)
{
    auto* const lookup = static_cast<sample_infohashes*>(algorithm());
    node& n = lookup->get_node();
    dht_observer* const log = n.observer();
    bool const logging = log != nullptr && log->should_log(dht_logger::traversal);
    // One bad key rejects the whole reply: the request counts as timed out and the callback sees
    // nothing of it.
    auto const fail = [&](char const* key) {
        if (logging) log->log(dht_logger::traversal, "[%u] wrong or missing %s value", lookup->id(), key);
        timeout();
    };

    bdecode_node const r = m.message.dict_find_dict("r");
    if (!r)
    {
        if (logging) log->log(dht_logger::traversal, "[%u] missing response dict", lookup->id());
        timeout();
        return;
    }

    // These nodes are gathered for the callback only; without a nodes key the list stays empty.
    std::vector<std::pair<sha1_hash, boost::asio::ip::udp::endpoint>> nodes;
    traverse_nodes_list(n.protocol().nodes_key, n.protocol().protocol, r,
                        [&](node_endpoint const& e) { nodes.emplace_back(e.id, e.ep); });

    bdecode_node const id = r.dict_find_string("id");
    if (!id || id.string_length() != int(node_id::size())) return fail("id");
    // The default of -1 puts a missing key out of range, so absent and negative values fail alike.
    // 21600 still passes, 21601 does not.
    std::int64_t const interval = r.dict_find_int_value("interval", -1);
    if (interval < 0 || interval > max_interval_seconds) return fail("interval");
    std::int64_t const num = r.dict_find_int_value("num", -1);
    // Bounded here because the value is narrowed to int below.
    if (num < 0 || num > std::numeric_limits<std::int32_t>::max()) return fail("num");
    bdecode_node const samples = r.dict_find_string("samples");
    // Hashes are packed back to back, 20 bytes each: 60 bytes give three, 50 are refused, and an
    // empty string is a valid answer with no samples.
    if (!samples || samples.string_length() % int(sha1_hash::size()) != 0) return fail("samples");

    std::vector<sha1_hash> hashes;
    hashes.reserve(std::size_t(samples.string_length()) / sha1_hash::size());
    for (int i = 0; i < samples.string_length(); i += int(sha1_hash::size()))
        hashes.emplace_back(samples.string_ptr() + i);

    lookup->got_samples(node_id(id.string_ptr()), std::chrono::seconds(interval), int(num), std::move(hashes),
                        std::move(nodes));
    // Runs after got_samples, so if that ended the lookup, the base class adds none of the reply's
    // nodes to it.
    traversal_observer::reply(m);
    flags |= flag_done;
}

} // namespace quillon::dht
