// IP and port filters: a flags word for every address and every port, set by range rules.
#pragma once

#include "quillon/aux/filter_impl.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <utility>
#include <vector>

namespace quillon {

// Maps every IPv4 and every IPv6 address to a flags word. Bit 0 blocks the address; the other bits
// are kept as given (the session's peer-class filter stores a set of peer classes in them).
class ip_filter
{
public:
    static constexpr std::uint32_t blocked = 1;

    using filter_tuple_t = std::pair<std::vector<address_range<boost::asio::ip::address_v4>>,
                                     std::vector<address_range<boost::asio::ip::address_v6>>>;

    // Both ends must be of one family; otherwise throws boost::asio::ip::bad_address_cast and
    // leaves the filter as it was. An IPv4-mapped IPv6 address belongs to the IPv6 rules.
    void add_rule(boost::asio::ip::address const& first, boost::asio::ip::address const& last, std::uint32_t flags);

    // Looked up among the rules of the address's own family; the scope id plays no part.
    std::uint32_t access(boost::asio::ip::address const& addr) const;

    // The IPv4 ranges first, then the IPv6 ranges, each ascending and covering its whole space.
    filter_tuple_t export_filter() const;

    bool empty() const;

private:
    aux::filter_impl<std::uint32_t> m_filter4;
    aux::filter_impl<boost::asio::ip::address_v6::bytes_type> m_filter6;
};

// Maps every port to a flags word, bit 0 meaning blocked.
class port_filter
{
public:
    static constexpr std::uint32_t blocked = ip_filter::blocked;

    void add_rule(std::uint16_t first, std::uint16_t last, std::uint32_t flags);
    std::uint32_t access(std::uint16_t port) const;

private:
    aux::filter_impl<std::uint16_t> m_filter;
};

} // namespace quillon
