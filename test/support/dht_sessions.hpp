// Sessions on one address that form one DHT around the first, each told of it as a node: a router
// never enters a routing table, so a router session would stay unknown to the others.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "quillon/session.hpp"
#include "quillon/session_status.hpp"
#include "support/settings_packs.hpp"

namespace quillon::test {

struct dht_sessions
{
    // Each torrent is announced every `announce_interval` seconds.
    explicit dht_sessions(int n, int announce_interval = 900, std::string const& address = "127.0.0.1")
    {
        settings_pack p = dht_loopback_settings("");
        p.set_str(settings_pack::listen_interfaces, address + ":0");
        p.set_int(settings_pack::dht_announce_interval, announce_interval);
        // The sessions tell peers apart by port: a downloader that announced itself finds its own
        // endpoint beside the seeder's, and its connection to itself must not ban the seeder with it.
        p.set_bool(settings_pack::allow_multiple_connections_per_ip, true);
        for (int i = 0; i < n; ++i) sessions.push_back(std::make_unique<session>(p));
        for (int i = 1; i < n; ++i) sessions[std::size_t(i)]->add_dht_node({address, sessions.front()->listen_port()});
    }

    // Waits until every session knows `min_nodes` others, for at most `limit`.
    bool populated(int min_nodes, std::chrono::seconds limit = std::chrono::seconds(60)) const
    {
        auto const deadline = std::chrono::steady_clock::now() + limit;
        for (auto const& s : sessions)
            while (s->status().dht_nodes < min_nodes)
            {
                if (std::chrono::steady_clock::now() >= deadline) return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        return true;
    }

    std::vector<std::unique_ptr<session>> sessions;
};

} // namespace quillon::test
