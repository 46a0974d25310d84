// Fetching an item: immutable values are checked against their hash, mutable ones against their
// key, salt, sequence number and signature before they are reported.
#include "quillon/kademlia/get_item.hpp"

#include "quillon/aux/counters.hpp"
#include "quillon/bdecode.hpp"
#include "quillon/entry.hpp"
#include "quillon/hasher.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/msg.hpp"
#include "quillon/kademlia/observer.hpp"

namespace quillon::dht {

namespace {

using boost::asio::ip::udp;

} // namespace

// Immutable form: the target is the hash of the wanted value, so got_data() can check an answer
// against the target alone.
get_item::get_item(node& dht_node, node_id const& target, mutable_item_callback dcallback, nodes_callback ncallback)
    : find_data(dht_node, target, std::move(ncallback)), m_data_callback(std::move(dcallback)), m_immutable(true)
{}

// Mutable form: the target is computed from salt and public key, and m_data keeps both from the
// start because got_data() reads the salt back from it.
get_item::get_item(node& dht_node, public_key const& pk, std::span<char const> salt, mutable_item_callback dcallback,
                   nodes_callback ncallback)
    : find_data(dht_node, item_target_id(salt, pk), std::move(ncallback)),
      m_data_callback(std::move(dcallback)),
      m_data(pk, salt),
      m_immutable(false)
{}

char const* get_item::name() const { return "get"; }

observer_ptr get_item::new_observer(udp::endpoint const& ep, node_id const& id)
{
    return m_node.rpc().allocate_observer<get_item_observer>(shared_from_this(), ep, id);
}

bool get_item::invoke(observer_ptr o)
{
    // No request goes out once find_data::done() has set the flag, for instance after an immutable
    // value was found.
    if (m_data_done) return false;
    entry e;
    e["q"] = "get";
    e["a"]["target"] = std::string_view(target().data(), node_id::size());
    m_node.stats_counters().inc_stats_counter(aux::counters::dht_get_out, 1);
    return m_node.rpc().invoke(e, o->target_ep(), o);
}

void get_item::got_data(bdecode_node const& v, public_key const& pk, sequence_number seq, signature const& sig)
{
    // A put runs its get only for the write tokens.
    if (!m_data_callback) return;

    if (m_immutable)
    {
        // The first matching immutable value settles the lookup; later answers would carry the
        // same bytes.
        if (!m_data.empty()) return;
        // Hashes the value's encoded bytes as received, so no re-encoding can alter what is
        // compared.
        if (item_target_id(v.data_section()) != target()) return;
        m_data.assign(v);
        // The flag marks the result as final. m_data is filled before done() runs, so done() does
        // not invoke the callback a second time.
        m_data_callback(m_data, true);
        done();
        return;
    }

    std::string const& salt = m_data.salt();
    // Ties the key given in the reply to the target; a different key or salt gives another hash,
    // and the value is dropped.
    if (item_target_id(salt, pk) != target()) return;
    // Once a value is held, only a higher sequence number replaces it: holding 5, answers with 4
    // or 5 are dropped and 6 goes on to the signature check.
    if (!m_data.empty() && m_data.seq() >= seq) return;
    if (!m_data.assign(v, salt, seq, pk, sig)) return;
    // Reported as provisional, since another node may still hold a newer version. done() reports
    // the best one again with the flag true.
    m_data_callback(m_data, false);
}

void get_item::done()
{
    // The last word: a mutable item's best value (perhaps none), or that no immutable one was found.
    if (m_data_callback && (!m_immutable || m_data.empty())) m_data_callback(m_data, true);
    // Must follow the data callback: a caller gets the final value before the list of nodes and
    // write tokens.
    find_data::done();
}

void get_item_observer::reply(msg const& m)
{
    auto* const lookup = static_cast<get_item*>(algorithm());
    bdecode_node const r = m.message.dict_find_dict("r");
    if (!r)
    {
        dht_observer* const log = lookup->get_node().observer();
        if (log != nullptr && log->should_log(dht_logger::traversal))
            log->log(dht_logger::traversal, "[%p] missing response dict", static_cast<void*>(lookup));
        // A reply without the "r" dictionary is treated as if the node had not answered.
        timeout();
        return;
    }

    bdecode_node const k = r.dict_find_string("k");
    bdecode_node const sig = r.dict_find_string("sig");
    public_key pk{};
    signature s{};
    // The length is checked before copying, as copy_n would otherwise read beyond a short string.
    // A field of another length is left out.
    if (k && k.string_length() == int(pk.size())) std::copy_n(k.string_ptr(), pk.size(), pk.begin());
    if (sig && sig.string_length() == int(s.size())) std::copy_n(sig.string_ptr(), s.size(), s.begin());

    sequence_number seq = 0;
    bdecode_node const q = r.dict_find_int("seq");
    if (q)
        seq = q.int_value();
    else if (k && sig)
    {
        timeout();
        return;
    }

    bdecode_node const v = r.dict_find("v");
    if (v) lookup->got_data(v, pk, seq, s);

    // Reached with or without a value, so the write token and the rest of the reply are still
    // processed.
    find_data_observer::reply(m);
}

} // namespace quillon::dht
