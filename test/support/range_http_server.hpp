// A loopback HTTP/1.1 file server on threads of its own: GETs with a "Range: bytes=a-b" header get
// 206 and that part of the file under the root, keep-alive and pipelined; a path can be given a
// fixed reply instead (a 404, a 503 with Retry-After, a redirect) or bytes to follow its first
// response at once, and the first response can be cut short in its body by a close or a reset. Every other connection is served until the client
// closes it or the server goes. Requests past a number can be held until the test releases them. As
// an HTTP proxy it serves what it would serve itself.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "support/threaded_acceptor.hpp"

namespace quillon::test {

class range_http_server
{
public:
    using tcp = boost::asio::ip::tcp;

    explicit range_http_server(std::string root)
        : m_root(std::move(root)),
          m_acceptor(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0), threaded_acceptor::unlimited,
                     [this](tcp::socket& s, std::size_t i) { serve(s, int(i) + 1); })
    {}

    // A held request must not keep a serving thread, and so the acceptor's join, waiting.
    ~range_http_server() { release_held(); }

    std::uint16_t port() const { return m_acceptor.endpoint().port(); }
    std::string url(std::string const& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

    // Answers GETs of `path` (as it appears on the request line) with `reply` instead of the file.
    void set_reply(std::string const& path, std::string reply)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_replies[path] = std::move(reply);
    }

    // The first response to `path` is followed, in the same write, by `bytes`.
    void follow_first_response(std::string const& path, std::string bytes)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_followers[path] = std::move(bytes);
    }

    // How the first response of the first connection ends early.
    enum class cut_kind
    {
        close,
        reset
    };

    struct cut
    {
        std::size_t body_bytes;
        cut_kind kind;
    };

    // The first response stops `body_bytes` into its body and the connection ends there.
    void cut_first_response(std::size_t body_bytes, cut_kind kind)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_cut = cut{body_bytes, kind};
    }

    // Every request after the first `answered` ones waits for `release_held` (for a minute at most)
    // before it is answered.
    void hold_after(std::size_t answered)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_hold_after = answered;
    }

    void release_held()
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_hold_after.reset();
        }
        m_released.notify_all();
    }

    int connections() const { return m_acceptor.connections(); }

    // The request heads in arrival order, of every connection or of the n-th (counted from 1).
    std::vector<std::string> requests(int connection = 0)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<std::string> out;
        for (auto const& [c, head] : m_requests)
            if (connection == 0 || c == connection) out.push_back(head);
        return out;
    }

private:
    void serve(tcp::socket& s, int connection)
    {
        boost::asio::streambuf in;
        for (;;)
        {
            boost::system::error_code ec;
            std::size_t const n = boost::asio::read_until(s, in, "\r\n\r\n", ec);
            if (ec) return;
            std::string const head(boost::asio::buffers_begin(in.data()),
                                   boost::asio::buffers_begin(in.data()) + std::ptrdiff_t(n));
            in.consume(n);
            wait_while_held();
            std::string reply = answer(head, connection) + take_follower(request_path(head));
            std::optional<cut> const c = take_cut(connection);
            if (c) reply.resize(std::min(reply.size(), reply.find("\r\n\r\n") + 4 + c->body_bytes));
            boost::asio::write(s, boost::asio::buffer(reply), ec);
            if (ec) return;
            if (!c) continue;
            // A zero linger turns the close into a reset.
            if (c->kind == cut_kind::reset)
                s.set_option(boost::asio::socket_base::linger(true, 0), ec);
            else
                s.shutdown(tcp::socket::shutdown_send, ec);
            s.close(ec);
            return;
        }
    }

    void wait_while_held()
    {
        std::unique_lock<std::mutex> l(m_mutex);
        m_released.wait_for(l, std::chrono::minutes(1),
                            [&] { return !m_hold_after || m_requests.size() < *m_hold_after; });
    }

    std::optional<cut> take_cut(int connection)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (connection != 1 || !m_cut) return std::nullopt;
        return std::exchange(m_cut, std::nullopt);
    }

    std::string take_follower(std::string const& path)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        auto const it = m_followers.find(path);
        if (it == m_followers.end()) return {};
        std::string bytes = std::move(it->second);
        m_followers.erase(it);
        return bytes;
    }

    static std::string request_path(std::string const& head)
    {
        std::string path = head.substr(4, head.find(' ', 4) - 4);
        // A request through a proxy names the whole URL: the server proxies for itself.
        if (path.starts_with("http://")) path.erase(0, path.find('/', 7));
        return path;
    }

    std::string answer(std::string const& head, int connection)
    {
        std::string const path = request_path(head);
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_requests.emplace_back(connection, head);
            if (auto const it = m_replies.find(path); it != m_replies.end()) return it->second;
        }
        std::ifstream file(m_root + unescape(path), std::ios::binary);
        std::size_t const range = head.find("Range: bytes=");
        if (!file || range == std::string::npos) return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        char* end = nullptr;
        long long const first = std::strtoll(head.c_str() + range + 13, &end, 10);
        long long const last = std::strtoll(end + 1, nullptr, 10);
        std::string body(std::size_t(last - first + 1), '\0');
        file.seekg(first);
        file.read(body.data(), std::streamsize(body.size()));
        body.resize(std::size_t(file.gcount()));
        return "HTTP/1.1 206 Partial Content\r\nServer: range-server\r\nContent-Range: bytes " + std::to_string(first)
               + "-" + std::to_string(first + std::int64_t(body.size()) - 1)
               + "/*\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    static std::string unescape(std::string const& path)
    {
        std::string out;
        for (std::size_t i = 0; i < path.size(); ++i)
        {
            if (path[i] == '%' && i + 2 < path.size())
            {
                out += char(std::stoi(path.substr(i + 1, 2), nullptr, 16));
                i += 2;
            }
            else
                out += path[i];
        }
        return out;
    }

    std::string m_root;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_replies;
    std::map<std::string, std::string> m_followers;
    // The connection (counted from 1) and head of each request.
    std::vector<std::pair<int, std::string>> m_requests;
    std::optional<cut> m_cut;
    std::optional<std::size_t> m_hold_after;
    std::condition_variable m_released;
    // Last: its threads stop before the members they use go.
    threaded_acceptor m_acceptor;
};

} // namespace quillon::test
