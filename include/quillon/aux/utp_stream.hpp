// The byte-stream face of one uTP connection: stores the waiting handlers, hands buffers to its
// socket and posts the handlers when the socket reports an outcome.
#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "quillon/aux/stream_handler.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

class utp_socket_impl;

class utp_stream
{
public:
    using executor_type = boost::asio::io_context::executor_type;
    using endpoint_type = boost::asio::ip::tcp::endpoint;
    using protocol_type = boost::asio::ip::tcp;
    using lowest_layer_type = utp_stream;

    explicit utp_stream(boost::asio::io_context& ioc);
    // The socket follows the stream; handlers waiting on the old one stay there.
    utp_stream(utp_stream&& other) noexcept;
    utp_stream& operator=(utp_stream&&) = delete;
    utp_stream(utp_stream const&) = delete;
    utp_stream& operator=(utp_stream const&) = delete;
    // Closes the socket (its FIN still goes out) and fails waiting handlers with operation aborted.
    ~utp_stream();

    executor_type get_executor() noexcept { return m_executor; }
    lowest_layer_type& lowest_layer() noexcept { return *this; }

    // The socket from utp_socket_manager::new_socket; the stream becomes open.
    void assign_socket(utp_socket_impl* s) noexcept;
    utp_socket_impl* get_impl() const noexcept { return m_impl; }

    template <typename Protocol>
    void open(Protocol const&, error_code& ec)
    {
        ec.clear();
        m_open = true;
    }
    bool is_open() const noexcept { return m_open; }
    // Ends the local direction; the FIN goes out once everything queued is sent. A waiting write
    // ends with end of file; a waiting read goes on taking what the peer sends, and ends with the
    // socket: end of file once the FIN is acknowledged, timed out when it never is.
    void close();
    void close(error_code& ec)
    {
        ec.clear();
        close();
    }
    // The own FIN was sent; call only with a socket.
    bool is_closing() const noexcept;

    endpoint_type local_endpoint(error_code& ec) const;
    endpoint_type remote_endpoint(error_code& ec) const;
    // Received bytes not yet read.
    std::size_t available() const noexcept;
    std::size_t available(error_code& ec) const noexcept
    {
        ec.clear();
        return available();
    }

    // Sent with every later packet; the peer's reason arrives through get_close_reason.
    void set_close_reason(std::uint16_t code) noexcept;
    std::uint16_t get_close_reason() const noexcept { return m_incoming_close_reason; }
    // Fails every waiting handler with ec; the connection stays.
    void abort_handlers(error_code const& ec);

    template <typename Handler>
    void async_connect(endpoint_type const& ep, Handler&& handler)
    {
        if (m_impl == nullptr)
        {
            post_connect(std::forward<Handler>(handler), boost::asio::error::not_connected);
            return;
        }
        m_connect_handler = std::forward<Handler>(handler);
        start_connect(ep);
    }

    template <typename MutableBufferSequence, typename Handler>
    void async_read_some(MutableBufferSequence const& buffers, Handler&& handler)
    {
        if (m_impl == nullptr) return post_io(std::forward<Handler>(handler), boost::asio::error::not_connected);
        if (m_read_handler) return post_io(std::forward<Handler>(handler), boost::asio::error::operation_not_supported);
        std::size_t bytes = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it)
        {
            boost::asio::mutable_buffer const b = *it;
            if (b.size() == 0) continue;
            add_read_buffer(b.data(), b.size());
            bytes += b.size();
        }
        if (bytes == 0) return post_io(std::forward<Handler>(handler), error_code());
        m_read_handler = std::forward<Handler>(handler);
        issue_read();
    }

    template <typename ConstBufferSequence, typename Handler>
    void async_write_some(ConstBufferSequence const& buffers, Handler&& handler)
    {
        if (m_impl == nullptr) return post_io(std::forward<Handler>(handler), boost::asio::error::not_connected);
        if (m_write_handler)
            return post_io(std::forward<Handler>(handler), boost::asio::error::operation_not_supported);
        if (is_closing()) return post_io(std::forward<Handler>(handler), boost::asio::error::broken_pipe);
        std::size_t bytes = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it)
        {
            boost::asio::const_buffer const b = *it;
            if (b.size() == 0) continue;
            add_write_buffer(b.data(), b.size());
            bytes += b.size();
        }
        if (bytes == 0) return post_io(std::forward<Handler>(handler), error_code());
        m_write_handler = std::forward<Handler>(handler);
        issue_write();
    }

    // Synchronous read of what is buffered; would block when nothing is.
    template <typename MutableBufferSequence>
    std::size_t read_some(MutableBufferSequence const& buffers, error_code& ec)
    {
        if (!begin_sync_read(ec)) return 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it)
        {
            boost::asio::mutable_buffer const b = *it;
            if (b.size() > 0) add_read_buffer(b.data(), b.size());
        }
        return finish_sync_read(ec);
    }

    // Synchronous write of as much as the window takes now, in steps of at most 64 KiB; would
    // block when it takes nothing at all.
    template <typename ConstBufferSequence>
    std::size_t write_some(ConstBufferSequence const& buffers, error_code& ec)
    {
        ec.clear();
        std::size_t taken = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it)
        {
            boost::asio::const_buffer const b = *it;
            std::size_t pos = 0;
            while (pos < b.size())
            {
                std::size_t const n = write_step(static_cast<char const*>(b.data()) + pos, b.size() - pos, ec);
                taken += n;
                pos += n;
                if (ec) return taken;
                if (n == 0)
                {
                    // The rest would block: what was taken is a partial write.
                    if (taken == 0) ec = boost::asio::error::would_block;
                    return taken;
                }
            }
        }
        return taken;
    }

    // The socket's reports: each posts the stored handler; with shutdown the stream detaches.
    void notify_connect(error_code const& ec, bool shutdown);
    void notify_read(std::size_t bytes, error_code const& ec, bool shutdown);
    void notify_write(std::size_t bytes, error_code const& ec, bool shutdown);
    void set_incoming_close_reason(std::uint16_t code) noexcept { m_incoming_close_reason = code; }

private:
    using io_handler = stream_handler<error_code const&, std::size_t>;
    using connect_handler = stream_handler<error_code const&>;

    template <typename Handler>
    void post_io(Handler&& handler, error_code const& ec)
    {
        boost::asio::post(m_executor, [h = std::forward<Handler>(handler), ec]() mutable { h(ec, std::size_t(0)); });
    }
    template <typename Handler>
    void post_connect(Handler&& handler, error_code const& ec)
    {
        boost::asio::post(m_executor, [h = std::forward<Handler>(handler), ec]() mutable { h(ec); });
    }

    void start_connect(endpoint_type const& ep);
    void add_read_buffer(void* buf, std::size_t len);
    void add_write_buffer(void const* buf, std::size_t len);
    void issue_read();
    void issue_write();
    bool begin_sync_read(error_code& ec);
    std::size_t finish_sync_read(error_code& ec);
    std::size_t write_step(char const* buf, std::size_t len, error_code& ec);
    void detach() noexcept;

    connect_handler m_connect_handler;
    io_handler m_read_handler;
    io_handler m_write_handler;
    executor_type m_executor;
    utp_socket_impl* m_impl = nullptr;
    std::uint16_t m_incoming_close_reason = 0;
    bool m_open = false;
};

} // namespace quillon::aux
