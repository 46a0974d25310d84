// A DHT observer that records its log lines, and a clock the test moves by hand.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "quillon/address.hpp"
#include "quillon/entry.hpp"
#include "quillon/kademlia/dht_observer.hpp"
#include "quillon/kademlia/socket_manager.hpp"
#include "quillon/time.hpp"

namespace quillon::test {

// Gives tests three doubles for what a DHT node talks to: an observer, a packet sender and a
// source of time. Calls made on them land in public vectors, which the test reads or swaps out
// between steps. Going the other way, the test sets public fields such as the ports, the filter,
// send_succeeds and now, and later calls answer from them. Nothing here locks, so calls and reads
// belong on one thread.
class recording_dht_observer final : public dht::dht_observer
{
public:
    bool should_log(module_t) const override { return true; }
    void log(module_t m, char const* fmt, ...) override
    {
        char line[1024];
        va_list args;
        va_start(args, fmt);
        // Longer lines are cut: 1023 characters and the terminating zero fit, and vsnprintf does
        // not write past them.
        std::vsnprintf(line, sizeof(line), fmt, args);
        va_end(args);
        lines.push_back(line);
        modules.push_back(m);
    }
    void log_packet(message_direction_t, std::span<char const>, boost::asio::ip::udp::endpoint const&) override {}
    void set_external_address(aux::listen_socket_handle const&, address const& addr, address const&) override
    {
        external_addresses.push_back(addr);
    }
    int get_listen_port(bool ssl, aux::listen_socket_handle const&) override { return ssl ? ssl_port : listen_port; }
    void get_peers(sha1_hash const&) override {}
    void outgoing_get_peers(sha1_hash const&, sha1_hash const&, boost::asio::ip::udp::endpoint const&) override {}
    void announce(sha1_hash const& info_hash, address const&, int port) override
    {
        announces.emplace_back(info_hash, port);
    }
    bool on_dht_request(std::string_view, boost::asio::ip::udp::endpoint const&, bdecode_node const&, entry&) override
    {
        return false;
    }
    quillon::ip_filter const* ip_filter() const override { return filter; }

    // Lines logged since the last call.
    std::vector<std::string> take_lines()
    {
        std::vector<std::string> ret;
        ret.swap(lines);
        // modules[i] is the module of lines[i], so both must be emptied together.
        modules.clear();
        return ret;
    }

    std::vector<std::string> lines;
    std::vector<module_t> modules;
    quillon::ip_filter const* filter = nullptr;
    std::vector<address> external_addresses;
    std::vector<std::pair<sha1_hash, int>> announces;
    int listen_port = 0;
    int ssl_port = 0;
};

// Keeps every message it is asked to send; sends nothing.
class recording_socket_manager final : public dht::socket_manager
{
public:
    struct packet
    {
        entry message;
        boost::asio::ip::udp::endpoint to;
    };

    bool has_quota() override { return quota; }
    bool send_packet(aux::listen_socket_handle const&, entry& e, boost::asio::ip::udp::endpoint const& addr) override
    {
        // A refused message leaves no trace in sent.
        if (!send_succeeds) return false;
        // Stores a copy, so what the caller does to e afterwards does not show here.
        sent.push_back({e, addr});
        return true;
    }

    std::vector<packet> sent;
    bool send_succeeds = true;
    bool quota = true;
};

// Starts well after the epoch so that durations before "now" stay positive.
struct manual_clock
{
    time_point now = time_point(std::chrono::hours(1000));

    auto function()
    {
        // Captures the clock by address: a later change to now reaches functions already handed
        // out, and the clock must neither move nor go away while one of them is in use.
        return [this] { return now; };
    }
};

} // namespace quillon::test
