// Endings of a pending DHT request, each reported to its lookup at most once.
#include "quillon/kademlia/observer.hpp"

#include <algorithm>

namespace quillon::dht {

// Tracks one request to one endpoint and tells the owning lookup how it ended. done(), timeout()
// and abort() share flag_done, so the first of them to run reports and the later ones return at
// once. The reports pass shared_from_this(), so a shared_ptr must already own the observer when
// they run.
observer::observer(std::shared_ptr<traversal_algorithm> algorithm, boost::asio::ip::udp::endpoint const& ep,
                   node_id const& id)
    : m_algorithm(std::move(algorithm)), m_id(id)
{
    set_target(ep, time_point::min());
}

void observer::set_target(boost::asio::ip::udp::endpoint const& ep, time_point sent)
{
    m_sent = sent;
    m_port = ep.port();
    if (ep.address().is_v6())
    {
        flags |= flag_ipv6_address;
        auto const b = ep.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), m_addr.begin());
    }
    else
    {
        flags &= ~flag_ipv6_address;
        auto const b = ep.address().to_v4().to_bytes();
        // Four bytes are written and the rest of m_addr keeps its old content; target_addr() goes
        // by the flag.
        std::copy(b.begin(), b.end(), m_addr.begin());
    }
}

address observer::target_addr() const
{
    if (flags & flag_ipv6_address) return address_from_bytes<address_v6>(reinterpret_cast<char const*>(m_addr.data()));
    return address_from_bytes<address_v4>(reinterpret_cast<char const*>(m_addr.data()));
}

boost::asio::ip::udp::endpoint observer::target_ep() const { return {target_addr(), m_port}; }

void observer::set_id(node_id const& id)
{
    if (m_id == id) return;
    m_id = id;
    if (m_algorithm) m_algorithm->resort_result(this);
}

void observer::done()
{
    if (flags & flag_done) return;
    flags |= flag_done;
    m_algorithm->finished(shared_from_this());
}

void observer::timeout()
{
    if (flags & flag_done) return;
    flags |= flag_done;
    m_algorithm->failed(shared_from_this());
}

void observer::short_timeout()
{
    if (flags & flag_short_timeout) return;
    // flag_done stays clear, so a later answer or timeout is still reported.
    m_algorithm->failed(shared_from_this(), traversal_algorithm::short_timeout);
}

void observer::abort()
{
    if (flags & flag_done) return;
    flags |= flag_done;
    // Runs first, so failed() is called on a lookup already told to abort.
    m_algorithm->abort();
    m_algorithm->failed(shared_from_this());
}

} // namespace quillon::dht
