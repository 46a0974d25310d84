// A WebSocket tracker on 127.0.0.1 with a thread of its own, as WebTorrent peers use one: it counts
// each swarm's peers and relays every offer to another peer of the swarm and every answer back to
// the peer that made the offer, so that the peers of a test meet over WebRTC with nothing else
// between them. It can also fall silent in the ways a session must close in spite of.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "quillon/sha1_hash.hpp"
#include "quillon/utf8.hpp"

namespace quillon::test {

enum class tracker_behaviour
{
    relay,
    // Takes the TCP connection and never answers the upgrade.
    never_upgrades,
    // Answers the first announce, then reads nothing more: no announce, ping or close frame.
    answers_once_then_silent,
    // Reads nothing after the upgrade, into a small receive buffer: what is written to it piles up.
    never_reads,
};

class websocket_tracker
{
public:
    using tcp = boost::asio::ip::tcp;

    explicit websocket_tracker(tracker_behaviour behaviour = tracker_behaviour::relay)
        : m_behaviour(behaviour), m_acceptor(m_ioc, {boost::asio::ip::make_address("127.0.0.1"), 0})
    {
        // Accepted connections inherit it.
        if (behaviour == tracker_behaviour::never_reads)
            m_acceptor.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        accept();
        m_thread = std::thread([this] { m_ioc.run(); });
    }

    // Closes the listening socket and every connection: the thread ends with the last of them.
    ~websocket_tracker()
    {
        boost::asio::post(m_ioc, [this] {
            boost::system::error_code ignore;
            m_acceptor.close(ignore);
            for (auto const& c : m_connections) c->close();
        });
        m_thread.join();
    }

    websocket_tracker(websocket_tracker const&) = delete;
    websocket_tracker& operator=(websocket_tracker const&) = delete;

