// A SAM 3.1 bridge for tests, on 127.0.0.1 and a thread of its own: HELLO, SESSION CREATE (each
// session gets a made-up destination), NAMING LOOKUP for ME and a name table, STREAM ACCEPT and
// STREAM CONNECT relayed between sessions or to TCP servers on loopback, scripted replies, and a
// record of every command line it received. As a router does, it holds a STREAM CONNECT to a
// session with no STREAM ACCEPT waiting until one comes, for a bounded time.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "quillon/error_code.hpp"

namespace quillon::test {

class fake_sam_bridge
{
public:
    using tcp = boost::asio::ip::tcp;

    // A held STREAM CONNECT fails with CANT_REACH_PEER once this passes without an accept.
    static constexpr std::chrono::seconds connect_hold{20};

    fake_sam_bridge() : m_acceptor(m_ioc, {boost::asio::ip::make_address("127.0.0.1"), 0})
    {
        accept();
        m_thread = std::thread([this] { m_ioc.run(); });
    }
    ~fake_sam_bridge()
    {
        m_ioc.stop();
        m_thread.join();
    }
    fake_sam_bridge(fake_sam_bridge const&) = delete;
    fake_sam_bridge& operator=(fake_sam_bridge const&) = delete;

    int port() const { return m_acceptor.local_endpoint().port(); }

    // NAMING LOOKUP NAME=name answers with destination.
    void add_name(std::string name, std::string destination)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_names[std::move(name)] = std::move(destination);
    }
    // STREAM CONNECT to destination reaches this TCP server, as an I2P site would.
    void add_server(std::string destination, tcp::endpoint server)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_servers[std::move(destination)] = server;
    }
    // The next `times` commands that start with prefix get reply (a whole line, or any bytes) in
    // place of the bridge's own answer; an empty reply closes the connection instead.
    void script(std::string prefix, std::string reply, int times = 1)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_scripts.push_back({std::move(prefix), std::move(reply), times});
    }
    // Lines from the client are neither answered nor read any further while this holds.
    void hold_replies(bool hold)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_hold = hold;
    }

    // Every command line received, without its line feed, in order.
    std::vector<std::string> lines() const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_lines;
    }
    // The destination of the session created under this id; empty if none.
    std::string destination_of(std::string const& id) const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        auto const it = m_sessions.find(id);
        return it == m_sessions.end() ? std::string() : it->second.destination;
    }
    int accepts_waiting(std::string const& id) const
    {
        std::lock_guard<std::mutex> l(m_mutex);
        auto const it = m_sessions.find(id);
        return it == m_sessions.end() ? 0 : int(it->second.acceptors.size());
    }

