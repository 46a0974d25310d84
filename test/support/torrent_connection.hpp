// A connection of the session attached to a torrent, which leaves its torrent as a real one does.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "quillon/aux/session_interface.hpp"
#include "quillon/aux/torrent.hpp"
#include "support/connection_stub.hpp"

namespace quillon::test {

// Disconnecting it takes it out of its torrent, which closes it in the session.
class torrent_connection : public connection_stub, public std::enable_shared_from_this<torrent_connection>
{
public:
    explicit torrent_connection(aux::session_interface& ses) : m_ses(ses) {}

    std::shared_ptr<peer_connection_interface> shared_connection() override { return shared_from_this(); }

    void disconnect(error_code const& ec, operation_t op, disconnect_severity_t severity) override
    {
        // The first call wins.
        if (disconnecting) return;
        connection_stub::disconnect(ec, op, severity);
        // An attached connection is closed in the session by its torrent.
        if (auto t = torrent.lock())
            t->remove_peer(shared_from_this());
        else
            m_ses.close_connection(this);
    }

private:
    aux::session_interface& m_ses;
};

// Makes a connection the session knows, from `remote`, and attaches it to the torrent.
template <typename Connection = torrent_connection>
std::shared_ptr<Connection> attach(aux::session_interface& ses, std::shared_ptr<aux::torrent> const& t,
                                   char const* remote = "10.0.0.1", int port = 6881)
{
    auto c = std::make_shared<Connection>(ses);
    c->remote_endpoint = {boost::asio::ip::make_address(remote), std::uint16_t(port)};
    c->torrent = t;
    ses.insert_peer(c);
    t->attach_peer(c);
    return c;
}

} // namespace quillon::test
