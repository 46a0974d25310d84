// A decoded KRPC message with its sender, and the table-driven check of its keys.
#pragma once

#include <span>

#include <boost/asio/ip/udp.hpp>

#include "quillon/bdecode.hpp"

namespace quillon::dht {

struct msg
{
    msg(bdecode_node const& m, boost::asio::ip::udp::endpoint const& ep) : message(m), addr(ep) {}

    // The decoded dictionary; the buffer it views outlives the message.
    bdecode_node const& message;
    // The sender.
    boost::asio::ip::udp::endpoint addr;
};

// One key a message must or may hold.
struct key_desc_t
{
    char const* name;
    // A bdecode_node::type_t; none_t takes any type.
    int type;
    // For strings above 0: the required length, or with size_divisible the divisor of the length.
    int size;
    int flags;

    enum flags_t
    {
        optional = 1,
        // The value is a dictionary whose keys the following entries describe, up to last_child.
        parse_children = 2,
        last_child = 4,
        size_divisible = 8
    };
};

// Checks the message against the table and fills ret[i] with the value of desc[i] (empty for an
// absent optional key). On false, error holds the text for the error reply, empty when the table
// itself was unbalanced. A value of the wrong type counts as missing.
bool verify_message(bdecode_node const& message, std::span<key_desc_t const> desc, std::span<bdecode_node> ret,
                    std::span<char> error);

} // namespace quillon::dht
