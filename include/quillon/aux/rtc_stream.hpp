// The byte stream over a WebRTC data channel: binary messages read as consecutive bytes, writes cut
// into messages no larger than the channel allows. The channel's notices arrive on the WebRTC
// layer's thread and only post here; everything else runs on the network thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "quillon/aux/rtc_offer.hpp"
#include "quillon/aux/stream_handler.hpp"
#include "quillon/error_code.hpp"

namespace quillon::aux {

// Does the work behind rtc_stream. An operation comes in two steps: the add_ calls collect the
// caller's buffers, then a start_ call or read_now takes them up. Shared ownership lets a notice
// already posted to the network thread keep the object alive after the rtc_stream that held it is
// gone.
class rtc_stream_impl : public std::enable_shared_from_this<rtc_stream_impl>
{
public:
    using executor_type = boost::asio::io_context::executor_type;
    using io_handler = stream_handler<error_code const&, std::size_t>;

    // No shared_ptr owns the object yet, so a weak reference to it cannot be taken here; that is
    // why registration is left to init, which must follow once the object is owned.
    rtc_stream_impl(executor_type executor, rtc_stream_init init);

    // Registers with the channel's notices; each holds a weak reference to this, and hands any
    // strong one it takes over to the owner's thread.
    void init();
    bool is_open() const;
    void close();
    void abort_handlers(error_code const& ec);
    std::size_t available() const;
    boost::asio::ip::tcp::endpoint endpoint(bool remote, error_code& ec) const;

    // A stored handler marks an operation in progress. rtc_stream asks before adding buffers, so
    // that a second call cannot mix its buffers with those of the first.
    bool has_read_handler() const { return bool(m_read_handler); }
    bool has_write_handler() const { return bool(m_write_handler); }
    void add_read_buffer(void* data, std::size_t size);
    void add_write_buffer(void const* data, std::size_t size);
    void start_read(io_handler handler);
    void start_write(io_handler handler);
    // The synchronous read of what the buffers added since take.
    std::size_t read_now(error_code& ec);

    void post(io_handler handler, error_code const& ec, std::size_t bytes);

private:
    // Points into the caller's memory without owning it; that memory must stay valid until the
    // read completes.
    struct read_buffer
    {
        char* data;
        std::size_t size;
    };
    struct write_buffer
    {
        char const* data;
        std::size_t size;
    };

    void on_available();
    void on_buffered_amount_low();
    bool open_check();
    void reading();
    std::size_t take_data(error_code& ec);
    std::size_t copy_in(char const* data, std::size_t size);
    void writing();
    std::pair<std::size_t, bool> send_one_message(std::size_t max);

    executor_type m_executor;
    // Both types are only declared in this header; shared_ptr allows that because its deleter is
    // fixed where the object is created.
    std::shared_ptr<rtc::PeerConnection> m_peer_connection;
    std::shared_ptr<rtc::DataChannel> m_data_channel;
    io_handler m_read_handler;
    io_handler m_write_handler;
    std::vector<write_buffer> m_write_buffers;
    std::size_t m_write_total = 0;
    std::vector<read_buffer> m_read_buffers;
    std::size_t m_read_total = 0;
    std::vector<char> m_pending;
};

// The movable handle with the Asio stream interface. It checks each call and gathers its buffers,
// and leaves the transfer to the implementation object, which is null for a stream without a
// channel.
class rtc_stream
{
public:
    using executor_type = boost::asio::io_context::executor_type;
    using endpoint_type = boost::asio::ip::tcp::endpoint;

    // A stream without a channel: never open.
    explicit rtc_stream(boost::asio::io_context& ioc) : m_executor(ioc.get_executor()) {}
    rtc_stream(boost::asio::io_context& ioc, rtc_stream_init init);
    ~rtc_stream();
    // Leaves other without an implementation, so it reports itself closed, yet it keeps its
    // executor and can still post not_connected to a handler.
    rtc_stream(rtc_stream&& other) noexcept = default;
    rtc_stream& operator=(rtc_stream&& other) noexcept;

