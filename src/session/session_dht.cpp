// The session's DHT object: what it is made of, the listen sockets' nodes and the saved state.
#include "quillon/aux/session_dht.hpp"

#include "quillon/aux/listen_socket_handle.hpp"
#include "quillon/kademlia/dht_tracker.hpp"

namespace quillon::aux {

namespace {

// Whether a listen socket carries a DHT node: neither TLS nor limited to the local network.
bool dht_socket(listen_socket_t const& ls)
{
    return ls.ssl != transport::ssl && !(ls.flags & listen_socket_flags::local_network);
}

} // namespace

session_dht::session_dht(session_interface& ses, session_dht_host& host, boost::asio::io_context& ios)
    : m_ses(ses), m_host(host), m_announces(ios)
{}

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

} // namespace quillon::aux
