// Data channels as their owner sees them.
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "quillon/aux/data_channel_state.hpp"
#include "quillon/aux/dcep_message.hpp"
#include "quillon/aux/rtc_runtime.hpp"
#include "quillon/aux/sctp_association.hpp"

namespace quillon::rtc {

// Gives the owner a handle on a channel whose state is shared with the SCTP association, with the
// state's mutex guarding what both sides touch. Messages go out through send(), straight to the
// association or into a queue, and come in through receive(), which takes them from a queue in the
// state. Closing marks the state at once and leaves the stream work to the layer's thread.
// Notifications copy the callback under the lock and run it after release, so a callback may call
// the channel's own methods.
void data_channel_state::notify(std::function<void()> data_channel_state::*which)
{
    std::function<void()> callback;
    {
        std::lock_guard lock(mutex);
        callback = this->*which;
    }
    if (callback) callback();
}

DataChannel::DataChannel(std::shared_ptr<data_channel_state> state) : m_state(std::move(state)) {}

// The callbacks are cleared before close(), because close() posts work that outlives this object
// and may notify on_closed; by then it finds an empty function.
DataChannel::~DataChannel()
{
    {
        std::lock_guard lock(m_state->mutex);
        m_state->on_open = nullptr;
        m_state->on_available = nullptr;
        m_state->on_buffered_low = nullptr;
        m_state->on_closed = nullptr;
    }
    close();
}

std::string DataChannel::label() const { return m_state->label; }

bool DataChannel::isOpen() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->state == data_channel_state::phase::open;
}

bool DataChannel::isClosed() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->state == data_channel_state::phase::closed;
}

// The phase changes before the work is posted, so send() throws from here on and a second close()
// returns early. Queued messages are dropped, not flushed. The posted handler holds the state by
// shared pointer, since the DataChannel may be gone when it runs.
void DataChannel::close()
{
    std::shared_ptr<sctp_association> association;
    {
        std::lock_guard lock(m_state->mutex);
        if (m_state->state == data_channel_state::phase::closed) return;
        m_state->state = data_channel_state::phase::closed;
        m_state->outgoing.clear();
        m_state->buffered = 0;
        association = m_state->association.lock();
    }
    boost::asio::post(rtc_context(), [state = m_state, association] {
        if (association)
            association->close_channel(state);
        else
            state->notify(&data_channel_state::on_closed);
    });
}

// Returns true if the association took the message now and false if it was queued here. Throws
// std::runtime_error when the channel is not open or the send fails, and std::invalid_argument
// when the message is too large.
bool DataChannel::send(message_variant data)
{
    bool const text = std::holds_alternative<std::string>(data);
    // A view into data, which is a by-value parameter and so lives until the return; queueing
    // therefore needs the copy made below.
    std::span<std::uint8_t const> bytes;
    if (text)
    {
        auto const& s = std::get<std::string>(data);
        bytes = {reinterpret_cast<std::uint8_t const*>(s.data()), s.size()};
    }
    else
    {
        auto const& b = std::get<binary>(data);
        bytes = {reinterpret_cast<std::uint8_t const*>(b.data()), b.size()};
    }
    std::uint32_t const ppid = text ? ppid_string : ppid_binary;

    std::lock_guard lock(m_state->mutex);
    auto const association = m_state->association.lock();
    if (m_state->state != data_channel_state::phase::open || !association || !m_state->stream)
        throw std::runtime_error("data channel is not open");
    if (bytes.size() > m_state->max_message_size) throw std::invalid_argument("message larger than the channel allows");
    // A direct send is tried only with an empty queue; otherwise this message would overtake those
    // waiting.
    if (m_state->outgoing.empty())
    {
        auto const result = association->send_message(*m_state->stream, ppid, bytes);
        if (result == sctp_association::send_result::sent) return true;
        if (result == sctp_association::send_result::failed) throw std::runtime_error("data channel send failed");
    }
    m_state->outgoing.push_back({ppid, std::vector<std::uint8_t>(bytes.begin(), bytes.end())});
    // Queueing 10 and then 20 bytes on an empty queue makes this 30.
    m_state->buffered += bytes.size();
    return false;
}

// Copies the bytes into a binary message, so the caller's buffer is free again on return.
bool DataChannel::send(std::byte const* data, std::size_t size) { return send(binary(data, data + size)); }

// Does not wait: an empty queue gives nullopt.
std::optional<message_variant> DataChannel::receive()
{
    std::lock_guard lock(m_state->mutex);
    if (m_state->received.empty()) return std::nullopt;
    message_variant message = std::move(m_state->received.front());
    m_state->received.pop_front();
    // Measured on the moved-out message, as the queue's element is already gone; both alternatives
    // have a size().
    m_state->available -= std::visit([](auto const& m) { return m.size(); }, message);
    return message;
}

std::size_t DataChannel::availableAmount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->available;
}

std::size_t DataChannel::maxMessageSize() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->max_message_size;
}

std::size_t DataChannel::bufferedAmount() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->buffered;
}

void DataChannel::setBufferedAmountLowThreshold(std::size_t amount)
{
    std::lock_guard lock(m_state->mutex);
    m_state->buffered_low_threshold = amount;
}

// Stores the callback without looking at the phase: if the channel is already open, setting it
// here does not trigger a call.
void DataChannel::onOpen(std::function<void()> callback)
{
    std::lock_guard lock(m_state->mutex);
    m_state->on_open = std::move(callback);
}

void DataChannel::onClosed(std::function<void()> callback)
{
    std::lock_guard lock(m_state->mutex);
    m_state->on_closed = std::move(callback);
}

void DataChannel::onAvailable(std::function<void()> callback)
{
    std::lock_guard lock(m_state->mutex);
    m_state->on_available = std::move(callback);
}

void DataChannel::onBufferedAmountLow(std::function<void()> callback)
{
    std::lock_guard lock(m_state->mutex);
    m_state->on_buffered_low = std::move(callback);
}

} // namespace quillon::rtc