    executor_type get_executor() const noexcept { return m_executor; }
    bool is_open() const { return m_impl && m_impl->is_open(); }
    void close(error_code& ec);

    endpoint_type local_endpoint(error_code& ec) const { return endpoint(false, ec); }
    endpoint_type remote_endpoint(error_code& ec) const { return endpoint(true, ec); }
    // A closed stream is no error here: ec is cleared and the count is 0.
    std::size_t available(error_code& ec) const
    {
        ec.clear();
        return m_impl ? m_impl->available() : 0;
    }

    template <typename Buffers>
    std::size_t read_some(Buffers const& buffers, error_code& ec)
    {
        ec.clear();
        if (!is_open())
        {
            ec = boost::asio::error::not_connected;
            return 0;
        }
        // Tested before any buffer is added, so a call that finds nothing to read leaves none of
        // the caller's pointers behind.
        if (m_impl->available() == 0)
        {
            ec = boost::asio::error::would_block;
            return 0;
        }
        // These helpers accept a single buffer as well as a sequence of them.
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it)
        {
            boost::asio::mutable_buffer const b = *it;
            if (b.size() > 0) m_impl->add_read_buffer(b.data(), b.size());
        }
        return m_impl->read_now(ec);
    }

    // The handler receives the error and the byte count. Calls turned down here, and empty ones,
    // still answer through post, so the handler does not run inside this call.
    template <typename Buffers, typename Handler>
    void async_read_some(Buffers const& buffers, Handler&& handler)
    {
        if (!is_open()) return post(std::forward<Handler>(handler), boost::asio::error::not_connected);
        // One read at a time; a write may be in progress alongside, as it has its own handler.
        if (m_impl->has_read_handler())
            return post(std::forward<Handler>(handler), boost::asio::error::operation_not_supported);
        std::size_t bytes = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it)
        {
            boost::asio::mutable_buffer const b = *it;
            if (b.size() == 0) continue;
            m_impl->add_read_buffer(b.data(), b.size());
            bytes += b.size();
        }
        // With buffers of 100, 0 and 50 bytes, two are added and bytes is 150. At 0 nothing was
        // added, so the read completes with success at once instead of waiting for data.
        if (bytes == 0) return post(std::forward<Handler>(handler), error_code());
        m_impl->start_read(std::forward<Handler>(handler));
    }

    // Follows the same checks as async_read_some. The handler's count may be less than the buffers
    // hold, and the caller then writes the rest.
    template <typename Buffers, typename Handler>
    void async_write_some(Buffers const& buffers, Handler&& handler)
    {
        if (!is_open()) return post(std::forward<Handler>(handler), boost::asio::error::not_connected);
        if (m_impl->has_write_handler())
            return post(std::forward<Handler>(handler), boost::asio::error::operation_not_supported);
        std::size_t bytes = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers);
             ++it)
        {
            boost::asio::const_buffer const b = *it;
            if (b.size() == 0) continue;
            m_impl->add_write_buffer(b.data(), b.size());
            bytes += b.size();
        }
        if (bytes == 0) return post(std::forward<Handler>(handler), error_code());
        m_impl->start_write(std::forward<Handler>(handler));
    }

private:
    endpoint_type endpoint(bool remote, error_code& ec) const;

    // Needs no implementation object, so it also serves a stream without a channel. ec is captured
    // by value because callers pass temporaries, and the lambda is mutable so that a handler with
    // a non-const call operator works.
    template <typename Handler>
    void post(Handler&& handler, error_code const& ec)
    {
        boost::asio::post(m_executor, [h = std::forward<Handler>(handler), ec]() mutable { h(ec, std::size_t(0)); });
    }

    executor_type m_executor;
    std::shared_ptr<rtc_stream_impl> m_impl;
};

// "ip:port" split at its last ':' (IPv6 without brackets); the port is taken modulo 65536. A text
// that does not read sets invalid argument (or the address parser's error) and gives 0.0.0.0:0.
boost::asio::ip::tcp::endpoint parse_rtc_endpoint(std::string const& text, error_code& ec);

} // namespace quillon::aux
