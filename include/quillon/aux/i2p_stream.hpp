// A stream through an I2P router's SAM bridge: the session's control connection, an outgoing stream
// to a destination, or one accepted incoming stream. After its exchange it carries the peer's bytes.
#pragma once

#include "quillon/aux/proxy_base.hpp"
#include "quillon/aux/sam_handshake.hpp"

namespace quillon {

class i2p_stream : public aux::proxy_base
{
public:
    using command = aux::sam_handshake::command;

    explicit i2p_stream(boost::asio::io_context& ioc) : proxy_base(ioc) {}

    void set_command(command c) noexcept { m_handshake.set_command(c); }
    // The text belongs to the session's I2P connection, which outlives its streams.
    void set_session_id(char const* id) noexcept { m_handshake.set_session_id(id); }
    void set_destination(std::string d) { m_handshake.set_destination(std::move(d)); }
    void set_local_i2p_endpoint(std::string d) { m_handshake.set_local_i2p_endpoint(std::move(d)); }
    void set_name_lookup(std::string n) { m_handshake.set_name_lookup(std::move(n)); }
    void set_session_options(aux::i2p_session_options const& o) noexcept { m_handshake.set_session_options(o); }

    command get_command() const noexcept { return m_handshake.get_command(); }
    char const* session_id() const noexcept { return m_handshake.session_id(); }
    std::string const& destination() const noexcept { return m_handshake.destination(); }
    std::string const& local_i2p_endpoint() const noexcept { return m_handshake.local_i2p_endpoint(); }
    std::string const& name_lookup() const noexcept { return m_handshake.name_lookup(); }

    // The endpoint means nothing to the bridge; the command says what the exchange does. The stream
    // must stay where it is until handler ran.
    void async_connect(tcp::endpoint const& endpoint, connect_handler handler)
    {
        connect_through(endpoint, m_handshake, std::move(handler));
    }

    // NAMING LOOKUP on a control connection whose session exists; on success the name lookup holds
    // the destination.
    void send_name_lookup(connect_handler handler)
    {
        continue_with(m_handshake.start_name_lookup(), m_handshake, std::move(handler));
    }

private:
    aux::sam_handshake m_handshake;
};

} // namespace quillon
