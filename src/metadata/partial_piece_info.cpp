// The peer of a block in progress, kept as address bytes so the record stays small and plain.
#include "quillon/partial_piece_info.hpp"

#include "quillon/address.hpp"

namespace quillon {

using aux::tcp_endpoint;

tcp_endpoint block_info::peer() const
{
    auto const* const bytes = reinterpret_cast<char const*>(addr);
    if (is_v6) return {address_from_bytes<address_v6>(bytes), port};
    return {address_from_bytes<address_v4>(bytes), port};
}

void block_info::set_peer(tcp_endpoint const& ep)
{
    is_v6 = !ep.address().is_v4();
    auto* out = addr;
    write_address(ep.address(), out);
    port = ep.port();
}

} // namespace quillon
