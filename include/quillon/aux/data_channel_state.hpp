// What a data channel shares between its owner's handle and the SCTP association that carries it.
// The association changes it on the layer's thread; the handle reads it and sends from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "quillon/aux/rtc.hpp"

namespace quillon::rtc {

class sctp_association;

struct outgoing_message
{
    std::uint32_t ppid = 0;
    std::vector<std::uint8_t> bytes;
};

struct data_channel_state
{
    enum class phase
    {
        connecting,
        open,
        closed
    };

    explicit data_channel_state(std::string channel_label) : label(std::move(channel_label)) {}

    // Runs the callback, when one is set, outside the lock.
    void notify(std::function<void()> data_channel_state::*which);

    mutable std::mutex mutex;
    std::string const label;
    phase state = phase::connecting;
    // Set when the association knows the channel.
    std::optional<std::uint16_t> stream;
    std::weak_ptr<sctp_association> association;
    std::size_t max_message_size = local_max_message_size;

    std::deque<message_variant> received;
    std::size_t available = 0;
    // Messages the association's send buffer had no room for, in order.
    std::deque<outgoing_message> outgoing;
    std::size_t buffered = 0;
    std::size_t buffered_low_threshold = 0;

    std::function<void()> on_open;
    std::function<void()> on_closed;
    std::function<void()> on_available;
    std::function<void()> on_buffered_low;
};

} // namespace quillon::rtc