    std::string url() const { return "ws://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()); }

    // The swarm's peers that announced and did not stop since.
    int peers(sha1_hash const& info_hash) const
    {
        std::lock_guard l(m_mutex);
        auto const swarm = m_swarms.find(latin1_to_utf8({info_hash.data(), info_hash.size()}));
        return swarm == m_swarms.end() ? 0 : int(swarm->second.size());
    }
    int offers_relayed() const
    {
        std::lock_guard l(m_mutex);
        return m_offers_relayed;
    }
    int answers_relayed() const
    {
        std::lock_guard l(m_mutex);
        return m_answers_relayed;
    }
    int connections() const { return m_accepted; }
    // Every message read, understood or not.
    int messages() const
    {
        std::lock_guard l(m_mutex);
        return m_messages;
    }

private:
    class connection : public std::enable_shared_from_this<connection>
    {
    public:
        connection(websocket_tracker& tracker, tcp::socket s) : m_tracker(tracker), m_ws(std::move(s)) {}

        void start()
        {
            if (m_tracker.m_behaviour == tracker_behaviour::never_upgrades) return;
            m_ws.async_accept([self = shared_from_this()](boost::system::error_code const& ec) {
                if (!ec && self->m_tracker.m_behaviour != tracker_behaviour::never_reads) self->read();
            });
        }

        // Messages go out one at a time, in the order they were sent.
        void send(std::string text)
        {
            m_queue.push_back(std::move(text));
            if (m_queue.size() == 1) write_front();
        }

        void close()
        {
            boost::system::error_code ignore;
            m_ws.next_layer().close(ignore);
        }

    private:
        void read()
        {
            m_ws.async_read(m_buffer, [self = shared_from_this()](boost::system::error_code const& ec, std::size_t) {
                if (ec) return;
                std::string const text = boost::beast::buffers_to_string(self->m_buffer.data());
                self->m_buffer.consume(self->m_buffer.size());
                self->m_tracker.on_message(self, text);
                if (self->m_tracker.m_behaviour != tracker_behaviour::answers_once_then_silent) self->read();
            });
        }

        void write_front()
        {
            m_ws.text(true);
            m_ws.async_write(boost::asio::buffer(m_queue.front()),
                             [self = shared_from_this()](boost::system::error_code const& ec, std::size_t) {
                                 if (ec) return;
                                 self->m_queue.pop_front();
                                 if (!self->m_queue.empty()) self->write_front();
                             });
        }

        websocket_tracker& m_tracker;
        boost::beast::websocket::stream<tcp::socket> m_ws;
        boost::beast::flat_buffer m_buffer;
        std::deque<std::string> m_queue;
    };

    struct peer
    {
        std::weak_ptr<connection> link;
        bool seed = false;
    };
    // By peer id, as the JSON text carries it.
    using swarm = std::map<std::string, peer>;

    void accept()
    {
        m_acceptor.async_accept([this](boost::system::error_code const& ec, tcp::socket s) {
            if (ec) return;
            auto const c = std::make_shared<connection>(*this, std::move(s));
            m_connections.push_back(c);
            ++m_accepted;
            c->start();
            accept();
        });
    }

    static std::string string_member(boost::json::object const& o, char const* name)
    {
        boost::json::value const* v = o.if_contains(name);
        return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
    }

    // What the tracker does not understand it ignores, as a peer's mistakes must not stop the others.
    void on_message(std::shared_ptr<connection> const& from, std::string_view text)
    {
        {
            std::lock_guard l(m_mutex);
            ++m_messages;
        }
        boost::system::error_code ec;
        boost::json::value doc = boost::json::parse(text, ec);
        if (ec || !doc.is_object()) return;
        boost::json::object& o = doc.as_object();
        std::string const info_hash = string_member(o, "info_hash");
        std::string const peer_id = string_member(o, "peer_id");
        if (info_hash.empty() || peer_id.empty() || string_member(o, "action") != "announce") return;

        std::lock_guard l(m_mutex);
        swarm& peers = m_swarms[info_hash];
        if (boost::json::value* answer = o.if_contains("answer"))
        {
            auto const to = peers.find(string_member(o, "to_peer_id"));
            auto const link = to == peers.end() ? nullptr : to->second.link.lock();
            if (!link) return;
            boost::json::object relayed{{"action", "announce"},
                                        {"info_hash", info_hash},
                                        {"peer_id", peer_id},
                                        {"offer_id", string_member(o, "offer_id")},
                                        {"answer", std::move(*answer)}};
            link->send(boost::json::serialize(relayed));
            ++m_answers_relayed;
            return;
        }

        if (string_member(o, "event") == "stopped")
            peers.erase(peer_id);
        else
        {
            boost::json::value const* left = o.if_contains("left");
            peers[peer_id] = {from, left != nullptr && left->is_number() && left->to_number<double>() == 0};
        }
        int seeds = 0;
        for (auto const& p : peers) seeds += p.second.seed ? 1 : 0;
        boost::json::object reply{{"action", "announce"},
                                  {"interval", 120},
                                  {"info_hash", info_hash},
                                  {"complete", seeds},
                                  {"incomplete", int(peers.size()) - seeds}};
        from->send(boost::json::serialize(reply));

        // Each offer to a different peer, as far as there are peers.
        boost::json::value const* offers = o.if_contains("offers");
        if (offers == nullptr || !offers->is_array()) return;
        auto next = peers.begin();
        for (boost::json::value const& entry : offers->get_array())
        {
            while (next != peers.end() && (next->first == peer_id || !next->second.link.lock())) ++next;
            if (next == peers.end()) break;
            boost::json::object const* offer = entry.if_object();
            if (offer == nullptr || offer->if_contains("offer") == nullptr) continue;
            boost::json::object relayed{{"action", "announce"},
                                        {"info_hash", info_hash},
                                        {"peer_id", peer_id},
                                        {"offer_id", string_member(*offer, "offer_id")},
                                        {"offer", offer->at("offer")}};
            next->second.link.lock()->send(boost::json::serialize(relayed));
            ++m_offers_relayed;
            ++next;
        }
    }

    tracker_behaviour const m_behaviour;
    boost::asio::io_context m_ioc;
    tcp::acceptor m_acceptor;
    // Every connection accepted, kept open until the destructor closes it: a silent tracker waits
    // for nothing that would hold its connections.
    std::vector<std::shared_ptr<connection>> m_connections;
    std::atomic<int> m_accepted{0};
    mutable std::mutex m_mutex;
    std::map<std::string, swarm> m_swarms;
    int m_messages = 0;
    int m_offers_relayed = 0;
    int m_answers_relayed = 0;
    std::thread m_thread;
};

} // namespace quillon::test
