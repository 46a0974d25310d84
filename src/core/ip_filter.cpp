// IP and port filters over the range sets of filter_impl.
#include "quillon/ip_filter.hpp"

#include <boost/asio/ip/bad_address_cast.hpp>

namespace quillon {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

namespace {

// Keeps separate rule sets for IPv4 and IPv6 addresses, and one for ports. Addresses are turned
// into plain keys, an integer for IPv4 and a byte array for IPv6, before they reach a set;
// to_address_ranges turns the keys back into addresses on export. Rules and lookups must convert
// alike, or they would miss each other.
template <typename Address, typename Key>
std::vector<address_range<Address>> to_address_ranges(std::vector<address_range<Key>> const& keys)
{
    std::vector<address_range<Address>> ret;
    ret.reserve(keys.size());
    for (auto const& r : keys) ret.push_back({Address(r.first), Address(r.last), r.flags});
    return ret;
}

} // namespace

void ip_filter::add_rule(address const& first, address const& last, std::uint32_t const flags)
{
    // A range mixing both families has no common key, so it is refused before either set is
    // touched.
    if (first.is_v4() != last.is_v4()) throw boost::asio::ip::bad_address_cast();
    if (first.is_v4())
        m_filter4.add_rule(first.to_v4().to_uint(), last.to_v4().to_uint(), flags);
    else
        m_filter6.add_rule(first.to_v6().to_bytes(), last.to_v6().to_bytes(), flags);
}

std::uint32_t ip_filter::access(address const& addr) const
{
    if (addr.is_v4()) return m_filter4.access(addr.to_v4().to_uint());
    // An IPv4-mapped IPv6 address counts as IPv6 here, so IPv4 rules do not apply to it.
    return m_filter6.access(addr.to_v6().to_bytes());
}

ip_filter::filter_tuple_t ip_filter::export_filter() const
{
    return {to_address_ranges<address_v4>(m_filter4.export_filter()),
            to_address_ranges<address_v6>(m_filter6.export_filter())};
}

bool ip_filter::empty() const { return m_filter4.empty() && m_filter6.empty(); }

void port_filter::add_rule(std::uint16_t const first, std::uint16_t const last, std::uint32_t const flags)
{
    m_filter.add_rule(first, last, flags);
}

std::uint32_t port_filter::access(std::uint16_t const port) const { return m_filter.access(port); }

} // namespace quillon
