// Reads arbitrary bytes as the kernel's link, address and route dumps, the links from the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "quillon/aux/netlink_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon::aux;
    std::span<char const> const dump(reinterpret_cast<char const*>(data), size);
    auto const links = links_from_dump(dump);
    interfaces_from_dump(dump, links);
    routes_from_dump(dump, links);
    return 0;
}
