// Reading a kernel dump of 32,768 addresses on 16,384 links, against the same addresses all on one
// link: the cost of finding each record's link among many. Goal: close to 1 (a search through the
// links for every address makes it fall with their number). "ratio" is our rate over the
// reference's.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quillon/aux/netlink_records.hpp"
#include "support/netlink_dumps.hpp"

#include "ratio_timer.hpp"

namespace {

using namespace quillon::bench;
using quillon::aux::interfaces_from_dump;
using quillon::aux::links_from_dump;
using quillon::aux::netlink_link;
using quillon::test::address_message;
using quillon::test::link_message;

constexpr int links = 16384;
constexpr int addresses_per_link = 2;

struct dumps
{
    std::vector<netlink_link> links;
    std::string addresses;
};

// Each address goes to link `link_of(i)` of `link_count` links.
template <typename LinkOf>
dumps make_dumps(int link_count, LinkOf link_of)
{
    std::string links_text;
    for (int i = 1; i <= link_count; ++i)
        links_text += link_message(i, ("veth" + std::to_string(i)).c_str(), IFF_UP, IF_OPER_UP);
    dumps d{links_from_dump(links_text), {}};
    for (int i = 0; i < links * addresses_per_link; ++i)
    {
        std::string const a =
            "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
        d.addresses += address_message(link_of(i), a.c_str(), 8);
    }
    return d;
}

void read(dumps const& d)
{
    auto const interfaces = interfaces_from_dump(d.addresses, d.links);
    if (interfaces.size() != std::size_t(links * addresses_per_link)) std::abort();
    benchmark::DoNotOptimize(interfaces.data());
}

void addresses_of_many_links(benchmark::State& state)
{
    dumps const many = make_dumps(links, [](int i) { return i / addresses_per_link + 1; });
    dumps const one = make_dumps(1, [](int) { return 1; });
    compare_alternately(
        state, double(many.addresses.size()), {"many links MB/s", "one link MB/s", 1e6},
        [&] { return time_of([&] { read(many); }); }, [&] { return time_of([&] { read(one); }); });
}
BENCHMARK(addresses_of_many_links)->Unit(benchmark::kMillisecond);

} // namespace
