// Picking the external address that matches a local one.
#include "quillon/aux/external_ip.hpp"

#include "quillon/address.hpp"

namespace quillon::aux {

namespace {

// An IPv6 slot left unset reads ::, not 0.0.0.0.
boost::asio::ip::address unset_as_v6(boost::asio::ip::address const& a)
{
    return a == boost::asio::ip::address(boost::asio::ip::address_v4()) ? boost::asio::ip::address_v6() : a;
}

} // namespace

external_ip::external_ip(boost::asio::ip::address const& local4, boost::asio::ip::address const& global4,
                         boost::asio::ip::address const& local6, boost::asio::ip::address const& global6)
    : m_addresses{{global4, local4}, {unset_as_v6(global6), unset_as_v6(local6)}}
{}

boost::asio::ip::address external_ip::external_address(boost::asio::ip::address const& ip) const
{
    return m_addresses[ip.is_v6() ? 1 : 0][is_local(ip) ? 1 : 0];
}

} // namespace quillon::aux
