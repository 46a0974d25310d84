// A minimal ICE agent over one UDP socket, fed datagrams and the time: connectivity checks with
// short-term credentials to every remote candidate, Binding requests answered at any time, the
// offerer's aggressive nomination, role conflicts settled by tie-breaker, and a server-reflexive
// address asked of one STUN server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillon/aux/stun_message.hpp"

namespace quillon::rtc {

class ice_agent
{
public:
    using clock = std::chrono::steady_clock;
    using endpoint = boost::asio::ip::udp::endpoint;
    using send_function = std::function<void(endpoint const&, std::vector<std::uint8_t> const&)>;

    enum class state
    {
        waiting,
        checking,
        connected,
        failed
    };

    ice_agent(bool controlling, std::string local_ufrag, std::string local_pwd, send_function send);

    // Starts the checks; the remote side's candidates may be none (its checks then tell us).
    void set_remote(std::string ufrag, std::string pwd, std::vector<endpoint> const& candidates, clock::time_point now);
    // Asks the server for our reflexive address; reflexive_address() tells the outcome.
    void query_server(endpoint const& server, clock::time_point now);

    // A datagram the caller recognised as STUN.
    void receive(endpoint const& from, std::span<std::uint8_t const> datagram, clock::time_point now);
    // Resends what is due; also gives up on checks and the server query.
    void tick(clock::time_point now);

    state current() const { return m_state; }
    std::optional<endpoint> selected() const { return m_selected; }
    // Whether the address proved it holds the session's credentials: an authenticated check came
    // from it, or one of ours to it succeeded. Traffic from it is the peer's, on whichever pair.
    bool validated(endpoint const& remote) const;
    bool controlling() const { return m_controlling; }
    // Empty while the server query runs; then the address, or nothing when the server stayed silent.
    bool server_query_done() const { return !m_server_query; }
    std::optional<endpoint> const& reflexive_address() const { return m_reflexive; }

    std::string const& local_ufrag() const { return m_local_ufrag; }
    std::string const& local_pwd() const { return m_local_pwd; }

private:
    struct transaction
    {
        endpoint remote;
        stun_transaction_id id{};
        clock::time_point next_send;
        int sends = 0;
        bool succeeded = false;
    };

    void handle_request(endpoint const& from, std::span<std::uint8_t const> datagram, stun_message const& message,
                        clock::time_point now);
    void handle_response(std::span<std::uint8_t const> datagram, stun_message const& message);
    transaction& check_for(endpoint const& remote, clock::time_point now);
    void send_check(transaction& check, clock::time_point now);
    void select(endpoint const& remote);
    void validate(endpoint const& remote);
    static stun_transaction_id new_transaction_id();

    bool m_controlling;
    std::uint64_t m_tie_breaker;
    std::string m_local_ufrag;
    std::string m_local_pwd;
    std::string m_remote_ufrag;
    std::string m_remote_pwd;
    send_function m_send;

    state m_state = state::waiting;
    clock::time_point m_deadline;
    std::vector<transaction> m_checks;
    std::optional<endpoint> m_selected;
    std::vector<endpoint> m_validated;

    std::optional<transaction> m_server_query;
    std::optional<endpoint> m_reflexive;
};

} // namespace quillon::rtc
