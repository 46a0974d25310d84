// The WebRTC data-channel stream.
#include "quillon/aux/rtc_stream.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <exception>

#include <boost/asio/ip/address.hpp>

#include "quillon/aux/post_if_alive.hpp"
#include "quillon/aux/rtc.hpp"

namespace quillon::aux {

namespace {

// Presents a WebRTC data channel as a byte stream with asynchronous reads and writes. The caller
// adds buffers, then starts an operation; reading copies messages into the buffers through
// take_data, and writing cuts the buffers into messages. An operation that cannot finish keeps its
// handler in a member until a channel callback, posted to the executor by init, resumes or ends
// it. Handlers are posted too, so none runs inside the call that started it. rtc_stream owns the
// shared rtc_stream_impl and closes it on destruction, while the callbacks hold it weakly.
error_code bad_message() { return error_code(boost::system::errc::bad_message, boost::system::generic_category()); }

} // namespace

boost::asio::ip::tcp::endpoint parse_rtc_endpoint(std::string const& text, error_code& ec)
{
    ec.clear();
    boost::asio::ip::tcp::endpoint const unspecified(boost::asio::ip::address_v4::any(), 0);
    // The last colon separates the port, so colons within an IPv6 address stay in the address:
    // "::1:6881" gives ::1 and 6881.
    auto const colon = text.rfind(':');
    if (colon == std::string::npos)
    {
        ec = boost::asio::error::invalid_argument;
        return unspecified;
    }
    unsigned long port = 0;
    char const* const first = text.data() + colon + 1;
    char const* const last = text.data() + text.size();
    auto const [end, error] = std::from_chars(first, last, port);
    if (error != std::errc() || end == first)
    {
        ec = boost::asio::error::invalid_argument;
        return unspecified;
    }
    auto const address = boost::asio::ip::make_address(text.substr(0, colon), ec);
    if (ec) return unspecified;
    // Larger numbers wrap to 16 bits: 70000 becomes 4464.
    return {address, static_cast<std::uint16_t>(port % 65536)};
}

rtc_stream_impl::rtc_stream_impl(executor_type executor, rtc_stream_init init)
    : m_executor(executor),
      m_peer_connection(std::move(init.peer_connection)),
      m_data_channel(std::move(init.data_channel))
{}

// Separate from the constructor because weak_from_this works only once a shared_ptr owns the
// object.
void rtc_stream_impl::init()
{
    if (!m_data_channel) return;
    std::weak_ptr<rtc_stream_impl> weak = weak_from_this();
    auto const executor = m_executor;
    m_data_channel->onAvailable(
        [weak, executor] { post_if_alive(executor, weak, [](rtc_stream_impl& self) { self.on_available(); }); });
    // With a threshold of 0 the notice means a fully drained buffer, which is what
    // on_buffered_amount_low checks for.
    m_data_channel->setBufferedAmountLowThreshold(0);
    m_data_channel->onBufferedAmountLow([weak, executor] {
        post_if_alive(executor, weak, [](rtc_stream_impl& self) { self.on_buffered_amount_low(); });
    });
    m_data_channel->onClosed([weak, executor] {
        post_if_alive(executor, weak,
                      [](rtc_stream_impl& self) { self.abort_handlers(boost::asio::error::connection_reset); });
    });
}

bool rtc_stream_impl::is_open() const { return m_data_channel && m_data_channel->isOpen(); }

void rtc_stream_impl::close()
{
    if (m_data_channel && !m_data_channel->isClosed()) m_data_channel->close();
    // Ends the waiting operations now with operation_aborted; the connection_reset that onClosed
    // posts later finds no handler left.
    abort_handlers(boost::asio::error::operation_aborted);
}

void rtc_stream_impl::post(io_handler handler, error_code const& ec, std::size_t bytes)
{
    boost::asio::post(m_executor, [h = std::move(handler), ec, bytes]() mutable { h(ec, bytes); });
}

// A set handler member marks a pending operation. The buffers are forgotten along with it, since
// they point into the caller's memory, which need not outlive the handler.
void rtc_stream_impl::abort_handlers(error_code const& ec)
{
    if (m_read_handler) post(std::move(m_read_handler), ec, 0);
    if (m_write_handler) post(std::move(m_write_handler), ec, 0);
    m_read_buffers.clear();
    m_read_total = 0;
    m_write_buffers.clear();
    m_write_total = 0;
}

std::size_t rtc_stream_impl::available() const
{
    return m_pending.size() + (m_data_channel ? m_data_channel->availableAmount() : 0);
}

boost::asio::ip::tcp::endpoint rtc_stream_impl::endpoint(bool remote, error_code& ec) const
{
    ec.clear();
    if (!is_open())
    {
        ec = boost::asio::error::not_connected;
        return {};
    }
    auto const text = remote ? m_peer_connection->remoteAddress() : m_peer_connection->localAddress();
    // The layer may have no address to give even though the channel is open.
    if (!text)
    {
        ec = boost::asio::error::operation_not_supported;
        return {};
    }
    return parse_rtc_endpoint(*text, ec);
}

// Stores the pointer, not the data: the memory must stay valid until the read completes.
void rtc_stream_impl::add_read_buffer(void* data, std::size_t size)
{
    m_read_buffers.push_back({static_cast<char*>(data), size});
    m_read_total += size;
}

void rtc_stream_impl::add_write_buffer(void const* data, std::size_t size)
{
    m_write_buffers.push_back({static_cast<char const*>(data), size});
    m_write_total += size;
}

void rtc_stream_impl::start_read(io_handler handler)
{
    m_read_handler = std::move(handler);
    reading();
}

void rtc_stream_impl::start_write(io_handler handler)
{
    m_write_handler = std::move(handler);
    writing();
}

// Takes what is there without waiting or using a handler. If nothing has arrived it returns 0 and
// leaves ec clear.
std::size_t rtc_stream_impl::read_now(error_code& ec)
{
    ec.clear();
    std::size_t const n = take_data(ec);
    m_read_buffers.clear();
    m_read_total = 0;
    return n;
}

void rtc_stream_impl::on_available()
{
    // Without a waiting read the message stays in the channel, and the next read picks it up.
    if (m_read_handler) reading();
}

void rtc_stream_impl::on_buffered_amount_low()
{
    // The notice of a drain that ran while the write was still sending may come after the write
    // refilled the buffer: the write then waits for the notice of the next drain.
    if (!m_write_handler || m_data_channel->bufferedAmount() > 0) return;
    // send_one_message shrinks the buffers but not this total, so it is still the full size of the
    // write.
    std::size_t const n = m_write_total;
    m_write_buffers.clear();
    m_write_total = 0;
    post(std::move(m_write_handler), error_code(), n);
}

bool rtc_stream_impl::open_check()
{
    if (is_open()) return true;
    abort_handlers(boost::asio::error::not_connected);
    return false;
}

// Completes with whatever has arrived, even if the buffers are not full.
void rtc_stream_impl::reading()
{
    if (!open_check()) return;
    error_code ec;
    std::size_t const n = take_data(ec);
    if (!ec && n == 0) return; // waits for the next message
    m_read_buffers.clear();
    m_read_total = 0;
    post(std::move(m_read_handler), ec, n);
}

// Fills the buffers in order and returns how much fitted. With buffers of 4 and 10 bytes, 6 bytes
// of data use up the first and put 2 in the second, which keeps 8 free.
std::size_t rtc_stream_impl::copy_in(char const* data, std::size_t size)
{
    std::size_t copied = 0;
    while (copied < size && !m_read_buffers.empty())
    {
        auto& front = m_read_buffers.front();
        std::size_t const n = std::min(front.size, size - copied);
        std::memcpy(front.data, data + copied, n);
        front.data += n;
        front.size -= n;
        m_read_total -= n;
        copied += n;
        if (front.size == 0) m_read_buffers.erase(m_read_buffers.begin());
    }
    return copied;
}

// Keeps the part of a message that does not fit in m_pending. A 25-byte message read into 10 bytes
// leaves 15; the next 10-byte read takes its data from there and leaves 5.
std::size_t rtc_stream_impl::take_data(error_code& ec)
{
    if (!is_open())
    {
        ec = boost::asio::error::not_connected;
        return 0;
    }
    std::size_t copied = 0;
    // Leftovers go first to keep the byte order. If some remain, the buffers are full and the
    // channel must not be asked for more.
    if (!m_pending.empty())
    {
        copied = copy_in(m_pending.data(), m_pending.size());
        if (copied < m_pending.size())
        {
            m_pending.erase(m_pending.begin(), m_pending.begin() + std::ptrdiff_t(copied));
            return copied;
        }
        m_pending.clear();
    }
    while (!m_read_buffers.empty() && m_pending.empty() && !ec)
    {
        auto message = m_data_channel->receive();
        if (!message) break;
        // Only binary messages carry stream data. A text message ends the read with an error, but
        // bytes copied before it are still counted.
        auto const* const bytes = std::get_if<rtc::binary>(&*message);
        if (bytes == nullptr)
        {
            ec = bad_message();
            break;
        }
        auto const* const data = reinterpret_cast<char const*>(bytes->data());
        std::size_t const n = copy_in(data, bytes->size());
        copied += n;
        if (n < bytes->size()) m_pending.assign(data + n, data + bytes->size());
    }
    return copied;
}

std::pair<std::size_t, bool> rtc_stream_impl::send_one_message(std::size_t max)
{
    std::size_t size = 0;
    for (auto const& b : m_write_buffers)
    {
        // size never exceeds max, so the subtraction cannot wrap. With max 100 and buffers of 60
        // and 70, the message takes 60 and 40, leaving 30 for the next.
        size += std::min(b.size, max - size);
        if (size == max) break;
    }
    rtc::binary message(size);
    std::size_t filled = 0;
    while (filled < size)
    {
        auto& front = m_write_buffers.front();
        std::size_t const n = std::min(front.size, size - filled);
        std::memcpy(message.data() + filled, front.data, n);
        filled += n;
        front.data += n;
        front.size -= n;
        if (front.size == 0) m_write_buffers.erase(m_write_buffers.begin());
    }
    bool const at_once = m_data_channel->send(std::move(message));
    return {size, at_once};
}

void rtc_stream_impl::writing()
{
    if (!open_check()) return;
    // At least 1, so that a reported maximum of 0 does not produce empty messages.
    std::size_t const max = std::max<std::size_t>(m_data_channel->maxMessageSize(), 1);
    std::size_t sent = 0;
    bool queued = false;
    try
    {
        while (!m_write_buffers.empty())
        {
            auto const [size, at_once] = send_one_message(max);
            sent += size;
            queued = !at_once;
        }
    }
    catch (std::exception const&)
    {
        m_write_buffers.clear();
        m_write_total = 0;
        // sent covers the messages before the one that threw, as it is raised only after a send
        // returns.
        post(std::move(m_write_handler), boost::asio::error::broken_pipe, sent);
        return;
    }
    // A message the channel kept in its buffer completes the write when the buffer drains.
    if (queued) return;
    m_write_buffers.clear();
    m_write_total = 0;
    post(std::move(m_write_handler), error_code(), sent);
}

rtc_stream::rtc_stream(boost::asio::io_context& ioc, rtc_stream_init init)
    : m_executor(ioc.get_executor()), m_impl(std::make_shared<rtc_stream_impl>(m_executor, std::move(init)))
{
    // Called after make_shared has finished, as the callbacks need a weak pointer to the owned
    // object.
    m_impl->init();
}

rtc_stream::~rtc_stream()
{
    if (m_impl) m_impl->close();
}

rtc_stream& rtc_stream::operator=(rtc_stream&& other) noexcept
{
    if (this != &other)
    {
        // The old channel's handlers are ended before it is replaced. The new one's callbacks are
        // bound to the rtc_stream_impl, not to this object, so they survive the move.
        if (m_impl) m_impl->close();
        m_executor = other.m_executor;
        m_impl = std::move(other.m_impl);
    }
    return *this;
}

void rtc_stream::close(error_code& ec)
{
    ec.clear();
    if (m_impl) m_impl->close();
}

rtc_stream::endpoint_type rtc_stream::endpoint(bool remote, error_code& ec) const
{
    // A stream that was moved from has no m_impl and reports itself as not connected.
    if (!m_impl)
    {
        ec = boost::asio::error::not_connected;
        return endpoint_type(boost::asio::ip::address_v4::any(), 0);
    }
    return m_impl->endpoint(remote, ec);
}

} // namespace quillon::aux
