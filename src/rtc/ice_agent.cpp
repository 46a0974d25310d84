// ICE connectivity checks and the STUN server query.
#include "quillon/aux/ice_agent.hpp"

#include <algorithm>

#include "quillon/aux/random.hpp"

namespace quillon::rtc {

namespace {

// A connection whose checks found no working pair by then has failed.
constexpr auto checks_deadline = std::chrono::seconds(10);
// Resends double from this value up to longest_resend.
constexpr auto first_resend = std::chrono::milliseconds(100);
constexpr auto longest_resend = std::chrono::milliseconds(1600);
// With the delays below, the queries leave at about 0, 100, 300, 700 and 1500 ms, and the query is
// dropped at about 3100 ms.
constexpr int server_query_sends = 5;
// A peer-reflexive candidate's priority: type preference 110, the highest local preference.
constexpr std::uint32_t peer_reflexive_priority = (110u << 24) | (65535u << 8) | 255u;
constexpr std::uint16_t role_conflict = 487;

// Takes the number of sends made before this one: 0 gives 100 ms, 3 gives 800 ms, 4 gives 1600 ms,
// and 5 would give 3200 but is cut to 1600. Capping the exponent keeps the shift in range however
// long resending goes on.
ice_agent::clock::duration resend_delay(int sends)
{
    return std::min<ice_agent::clock::duration>(first_resend * (1 << std::min(sends, 5)), longest_resend);
}

std::uint64_t random_tie_breaker()
{
    std::uint64_t value = 0;
    aux::crypto_random_bytes({reinterpret_cast<char*>(&value), sizeof(value)});
    return value;
}

} // namespace

ice_agent::ice_agent(bool controlling, std::string local_ufrag, std::string local_pwd, send_function send)
    : m_controlling(controlling),
      m_tie_breaker(random_tie_breaker()),
      m_local_ufrag(std::move(local_ufrag)),
      m_local_pwd(std::move(local_pwd)),
      m_send(std::move(send))
{}

stun_transaction_id ice_agent::new_transaction_id()
{
    stun_transaction_id id;
    aux::crypto_random_bytes({reinterpret_cast<char*>(id.data()), id.size()});
    return id;
}

// Takes effect once, in the waiting state; later calls are ignored. The new checks are due
// immediately, so the closing tick() sends their first requests.
void ice_agent::set_remote(std::string ufrag, std::string pwd, std::vector<endpoint> const& candidates,
                           clock::time_point now)
{
    if (m_state != state::waiting) return;
    m_remote_ufrag = std::move(ufrag);
    m_remote_pwd = std::move(pwd);
    m_state = state::checking;
    m_deadline = now + checks_deadline;
    for (auto const& candidate : candidates) check_for(candidate, now);
    tick(now);
}

// Independent of the checks, so it can run before the remote description is known. A new query
// replaces one still running.
void ice_agent::query_server(endpoint const& server, clock::time_point now)
{
    m_server_query = transaction{server, new_transaction_id(), now, 0, false};
    tick(now);
}

// Finds the check for this remote or adds one, so a candidate listed twice, or one that also sends
// us a request, shares a single check.
ice_agent::transaction& ice_agent::check_for(endpoint const& remote, clock::time_point now)
{
    auto const it = std::find_if(m_checks.begin(), m_checks.end(), [&](auto const& c) { return c.remote == remote; });
    if (it != m_checks.end()) return *it;
    return m_checks.emplace_back(transaction{remote, new_transaction_id(), now, 0, false});
}

// The name is theirs before ours and the key is their password; handle_request tests the mirror
// image. Resends keep the transaction id, so a late answer to an earlier send still counts.
void ice_agent::send_check(transaction& check, clock::time_point now)
{
    stun_writer request(stun_class::request, stun_binding, check.id);
    request.username(m_remote_ufrag + ":" + m_local_ufrag).priority(peer_reflexive_priority);
    if (m_controlling)
        request.ice_controlling(m_tie_breaker).use_candidate();
    else
        request.ice_controlled(m_tie_breaker);
    m_send(check.remote, request.finish(m_remote_pwd));
    check.next_send = now + resend_delay(check.sends);
    ++check.sends;
}

void ice_agent::tick(clock::time_point now)
{
    if (m_server_query && now >= m_server_query->next_send)
    {
        // Reached once the delay after the fifth send has also passed, which gives the last query
        // its time to be answered.
        if (m_server_query->sends == server_query_sends)
        {
            m_server_query.reset();
        }
        else
        {
            m_send(m_server_query->remote,
                   stun_writer(stun_class::request, stun_binding, m_server_query->id).finish({}));
            m_server_query->next_send = now + resend_delay(m_server_query->sends);
            ++m_server_query->sends;
        }
    }
    // Once connected, no further checks are sent from here.
    if (m_state != state::checking) return;
    if (now >= m_deadline)
    {
        m_state = state::failed;
        return;
    }
    for (auto& check : m_checks)
        if (!check.succeeded && now >= check.next_send) send_check(check, now);
}

// Anything that is not a binding request, success or error is ignored.
void ice_agent::receive(endpoint const& from, std::span<std::uint8_t const> datagram, clock::time_point now)
{
    auto const message = parse_stun(datagram);
    if (!message || message->method != stun_binding) return;
    if (message->kind == stun_class::request)
        handle_request(from, datagram, *message, now);
    else if (message->kind == stun_class::success || message->kind == stun_class::error)
        handle_response(datagram, *message);
}

// Authenticates, settles a role conflict, marks the sender as validated and answers, in that
// order; what follows depends on the state. Requests that arrive before set_remote are answered
// but start no check, as the password for one is not known yet.
void ice_agent::handle_request(endpoint const& from, std::span<std::uint8_t const> datagram,
                               stun_message const& message, clock::time_point now)
{
    // Only the peer that read our SDP knows our ufrag and password.
    if (!message.username || !message.username->starts_with(m_local_ufrag + ":")
        || !stun_integrity_matches(datagram, message, m_local_pwd))
        return;

    bool const both_controlling = m_controlling && message.ice_controlling;
    bool const both_controlled = !m_controlling && message.ice_controlled;
    if (both_controlling || both_controlled)
    {
        std::uint64_t const theirs = both_controlling ? *message.ice_controlling : *message.ice_controlled;
        // The larger tie-breaker controls; the agent that must change role is told with 487.
        bool const keep_role = both_controlling ? m_tie_breaker >= theirs : m_tie_breaker < theirs;
        // If both control with ours 5 and theirs 9, we give way, switch role and go on to answer.
        // If both are controlled with the same values, we keep our role and the peer gets the 487.
        if (keep_role)
        {
            m_send(from, stun_writer(stun_class::error, stun_binding, message.transaction_id)
                             .error_code(role_conflict, "Role Conflict")
                             .finish(m_local_pwd));
            return;
        }
        m_controlling = !m_controlling;
    }

    validate(from);
    m_send(from, stun_writer(stun_class::success, stun_binding, message.transaction_id)
                     .xor_mapped_address(from)
                     .finish(m_local_pwd));

    // The controlling agent may nominate another pair once connected, as a browser does when it
    // moves to a better one: its latest choice is the pair both send on.
    if (m_state == state::connected && !m_controlling && message.use_candidate) m_selected = from;
    if (m_state != state::checking) return;
    // A sender that was not among the candidates gets its own check here, which is how an address
    // created by a NAT on the way becomes usable.
    auto& check = check_for(from, now);
    // A check already sent keeps its resend schedule.
    if (!check.succeeded && check.sends == 0) send_check(check, now);
    // The peer's nomination suffices; our own check need not have succeeded.
    if (!m_controlling && message.use_candidate) select(from);
}

void ice_agent::handle_response(std::span<std::uint8_t const> datagram, stun_message const& message)
{
    // Replies from the server are matched by transaction id alone. An error or a reply without an
    // address leaves the query running, so it is sent again.
    if (m_server_query && message.transaction_id == m_server_query->id)
    {
        if (message.kind == stun_class::success && message.xor_mapped_address)
        {
            m_reflexive = message.xor_mapped_address;
            m_server_query.reset();
        }
        return;
    }
    auto const it =
        std::find_if(m_checks.begin(), m_checks.end(), [&](auto const& c) { return c.id == message.transaction_id; });
    // Responses are signed with the password of the side that answers, so theirs is used here,
    // while handle_request uses ours.
    if (it == m_checks.end() || !stun_integrity_matches(datagram, message, m_remote_pwd)) return;
    if (message.kind == stun_class::error)
    {
        if (message.error_code == role_conflict)
        {
            m_controlling = !m_controlling;
            // With a new id, answers to requests sent in the old role no longer match. The zero
            // time makes the check due on the next tick.
            it->id = new_transaction_id();
            it->sends = 0;
            it->next_send = {};
        }
        return;
    }
    it->succeeded = true;
    validate(it->remote);
    // The controlling side takes the first pair that succeeds; a controlled one waits for the
    // peer's nomination in handle_request.
    if (m_controlling && m_state == state::checking) select(it->remote);
}

bool ice_agent::validated(endpoint const& remote) const
{
    return std::find(m_validated.begin(), m_validated.end(), remote) != m_validated.end();
}

void ice_agent::validate(endpoint const& remote)
{
    if (!validated(remote)) m_validated.push_back(remote);
}

// The checking-state test makes the first choice stand against later successes.
void ice_agent::select(endpoint const& remote)
{
    if (m_state != state::checking) return;
    m_selected = remote;
    m_state = state::connected;
}

} // namespace quillon::rtc
