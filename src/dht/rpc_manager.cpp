// Sends DHT queries under random transaction ids, matches replies by id and sender, and times
// them out: a short timeout lets the lookup move on, a full one gives the request up.
#include "quillon/kademlia/rpc_manager.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "quillon/aux/big_endian.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/endpoint.hpp"
#include "quillon/entry.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/msg.hpp"
#include "quillon/kademlia/routing_table.hpp"
#include "quillon/kademlia/socket_manager.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::dht {

namespace {

using boost::asio::ip::udp;
using std::chrono::milliseconds;

// A silent node holds up its lookup for about a second, since the short timeout frees a slot; its
// late answer still counts until the full timeout removes the entry.
constexpr time_duration short_timeout_after = std::chrono::seconds(1);
constexpr time_duration full_timeout_after = std::chrono::seconds(15);
// Floor for the value tick returns, so a request just about to expire does not make the caller
// poll in a tight loop.
constexpr time_duration min_tick = milliseconds(200);

// Replies whose "t" is not two bytes are looked up under this id.
constexpr int odd_transaction_id = 0xffff;

} // namespace

rpc_manager::rpc_manager(node_id const& our_id, settings_interface const& settings, routing_table& table,
                         aux::listen_socket_handle sock, socket_manager* sock_man, dht_logger* log, clock_function now)
    : m_sock(std::move(sock)),
      m_sock_man(sock_man),
      m_log(log),
      m_settings(settings),
      m_table(table),
      m_now(std::move(now)),
      m_our_id(our_id)
{}

rpc_manager::~rpc_manager()
{
    // From here on invoke and incoming return false at once, so a lookup reacting to its abort
    // cannot add a transaction.
    m_destructing = true;
    // Moved out first: a lookup told of its failure may start nothing new here, but it may drop
    // observers, and those must not be the ones being walked.
    {
        auto pending = std::move(m_transactions);
        m_transactions.clear();
        for (auto& t : pending) t.second->abort();
    }
    // Observers still held elsewhere occupy pool slots, so the pool is released rather than
    // deleted and may outlive the manager.
    m_pool->release();
}

void* observer_pool::allocate() noexcept
{
    // Only slots really handed out are counted; counting a failed malloc would keep the total from
    // ever returning to zero.
    void* slot = m_slots.malloc();
    if (slot != nullptr) ++m_allocated;
    return slot;
}

// Once the pool is released, the last slot to come back deletes it, so no member may be touched
// after that check.
void observer_pool::free(void* slot) noexcept
{
    m_slots.free(slot);
    --m_allocated;
    if (m_released && m_allocated == 0) delete this;
}

// Ends the owner's use of the pool: with no slot out it is deleted here, otherwise by the free
// that brings the count to zero. The pointer must not be used afterwards.
void observer_pool::release() noexcept
{
    if (m_allocated == 0)
        delete this;
    else
        m_released = 1;
}

bool rpc_manager::should_log() const { return m_log != nullptr && m_log->should_log(dht_logger::rpc_manager); }

void rpc_manager::add_our_id(entry& e) const { e["id"] = std::string_view(m_our_id.data(), m_our_id.size()); }

