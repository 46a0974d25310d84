// The external-address tally: votes per candidate, then a decision per voting period.
#include "quillon/aux/ip_voter.hpp"

#include <algorithm>
#include <chrono>

#include "quillon/aux/random.hpp"

namespace quillon::aux {

namespace {

// Past this many candidates a new address replaces the worst, or is dropped.
constexpr std::size_t max_candidates = 40;
// A voting period ends after this many votes, or after rotation_interval with any vote.
constexpr int votes_per_period = 50;
constexpr auto rotation_interval = std::chrono::seconds(300);
// Before the first decision a new leader is not adopted until this many votes are in.
constexpr int votes_to_replace_leader = 25;

bool better(address_candidate const& a, address_candidate const& b)
{
    if (a.num_votes != b.num_votes) return a.num_votes > b.num_votes;
    return a.sources > b.sources;
}

bool is_loopback_address(address const& a) { return a.is_v4() ? a.to_v4().is_loopback() : a.to_v6().is_loopback(); }

} // namespace

external_address_voter::external_address_voter(time_point now) : m_last_rotation(now) {}

bool external_address_voter::cast_vote(address const& ip, std::uint8_t source_type, address const& voter,
                                       time_point now)
{
    if (ip.is_unspecified() || is_local(ip) || is_loopback_address(ip) || ip.is_v4() != voter.is_v4()) return false;
    sha1_hash const key = hash_address(voter);

    auto candidate = std::find_if(m_candidates.begin(), m_candidates.end(),
                                  [&](address_candidate const& c) { return c.addr == ip; });
    if (candidate == m_candidates.end())
    {
        if (m_new_candidate_voters.find(key)) return try_decide(now);
        if (m_candidates.size() > max_candidates)
        {
            if (random(1) == 1) return try_decide(now);
            std::stable_sort(m_candidates.begin(), m_candidates.end(), better);
            m_candidates.pop_back();
        }
        m_new_candidate_voters.set(key);
        m_candidates.push_back(address_candidate{{}, ip, 0, 0});
        candidate = m_candidates.end() - 1;
    }

    candidate->sources |= source_type;
    if (candidate->voters.find(key)) return try_decide(now);
    candidate->voters.set(key);
    ++candidate->num_votes;
    ++m_total_votes;
    if (m_valid) return try_decide(now);

    // Until the first decision the leader is adopted early, so that a fresh session soon knows an
    // address; a later leader waits for enough votes.
    auto best = m_candidates.begin();
    for (auto i = m_candidates.begin(); i != m_candidates.end(); ++i)
        if (better(*i, *best)) best = i;
    if (best->addr == m_voted_address) return try_decide(now);
    if (m_voted_address == address(address_v4()))
    {
        m_voted_address = best->addr;
        return true;
    }
    if (m_total_votes < votes_to_replace_leader) return false;
    return try_decide(now);
}

bool external_address_voter::try_decide(time_point now)
{
    bool const period_over =
        m_total_votes >= votes_per_period || (now - m_last_rotation >= rotation_interval && m_total_votes != 0);
    if (!period_over && m_valid) return false;
    if (m_candidates.empty()) return false;
    if (m_candidates.size() == 1)
    {
        if (m_candidates[0].num_votes < 2) return false;
    }
    else
    {
        std::partial_sort(m_candidates.begin(), m_candidates.begin() + 2, m_candidates.end(), better);
        // The runner-up must stay below two thirds of the leader's votes, rounded down.
        if (m_candidates[1].num_votes >= m_candidates[0].num_votes * 2 / 3) return false;
    }

    bool const changed = m_candidates[0].addr != m_voted_address;
    m_voted_address = m_candidates[0].addr;
    m_new_candidate_voters.clear();
    m_total_votes = 0;
    m_candidates.clear();
    m_last_rotation = now;
    m_valid = true;
    return changed;
}

} // namespace quillon::aux
