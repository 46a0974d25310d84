// Which peer classes a connection keeps and gains by the kind of its socket.
#pragma once

#include <array>
#include <cstdint>

#include "quillon/peer_class.hpp"

namespace quillon {

struct peer_class_type_filter
{
    enum socket_type_t : std::uint8_t
    {
        tcp_socket = 0,
        utp_socket,
        ssl_tcp_socket,
        ssl_utp_socket,
        i2p_socket,
        // A WebRTC data channel; the host has no name for it.
        rtc_socket,
        num_socket_types
    };

    void add(socket_type_t st, peer_class_t pc) { change(m_peer_class_type, st, pc, true); }
    void remove(socket_type_t st, peer_class_t pc) { change(m_peer_class_type, st, pc, false); }
    void allow(socket_type_t st, peer_class_t pc) { change(m_peer_class_type_mask, st, pc, true); }
    void disallow(socket_type_t st, peer_class_t pc) { change(m_peer_class_type_mask, st, pc, false); }

    // (mask AND the kind's allowed classes) OR the kind's added classes; unknown kinds keep mask.
    std::uint32_t apply(int st, std::uint32_t mask) const
    {
        if (st < 0 || st >= num_socket_types) return mask;
        return (mask & m_peer_class_type_mask[st]) | m_peer_class_type[st];
    }

    bool operator==(peer_class_type_filter const&) const = default;

private:
    using masks = std::array<std::uint32_t, num_socket_types>;

    // A class id of 32 or more has no bit and is ignored.
    static void change(masks& words, socket_type_t st, peer_class_t pc, bool set)
    {
        if (st >= num_socket_types || pc >= 32) return;
        if (set)
            words[st] |= std::uint32_t(1) << pc;
        else
            words[st] &= ~(std::uint32_t(1) << pc);
    }

    masks m_peer_class_type_mask = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
    masks m_peer_class_type{};
};

} // namespace quillon