// Completes a query whose "q" the caller supplies, sends it and keeps the observer for incoming or
// tick. False means nothing is pending: no reply or timeout will follow, so the caller has to book
// the failure itself, as add_requests does with flag_failed.
bool rpc_manager::invoke(entry& e, udp::endpoint const& target, observer_ptr o)
{
    if (m_destructing) return false;

    e["y"] = "q";
    entry& a = e["a"];
    add_our_id(a);

    // The id travels high byte first, the order in which incoming reads it back: 0x1234 goes out
    // as the bytes 0x12 and 0x34.
    int const tid = int(aux::random(0xffff));
    char const t[2] = {static_cast<char>(tid >> 8), static_cast<char>(tid & 0xff)};
    e["t"] = std::string_view(t, 2);

    // The read-only mark belongs at the top level of the message, beside "a" and not among the
    // arguments.
    if (m_settings.get_bool(settings_pack::dht_read_only)) e["ro"] = 1;

    // A node of the other family may answer with nodes of ours too.
    udp const family = m_table.protocol();
    if (target.protocol() != family) a["want"].list().emplace_back(family == udp::v4() ? "n4" : "n6");

    // Must precede the send: incoming matches on this target and measures the round trip from this
    // time, and tick derives the request's age from it.
    o->set_target(target, m_now());
    if (should_log())
    {
        entry const* q = e.find_key("q");
        std::string const query = q != nullptr && q->type() == entry::string_t ? q->string() : std::string();
        m_log->log(dht_logger::rpc_manager, "[%u] invoking %s -> %s", o->algorithm()->id(), query.c_str(),
                   print_endpoint(target).c_str());
    }

    // The transaction is stored only after a successful send; otherwise tick would later time out
    // a request the caller already treats as failed.
    if (!m_sock_man->send_packet(m_sock, e, target)) return false;
    m_transactions.emplace(tid, std::move(o));
    return true;
}

// Hands a reply to the observer waiting for it. False covers unmatched, error and malformed
// replies; for an accepted one the result is that of node_seen. The id is written only once the
// reply has passed every check here.
bool rpc_manager::incoming(msg const& m, node_id* id)
{
    if (m_destructing) return false;

    bdecode_node const t_node = m.message.dict_find_string("t");
    if (!t_node || t_node.string_length() == 0) return false;
    int const tid = t_node.string_length() == 2 ? int(aux::read_u16(t_node.string_ptr())) : odd_transaction_id;

    // The id alone is not enough: the entry must also have been sent to the address this reply
    // came from.
    auto [first, last] = m_transactions.equal_range(tid);
    auto const match = std::find_if(first, last, [&](auto const& t) { return t.second->target_ep() == m.addr; });
    if (match == last)
    {
        if (m.addr.protocol() == m_table.protocol() && should_log())
            m_log->log(dht_logger::rpc_manager, "reply with unknown transaction id size: %d from %s",
                       t_node.string_length(), print_endpoint(m.addr).c_str());
        return false;
    }
    // Taken out before any callback, because the observer may start new queries that change
    // m_transactions. A second copy of the same reply then finds no entry.
    observer_ptr const o = std::move(match->second);
    m_transactions.erase(match);

    auto const rtt = std::chrono::duration_cast<milliseconds>(m_now() - o->sent());
    std::uint32_t const lookup = o->algorithm()->id();
    std::string const sender = should_log() ? print_endpoint(m.addr) : std::string();
    if (should_log())
        m_log->log(dht_logger::rpc_manager, "[%u] round trip time(ms): %lld from %s", lookup,
                   static_cast<long long>(rtt.count()), sender.c_str());

    // An error answer ends the request at once through timeout, so the lookup need not wait out
    // the fifteen seconds.
    if (m.message.dict_find_string_value("y") == "e")
    {
        if (should_log())
        {
            bdecode_node const err = m.message.dict_find_list("e");
            // A well-formed error is a list of a numeric code and a text; both types are checked
            // before they are read.
            if (err && err.list_size() >= 2 && err.list_at(0).type() == bdecode_node::int_t
                && err.list_at(1).type() == bdecode_node::string_t)
                m_log->log(dht_logger::rpc_manager, "[%u] reply with error from %s: (%lld) %s", lookup, sender.c_str(),
                           static_cast<long long>(err.list_at(0).int_value()),
                           std::string(err.list_at(1).string_value()).c_str());
            else
                m_log->log(dht_logger::rpc_manager, "[%u] reply with (malformed) error from %s", lookup,
                           sender.c_str());
        }
        o->timeout();
        return false;
    }

    bdecode_node const r = m.message.dict_find_dict("r");
    bdecode_node const id_node = r.dict_find_string("id");
    // The length has to be checked first, as node_id is built from a bare pointer and reads a full
    // id from it.
    if (!r || !id_node || id_node.string_length() != int(node_id::size()))
    {
        o->timeout();
        return false;
    }
    node_id const nid(id_node.string_ptr());
    // With enforcement on, an id that does not fit the sender's address costs the node its reply,
    // before the lookup or the routing table sees it.
    if (m_settings.get_bool(settings_pack::dht_enforce_node_id) && !verify_id(nid, m.addr.address()))
    {
        o->timeout();
        return false;
    }

    if (should_log())
        m_log->log(dht_logger::rpc_manager, "[%u] reply with transaction id: %d from %s", lookup, tid, sender.c_str());
    // The observer may still reject the content and call timeout itself; the node is reported as
    // seen either way, since it did answer.
    o->reply(m);
    *id = nid;
    return m_table.node_seen(nid, m.addr, int(rtt.count()));
}

