// The uTP stream: handler slots over a utp_socket_impl.
#include "quillon/aux/utp_stream.hpp"

#include "quillon/aux/utp_socket_impl.hpp"
#include "quillon/aux/utp_socket_interface.hpp"

namespace quillon::aux {

namespace {
// The synchronous write hands the socket at most this much at a time.
constexpr std::size_t sync_write_step = 64 * 1024;
} // namespace

utp_stream::utp_stream(boost::asio::io_context& ioc) : m_executor(ioc.get_executor()) {}

// The socket holds a pointer back to its stream, so a move must redirect it to the new object.
// Clearing the source's m_impl keeps the source's destructor from closing the socket that now
// belongs here.
utp_stream::utp_stream(utp_stream&& other) noexcept
    : m_executor(other.m_executor), m_impl(other.m_impl), m_open(other.m_open)
{
    other.m_impl = nullptr;
    other.m_open = false;
    if (m_impl != nullptr) m_impl->set_stream(this);
}

// Teardown touches the socket only while it still names this stream as its owner. The order
// matters: close first, then fail the pending handlers, and only then drop the back pointer and
// the caller's buffers, which may not outlive the stream.
utp_stream::~utp_stream()
{
    // The notify functions set m_impl to null through detach() when shutdown is true, so the later
    // steps work on this copy, and m_impl is tested again before the final detach().
    utp_socket_impl* const impl = m_impl;
    if (impl != nullptr && impl->stream() == this)
    {
        impl->close();
        bool const waited = impl->fail_handlers(boost::asio::error::operation_aborted, true);
        impl->set_stream(nullptr);
        impl->clear_read_buffers();
        impl->clear_write_buffers();
        using state = utp_socket_impl::state_t;
        state const s = impl->state();
        // Only these three states, together with a true result from fail_handlers, move the socket
        // straight to deleted. In any other state it stays where close() left it.
        if ((s == state::error_wait || s == state::none || s == state::syn_sent) && waited)
            impl->set_state(state::deleted);
    }
    if (m_impl != nullptr) detach();
}

// Needs a non-null m_impl, which each caller in this file tests first.
void utp_stream::detach() noexcept
{
    m_impl->detach();
    m_impl = nullptr;
}

// Sets this side of the link only; the socket's pointer back to the stream is not touched here.
void utp_stream::assign_socket(utp_socket_impl* s) noexcept
{
    m_impl = s;
    m_open = true;
}

// The socket stays attached after closing, so it can still report to the handlers through the
// notify functions.
void utp_stream::close()
{
    m_open = false;
    if (m_impl != nullptr) m_impl->close();
}

// Reads the socket state without a null test, so a socket must be attached; write_step checks that
// before calling.
bool utp_stream::is_closing() const noexcept { return m_impl->state() == utp_socket_impl::state_t::fin_sent; }

utp_stream::endpoint_type utp_stream::local_endpoint(error_code& ec) const
{
    // The UDP socket is held weakly. A missing uTP socket and an expired UDP socket both end up as
    // not_connected.
    auto const sock = m_impl != nullptr ? m_impl->udp_socket().lock() : nullptr;
    if (!sock)
    {
        ec = boost::asio::error::not_connected;
        return {};
    }
    ec.clear();
    auto const ep = sock->get_local_endpoint(ec);
    return {ep.address(), ep.port()};
}

utp_stream::endpoint_type utp_stream::remote_endpoint(error_code& ec) const
{
    if (m_impl == nullptr)
    {
        ec = boost::asio::error::not_connected;
        return {};
    }
    auto const ep = m_impl->remote_endpoint();
    // A socket in state none still yields its stored address, but with port 0 and not_connected.
    if (m_impl->state() == utp_socket_impl::state_t::none)
    {
        ec = boost::asio::error::not_connected;
        return {ep.address(), 0};
    }
    ec.clear();
    return {ep.address(), ep.port()};
}

std::size_t utp_stream::available() const noexcept { return m_impl != nullptr ? m_impl->receive_buffered() : 0; }

void utp_stream::set_close_reason(std::uint16_t code) noexcept
{
    if (m_impl != nullptr) m_impl->set_close_reason(code);
}

// Passes false where the destructor passes true.
void utp_stream::abort_handlers(error_code const& ec)
{
    if (m_impl != nullptr) m_impl->fail_handlers(ec, false);
}

void utp_stream::start_connect(endpoint_type const& ep)
{
    m_impl->connect(boost::asio::ip::udp::endpoint(ep.address(), ep.port()));
}

void utp_stream::add_read_buffer(void* buf, std::size_t len) { m_impl->add_read_buffer(buf, len); }

void utp_stream::add_write_buffer(void const* buf, std::size_t len) { m_impl->add_write_buffer(buf, len); }

void utp_stream::issue_read() { m_impl->issue_read(); }

void utp_stream::issue_write() { m_impl->issue_write(); }

// First half of a synchronous read: it succeeds only if bytes are already buffered, and otherwise
// reports would_block instead of waiting. Buffers are added between this call and
// finish_sync_read.
bool utp_stream::begin_sync_read(error_code& ec)
{
    if (m_impl == nullptr)
    {
        ec = boost::asio::error::not_connected;
        return false;
    }
    if (m_impl->receive_buffered() == 0)
    {
        ec = boost::asio::error::would_block;
        return false;
    }
    return true;
}

std::size_t utp_stream::finish_sync_read(error_code& ec) { return m_impl->read_some(true, ec); }

// Offers one slice and returns how much was taken, which can be less than len. With len 200000,
// 65536 bytes are offered; if 20000 are taken, the caller must offer again from byte 20000.
std::size_t utp_stream::write_step(char const* buf, std::size_t len, error_code& ec)
{
    if (m_impl == nullptr)
    {
        ec = boost::asio::error::not_connected;
        return 0;
    }
    if (is_closing())
    {
        ec = boost::asio::error::broken_pipe;
        return 0;
    }
    m_impl->add_write_buffer(buf, std::min(len, sync_write_step));
    // Zeroing the count first makes write_done cover this step alone.
    m_impl->reset_write_done();
    m_impl->transmit_all();
    std::size_t const taken = m_impl->write_done();
    // What the window did not take stays with the caller.
    m_impl->clear_write_buffers();
    return taken;
}

// The handler is posted, not called, so it never runs inside the socket's own code. The task owns
// the handler and a copy of ec and holds no pointer to the stream, which is why detaching right
// after is fine.
void utp_stream::notify_connect(error_code const& ec, bool shutdown)
{
    if (m_connect_handler) boost::asio::post(m_executor, [h = std::move(m_connect_handler), ec]() mutable { h(ec); });
    if (shutdown && m_impl != nullptr) detach();
}

void utp_stream::notify_read(std::size_t bytes, error_code const& ec, bool shutdown)
{
    if (m_read_handler)
        boost::asio::post(m_executor, [h = std::move(m_read_handler), ec, bytes]() mutable { h(ec, bytes); });
    if (shutdown && m_impl != nullptr) detach();
}

void utp_stream::notify_write(std::size_t bytes, error_code const& ec, bool shutdown)
{
    if (m_write_handler)
        boost::asio::post(m_executor, [h = std::move(m_write_handler), ec, bytes]() mutable { h(ec, bytes); });
    if (shutdown && m_impl != nullptr) detach();
}

} // namespace quillon::aux
