// The session's external addresses: one local and one global address per family.
#pragma once

#include <boost/asio/ip/address.hpp>

namespace quillon::aux {

struct external_ip
{
    external_ip() = default;
    external_ip(boost::asio::ip::address const& local4, boost::asio::ip::address const& global4,
                boost::asio::ip::address const& local6, boost::asio::ip::address const& global6);

    // The address of the same family and locality (local network or not) as `ip`.
    boost::asio::ip::address external_address(boost::asio::ip::address const& ip) const;

private:
    // [family: 0 IPv4, 1 IPv6][0 global, 1 local]
    boost::asio::ip::address m_addresses[2][2]{{boost::asio::ip::address_v4(), boost::asio::ip::address_v4()},
                                               {boost::asio::ip::address_v6(), boost::asio::ip::address_v6()}};
};

} // namespace quillon::aux