// Drops finished requests, expires old ones and returns the delay until the next call, between 200
// ms and one second. A request aged 14.9 s has 0.1 s left, which is raised to 0.2 s; one aged 5 s
// has 10 s left, which the one-second start value caps.
time_duration rpc_manager::tick()
{
    if (m_transactions.empty()) return short_timeout_after;

    time_duration ret = short_timeout_after;
    time_point const now = m_now();
    std::vector<observer_ptr> timed_out;
    std::vector<observer_ptr> short_timed_out;

    for (auto it = m_transactions.begin(); it != m_transactions.end();)
    {
        observer_ptr const& o = it->second;
        // The lookup has already written this request off, so it leaves without a callback.
        if (o->flags & observer::flag_done)
        {
            it = m_transactions.erase(it);
            continue;
        }
        time_duration const age = now - o->sent();
        if (age >= full_timeout_after)
        {
            if (should_log())
                m_log->log(dht_logger::rpc_manager, "[%u] timing out transaction id: %d from: %s", o->algorithm()->id(),
                           it->first, print_endpoint(o->target_ep()).c_str());
            // The copy keeps the observer alive after its entry is erased, until timeout is called
            // below.
            timed_out.push_back(o);
            it = m_transactions.erase(it);
            continue;
        }
        // The flag, set by the lookup when it widens its branch factor, keeps later ticks from
        // reporting the same request again. The entry stays in the map, so a late reply still
        // matches.
        if (age >= short_timeout_after && !(o->flags & observer::flag_short_timeout))
        {
            if (should_log())
                m_log->log(dht_logger::rpc_manager, "[%u] short-timing out transaction id: %d from: %s",
                           o->algorithm()->id(), it->first, print_endpoint(o->target_ep()).c_str());
            short_timed_out.push_back(o);
        }
        else
        {
            ret = std::min(ret, full_timeout_after - age);
        }
        ++it;
    }

    // Only now that the walk is over may the lookups react (and send anew).
    for (observer_ptr const& o : timed_out) o->timeout();
    for (observer_ptr const& o : short_timed_out) o->short_timeout();

    return std::max(ret, min_tick);
}

void rpc_manager::unreachable(udp::endpoint const& ep)
{
    if (should_log()) m_log->log(dht_logger::rpc_manager, "PORT_UNREACHABLE [ ip: %s ]", print_endpoint(ep).c_str());
    // One notice fails one request, the first found for that endpoint; others to the same endpoint
    // run into their own timeouts.
    auto const it = std::find_if(m_transactions.begin(), m_transactions.end(),
                                 [&](auto const& t) { return t.second->target_ep() == ep; });
    if (it == m_transactions.end()) return;
    if (should_log())
        m_log->log(dht_logger::rpc_manager, "[%u] found transaction [ tid: %d ]", it->second->algorithm()->id(),
                   it->first);
    // Removed before timeout is called, since the lookup may respond by sending, which inserts
    // into the same map.
    observer_ptr const o = std::move(it->second);
    m_transactions.erase(it);
    o->timeout();
}

} // namespace quillon::dht
