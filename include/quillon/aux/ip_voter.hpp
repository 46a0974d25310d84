// The votes on one listen socket's external address.
#pragma once

#include <cstdint>

#include "quillon/address.hpp"

namespace quillon::aux {

// Kinds of external-address votes, one bit each.
namespace ip_source {
constexpr std::uint8_t dht = 2;
constexpr std::uint8_t peer = 4;
constexpr std::uint8_t tracker = 8;
constexpr std::uint8_t router = 16;
} // namespace ip_source

// Until the port-mapping work brings the tally, votes are heard and none decides anything: the
// external address stays unknown.
class external_address_voter
{
public:
    // True when the vote changed the external address.
    bool cast_vote(address const&, std::uint8_t /*source_type*/, address const& /*voter*/) { return false; }
    address external_address() const { return m_external_address; }

private:
    address m_external_address;
};

using ip_voter = external_address_voter;

} // namespace quillon::aux
