// The proxy streams' connect chain: lookup, TCP connect, then the handshake's writes and reads.
#include "quillon/aux/proxy_base.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "quillon/aux/proxy_handshake.hpp"

namespace quillon::aux {

// Carries a proxied connection from a host name to a finished handshake. connect_through stores
// the destination and resolves the proxy's name, on_name_lookup opens and connects the socket, and
// run performs the steps the handshake object returns, asking it for the next one after a write or
// read until a done step hands the result to the handler. I/O failures on the way go through
// check_io_error. The callbacks hold this object by pointer and the handshake by reference, so
// both must outlive the chain.
proxy_base::proxy_base(boost::asio::io_context& ioc) : m_socket(ioc), m_resolver(ioc) {}

void proxy_base::set_proxy(std::string host, int port)
{
    m_proxy_host = std::move(host);
    m_proxy_port = port;
}

// Gives the destination asked for through the proxy, not the proxy's own address; after close it
// is the unspecified address with port 0.
proxy_base::tcp::endpoint proxy_base::remote_endpoint(error_code& ec) const
{
    if (!m_socket.is_open()) ec = boost::asio::error::not_connected;
    return m_destination;
}

void proxy_base::close(error_code& ec)
{
    m_destination = tcp::endpoint(boost::asio::ip::address_v4::any(), 0);
    m_socket.close(ec);
    m_resolver.cancel();
}

// True means the chain has ended: the socket is closed and the handler has run, so the caller must
// return at once.
bool proxy_base::check_io_error(error_code const& ec, connect_handler& handler)
{
    if (!ec) return false;
    error_code ignore;
    close(ignore);
    handler(ec);
    return true;
}

void proxy_base::connect_through(tcp::endpoint const& destination, proxy_handshake& handshake, connect_handler handler)
{
    m_destination = destination;
    m_resolver.async_resolve(
        m_proxy_host, std::to_string(m_proxy_port),
        [this, &handshake, h = std::move(handler)](error_code const& ec, tcp::resolver::results_type results) mutable {
            on_name_lookup(ec, results, handshake, h);
        });
}

void proxy_base::continue_with(handshake_step const& step, proxy_handshake& handshake, connect_handler handler)
{
    if (step.what == handshake_step::action::done)
    {
        // Posted so that the handler does not run inside the caller's own call; the step is copied
        // because the caller's may be gone by then. Writes and reads complete later anyway and
        // start directly.
        boost::asio::post(m_socket.get_executor(),
                          [this, step, &handshake, h = std::move(handler)]() mutable { run(step, handshake, h); });
        return;
    }
    run(step, handshake, handler);
}

void proxy_base::on_name_lookup(error_code const& ec, tcp::resolver::results_type const& results,
                                proxy_handshake& handshake, connect_handler& handler)
{
    if (check_io_error(ec, handler)) return;
    if (results.empty())
    {
        check_io_error(boost::asio::error::host_not_found, handler);
        return;
    }
    // Only the first address is tried.
    tcp::endpoint const proxy = results.begin()->endpoint();
    // A socket opened beforehand is kept as it is, so its protocol must match the proxy's address.
    if (!m_socket.is_open())
    {
        error_code open_error;
        m_socket.open(proxy.protocol(), open_error);
        if (check_io_error(open_error, handler)) return;
    }
    m_socket.async_connect(proxy, [this, &handshake, h = std::move(handler)](error_code const& e) mutable {
        if (check_io_error(e, h)) return;
        run(handshake.start(m_destination), handshake, h);
    });
}

void proxy_base::run(handshake_step const& step, proxy_handshake& handshake, connect_handler& handler)
{
    switch (step.what)
    {
    case handshake_step::action::write:
        // Only the pointer and length are passed on, so the bytes must stay in place until the
        // whole buffer is written.
        boost::asio::async_write(m_socket, boost::asio::buffer(step.bytes.data(), step.bytes.size()),
                                 [this, &handshake, h = std::move(handler)](error_code const& e, std::size_t) mutable {
                                     if (check_io_error(e, h)) return;
                                     run(handshake.on_written(), handshake, h);
                                 });
        return;
    case handshake_step::action::read:
        // on_read runs once the buffer is completely filled; a reply that ends early arrives here
        // as an error.
        boost::asio::async_read(m_socket, boost::asio::buffer(step.bytes.data(), step.bytes.size()),
                                [this, &handshake, h = std::move(handler)](error_code const& e, std::size_t) mutable {
                                    if (check_io_error(e, h)) return;
                                    run(handshake.on_read(), handshake, h);
                                });
        return;
    case handshake_step::action::done:
        if (step.close_after_handler)
        {
            // Closed before the handler runs, so that a handler dropping the stream's owner is safe.
            handshake.clear_dst_name();
            error_code ignore;
            close(ignore);
        }
        handler(step.error);
        return;
    }
}

} // namespace quillon::aux
