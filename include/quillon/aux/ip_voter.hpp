// The votes on one listen socket's external address.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "quillon/address.hpp"
#include "quillon/aux/bloom_filter.hpp"
#include "quillon/time.hpp"

namespace quillon::aux {

// Kinds of external-address votes, one bit each.
namespace ip_source {
constexpr std::uint8_t dht = 2;
constexpr std::uint8_t peer = 4;
constexpr std::uint8_t tracker = 8;
constexpr std::uint8_t router = 16;
} // namespace ip_source

// One reported external address and who reported it.
struct address_candidate
{
    bloom_filter<16> voters;
    address addr;
    std::uint8_t sources = 0;
    std::uint16_t num_votes = 0;
};

// Counts reports per address, each reporter once per address, and switches the external address
// only when one address clearly leads.
class external_address_voter
{
public:
    explicit external_address_voter(time_point now = clock_type::now());

    // True when the vote changed the external address.
    bool cast_vote(address const& ip, std::uint8_t source_type, address const& voter,
                   time_point now = clock_type::now());
    // 0.0.0.0 until an address is voted in.
    address const& voted_address() const { return m_voted_address; }
    std::span<address_candidate const> candidates() const { return m_candidates; }

private:
    bool try_decide(time_point now);

    // Reporters that brought a new candidate this period: each brings at most one, so that a single
    // reporter cannot flood the list and push the others out.
    bloom_filter<32> m_new_candidate_voters;
    std::vector<address_candidate> m_candidates;
    address m_voted_address = address_v4();
    int m_total_votes = 0;
    // m_voted_address came from a decision.
    bool m_valid = false;
    time_point m_last_rotation;
};

using ip_voter = external_address_voter;

} // namespace quillon::aux
