// The session's one control connection to an I2P router's SAM bridge: it creates the engine's SAM
// session, learns the engine's own destination, and looks names up one at a time.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "quillon/aux/i2p_lookup_handler.hpp"
#include "quillon/aux/proxy_settings.hpp"
#include "quillon/aux/sam_handshake.hpp"
#include "quillon/error_code.hpp"

namespace quillon {
class i2p_stream;
}

namespace quillon::aux {

class i2p_connection
{
public:
    using open_handler = std::function<void(error_code const&)>;

    explicit i2p_connection(boost::asio::io_context& ioc);
    // Queued lookups are dropped without being answered.
    ~i2p_connection();
    i2p_connection(i2p_connection const&) = delete;
    i2p_connection& operator=(i2p_connection const&) = delete;

    // Connects to the bridge, creates a SAM session under a new id and looks its own destination
    // up; handler gets the first error, or success once the own destination is known. Opening the
    // same bridge again while it is open or connecting does nothing, and an empty host only stores
    // itself: handler is dropped in both cases.
    void open(std::string const& host, int port, i2p_session_options const& options, open_handler handler);
    // Closes the control stream: a running lookup ends with operation aborted, then each queued one
    // with the error of its write on the closed stream.
    void close(error_code& ec);

    // Runs at once when the connection is open and idle, otherwise after the lookups before it,
    // or after the first open. A connection closed or failed since answers later with not
    // connected, and a failed open answers the lookups waiting for it with its error. The destination passed to handler is valid
    // during the call only; empty on an error.
    void async_name_lookup(std::string const& name, i2p_lookup_handler handler);

    // The text every SAM stream of the session carries; it stays where it is for the connection's life.
    char const* session_id() const noexcept { return m_session_id.data(); }
    std::string const& local_endpoint() const noexcept { return m_local_endpoint; }
    std::string const& hostname() const noexcept { return m_hostname; }
    int port() const noexcept { return m_port; }
    // The session exists on the bridge: the stream is open and its creation finished (its own
    // destination may still be on its way).
    bool is_open() const;
    // What the session's other SAM streams are made from: the I2P type with the bridge's host and port.
    proxy_settings proxy() const;

private:
    enum class state : int
    {
        connecting = 0,
        looking_up = 1,
        idle = 2,
    };
    struct pending_lookup
    {
        std::string name;
        i2p_lookup_handler handler;
    };

    void on_sam_open(error_code const& ec, std::shared_ptr<i2p_stream> const& stream, open_handler& handler);
    void start_name_lookup(std::string name, i2p_lookup_handler handler);
    void fail_queued_lookups(error_code const& ec);
    void on_name_lookup(error_code const& ec, i2p_stream const& stream, i2p_lookup_handler& handler);

    boost::asio::io_context& m_ioc;
    std::shared_ptr<i2p_stream> m_stream;
    std::string m_hostname;
    int m_port = 0;
    std::string m_local_endpoint;
    // Forty lower-case hex digits and their terminator.
    std::array<char, 41> m_session_id{};
    std::deque<pending_lookup> m_queue;
    state m_state = state::idle;
    // Completions of streams that outlive the connection find it gone.
    std::shared_ptr<i2p_connection*> m_self = std::make_shared<i2p_connection*>(this);
};

} // namespace quillon::aux
