// Walking the messages of a route-socket datagram and the attributes of one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

namespace quillon::aux {

// Calls fn(type, body) for each whole message, in order, up to the end marker or the first message
// whose length does not fit; the last message may lack its padding. Stops early when fn returns false.
// True when the walk reached the end marker.
template <typename Fn>
bool for_each_netlink_message(std::span<char const> datagram, Fn&& fn)
{
    std::size_t offset = 0;
    while (datagram.size() - offset >= sizeof(nlmsghdr))
    {
        nlmsghdr header;
        std::memcpy(&header, datagram.data() + offset, sizeof(header));
        std::size_t const length = header.nlmsg_len;
        if (length < sizeof(nlmsghdr) || length > datagram.size() - offset) return false;
        if (header.nlmsg_type == NLMSG_DONE) return true;
        if (!fn(header.nlmsg_type, datagram.subspan(offset + NLMSG_HDRLEN, length - NLMSG_HDRLEN))) return false;
        std::size_t const next = NLMSG_ALIGN(length);
        if (next >= datagram.size() - offset) return false;
        offset += next;
    }
    return false;
}

// Calls fn(type, payload) for each whole attribute that follows a fixed header of header_size bytes.
template <typename Fn>
void for_each_netlink_attribute(std::span<char const> body, std::size_t header_size, Fn&& fn)
{
    std::size_t offset = NLMSG_ALIGN(header_size);
    while (offset < body.size() && body.size() - offset >= sizeof(rtattr))
    {
        rtattr attribute;
        std::memcpy(&attribute, body.data() + offset, sizeof(attribute));
        std::size_t const length = attribute.rta_len;
        if (length < sizeof(rtattr) || length > body.size() - offset) return;
        fn(attribute.rta_type, body.subspan(offset + RTA_LENGTH(0), length - RTA_LENGTH(0)));
        offset += RTA_ALIGN(length);
    }
}

// The message's fixed header, when the body is long enough to hold it.
template <typename Header>
bool read_netlink_header(std::span<char const> body, Header& out)
{
    if (body.size() < sizeof(Header)) return false;
    std::memcpy(&out, body.data(), sizeof(Header));
    return true;
}

} // namespace quillon::aux
