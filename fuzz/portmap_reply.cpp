// Reads arbitrary datagrams as NAT-PMP and PCP gateway replies.
#include <cstddef>
#include <cstdint>

#include "quillon/aux/portmap_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    using namespace quillon::aux;
    portmap_reply const r = parse_portmap_reply({reinterpret_cast<char const*>(data), size});
    portmap_result_error(r.version, r.result).message();
    return 0;
}
