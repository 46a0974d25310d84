// Runs a proxy handshake against a proxy's reply: every write counts as done at once, every read
// takes the next bytes of the reply, until the handshake ends or the reply runs out.
#pragma once

#include "quillon/aux/proxy_handshake.hpp"

#include <boost/asio/ip/address.hpp>

#include <string_view>

inline void run_against_reply(quillon::aux::proxy_handshake& h, std::string_view reply)
{
    using action = quillon::aux::handshake_step::action;
    auto step = h.start({boost::asio::ip::make_address("192.0.2.1"), 6881});
    while (step.what != action::done)
    {
        if (step.what == action::write)
        {
            step = h.on_written();
            continue;
        }
        if (reply.size() < step.bytes.size()) break;
        reply.copy(step.bytes.data(), step.bytes.size());
        reply.remove_prefix(step.bytes.size());
        step = h.on_read();
    }
}
