// What the connection tests share: a session on its own network thread, connections of the test
// protocol made there, a raw TCP peer on 127.0.0.1 that the test scripts, and bounded waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "quillon/alert_types.hpp"
#include "quillon/log_alerts.hpp"
#include "quillon/peer_alerts.hpp"
#include "quillon/aux/counters.hpp"
#include "quillon/aux/session_impl.hpp"
#include "quillon/aux/torrent.hpp"
#include "support/peer_test_protocol.hpp"
#include "support/raw_peer.hpp"
#include "support/torrent_params.hpp"
#include "support/session_loop.hpp"

namespace quillon::test {

using boost::asio::ip::tcp;
using namespace std::chrono_literals;

// A length-prefixed message of the test protocol.
inline std::string framed(std::string_view payload)
{
    std::uint32_t const n = std::uint32_t(payload.size());
    std::string out = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    out.append(payload);
    return out;
}

// A peer log line from its direction mark on, as "==> REJECT [ piece: 1 | s: 0 | l: 16384 ]".
inline std::string peer_log_line(peer_log_alert const& a)
{
    std::string const m = a.message();
    std::size_t const at = m.find(std::string(" ") + peer_log_event_name(a.event) + " [ ");
    return at == std::string::npos || at < 3 ? m : m.substr(at - 3);
}

struct peer_fixture
{
    peer_fixture() = default;
    // The session stores through this back end instead of the fake disk.
    explicit peer_fixture(disk_io_constructor_type disk_io) : loop(std::move(disk_io)) {}

    network_loop loop;
    // The peer-list entry of the last outgoing connection.
    aux::torrent_peer* last_entry = nullptr;
    // Connections a test keeps open beside the one it looks at.
    std::vector<std::shared_ptr<test_protocol_connection>> bystanders;

    aux::session_impl& ses() { return *loop.impl; }
    std::int64_t counter(int index) { return ses().stats_counters()[index]; }

    // Made on the network thread, as the torrent or the accept path makes connections.
    std::shared_ptr<test_protocol_connection> make_connection(aux::polymorphic_socket s, tcp::endpoint remote,
                                                              std::weak_ptr<aux::torrent> t = {},
                                                              aux::torrent_peer* entry = nullptr)
    {
        aux::peer_connection_args args{&ses(),
                                       &ses().settings(),
                                       &ses().stats_counters(),
                                       &ses().disk_thread(),
                                       &loop.ios,
                                       std::move(t),
                                       std::move(s),
                                       remote,
                                       entry,
                                       sha1_hash()};
        return std::make_shared<test_protocol_connection>(std::move(args));
    }

    // An outgoing connection of the torrent to the entry for `remote`, started.
    std::shared_ptr<test_protocol_connection> connect_out(std::shared_ptr<aux::torrent> const& t, tcp::endpoint remote)
    {
        std::shared_ptr<test_protocol_connection> c;
        loop.on_network_thread([&] {
            aux::torrent_peer* entry = t->add_peer(remote, peer_info::tracker, {});
            last_entry = entry;
            c = make_connection(aux::polymorphic_socket(tcp::socket(loop.ios)), remote, t, entry);
            if (entry != nullptr) entry->connection = c.get();
            ses().insert_peer(c);
            c->start();
        });
        return c;
    }

    // An outgoing connection that has not started: it stays connecting and never writes.
    std::shared_ptr<test_protocol_connection> idle_out(tcp::endpoint remote = loopback(1))
    {
        auto const t = add_torrent(info_hash_t(sha1_hash(std::string(20, 'z'))));
        std::shared_ptr<test_protocol_connection> c;
        loop.on_network_thread([&] {
            c = make_connection(aux::polymorphic_socket(tcp::socket(loop.ios)), remote, t, nullptr);
            ses().insert_peer(c);
        });
        bystanders.push_back(c);
        return c;
    }

    // An accepted connection from the raw peer, not yet attached, started.
    std::shared_ptr<test_protocol_connection> accept_in(raw_peer& peer)
    {
        tcp::acceptor acceptor(loop.ios, loopback());
        peer.socket.connect(acceptor.local_endpoint());
        tcp::socket s = acceptor.accept();
        std::shared_ptr<test_protocol_connection> c;
        loop.on_network_thread([&] {
            tcp::endpoint const remote = s.remote_endpoint();
            c = make_connection(aux::polymorphic_socket(std::move(s)), remote);
            ses().insert_peer(c);
            c->start();
        });
        return c;
    }

    // A torrent the session finds by its info-hash, running.
    std::shared_ptr<aux::torrent> add_torrent(info_hash_t const& ih, add_torrent_params p = {})
    {
        if (p.save_path.empty()) p = magnet_params(ih);
        return loop.add_started_torrent(ih, std::move(p));
    }

    void apply(settings_pack const& p) { loop.apply_settings(p); }

    // Polls on the network thread every 10 ms until pred holds, for at most 5 seconds.
    bool wait_for(std::function<bool()> pred)
    {
        for (int i = 0; i < 500; ++i)
        {
            bool ok = false;
            loop.on_network_thread([&] { ok = pred(); });
            if (ok) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // What the tests read of an alert, copied out, since popping frees the alerts of the pop before.
    struct seen_alert
    {
        int type;
        std::string message;
        error_code error;
        operation_t op = operation_t::unknown;
        peer_log_event event{};
        peer_log_alert::direction_t direction{};
        // A peer log alert's line, from its direction mark on.
        std::string log_line;
        // The alert names a torrent.
        bool has_torrent = false;
    };

    // Every alert posted since the last call.
    std::vector<seen_alert> pop_alerts()
    {
        std::vector<seen_alert> out;
        loop.on_network_thread([&] {
            std::vector<alert*> all;
            ses().alerts().get_all(all);
            for (alert* a : all)
            {
                seen_alert r{a->type(), a->message(), {}, operation_t::unknown, {}, {}, {}};
                if (auto const* e = dynamic_cast<peer_error_alert const*>(a))
                {
                    r.error = e->error;
                    r.op = e->op;
                }
                if (auto const* e = dynamic_cast<peer_disconnected_alert const*>(a))
                {
                    r.error = e->error;
                    r.op = e->op;
                }
                if (auto const* e = dynamic_cast<metadata_failed_alert const*>(a)) r.error = e->error;
                if (auto const* e = dynamic_cast<torrent_alert const*>(a)) r.has_torrent = e->handle.is_valid();
                if (auto const* e = dynamic_cast<peer_log_alert const*>(a))
                {
                    r.event = e->event;
                    r.direction = e->direction;
                    r.log_line = peer_log_line(*e);
                }
                out.push_back(std::move(r));
            }
        });
        return out;
    }

    // The gauges a connection holds while it lives.
    bool gauges_are_zero()
    {
        for (int i = aux::counters::num_tcp_peers; i <= aux::counters::num_ssl_utp_peers; ++i)
            if (counter(i) != 0) return false;
        return counter(aux::counters::num_peers_connected) == 0 && counter(aux::counters::num_peers_half_open) == 0;
    }
};

} // namespace quillon::test