private:
    struct connection : std::enable_shared_from_this<connection>
    {
        explicit connection(boost::asio::io_context& ioc) : socket(ioc), held(ioc) {}
        tcp::socket socket;
        // Bounds the wait of a STREAM CONNECT held for an accept.
        boost::asio::steady_timer held;
        boost::asio::streambuf in;
        std::shared_ptr<connection> partner;
        std::string session; // the id it created, for a control connection
        std::string destination;
    };
    struct waiting_connect
    {
        std::shared_ptr<connection> caller;
        std::string from;
    };
    struct session_entry
    {
        std::string destination;
        std::deque<std::shared_ptr<connection>> acceptors;
        // Connects that came while no accept waited: a router holds them until one does.
        std::deque<waiting_connect> connectors;
    };
    struct scripted
    {
        std::string prefix;
        std::string reply;
        int times;
    };

    static std::string word(std::string_view line, std::string_view key)
    {
        auto const at = line.find(std::string(" ") + std::string(key) + "=");
        if (at == std::string_view::npos) return {};
        auto const value = line.substr(at + key.size() + 2);
        return std::string(value.substr(0, value.find(' ')));
    }

    void accept()
    {
        auto c = std::make_shared<connection>(m_ioc);
        m_acceptor.async_accept(c->socket, [this, c](error_code const& ec) {
            if (ec) return;
            read_line(c);
            accept();
        });
    }

    void read_line(std::shared_ptr<connection> const& c)
    {
        boost::asio::async_read_until(c->socket, c->in, '\n', [this, c](error_code const& ec, std::size_t n) {
            if (ec)
            {
                drop(c);
                return;
            }
            std::string line(boost::asio::buffers_begin(c->in.data()),
                             boost::asio::buffers_begin(c->in.data()) + n - 1);
            c->in.consume(n);
            on_line(c, line);
        });
    }

    void send(std::shared_ptr<connection> const& c, std::string text)
    {
        auto const data = std::make_shared<std::string>(std::move(text));
        boost::asio::async_write(c->socket, boost::asio::buffer(*data), [data, c](error_code const&, std::size_t) {});
    }

    void drop(std::shared_ptr<connection> const& c)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (!c->session.empty()) m_sessions.erase(c->session);
        for (auto& [id, s] : m_sessions)
        {
            std::erase(s.acceptors, c);
            std::erase_if(s.connectors, [&](waiting_connect const& w) { return w.caller == c; });
        }
    }

    void on_line(std::shared_ptr<connection> const& c, std::string const& line)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        m_lines.push_back(line);
        if (m_hold)
        {
            // Kept open, unanswered.
            m_held.push_back(c);
            return;
        }
        for (auto it = m_scripts.begin(); it != m_scripts.end(); ++it)
        {
            if (!line.starts_with(it->prefix)) continue;
            std::string const reply = it->reply;
            if (--it->times == 0) m_scripts.erase(it);
            l.unlock();
            if (reply.empty())
            {
                error_code ignore;
                c->socket.close(ignore);
                return;
            }
            send(c, reply);
            read_line(c);
            return;
        }

        if (line.starts_with("HELLO VERSION"))
        {
            l.unlock();
            send(c, "HELLO REPLY RESULT=OK VERSION=3.1\n");
            read_line(c);
        }
        else if (line.starts_with("SESSION CREATE"))
        {
            std::string const id = word(line, "ID");
            if (m_sessions.count(id) != 0)
            {
                l.unlock();
                send(c, "SESSION STATUS RESULT=DUPLICATED_ID\n");
                read_line(c);
                return;
            }
            // A made-up destination in the I2P alphabet, long enough to look like one.
            std::string const destination =
                "dest" + std::to_string(++m_next_session) + "~" + std::string(60, 'A') + "==";
            m_sessions[id] = {destination, {}};
            c->session = id;
            c->destination = destination;
            l.unlock();
            send(c, "SESSION STATUS RESULT=OK DESTINATION=" + destination + "PRIVATE\n");
            read_line(c);
        }
        else if (line.starts_with("NAMING LOOKUP"))
        {
            std::string const name = word(line, "NAME");
            std::string reply;
            if (name == "ME" && !c->destination.empty())
                reply = "NAMING REPLY RESULT=OK NAME=ME VALUE=" + c->destination + "\n";
            else if (auto const it = m_names.find(name); it != m_names.end())
                reply = "NAMING REPLY RESULT=OK NAME=" + name + " VALUE=" + it->second + "\n";
            else
                reply = "NAMING REPLY RESULT=KEY_NOT_FOUND NAME=" + name + "\n";
            l.unlock();
            send(c, reply);
            read_line(c);
        }
        else if (line.starts_with("STREAM ACCEPT"))
        {
            auto const it = m_sessions.find(word(line, "ID"));
            if (it == m_sessions.end())
            {
                l.unlock();
                send(c, "STREAM STATUS RESULT=INVALID_ID\n");
                return;
            }
            c->destination = it->second.destination;
            send(c, "STREAM STATUS RESULT=OK\n");
            if (it->second.connectors.empty())
            {
                it->second.acceptors.push_back(c);
                return;
            }
            waiting_connect const waiting = it->second.connectors.front();
            it->second.connectors.pop_front();
            l.unlock();
            pair(waiting.caller, waiting.from, c);
        }
        else if (line.starts_with("STREAM CONNECT"))
            on_connect(c, line, l);
        else
        {
            l.unlock();
            send(c, "STREAM STATUS RESULT=I2P_ERROR MESSAGE=\"unknown command\"\n");
            read_line(c);
        }
    }

    void on_connect(std::shared_ptr<connection> const& c, std::string const& line, std::unique_lock<std::mutex>& l)
    {
        auto const own = m_sessions.find(word(line, "ID"));
        if (own == m_sessions.end())
        {
            l.unlock();
            send(c, "STREAM STATUS RESULT=INVALID_ID\n");
            return;
        }
        std::string const from = own->second.destination;
        std::string const to = word(line, "DESTINATION");
        if (auto const server = m_servers.find(to); server != m_servers.end())
        {
            tcp::endpoint const ep = server->second;
            l.unlock();
            auto site = std::make_shared<connection>(m_ioc);
            site->socket.async_connect(ep, [this, c, site](error_code const& ec) {
                if (ec)
                {
                    send(c, "STREAM STATUS RESULT=CANT_REACH_PEER\n");
                    return;
                }
                send(c, "STREAM STATUS RESULT=OK\n");
                relay(c, site);
                relay(site, c);
            });
            return;
        }
        for (auto& [id, s] : m_sessions)
        {
            if (s.destination != to) continue;
            if (s.acceptors.empty())
            {
                hold(c, from, s);
                return;
            }
            auto const acceptor = s.acceptors.front();
            s.acceptors.pop_front();
            l.unlock();
            pair(c, from, acceptor);
            return;
        }
        l.unlock();
        send(c, "STREAM STATUS RESULT=CANT_REACH_PEER\n");
    }

    // Called with the lock held.
    void hold(std::shared_ptr<connection> const& c, std::string const& from, session_entry& s)
    {
        s.connectors.push_back({c, from});
        c->held.expires_after(connect_hold);
        c->held.async_wait([this, c](error_code const& ec) {
            if (ec) return;
            std::unique_lock<std::mutex> l(m_mutex);
            bool gave_up = false;
            for (auto& [id, entry] : m_sessions)
                gave_up |= std::erase_if(entry.connectors, [&](waiting_connect const& w) { return w.caller == c; }) > 0;
            l.unlock();
            if (gave_up) send(c, "STREAM STATUS RESULT=CANT_REACH_PEER\n");
        });
    }

    // The connect is granted and the acceptor told who calls; then bytes flow both ways.
    void pair(std::shared_ptr<connection> const& connector, std::string const& from,
              std::shared_ptr<connection> const& acceptor)
    {
        connector->held.cancel();
        send(connector, "STREAM STATUS RESULT=OK\n");
        send(acceptor, from + "\n");
        relay(connector, acceptor);
        relay(acceptor, connector);
    }

    // Carries what arrives on from over to to, starting with what the line reader already holds.
    void relay(std::shared_ptr<connection> const& from, std::shared_ptr<connection> const& to)
    {
        if (from->in.size() > 0)
        {
            std::string const pending(boost::asio::buffers_begin(from->in.data()),
                                      boost::asio::buffers_end(from->in.data()));
            from->in.consume(from->in.size());
            send(to, pending);
        }
        auto const buf = std::make_shared<std::vector<char>>(16 * 1024);
        from->socket.async_read_some(boost::asio::buffer(*buf),
                                     [this, from, to, buf](error_code const& ec, std::size_t n) {
                                         if (ec)
                                         {
                                             error_code ignore;
                                             to->socket.shutdown(tcp::socket::shutdown_send, ignore);
                                             return;
                                         }
                                         boost::asio::async_write(to->socket, boost::asio::buffer(buf->data(), n),
                                                                  [this, from, to](error_code const& e, std::size_t) {
                                                                      if (!e) relay(from, to);
                                                                  });
                                     });
    }

    boost::asio::io_context m_ioc;
    tcp::acceptor m_acceptor;
    mutable std::mutex m_mutex;
    std::map<std::string, session_entry> m_sessions;
    std::map<std::string, std::string> m_names;
    std::map<std::string, tcp::endpoint> m_servers;
    std::vector<scripted> m_scripts;
    std::vector<std::string> m_lines;
    std::vector<std::shared_ptr<connection>> m_held;
    int m_next_session = 0;
    bool m_hold = false;
    std::thread m_thread;
};

} // namespace quillon::test
