// The Python ip_filter class: rules and look-ups by address text, and the exported ranges.
#include "registration.hpp"

#include "quillon/ip_filter.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/python.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace quillon::python {

namespace {

namespace bp = boost::python;
using boost::asio::ip::make_address;

// A text that is no address throws the parser's system error before the filter is touched.
void add_rule(ip_filter& filter, std::string const& start, std::string const& end, int flags)
{
    auto const last = make_address(end);
    auto const first = make_address(start);
    filter.add_rule(first, last, static_cast<std::uint32_t>(flags));
}

int access(ip_filter const& filter, std::string const& addr)
{
    return static_cast<int>(filter.access(make_address(addr)));
}

// (first, last) text pairs; a range's flags are asked of access().
template <typename Address>
bp::list range_list(std::vector<address_range<Address>> const& ranges)
{
    bp::list out;
    for (auto const& range : ranges) out.append(bp::make_tuple(range.first.to_string(), range.last.to_string()));
    return out;
}

bp::tuple export_filter(ip_filter const& filter)
{
    auto const [v4, v6] = filter.export_filter();
    return bp::make_tuple(range_list(v4), range_list(v6));
}

} // namespace

void register_ip_filter()
{
    bp::class_<ip_filter>("ip_filter")
        .def("add_rule", &add_rule)
        .def("access", &access)
        .def("export_filter", &export_filter);
}

} // namespace quillon::python
