// The SAM control connection: session creation, the own destination and queued name lookups.
#include "quillon/aux/i2p_connection.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "quillon/aux/i2p_stream.hpp"
#include "quillon/aux/random.hpp"
#include "quillon/hex.hpp"
#include "quillon/settings_pack.hpp"

namespace quillon::aux {

i2p_connection::i2p_connection(boost::asio::io_context& ioc) : m_ioc(ioc) {}

i2p_connection::~i2p_connection() = default;

bool i2p_connection::is_open() const { return m_stream && m_stream->is_open() && m_state != state::connecting; }

proxy_settings i2p_connection::proxy() const
{
    proxy_settings ps;
    ps.type = settings_pack::i2p_proxy;
    ps.hostname = m_hostname;
    ps.port = static_cast<std::uint16_t>(m_port);
    return ps;
}

void i2p_connection::open(std::string const& host, int port, i2p_session_options const& options, open_handler handler)
{
    if (host == m_hostname && port == m_port && m_stream && (m_stream->is_open() || m_state == state::connecting))
        return;
    m_hostname = host;
    m_port = port;
    if (host.empty()) return;

    m_state = state::connecting;
    std::array<char, 20> id;
    random_bytes(id);
    to_hex(id, m_session_id.data());
    m_session_id.back() = '\0';

    // The previous stream is only let go: what is pending on it holds it until it completes.
    m_stream = std::make_shared<i2p_stream>(m_ioc);
    m_stream->set_proxy(m_hostname, m_port);
    m_stream->set_command(i2p_stream::command::create_session);
    m_stream->set_session_id(m_session_id.data());
    m_stream->set_session_options(options);
    m_stream->async_connect({}, [self = std::weak_ptr<i2p_connection*>(m_self), s = m_stream,
                                 h = std::move(handler)](error_code const& ec) mutable {
        if (auto const c = self.lock()) (*c)->on_sam_open(ec, s, h);
    });
}

void i2p_connection::on_sam_open(error_code const& ec, std::shared_ptr<i2p_stream> const& stream, open_handler& handler)
{
    // A stream that a later open replaced answers for nobody.
    if (stream != m_stream) return;
    if (ec)
    {
        m_state = state::idle;
        // No session exists on this stream: it must not count as open, so that the session retries.
        error_code ignore;
        m_stream->close(ignore);
        // Nothing would ever run the lookups that waited for this open.
        fail_queued_lookups(ec);
        handler(ec);
        return;
    }
    // The session exists: the connection is open while it learns its own destination, and lookups
    // asked meanwhile wait behind that one.
    m_state = state::looking_up;
    m_stream->set_name_lookup("ME");
    m_stream->send_name_lookup([self = std::weak_ptr<i2p_connection*>(m_self), s = m_stream,
                                h = std::move(handler)](error_code const& e) mutable {
        auto const c = self.lock();
        // As for the open itself: a stream a later open replaced neither clears the new session's
        // own destination nor reports on an open that no longer counts.
        if (!c || s != (*c)->m_stream) return;
        i2p_lookup_handler own = [conn = *c, &h](error_code const& err, std::string_view destination) {
            if (err || destination.empty())
                conn->m_local_endpoint.clear();
            else
                conn->m_local_endpoint.assign(destination);
            h(err);
        };
        (*c)->on_name_lookup(e, *s, own);
    });
}

void i2p_connection::async_name_lookup(std::string const& name, i2p_lookup_handler handler)
{
    // Before the first open a lookup waits for it; once closed or failed, it would wait for good
    // (a stopped announce to an I2P tracker did, at shutdown).
    if (m_stream && !m_stream->is_open() && m_state != state::connecting)
    {
        boost::asio::post(m_ioc, [h = std::move(handler)] { h(boost::asio::error::not_connected, {}); });
        return;
    }
    if (m_state == state::idle && m_queue.empty() && m_stream)
        start_name_lookup(name, std::move(handler));
    else
        m_queue.push_back({name, std::move(handler)});
}

void i2p_connection::start_name_lookup(std::string name, i2p_lookup_handler handler)
{
    m_state = state::looking_up;
    m_stream->set_name_lookup(std::move(name));
    m_stream->send_name_lookup([self = std::weak_ptr<i2p_connection*>(m_self), s = m_stream,
                                h = std::move(handler)](error_code const& ec) mutable {
        if (auto const c = self.lock()) (*c)->on_name_lookup(ec, *s, h);
    });
}

void i2p_connection::on_name_lookup(error_code const& ec, i2p_stream const& stream, i2p_lookup_handler& handler)
{
    // The lookup ran on a stream a later open replaced: the queue and the state are the new one's.
    if (&stream != m_stream.get())
    {
        handler(boost::asio::error::operation_aborted, {});
        return;
    }
    m_state = state::idle;
    std::string const destination = stream.name_lookup();
    // The next lookup is on its way before this one's answer runs.
    if (!m_queue.empty())
    {
        pending_lookup next = std::move(m_queue.front());
        m_queue.pop_front();
        start_name_lookup(std::move(next.name), std::move(next.handler));
    }
    if (ec)
        handler(ec, {});
    else
        handler(ec, destination);
}

void i2p_connection::fail_queued_lookups(error_code const& ec)
{
    std::deque<pending_lookup> queue;
    queue.swap(m_queue);
    for (pending_lookup& l : queue) l.handler(ec, {});
}

void i2p_connection::close(error_code& ec)
{
    if (m_stream) m_stream->close(ec);
}

} // namespace quillon::aux
