// The session's DHT object: what it is made of, the listen sockets' nodes and the saved state; and
// the session's DHT settings actions, which hand over to it.
#include "quillon/aux/session_dht.hpp"

#include "quillon/aux/session_impl.hpp"
#include "quillon/kademlia/dht_tracker.hpp"

namespace quillon::aux {

namespace {

// Whether a listen socket carries a DHT node: neither TLS nor limited to the local network.
bool dht_socket(listen_socket_t const& ls)
{
    return ls.ssl != transport::ssl && !(ls.flags & listen_socket_flags::local_network);
}

} // namespace

session_dht::session_dht(session_impl& ses, boost::asio::io_context& ios) : m_ses(ses), m_announces(ios) {}

session_dht::~session_dht() = default;

void session_dht::socket_opened(std::shared_ptr<listen_socket_t> const& ls)
{
    if (m_dht && dht_socket(*ls)) m_dht->new_socket(listen_socket_handle(ls));
}

void session_dht::socket_closed(std::shared_ptr<listen_socket_t> const& ls)
{
    if (m_dht) m_dht->delete_socket(listen_socket_handle(ls));
}

dht::dht_state session_dht::dht_state() const { return m_dht ? m_dht->state() : dht::dht_state(); }

void session_impl::update_dht() { m_session_dht.update_dht(); }

void session_impl::update_dht_bootstrap_nodes() { m_session_dht.update_dht_bootstrap_nodes(); }

void session_impl::update_dht_announce_interval() { m_session_dht.update_dht_announce_interval(); }

} // namespace quillon::aux
