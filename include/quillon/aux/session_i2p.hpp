// The session's I2P side: the SAM control connection with its reconnection schedule, the one
// pending accept stream, and name lookups.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "quillon/aux/i2p_connection.hpp"
#include "quillon/aux/i2p_lookup_handler.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/session_part_host.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

class polymorphic_socket;
class session_interface;

// What I2P needs of the session beyond session_interface: a door for the peers that come in over
// the accept stream.
class session_i2p_host : public session_part_host
{
public:
    virtual void incoming_connection(polymorphic_socket s) = 0;

protected:
    ~session_i2p_host() = default;
};

// Owned by the session and touched only on the network thread; its asynchronous work holds the
// session weakly.
class session_i2p
{
public:
    session_i2p(session_interface& ses, session_i2p_host& host, boost::asio::io_context& ios);
    ~session_i2p();
    session_i2p(session_i2p const&) = delete;
    session_i2p& operator=(session_i2p const&) = delete;

    i2p_connection* i2p_conn() noexcept { return &m_i2p_connection; }
    char const* i2p_session() const { return m_i2p_connection.session_id(); }
    std::string const& local_i2p_endpoint() const { return m_i2p_connection.local_endpoint(); }
    void async_i2p_name_lookup(std::string const& name, i2p_lookup_handler handler);
    // The bridge's proxy settings, from which the session's other SAM streams are made.
    proxy_settings proxy_settings_for_i2p() const { return m_i2p_connection.proxy(); }
    // Reconnection delays count in this unit: a second, or less in tests.
    void set_i2p_retry_unit(std::chrono::steady_clock::duration unit) noexcept { m_i2p_retry_unit = unit; }

    // The action of i2p_hostname and i2p_port: (re)opens the bridge, or closes it without a host.
    void update_i2p_bridge();
    // The control connection's completion, its retry schedule, the tick's check for a lost
    // connection, and the one accept stream at a time.
    void on_i2p_open(error_code const& ec);
    void schedule_i2p_reconnect();
    void check_i2p_connection();
    void open_new_incoming_i2p_connection();
    bool i2p_accept_pending() const noexcept { return m_i2p_accept_socket != nullptr; }
    // At shutdown: the retry timer and the control connection; later the accept stream.
    void close_i2p() noexcept;
    void close_i2p_accept() noexcept;

private:
    void on_i2p_retry(error_code const& ec);
    void on_i2p_accept(error_code const& ec);

    session_interface& m_ses;
    session_i2p_host& m_host;
    boost::asio::io_context& m_io_context;
    i2p_connection m_i2p_connection;
    // The one stream waiting for an incoming I2P peer; it stays in place while it connects.
    std::unique_ptr<polymorphic_socket> m_i2p_accept_socket;
    boost::asio::steady_timer m_i2p_retry_timer;
    std::chrono::steady_clock::duration m_i2p_retry_unit = std::chrono::seconds(1);
    int m_i2p_retry_delay = 1;
    bool m_i2p_retry_pending = false;
};

} // namespace quillon::aux
