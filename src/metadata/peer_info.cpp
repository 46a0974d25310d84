// The endpoints of a peer snapshot: an address pair, or an I2P destination.
#include "quillon/peer_info.hpp"

namespace quillon {

// Keeps a peer's address pair or I2P hash in one variant, which the getters read only when the
// i2p_socket flag agrees, returning a default value otherwise.
peer_info::endpoint_pair const* peer_info::endpoint_pair_if_tcp() const noexcept
{
    return flags & i2p_socket ? nullptr : std::get_if<endpoint_pair>(&m_endpoints);
}

peer_info::tcp_endpoint peer_info::remote_endpoint() const noexcept
{
    auto const* pair = endpoint_pair_if_tcp();
    return pair ? pair->remote : tcp_endpoint();
}

peer_info::tcp_endpoint peer_info::local_endpoint() const noexcept
{
    auto const* pair = endpoint_pair_if_tcp();
    return pair ? pair->local : tcp_endpoint();
}

sha256_hash peer_info::i2p_destination() const noexcept
{
    if (!(flags & i2p_socket)) return {};
    // The flag alone doesn't prove what the variant holds, so get_if tests it and a default hash
    // covers a mismatch.
    auto const* destination = std::get_if<sha256_hash>(&m_endpoints);
    return destination ? *destination : sha256_hash();
}

void peer_info::set_endpoints(tcp_endpoint const& remote, tcp_endpoint const& local)
{
    m_endpoints = endpoint_pair{remote, local};
    ip = remote;
}

void peer_info::set_i2p_destination(sha256_hash const& destination)
{
    // The variant and the flag change together, because the getters consult both.
    m_endpoints = destination;
    flags |= i2p_socket;
}

} // namespace quillon
